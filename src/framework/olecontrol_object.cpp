// The object around a control. No exception leaves it: the host may be another build, and an
// exception cannot cross from one to the other.
#include "framework/olecontrol_object.h"

#include <span>

#include "framework/olefactory.h"
#include "framework/typelib.h"

namespace quenlo {

// Wraps one control in a reference-counted object and turns a host's calls into calls on that
// control. QueryInterface hands out either of two base interfaces, which share one count, and the
// remaining methods forward to the control, several of them turning its results into an HRESULT.
// Construction takes the module lock and destruction gives it back, so the lock count covers the
// object's whole life. The reference count starts at 1, so whoever creates the object owes one
// Release.
COleControlObject::COleControlObject(std::unique_ptr<COleControl> control, const IID& dispatch_iid)
    : control_(std::move(control)), dispatch_iid_(dispatch_iid) {
  AfxOleLockApp();
}

COleControlObject::~COleControlObject() {
  // Reset by hand because members are destroyed only after this body, when the lock would already
  // be released. The control's destructor has to run while the module is still held.
  control_.reset();
  AfxOleUnlockApp();
}

HRESULT COleControlObject::QueryInterface(const IID& iid, void** out) {
  if (out == nullptr) return E_POINTER;
  // IUnknown is answered through the IDispatch base: both bases carry an IUnknown of their own,
  // and a caller comparing identities needs the same pointer each time.
  if (iid == IID_IUnknown || iid == IID_IDispatch || iid == dispatch_iid_) {
    *out = static_cast<IDispatch*>(this);
  } else if (iid == IID_IOleControlObject) {
    *out = static_cast<IOleControlObject*>(this);
  } else {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

uint32_t COleControlObject::AddRef() {
  return ++refs_;
}

uint32_t COleControlObject::Release() {
  // Kept in a local because refs_ no longer exists once the object has deleted itself.
  const uint32_t left = --refs_;
  if (left == 0) delete this;
  return left;
}

HRESULT COleControlObject::GetTypeInfoCount(uint32_t* count) {
  if (count == nullptr) return E_POINTER;
  *count = control_->GetTypeInfoCount();
  return S_OK;
}

HRESULT COleControlObject::GetTypeInfo(uint32_t index, LCID lcid, const TypeInterface** info) {
  if (info == nullptr) return E_POINTER;
  *info = nullptr;
  if (index != 0) return DISP_E_BADINDEX;
  const TypeLibrary* lib = nullptr;
  const HRESULT hr = control_->GetTypeLib(lcid, &lib);
  if (FAILED(hr)) return hr;
  *info = lib->FindInterface(dispatch_iid_);
  return *info != nullptr ? S_OK : E_NOTIMPL;
}

HRESULT COleControlObject::GetIDOfName(const char* name, DISPID* dispid) {
  if (name == nullptr || dispid == nullptr) return E_POINTER;
  return control_->GetIDOfName(name, *dispid);
}

HRESULT COleControlObject::Invoke(DISPID dispid, uint16_t flags, Variant* args, uint32_t count,
                                  Variant* result, ExcepInfo* excep) {
  try {
    return control_->Invoke(dispid, flags, std::span<Variant>(args, count), result, excep);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT COleControlObject::GetClassID(CLSID* clsid) {
  return control_->GetClassID(clsid);
}

uint32_t COleControlObject::GetMiscStatus() {
  return control_->GetMiscStatus();
}

std::string COleControlObject::GetUserTypeName() {
  return AfxLoadString(control_->GetUserTypeNameID());
}

uint32_t COleControlObject::GetPropPageIDs(CLSID* pages, uint32_t max) {
  const std::vector<CLSID> ids = control_->GetPropPageIDs();
  // The result is the full count whatever was copied: with three pages and max 2, two IDs are
  // written and 3 is returned. Null pages only asks for the count.
  for (uint32_t i = 0; i < ids.size() && i < max && pages != nullptr; ++i) pages[i] = ids[i];
  return static_cast<uint32_t>(ids.size());
}

HRESULT COleControlObject::GetTypeLib(LCID lcid, const TypeLibrary** lib) {
  return control_->GetTypeLib(lcid, lib);
}

void COleControlObject::SetClientSite(ControlSite* site) {
  control_->SetClientSite(site);
}

WaitHandle COleControlObject::WindowFd() {
  return control_->GetWindow().Fd();
}

size_t COleControlObject::PumpPending() {
  return control_->GetWindow().PumpPending();
}

void COleControlObject::RunFor(uint32_t ms) {
  control_->GetWindow().RunFor(ms);
}

HRESULT COleControlObject::InitNew() {
  control_->InitNew();
  return S_OK;
}

HRESULT COleControlObject::Load(const PropertyBag& bag, std::string* error) {
  const COleControl::LoadResult loaded = control_->LoadProperties(bag);
  // On refusal the control keeps its old settings; error is written only then.
  if (loaded.ok()) return S_OK;
  if (error != nullptr) *error = loaded.error->ToString();
  return E_INVALIDARG;
}

HRESULT COleControlObject::Save(PropertyBag* bag) {
  if (bag == nullptr) return E_POINTER;
  control_->SaveProperties(*bag);
  return S_OK;
}

BOOL COleControlObject::IsDirty() {
  return control_->IsModified() ? TRUE : FALSE;
}

HRESULT COleControlObject::SetExtent(SIZE* size) {
  // Tested here so that null gives E_POINTER, leaving E_FAIL for a size the control refuses.
  if (size == nullptr) return E_POINTER;
  return control_->SetExtent(size) ? S_OK : E_FAIL;
}

HRESULT COleControlObject::Draw(CDC* dc, const RECT& bounds) {
  if (dc == nullptr) return E_POINTER;
  control_->Draw(*dc, bounds);
  return S_OK;
}

HRESULT COleControlObject::ShowProperties(std::string* error) {
  try {
    control_->OnProperties();
    return S_OK;
  } catch (const DispatchException& e) {
    if (error != nullptr) *error = e.description();
    return e.scode();
  } catch (...) {
    return E_FAIL;
  }
}

}  // namespace quenlo
