// Runs a test under a time zone of its choosing: TZ is set for the object's lifetime and put
// back as it was after.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace quenlo::test {

class WithZone {
 public:
  explicit WithZone(const char* zone) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~WithZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  WithZone(const WithZone&) = delete;
  WithZone& operator=(const WithZone&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace quenlo::test
