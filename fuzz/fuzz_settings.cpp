// Fuzz target: the text of a settings file, as `--settings FILE` and `settings show` read it.
//
// A text that parses is formatted and parsed again, and must give the same entries; it is
// loaded into a control, which saves what it holds; that goes through a file on disk and back
// into another control, which must save the same. The properties a run reads from a loaded
// control are read too (and the bus rate's divisor, which divides by it).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "control/persistence.h"
#include "control/quenlo_ctrl.h"
#include "framework/settings_file.h"
#include "fuzz/fuzz_check.h"

namespace {

using quenlo::PropertyBag;

// A file keeps a value's number and whether it is a boolean, not the width a control gave it.
bool SameEntries(const PropertyBag& a, const PropertyBag& b) {
  if (a.Entries().size() != b.Entries().size()) return false;
  for (size_t i = 0; i < a.Entries().size(); ++i) {
    const PropertyBag::Entry& x = a.Entries()[i];
    const PropertyBag::Entry& y = b.Entries()[i];
    if (x.key != y.key || x.value.number != y.value.number) return false;
    if ((x.value.type == quenlo::PropType::Bool) != (y.value.type == quenlo::PropType::Bool)) {
      return false;
    }
  }
  return true;
}

// A folder of this process's own for the file round trip, removed at exit.
const std::string& Folder() {
  static const std::string folder = [] {
    std::string tmpl = "/tmp/quenlo-fuzz-settings-XXXXXX";
    QUENLO_FUZZ_CHECK(mkdtemp(tmpl.data()) != nullptr);
    static std::string remove_at_exit = tmpl;
    std::atexit([] {
      unlink((remove_at_exit + "/s.ini").c_str());
      rmdir(remove_at_exit.c_str());
    });
    return tmpl;
  }();
  return folder;
}

// What a run does with the loaded settings.
void ReadProperties(const quenlo::CQuenloCtrl& ctrl) {
  volatile int64_t sink = ctrl.GetComPort();
  sink = ctrl.GetBaudRate();
  sink = ctrl.GetTransmitBaud();
  sink = quenlo::CQuenloCtrl::TransmitDivisor(static_cast<uint32_t>(ctrl.GetTransmitBaud()));
  sink = ctrl.GetTriggerType();
  sink = ctrl.GetAckDetect();
  sink = ctrl.GetPullups();
  for (int n = 1; n <= 4; ++n) sink = ctrl.GetSlaveAddress(n);
  (void)sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  PropertyBag bag;
  if (quenlo::ParseSettings(text, "fuzz.ini", bag)) return 0;

  PropertyBag again;
  QUENLO_FUZZ_CHECK(!quenlo::ParseSettings(quenlo::FormatSettings(bag), "formatted", again));
  QUENLO_FUZZ_CHECK(SameEntries(bag, again));

  quenlo::DesignTimeSite site;
  quenlo::CQuenloCtrl ctrl;
  ctrl.SetClientSite(&site);
  const quenlo::COleControl::LoadResult loaded = ctrl.LoadProperties(bag);
  if (loaded.ok()) {
    ReadProperties(ctrl);
    PropertyBag saved;
    ctrl.SaveProperties(saved);

    // Through a file, without waiting for the disk: the file is this run's alone.
    quenlo::FileOps ops = quenlo::SystemFileOps();
    ops.fsync = [](int) { return 0; };
    const std::string path = Folder() + "/s.ini";
    QUENLO_FUZZ_CHECK(!quenlo::WriteSettingsFile(path, saved, ops));
    PropertyBag read;
    QUENLO_FUZZ_CHECK(!quenlo::ReadSettingsFile(path, read));
    QUENLO_FUZZ_CHECK(SameEntries(saved, read));

    quenlo::CQuenloCtrl other;
    other.SetClientSite(&site);
    QUENLO_FUZZ_CHECK(other.LoadProperties(read).ok());
    QUENLO_FUZZ_CHECK(quenlo::PersistedSettings(other) == quenlo::PersistedSettings(ctrl));
    PropertyBag resaved;
    other.SaveProperties(resaved);
    QUENLO_FUZZ_CHECK(SameEntries(saved, resaved));
    other.SetClientSite(nullptr);
  }
  ctrl.SetClientSite(nullptr);
  return 0;
}
