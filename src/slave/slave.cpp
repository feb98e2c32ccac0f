// Emulated slaves: loading their data into the adapter and refilling it while it is read.
// Slave emulation joins here with its methods; until then no slave is ever loaded or reloaded.
#include "control/quenlo_ctrl.h"

namespace quenlo {

void CQuenloCtrl::RefillDeviceBuffer() {}

void CQuenloCtrl::LoadSlaveBuffer(uint8_t /*slave*/) {}

}  // namespace quenlo
