/*
 * Gathers the module's ids, names and status bits into one struct; the initialisers are
 * positional, so they follow its member order.
 */
#include "registration_ids.h"

#include "com/module.h"
#include "com/resources.h"

namespace quenlo::test {

ModuleIdentities TheModuleIdentities() {
  return {CLSID_QuenloCtrl,   CLSID_QuenloPropPage,
          LIBID_QuenloLib,    {idl::DIID__DQuenlo, idl::DIID__DQuenloEvents},
          PROGID_QUENLO_CTRL, PROGID_QUENLO_PPG,
          QUENLO_MISC_STATUS, IDS_QUENLO,
          IDS_QUENLO_PPG};
}

}  // namespace quenlo::test
