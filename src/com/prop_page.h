// The control's property page: dialog 200 with caption string 200, and no property of its own.
#pragma once

#include "framework/dialog.h"

namespace quenlo {

class CQuenloPropPage : public COlePropertyPage {
 public:
  // The class factory of the page.
  class CQuenloPropPageFactory;

  CQuenloPropPage();
  HRESULT GetClassID(CLSID* clsid) override;

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
};

}  // namespace quenlo
