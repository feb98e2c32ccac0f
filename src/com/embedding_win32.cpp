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

// The address of the function itself picks the module, so the answer is the module this code was
// linked into, even when a host's executable loaded it as a library. The load count stays as it
// was, so callers have nothing to free.
HINSTANCE ThisModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&ThisModule), &module);
  return module;
}

// The terminator is counted in: a text of 3 characters takes (3 + 1) * 2 = 8 bytes. The caller
// owns the block and frees it with CoTaskMemFree; null means the allocation failed.
wchar_t* TaskMemCopy(const std::wstring& text) {
  const size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc(bytes));
  if (copy != nullptr) std::memcpy(copy, text.c_str(), bytes);
  return copy;
}

// Takes a reference on the new pointer before dropping the old one, so putting a pointer in place
// of itself cannot release its last reference. Either side may be null. A call with a bare nullptr
// has to name T, which cannot be deduced from it.
template <typename T>
void Replace(T*& held, T* with) {
  if (with != nullptr) with->AddRef();
  if (held != nullptr) held->Release();
  held = with;
}

// Bitmap 202 stretched to the rectangle; nothing when the module has no such bitmap.
void DrawPicture(HDC dc, int left, int top, int width, int height) {
  // The zero sizes ask for the bitmap's own size. Without LR_SHARED each call loads its own copy,
  // which is why it is deleted at the end.
  const auto bitmap = static_cast<HBITMAP>(
      LoadImageW(ThisModule(), MAKEINTRESOURCEW(kLogoBitmap), IMAGE_BITMAP, 0, 0, 0));
  if (bitmap == nullptr) return;
  BITMAP info{};
  GetObjectW(bitmap, sizeof info, &info);
  HDC source = CreateCompatibleDC(dc);
  const HGDIOBJ old = SelectObject(source, bitmap);
  // COLORONCOLOR drops surplus rows and columns instead of blending them. The device context is
  // the caller's, so its former mode is put back after the copy.
  const int mode = SetStretchBltMode(dc, COLORONCOLOR);
  StretchBlt(dc, left, top, width, height, source, 0, 0, info.bmWidth, info.bmHeight, SRCCOPY);
  SetStretchBltMode(dc, mode);
  // The bitmap must be out of the memory context before the deletes: one that is still selected
  // cannot be deleted.
  SelectObject(source, old);
  DeleteDC(source);
  DeleteObject(bitmap);
}

constexpr wchar_t kInPlaceClass[] = L"Quenlo.InPlaceWindow";

// The in-place window's class, registered with this module on first use and taken away when
// the module goes: the system leaves a library's classes behind, and a module loaded again
// would find the old procedure's address under the name.
class InPlaceClass {
 public:
  // A failed registration is only remembered here; ActivateInPlace asks registered() before it
  // creates a window and turns false into an error code.
  explicit InPlaceClass(WNDPROC procedure) : module_(ThisModule()) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    // Stretched to the whole window: a new size paints it all again.
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = procedure;
    wc.hInstance = module_;
    // IDC_ARROW, whose macro follows the A/W choice of the build.
    wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));
    wc.lpszClassName = kInPlaceClass;
    registered_ = RegisterClassExW(&wc) != 0;
  }
  // Only a class this object registered is taken away, under the same module handle that it was
  // registered with.
  ~InPlaceClass() {
    if (registered_) UnregisterClassW(kInPlaceClass, module_);
  }
  InPlaceClass(const InPlaceClass&) = delete;
  InPlaceClass& operator=(const InPlaceClass&) = delete;
  HINSTANCE module() const { return module_; }
  bool registered() const { return registered_; }

 private:
  HINSTANCE module_;
  bool registered_ = false;
};

// Of position, the part inside clip is shown: a region in the window's own coordinates, or
// none when all of it is.
void ClipWindow(HWND window, const RECT& position, const RECT& clip) {
  // With position (10,10)-(110,60) and clip (0,0)-(60,200) the visible part is (10,10)-(60,60),
  // which becomes the region (0,0)-(50,50) once moved to the window's origin. When the two do not
  // meet, the empty rectangle gives an empty region and nothing of the window shows.
  RECT visible;
  if (!IntersectRect(&visible, &position, &clip)) SetRectEmpty(&visible);
  if (EqualRect(&visible, &position)) {
    // A null region also takes off the one an earlier, tighter clip may have left on the window.
    SetWindowRgn(window, nullptr, TRUE);
    return;
  }
  OffsetRect(&visible, -position.left, -position.top);
  // The window owns the region from here on.
  SetWindowRgn(window, CreateRectRgnIndirect(&visible), TRUE);
}

}  // namespace

EmbeddedObject::~EmbeddedObject() {
  // A container that lets the object go while it is active has given up the site: the window
  // goes without calling it back.
  if (window_ != nullptr) {
    // With the pointer cleared, the messages that DestroyWindow sends find no object in
    // WindowProcedure, so none of them reaches members that are being torn down.
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
  }
  Replace<IOleInPlaceUIWindow>(document_, nullptr);
  Replace<IOleInPlaceFrame>(frame_, nullptr);
  Replace<IOleInPlaceSite>(in_place_site_, nullptr);
  Replace<IOleClientSite>(site_, nullptr);
  Replace<IOleAdviseHolder>(advise_, nullptr);
  Replace<IAdviseSink>(view_sink_, nullptr);
}

// Every way of getting no answer (no site, no IDispatch, a failed Invoke, a value that is no
// boolean) ends in true, so a container that says nothing gets the run-time behaviour: no picture
// and a hidden window.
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
  // The value is converted in place, so a container that answers with a number is understood too:
  // a VT_I4 of 1 becomes VARIANT_TRUE.
  if (SUCCEEDED(hr) && SUCCEEDED(VariantChangeType(&value, &value, 0, VT_BOOL))) {
    user_mode = value.boolVal != VARIANT_FALSE;
  }
  VariantClear(&value);
  return user_mode;
}

// ---- IOleObject.

STDMETHODIMP EmbeddedObject::SetClientSite(IOleClientSite* site) {
  // The window and the in-place site belong to the site that goes.
  if (site != site_) InPlaceDeactivate();
  // A null site is taken as well. The object is then without one: SiteUserMode answers true and
  // ActivateInPlace gives E_NOINTERFACE.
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

// The order is deactivate, save, notify: the window is gone before the container stores the
// settings, and the advise sinks hear of the close last. Every option but OLECLOSE_NOSAVE is
// handled alike, without a question to the user.
STDMETHODIMP EmbeddedObject::Close(DWORD save_option) {
  InPlaceDeactivate();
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
  // The out pointer is cleared even though the call fails, so the caller is not left with a stray
  // value to release.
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

// The site and rectangle passed with the verb are not used: activation works with the site from
// SetClientSite and takes its rectangle from that site's GetWindowContext.
STDMETHODIMP EmbeddedObject::DoVerb(LONG verb, LPMSG, IOleClientSite*, LONG, HWND parent, LPCRECT) {
  switch (verb) {
    case OLEIVERB_PROPERTIES: {
      std::vector<quenlo::CLSID> ids = EmbeddedControl().GetPropPageIDs();
      std::vector<CLSID> pages;
      for (const quenlo::CLSID& id : ids) pages.push_back(ToPlatformGuid(id));
      // The class has an IUnknown through each of its interface bases, so the conversion has to go
      // by way of one of them to be unambiguous.
      IUnknown* self = static_cast<IOleObject*>(this);
      const std::wstring name =
          WideFromUtf8(quenlo::AfxLoadString(EmbeddedControl().GetUserTypeNameID()));
      return OleCreatePropertyFrame(parent, 0, 0, name.c_str(), 1, &self,
                                    static_cast<ULONG>(pages.size()), pages.data(),
                                    LOCALE_USER_DEFAULT, 0, nullptr);
    }
    case OLEIVERB_PRIMARY:
    case OLEIVERB_SHOW: {
      // A container that cannot or will not activate in place still shows the control: it
      // draws it.
      const HRESULT hr = ActivateInPlace(false);
      // The two codes let through are those ActivateInPlace gives for a site without in-place
      // support and for one that refuses. Other failures, such as a window that could not be
      // created, go back to the container.
      if (FAILED(hr) && hr != E_NOINTERFACE && hr != OLE_E_NOT_INPLACEACTIVE) return hr;
      if (site_ != nullptr) site_->ShowObject();
      return S_OK;
    }
    case OLEIVERB_INPLACEACTIVATE:
      return ActivateInPlace(false);
    case OLEIVERB_UIACTIVATE:
      return ActivateInPlace(true);
    case OLEIVERB_HIDE:
      return InPlaceDeactivate();
    // No window of its own to open in.
    case OLEIVERB_OPEN:
      return S_OK;
    default:
      // Negative numbers are the system's predefined verbs, positive ones an object's own. So -6,
      // which has no case here, gives E_NOTIMPL, while 1 gives OLEOBJ_S_INVALIDVERB, which is a
      // success code.
      return verb < 0 ? E_NOTIMPL : OLEOBJ_S_INVALIDVERB;
  }
}

STDMETHODIMP EmbeddedObject::EnumVerbs(IEnumOLEVERB** verbs) {
  if (verbs == nullptr) return E_POINTER;
  CLSID clsid;
  if (FAILED(GetUserClassID(&clsid))) return E_FAIL;
  // The list is read from the registry entries of the class, not from the cases in DoVerb; a verb
  // added there shows up here only once it is registered.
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
  // Written back on refusal too, so the container sees the control's figures whatever the result.
  // Only an accepted size is announced to the view sink, where -1 stands for the whole view.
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
  // The holder is made at the first connection. Until then Close, Unadvise and EnumAdvise read the
  // null pointer as no connections.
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
  // No connections is a success with a null enumerator, so a caller has to test the pointer as
  // well as the result.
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

STDMETHODIMP EmbeddedObject::OnAmbientPropertyChange(DISPID dispid) {
  // DISPID_UNKNOWN is how a container reports several changes at once, so UserMode may be among
  // them. Only the in-place window has to be told; SiteUserMode asks the site afresh for other
  // uses.
  if (dispid == DISPID_AMBIENT_USERMODE || dispid == DISPID_UNKNOWN) FollowUserMode();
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
    // This goes to the control directly and not through the object's own SetExtent, so no
    // view-change notice is sent to the container in the middle of its drawing.
    EmbeddedControl().SetExtent(&none);
    return S_OK;
  }
  // Without the bitmap the design-time control is left blank: the container's background.
  DrawPicture(dc, bounds->left, bounds->top, bounds->right - bounds->left,
              bounds->bottom - bounds->top);
  return S_OK;
}

STDMETHODIMP EmbeddedObject::GetColorSet(DWORD, LONG, void*, DVTARGETDEVICE*, HDC,
                                         LOGPALETTE** colors) {
  if (colors != nullptr) *colors = nullptr;
  // S_FALSE with a null palette means that the object has no colour set to offer.
  return S_FALSE;
}

STDMETHODIMP EmbeddedObject::Freeze(DWORD, LONG, void*, DWORD*) {
  return E_NOTIMPL;
}

STDMETHODIMP EmbeddedObject::Unfreeze(DWORD) {
  return E_NOTIMPL;
}

STDMETHODIMP EmbeddedObject::SetAdvise(DWORD aspects, DWORD flags, IAdviseSink* sink) {
  // One sink is held at a time: a new one replaces the old, and null ends the connection.
  Replace(view_sink_, sink);
  view_aspects_ = aspects;
  view_flags_ = flags;
  return S_OK;
}

STDMETHODIMP EmbeddedObject::GetAdvise(DWORD* aspects, DWORD* flags, IAdviseSink** sink) {
  // The caller may pass null for whatever it does not want. A sink that is handed out carries a
  // reference for the caller to release.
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
  // Checked before anything is written, because the reset below fills a whole QACONTROL.
  if (container->cbSize < sizeof(QACONTAINER) || control->cbSize < sizeof(QACONTROL)) {
    return E_INVALIDARG;
  }
  SetClientSite(container->pClientSite);
  // The reset zeroes cbSize along with the rest, so the caller's value is kept aside and put back.
  // Fields not set afterwards stay zero.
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

// ---- In-place activation.

HRESULT EmbeddedObject::ActivateInPlace(bool ui) {
  // in_place_site_ is the mark of being active. A call on an active object skips this block, so a
  // UI activation after a plain one adds only the UI part and makes no second window.
  if (in_place_site_ == nullptr) {
    if (site_ == nullptr) return E_NOINTERFACE;
    IOleInPlaceSite* site = nullptr;
    if (const HRESULT hr =
            site_->QueryInterface(IID_IOleInPlaceSite, reinterpret_cast<void**>(&site));
        FAILED(hr) || site == nullptr) {
      return E_NOINTERFACE;
    }
    // Until OnInPlaceActivate has succeeded nothing is to be undone but the reference.
    if (site->CanInPlaceActivate() != S_OK) {
      site->Release();
      return OLE_E_NOT_INPLACEACTIVE;
    }
    if (const HRESULT hr = site->OnInPlaceActivate(); FAILED(hr)) {
      site->Release();
      return hr;
    }
    // From here on the site counts the object as active, so a failure has to go through
    // InPlaceDeactivate, which pairs OnInPlaceActivate with OnInPlaceDeactivate and releases
    // whatever was obtained so far.
    in_place_site_ = site;
    HWND parent = nullptr;
    RECT position{}, clip{};
    OLEINPLACEFRAMEINFO frame_info{};
    frame_info.cb = sizeof frame_info;
    HRESULT hr = in_place_site_->GetWindow(&parent);
    if (SUCCEEDED(hr)) {
      // The frame and document pointers arrive with references, which InPlaceDeactivate or the
      // destructor releases. The document may be null, when it is the same window as the frame.
      hr = in_place_site_->GetWindowContext(&frame_, &document_, &position, &clip, &frame_info);
    }
    // Built at the first activation and shared by all objects of the module.
    static const InPlaceClass window_class(&WindowProcedure);
    if (SUCCEEDED(hr) && !window_class.registered())
      hr = HRESULT_FROM_WIN32(ERROR_CLASS_DOES_NOT_EXIST);
    if (SUCCEEDED(hr)) {
      // Hidden until the mode says whether there is anything to see.
      window_ = CreateWindowExW(0, kInPlaceClass, L"", WS_CHILD | WS_CLIPSIBLINGS, position.left,
                                position.top, position.right - position.left,
                                position.bottom - position.top, parent, nullptr,
                                window_class.module(), this);
      if (window_ == nullptr) hr = HRESULT_FROM_WIN32(GetLastError());
    }
    if (FAILED(hr)) {
      InPlaceDeactivate();
      return hr;
    }
    // Clipped before FollowUserMode can show the window, so it does not appear outside the site's
    // clip rectangle first.
    ClipWindow(window_, position, clip);
    FollowUserMode();
  }
  if (ui && !ui_active_) {
    // A site that refuses leaves the object in-place active with its window; ui_active_ stays
    // false, so a later call may ask again.
    if (const HRESULT hr = in_place_site_->OnUIActivate(); FAILED(hr)) return hr;
    ui_active_ = true;
    auto* active = static_cast<IOleInPlaceActiveObject*>(this);
    // No tools: the container keeps its own on the frame and the document.
    if (frame_ != nullptr && SUCCEEDED(frame_->SetActiveObject(active, nullptr))) {
      frame_->SetBorderSpace(nullptr);
    }
    if (document_ != nullptr && SUCCEEDED(document_->SetActiveObject(active, nullptr))) {
      document_->SetBorderSpace(nullptr);
    }
  }
  return S_OK;
}

void EmbeddedObject::FollowUserMode() {
  // An ambient change may come while the object is not active; there is no window to update then.
  if (window_ == nullptr) return;
  // SW_SHOWNA shows the window without activating it, so the designer's focus stays where it was.
  ShowWindow(window_, SiteUserMode() ? SW_HIDE : SW_SHOWNA);
  InvalidateRect(window_, nullptr, TRUE);
}

void EmbeddedObject::PaintWindow(HDC dc) {
  // Asked again although the window is hidden at run time, because WM_PRINTCLIENT can ask a hidden
  // window for its picture.
  if (SiteUserMode()) return;
  RECT client{};
  // A client rectangle starts at 0,0, so right and bottom are the width and height.
  GetClientRect(window_, &client);
  DrawPicture(dc, 0, 0, client.right, client.bottom);
}

LRESULT CALLBACK EmbeddedObject::WindowProcedure(HWND window, UINT message, WPARAM wparam,
                                                 LPARAM lparam) {
  // The pointer given to CreateWindowExW arrives with this message and is stored for the ones that
  // follow; a message before it finds null. The switch then passes it to DefWindowProcW, whose
  // answer lets the creation go on.
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<EmbeddedObject*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(window, &paint);
      // The handle comparison leaves out the time before CreateWindowExW has returned and the time
      // after InPlaceDeactivate has cleared window_. BeginPaint and EndPaint run in any case:
      // without them the area stays invalid and WM_PAINT keeps coming.
      if (self != nullptr && self->window_ == window) self->PaintWindow(dc);
      EndPaint(window, &paint);
      return 0;
    }
    case WM_PRINTCLIENT:
      if (self != nullptr && self->window_ == window)
        self->PaintWindow(reinterpret_cast<HDC>(wparam));
      return 0;
    // The picture covers the window; at run time nothing is shown.
    case WM_ERASEBKGND:
      // Nonzero says the background is dealt with, so it is not filled before each paint, which
      // would flicker.
      return 1;
    // Gone with the site's window, before the object was deactivated: nothing left to destroy.
    case WM_NCDESTROY:
      // When InPlaceDeactivate destroys the window, window_ is already null and nothing matches.
      // The match is for a window that goes together with its parent; the later deactivation then
      // skips DestroyWindow.
      if (self != nullptr && self->window_ == window) self->window_ = nullptr;
      return DefWindowProcW(window, message, wparam, lparam);
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

// ---- IOleWindow.

STDMETHODIMP EmbeddedObject::GetWindow(HWND* window) {
  if (window == nullptr) return E_POINTER;
  *window = window_;
  // Outside in-place activation the caller gets a null handle and E_FAIL.
  return window_ != nullptr ? S_OK : E_FAIL;
}

STDMETHODIMP EmbeddedObject::ContextSensitiveHelp(BOOL) {
  return E_NOTIMPL;
}

// ---- IOleInPlaceObject.

STDMETHODIMP EmbeddedObject::InPlaceDeactivate() {
  // Deactivating an inactive object succeeds and does nothing, which lets SetClientSite, Close and
  // the hide verb call this without a check.
  if (in_place_site_ == nullptr) return S_OK;
  // The UI goes first, while the frame, document and site it has to tell are still held.
  UIDeactivate();
  if (window_ != nullptr) {
    // The member is cleared before the window is destroyed, so the messages sent during
    // DestroyWindow no longer match it in WindowProcedure.
    const HWND window = window_;
    window_ = nullptr;
    DestroyWindow(window);
  }
  Replace<IOleInPlaceUIWindow>(document_, nullptr);
  Replace<IOleInPlaceFrame>(frame_, nullptr);
  // Taken first: the site may call back into the object.
  IOleInPlaceSite* site = in_place_site_;
  in_place_site_ = nullptr;
  // The local pointer still owns the reference, so the site outlives its own callback. A nested
  // InPlaceDeactivate from there finds no site and returns at once.
  site->OnInPlaceDeactivate();
  site->Release();
  return S_OK;
}

STDMETHODIMP EmbeddedObject::UIDeactivate() {
  if (!ui_active_) return S_OK;
  // Cleared before the calls out, so a container that calls back into UIDeactivate gets S_OK and
  // the notices are not sent twice.
  ui_active_ = false;
  if (document_ != nullptr) document_->SetActiveObject(nullptr, nullptr);
  if (frame_ != nullptr) frame_->SetActiveObject(nullptr, nullptr);
  // FALSE says that there is no undo state to keep, in line with ReactivateAndUndo.
  if (in_place_site_ != nullptr) in_place_site_->OnUIDeactivate(FALSE);
  return S_OK;
}

STDMETHODIMP EmbeddedObject::SetObjectRects(LPCRECT position, LPCRECT clip) {
  if (position == nullptr) return E_INVALIDARG;
  if (window_ == nullptr) return OLE_E_NOT_INPLACEACTIVE;
  MoveWindow(window_, position->left, position->top, position->right - position->left,
             position->bottom - position->top, TRUE);
  // A missing clip is taken as the position itself: the visible part then equals the whole, and
  // ClipWindow removes the region.
  ClipWindow(window_, *position, clip != nullptr ? *clip : *position);
  return S_OK;
}

STDMETHODIMP EmbeddedObject::ReactivateAndUndo() {
  return INPLACE_E_NOTUNDOABLE;
}

// ---- IOleInPlaceActiveObject.

STDMETHODIMP EmbeddedObject::TranslateAccelerator(LPMSG) {
  // S_FALSE says the key was not used, so the container goes on to translate it itself.
  return S_FALSE;
}

STDMETHODIMP EmbeddedObject::OnFrameWindowActivate(BOOL) {
  return S_OK;
}

STDMETHODIMP EmbeddedObject::OnDocWindowActivate(BOOL) {
  return S_OK;
}

STDMETHODIMP EmbeddedObject::ResizeBorder(LPCRECT, IOleInPlaceUIWindow*, BOOL) {
  // With no tools around the frame or document there is nothing to lay out again when their
  // borders change.
  return S_OK;
}

STDMETHODIMP EmbeddedObject::EnableModeless(BOOL) {
  return S_OK;
}

}  // namespace quenlo_win32
