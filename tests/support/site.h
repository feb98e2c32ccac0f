// A control site whose UserMode the test chooses, as a host in run or design mode. It counts the
// modified notices and keeps every event's DISPID, which a test on another thread can wait for.
#pragma once

#include <condition_variable>
#include <mutex>
#include <span>
#include <vector>

#include "framework/olecontrol.h"

namespace quenlo::testing {

class Site : public ControlSite {
 public:
  explicit Site(bool user_mode) : user_mode_(user_mode) {}
  bool AmbientUserMode() override { return user_mode_; }
  void OnModified() override { ++modified; }
  void OnEvent(DISPID dispid, std::span<const Variant>) override {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(dispid);
    changed.notify_all();
  }

  int modified = 0;
  // Guards events; changed is told of each new one.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<DISPID> events;

 private:
  bool user_mode_;
};

}  // namespace quenlo::testing
