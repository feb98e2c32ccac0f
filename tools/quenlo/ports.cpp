// `quenlo ports`: the ComPortList numbers and the device behind each.
#include <cstdio>

#include "cli.h"
#include "control/quenlo_ctrl.h"
#include "platform/ports.h"

namespace quenlo::cli {

int RunPorts() {
  const CQuenloCtrl ctrl;
  const Variant list = ctrl.GetComPortList();
  if (list.vt != (VT_ARRAY | VT_VARIANT) || !list.parray || list.parray->Count() == 0) {
    std::fprintf(stderr, "no serial ports found\n");
    return kExitOk;
  }
  for (uint32_t i = 0; i < list.parray->Count(); ++i) {
    const int number = list.parray->VariantAt(i).iVal;
    const auto path = PortNamespace::Instance().PathFor(number);
    if (!WriteLine("COM" + std::to_string(number) + " " + path.value_or("?"))) break;
  }
  return kExitOk;
}

}  // namespace quenlo::cli
