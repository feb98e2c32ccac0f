// The framework's side of a control as a component: persistence over property bags, the size
// on the container, drawing, identity defaults and the properties verb.
#include "framework/dialog.h"
#include "framework/olecontrol.h"
#include "framework/olefactory.h"
#include "framework/typelib.h"

namespace quenlo {

COleControl::LoadResult COleControl::LoadProperties(const PropertyBag& bag) {
  LoadResult result;
  // Checked whole before anything is stored, so that a refused value leaves the control as it
  // was rather than half loaded.
  CPropExchange check = CPropExchange::Loading(bag, true);
  DoPropExchange(&check);
  result.unknown_keys = check.UnusedKeys();
  if (check.Error()) {
    result.error = check.Error();
    return result;
  }
  CPropExchange load = CPropExchange::Loading(bag);
  DoPropExchange(&load);
  SetModifiedFlag(false);
  return result;
}

void COleControl::SaveProperties(PropertyBag& bag, bool clear_modified) {
  bag.Clear();
  CPropExchange save = CPropExchange::Saving(bag);
  DoPropExchange(&save);
  if (clear_modified) SetModifiedFlag(false);
}

void COleControl::DoPropExchange(CPropExchange* pPX) {
  // The framework's own state: the size the container gave the control.
  PX_Long(pPX, "_ExtentX", extent_.cx, 0);
  PX_Long(pPX, "_ExtentY", extent_.cy, 0);
}

void COleControl::OnResetState() {
  CPropExchange reset = CPropExchange::Resetting();
  DoPropExchange(&reset);
}

void COleControl::ExchangeVersion(CPropExchange* pPX, uint32_t version_default, BOOL convert) {
  pPX->ExchangeVersion(version_loaded_, version_default, convert != 0);
}

BOOL COleControl::OnSetExtent(SIZE* size) {
  if (size == nullptr) return FALSE;
  extent_ = *size;
  return TRUE;
}

void COleControl::OnDraw(CDC* /*pdc*/, const RECT& /*bounds*/, const RECT& /*invalid*/) {}

HRESULT COleControl::GetClassID(CLSID* clsid) {
  if (clsid == nullptr) return E_POINTER;
  *clsid = GUID_NULL;
  return E_NOTIMPL;
}

HRESULT COleControl::GetTypeLib(LCID /*lcid*/, const TypeLibrary** lib) {
  if (lib == nullptr) return E_POINTER;
  *lib = nullptr;
  return TYPE_E_LIBNOTREGISTERED;
}

void COleControl::OnProperties() {
  std::vector<PropertyPageView> pages;
  for (const CLSID& clsid : GetPropPageIDs()) {
    COleObjectFactory* factory = COleObjectFactory::Find(clsid);
    if (factory == nullptr) continue;
    IUnknown* object = nullptr;
    if (FAILED(factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&object)))) {
      continue;
    }
    COlePropertyPage* page = nullptr;
    if (SUCCEEDED(object->QueryInterface(IID_IPropertyPageView, reinterpret_cast<void**>(&page)))) {
      pages.push_back(page->GetView());
      page->Release();
    }
    object->Release();
  }
  const std::string title = AfxLoadString(GetUserTypeNameID()) + " Properties";
  const ModalResult shown = RunPropertyFrame(title, pages, &GetWindow());
  if (!shown.shown) ThrowError(E_FAIL, shown.error);
}

}  // namespace quenlo
