// The handshake's record as the public API gives it, for the command while it still reaches
// the control directly.
#pragma once

#include "control/quenlo_ctrl.h"
#include "quenlo/quenlo.h"

namespace quenlo::host {

Diagnostics ToDiagnostics(const LinkDiagnostics& d);

}  // namespace quenlo::host
