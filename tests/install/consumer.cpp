// A program outside the project, built against the installed library: every installed header
// of the public API, each with a call into the library.
#include <quenlo/date.h>
#include <quenlo/enums.h>
#include <quenlo/module.h>
#include <quenlo/quenlo.h>
#include <quenlo/settings.h>

#include <cstdio>

int main() {
  quenlo::Adapter adapter;
  adapter.SetBaudRate(quenlo::enums::BaudRateType::Baud_921k6);
  std::printf("%d\n", adapter.BaudRate());
  const bool date = quenlo::CalendarToDate({1899, 12, 31, 12, 0, 0, 0}) == 1.5;
  const bool settings = !quenlo::InspectSettingsFile("/nonexistent/settings.ini").ok();
  std::printf("%s\n", quenlo::DefaultRegistryFolder().c_str());
  return adapter.BaudRate() == 921600 && date && settings ? 0 : 1;
}
