// The control on a container's form.
#include <cstring>
#include <string>
#include <vector>

#include "framework/olecontrol.h"
#include "framework/olefactory.h"

// The Windows headers after the library's: they define S_OK, TRUE and others as macros.
#include "com/automation_win32.h"
#include "com/embedding_win32.h"

#include <olectl.h>

namespace quenlo_win32 {

namespace {

// The design-time picture.
constexpr int kLogoBitmap = 202;

HINSTANCE ThisModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&ThisModule), &module);
  return module;
}

wchar_t* TaskMemCopy(const std::wstring& text) {
  const size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc(bytes));
  if (copy != nullptr) std::memcpy(copy, text.c_str(), bytes);
  return copy;
}

template <typename T>
void Replace(T*& held, T* with) {
  if (with != nullptr) with->AddRef();
  if (held != nullptr) held->Release();
  held = with;
}

}  // namespace

EmbeddedObject::~EmbeddedObject() {
  Replace<IOleClientSite>(site_, nullptr);
  Replace<IOleAdviseHolder>(advise_, nullptr);
  Replace<IAdviseSink>(view_sink_, nullptr);
}

bool EmbeddedObject::SiteUserMode() {
  if (site_ == nullptr) return true;
  IDispatch* ambient = nullptr;
  if (FAILED(site_->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&ambient)))) {
    return true;
  }
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  VARIANT value;
  VariantInit(&value);
  const HRESULT hr = ambient->Invoke(DISPID_AMBIENT_USERMODE, IID_NULL, LOCALE_USER_DEFAULT,
                                     DISPATCH_PROPERTYGET, &none, &value, nullptr, nullptr);
  ambient->Release();
  bool user_mode = true;
  if (SUCCEEDED(hr) && SUCCEEDED(VariantChangeType(&value, &value, 0, VT_BOOL))) {
    user_mode = value.boolVal != VARIANT_FALSE;
  }
  VariantClear(&value);
  return user_mode;
}

// ---- IOleObject.

STDMETHODIMP EmbeddedObject::SetClientSite(IOleClientSite* site) {
  Replace(site_, site);
  return S_OK;
}

STDMETHODIMP EmbeddedObject::GetClientSite(IOleClientSite** site) {
  if (site == nullptr) return E_POINTER;
  *site = site_;
  if (site_ != nullptr) site_->AddRef();
  return S_OK;
}

STDMETHODIMP EmbeddedObject::SetHostNames(LPCOLESTR, LPCOLESTR) {
  return S_OK;
}

STDMETHODIMP EmbeddedObject::Close(DWORD save_option) {
  // The container asked for a save: it gets one if the settings changed.
  if (save_option != OLECLOSE_NOSAVE && site_ != nullptr && EmbeddedControl().IsModified()) {
    site_->SaveObject();
  }
  if (advise_ != nullptr) advise_->SendOnClose();
  return S_OK;
}

STDMETHODIMP EmbeddedObject::SetMoniker(DWORD, IMoniker*) {
  return E_NOTIMPL;
}

STDMETHODIMP EmbeddedObject::GetMoniker(DWORD, DWORD, IMoniker** moniker) {
  if (moniker != nullptr) *moniker = nullptr;
  return E_NOTIMPL;
}

STDMETHODIMP EmbeddedObject::InitFromData(IDataObject*, BOOL, DWORD) {
  return E_NOTIMPL;
}

STDMETHODIMP EmbeddedObject::GetClipboardData(DWORD, IDataObject** data) {
  if (data != nullptr) *data = nullptr;
  return E_NOTIMPL;
}

STDMETHODIMP EmbeddedObject::DoVerb(LONG verb, LPMSG, IOleClientSite*, LONG, HWND parent, LPCRECT) {
  switch (verb) {
    case OLEIVERB_PROPERTIES: {
      std::vector<quenlo::CLSID> ids = EmbeddedControl().GetPropPageIDs();
      std::vector<CLSID> pages;
      for (const quenlo::CLSID& id : ids) pages.push_back(ToPlatformGuid(id));
      IUnknown* self = static_cast<IOleObject*>(this);
      const std::wstring name =
          WideFromUtf8(quenlo::AfxLoadString(EmbeddedControl().GetUserTypeNameID()));
      return OleCreatePropertyFrame(parent, 0, 0, name.c_str(), 1, &self,
                                    static_cast<ULONG>(pages.size()), pages.data(),
                                    LOCALE_USER_DEFAULT, 0, nullptr);
    }
    // The control has no window of its own to show or activate: it only draws.
    case OLEIVERB_PRIMARY:
    case OLEIVERB_SHOW:
    case OLEIVERB_OPEN:
    case OLEIVERB_HIDE:
    case OLEIVERB_INPLACEACTIVATE:
    case OLEIVERB_UIACTIVATE:
      return S_OK;
    default:
      return verb < 0 ? E_NOTIMPL : OLEOBJ_S_INVALIDVERB;
  }
}

STDMETHODIMP EmbeddedObject::EnumVerbs(IEnumOLEVERB** verbs) {
  if (verbs == nullptr) return E_POINTER;
  CLSID clsid;
  if (FAILED(GetUserClassID(&clsid))) return E_FAIL;
  return OleRegEnumVerbs(clsid, verbs);
}

STDMETHODIMP EmbeddedObject::Update() {
  return S_OK;
}

STDMETHODIMP EmbeddedObject::IsUpToDate() {
  return S_OK;
}

STDMETHODIMP EmbeddedObject::GetUserClassID(CLSID* clsid) {
  if (clsid == nullptr) return E_POINTER;
  quenlo::CLSID own;
  const HRESULT hr = EmbeddedControl().GetClassID(&own);
  *clsid = ToPlatformGuid(own);
  return hr;
}

STDMETHODIMP EmbeddedObject::GetUserType(DWORD form, LPOLESTR* name) {
  if (name == nullptr) return E_POINTER;
  CLSID clsid;
  if (FAILED(GetUserClassID(&clsid))) return E_FAIL;
  // The registry's name first, as the system's default does; the module's string otherwise.
  if (SUCCEEDED(OleRegGetUserType(clsid, form, name))) return S_OK;
  *name = TaskMemCopy(WideFromUtf8(quenlo::AfxLoadString(EmbeddedControl().GetUserTypeNameID())));
  return *name != nullptr ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP EmbeddedObject::SetExtent(DWORD aspect, SIZEL* size) {
  if (size == nullptr) return E_POINTER;
  if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
  // The control writes the size it takes into the proposal, which the container sees.
  quenlo::SIZE proposed{size->cx, size->cy};
  const BOOL ok = EmbeddedControl().SetExtent(&proposed);
  size->cx = proposed.cx;
  size->cy = proposed.cy;
  if (ok && view_sink_ != nullptr) view_sink_->OnViewChange(DVASPECT_CONTENT, -1);
  return ok ? S_OK : E_FAIL;
}

STDMETHODIMP EmbeddedObject::GetExtent(DWORD aspect, SIZEL* size) {
  if (size == nullptr) return E_POINTER;
  if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
  const quenlo::SIZE extent = EmbeddedControl().GetExtent();
  *size = SIZEL{extent.cx, extent.cy};
  return S_OK;
}

STDMETHODIMP EmbeddedObject::Advise(IAdviseSink* sink, DWORD* connection) {
  if (advise_ == nullptr) {
    if (const HRESULT hr = CreateOleAdviseHolder(&advise_); FAILED(hr)) return hr;
  }
  return advise_->Advise(sink, connection);
}

STDMETHODIMP EmbeddedObject::Unadvise(DWORD connection) {
  if (advise_ == nullptr) return OLE_E_NOCONNECTION;
  return advise_->Unadvise(connection);
}

STDMETHODIMP EmbeddedObject::EnumAdvise(IEnumSTATDATA** advise) {
  if (advise == nullptr) return E_POINTER;
  *advise = nullptr;
  if (advise_ == nullptr) return S_OK;
  return advise_->EnumAdvise(advise);
}

STDMETHODIMP EmbeddedObject::GetMiscStatus(DWORD aspect, DWORD* status) {
  if (status == nullptr) return E_POINTER;
  *status = aspect == DVASPECT_CONTENT ? EmbeddedControl().GetMiscStatus() : 0;
  return S_OK;
}

STDMETHODIMP EmbeddedObject::SetColorScheme(LOGPALETTE*) {
  return E_NOTIMPL;
}

// ---- IOleControl.

STDMETHODIMP EmbeddedObject::GetControlInfo(CONTROLINFO* info) {
  if (info == nullptr) return E_POINTER;
  info->cb = sizeof *info;
  info->hAccel = nullptr;
  info->cAccel = 0;
  info->dwFlags = 0;
  return S_OK;
}

STDMETHODIMP EmbeddedObject::OnMnemonic(MSG*) {
  return E_NOTIMPL;
}

STDMETHODIMP EmbeddedObject::OnAmbientPropertyChange(DISPID) {
  return S_OK;
}

STDMETHODIMP EmbeddedObject::FreezeEvents(BOOL) {
  return S_OK;
}

// ---- IViewObject2.

STDMETHODIMP EmbeddedObject::Draw(DWORD aspect, LONG, void*, DVTARGETDEVICE*, HDC, HDC dc,
                                  LPCRECTL bounds, LPCRECTL, BOOL(STDMETHODCALLTYPE*)(ULONG_PTR),
                                  ULONG_PTR) {
  if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
  if (dc == nullptr || bounds == nullptr) return E_INVALIDARG;
  if (SiteUserMode()) {
    // Running: no room and no picture.
    quenlo::SIZE none{0, 0};
    EmbeddedControl().SetExtent(&none);
    return S_OK;
  }
  const auto bitmap = static_cast<HBITMAP>(
      LoadImageW(ThisModule(), MAKEINTRESOURCEW(kLogoBitmap), IMAGE_BITMAP, 0, 0, 0));
  // Without the bitmap the design-time control is left blank: the container's background.
  if (bitmap == nullptr) return S_OK;
  BITMAP info{};
  GetObjectW(bitmap, sizeof info, &info);
  HDC source = CreateCompatibleDC(dc);
  const HGDIOBJ old = SelectObject(source, bitmap);
  const int mode = SetStretchBltMode(dc, COLORONCOLOR);
  StretchBlt(dc, bounds->left, bounds->top, bounds->right - bounds->left,
             bounds->bottom - bounds->top, source, 0, 0, info.bmWidth, info.bmHeight, SRCCOPY);
  SetStretchBltMode(dc, mode);
  SelectObject(source, old);
  DeleteDC(source);
  DeleteObject(bitmap);
  return S_OK;
}

STDMETHODIMP EmbeddedObject::GetColorSet(DWORD, LONG, void*, DVTARGETDEVICE*, HDC,
                                         LOGPALETTE** colors) {
  if (colors != nullptr) *colors = nullptr;
  return S_FALSE;
}

STDMETHODIMP EmbeddedObject::Freeze(DWORD, LONG, void*, DWORD*) {
  return E_NOTIMPL;
}

STDMETHODIMP EmbeddedObject::Unfreeze(DWORD) {
  return E_NOTIMPL;
}

STDMETHODIMP EmbeddedObject::SetAdvise(DWORD aspects, DWORD flags, IAdviseSink* sink) {
  Replace(view_sink_, sink);
  view_aspects_ = aspects;
  view_flags_ = flags;
  return S_OK;
}

STDMETHODIMP EmbeddedObject::GetAdvise(DWORD* aspects, DWORD* flags, IAdviseSink** sink) {
  if (aspects != nullptr) *aspects = view_aspects_;
  if (flags != nullptr) *flags = view_flags_;
  if (sink != nullptr) {
    *sink = view_sink_;
    if (view_sink_ != nullptr) view_sink_->AddRef();
  }
  return S_OK;
}

STDMETHODIMP EmbeddedObject::GetExtent(DWORD aspect, LONG, DVTARGETDEVICE*, LPSIZEL size) {
  return GetExtent(aspect, size);
}

// ---- IQuickActivate.

STDMETHODIMP EmbeddedObject::QuickActivate(QACONTAINER* container, QACONTROL* control) {
  if (container == nullptr || control == nullptr) return E_POINTER;
  if (container->cbSize < sizeof(QACONTAINER) || control->cbSize < sizeof(QACONTROL)) {
    return E_INVALIDARG;
  }
  SetClientSite(container->pClientSite);
  const ULONG size = control->cbSize;
  *control = QACONTROL{};
  control->cbSize = size;
  GetMiscStatus(DVASPECT_CONTENT, &control->dwMiscStatus);
  if (container->pUnkEventSink != nullptr) {
    if (const HRESULT hr = AdviseEvents(container->pUnkEventSink, &control->dwEventCookie);
        FAILED(hr)) {
      return hr;
    }
  }
  if (container->pAdviseSink != nullptr) SetAdvise(DVASPECT_CONTENT, 0, container->pAdviseSink);
  return S_OK;
}

STDMETHODIMP EmbeddedObject::SetContentExtent(LPSIZEL size) {
  return SetExtent(DVASPECT_CONTENT, size);
}

STDMETHODIMP EmbeddedObject::GetContentExtent(LPSIZEL size) {
  return GetExtent(DVASPECT_CONTENT, size);
}

}  // namespace quenlo_win32
