// The property page exchanges nothing with the control: its exchange is the closing step only.
#include "com/prop_page.h"

#include "com/module.h"
#include "com/resources.h"

namespace quenlo {

CQuenloPropPage::CQuenloPropPage()
    : COlePropertyPage(IDD_PROPPAGE_QUENLO, IDS_QUENLO_PPG_CAPTION) {}

HRESULT CQuenloPropPage::GetClassID(CLSID* clsid) {
  if (clsid == nullptr) return E_POINTER;
  *clsid = CLSID_QuenloPropPage;
  return S_OK;
}

void CQuenloPropPage::DoDataExchange(CDataExchange* pDX) {
  DDP_PostProcessing(pDX);
}

}  // namespace quenlo
