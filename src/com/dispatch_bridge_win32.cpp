// The bridge between a Windows host and the control.
#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "control/quenlo_ctrl.h"
#include "control/type_library.h"
#include "framework/olecontrol.h"
#include "idl/quenlo_idl.h"

// The Windows headers after the library's: they define S_OK, TRUE and others as macros.
#include "com/automation_win32.h"
#include "com/connection_point_win32.h"
#include "com/dispatch_bridge_win32.h"
#include "com/embedding_win32.h"
#include "com/persist_win32.h"

namespace quenlo_win32 {

namespace {

// The source an exception names, as scripts show it beside the description.
constexpr const wchar_t* kSource = L"Quenlo.QuenloCtrl.1";

// The file of this module: the .ocx when a host loaded it, the program when linked into one.
std::wstring ModulePath() {
  HMODULE module = nullptr;
  // The address of this very function tells which module the code is in. The reference count is
  // left unchanged, so there is no FreeLibrary to match.
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(&ModulePath), &module)) {
    return {};
  }
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    // A path that does not fit is cut and the buffer's full size comes back, so only a smaller n
    // means the whole path is there. A path of 300 characters gives 260 at first, then 300 in a
    // buffer of 520.
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    // Doubling from 260 goes 520, 1040 and so on to 33280, the first size past this limit and so
    // the last one tried. An empty result sends Library to the registered type library.
    if (path.size() >= 32768) return {};
    path.resize(path.size() * 2);
  }
}

// One object with one count behind all its interfaces. The connection point's AddRef and Release
// come here too, so a host holding only the point still keeps the control alive.
class ControlBridge final : public IDispatch,
                            public IConnectionPointContainer,
                            public IProvideClassInfo2,
                            public PersistObject,
                            public ISpecifyPropertyPages,
                            public EmbeddedObject,
                            private quenlo::ControlSite,
                            private ModuleObject {
 public:
  explicit ControlBridge(std::unique_ptr<quenlo::CQuenloCtrl> control)
      : events_(*this, ToPlatformGuid(quenlo::DIID__DQuenloEvents)), control_(std::move(control)) {
    // The control calls back through this site for its events and for the user mode, so it gets
    // the site only after events_ and control_ are built. control must not be null.
    control_->SetClientSite(this);
  }

  ~ControlBridge() {
    // The control first: it closes its connection, and raises nothing while it does.
    control_->SetClientSite(nullptr);
    // Done here and not left to member destruction, so that the control goes while the bridge's
    // other members and its bases still exist.
    control_.reset();
    if (library_ != nullptr) library_->Release();
  }

  ControlBridge(const ControlBridge&) = delete;
  ControlBridge& operator=(const ControlBridge&) = delete;

  // ---- IUnknown.
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    // IUnknown reaches this class through several bases, each at its own address. COM compares
    // objects by their IUnknown pointer, so that query must give the same one each time: the
    // IDispatch base's.
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch) ||
        SameGuid(iid, quenlo::DIID__DQuenlo)) {
      *out = static_cast<IDispatch*>(this);
    } else if (IsEqualIID(iid, IID_IConnectionPointContainer)) {
      *out = static_cast<IConnectionPointContainer*>(this);
    } else if (IsEqualIID(iid, IID_IProvideClassInfo) || IsEqualIID(iid, IID_IProvideClassInfo2)) {
      *out = static_cast<IProvideClassInfo2*>(this);
    } else if (IsEqualIID(iid, IID_IPersist) || IsEqualIID(iid, IID_IPersistStreamInit)) {
      *out = static_cast<IPersistStreamInit*>(this);
    } else if (IsEqualIID(iid, IID_IPersistStorage)) {
      *out = static_cast<IPersistStorage*>(this);
    } else if (IsEqualIID(iid, IID_IPersistPropertyBag)) {
      *out = static_cast<IPersistPropertyBag*>(this);
    } else if (IsEqualIID(iid, IID_ISpecifyPropertyPages)) {
      *out = static_cast<ISpecifyPropertyPages*>(this);
    } else if (IsEqualIID(iid, IID_IOleObject)) {
      *out = static_cast<IOleObject*>(this);
    } else if (IsEqualIID(iid, IID_IOleControl)) {
      *out = static_cast<IOleControl*>(this);
    } else if (IsEqualIID(iid, IID_IViewObject) || IsEqualIID(iid, IID_IViewObject2)) {
      *out = static_cast<IViewObject2*>(this);
    } else if (IsEqualIID(iid, IID_IQuickActivate)) {
      *out = static_cast<IQuickActivate*>(this);
    } else if (IsEqualIID(iid, IID_IOleWindow) || IsEqualIID(iid, IID_IOleInPlaceObject)) {
      *out = static_cast<IOleInPlaceObject*>(this);
    } else if (IsEqualIID(iid, IID_IOleInPlaceActiveObject)) {
      *out = static_cast<IOleInPlaceActiveObject*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  // ---- IDispatch.
  STDMETHODIMP GetTypeInfoCount(UINT* count) override {
    if (count == nullptr) return E_POINTER;
    *count = control_->GetTypeInfoCount();
    return S_OK;
  }

  STDMETHODIMP GetTypeInfo(UINT index, LCID lcid, ITypeInfo** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // There is one type info, that of the control's dispatch interface, at index 0.
    if (index != 0) return DISP_E_BADINDEX;
    return TypeInfoOf(quenlo::DIID__DQuenlo, lcid, out);
  }

  STDMETHODIMP GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID lcid,
                             DISPID* ids) override {
    if (!IsEqualIID(iid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    if (names == nullptr || ids == nullptr) return E_POINTER;
    if (count == 0) return E_INVALIDARG;
    // Each slot gets a defined value first, so that after a failure the caller can tell which
    // names were not found.
    for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    if (names[0] == nullptr) return DISP_E_UNKNOWNNAME;
    try {
      quenlo::DISPID member = 0;
      // The control itself resolves the member's name, so the usual query for a single name works
      // without loading a type library.
      if (control_->GetIDOfName(Utf8FromWide(names[0], wcslen(names[0])), member) != S_OK) {
        return DISP_E_UNKNOWNNAME;
      }
      ids[0] = member;
      if (count == 1) return S_OK;
      // The arguments' names, for named arguments: the type library knows them, and gives
      // each its position as its DISPID.
      ITypeInfo* info = nullptr;
      if (FAILED(TypeInfoOf(quenlo::DIID__DQuenlo, lcid, &info))) return DISP_E_UNKNOWNNAME;
      std::vector<DISPID> found(count, DISPID_UNKNOWN);
      // The whole array goes in, member name included, because an argument's name means something
      // only within its member. For a member and its second argument, ids becomes the member's
      // DISPID and 1, the position TakeCall later puts the value in.
      const HRESULT hr = info->GetIDsOfNames(names, count, found.data());
      info->Release();
      for (UINT i = 1; i < count; ++i) ids[i] = found[i];
      // The library must agree with the control on the member's DISPID; otherwise the positions
      // found would belong to some other member's arguments.
      return hr == S_OK && found[0] == member ? S_OK : DISP_E_UNKNOWNNAME;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }

  STDMETHODIMP Invoke(DISPID dispid, REFIID iid, LCID /*lcid*/, WORD flags, DISPPARAMS* params,
                      VARIANT* result, EXCEPINFO* excep, UINT* arg_err) override {
    if (!IsEqualIID(iid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    if (params == nullptr) return E_POINTER;
    // Done before anything that can fail on the arguments, so the caller may clear result whatever
    // comes back.
    if (result != nullptr) VariantInit(result);
    // A put wins over any other flag. A host that passes DISPATCH_PROPERTYPUT with
    // DISPATCH_PROPERTYPUTREF, 4 | 8, is served as a plain put, and the control sees only 4. A
    // call with DISPATCH_METHOD | DISPATCH_PROPERTYGET, 1 | 2, keeps both bits.
    const bool put = (flags & DISPATCH_PROPERTYPUT) != 0;
    // The control's properties are values: none takes an object by reference.
    if (!put && (flags & DISPATCH_PROPERTYPUTREF) != 0) return DISP_E_MEMBERNOTFOUND;
    try {
      // args has to live until the control's Invoke returns: by-reference arguments in its list
      // point at copies that it holds.
      InvokeArguments args;
      HRESULT hr = put ? args.TakePut(*params, arg_err) : args.TakeCall(*params, arg_err);
      if (FAILED(hr)) return hr;
      // The flags have the same values on both sides.
      const auto control_flags = static_cast<uint16_t>(
          put ? DISPATCH_PROPERTYPUT : flags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET));
      quenlo::Variant value;
      quenlo::ExcepInfo thrown;
      hr = control_->Invoke(dispid, control_flags, args.List(), &value, &thrown);
      // A refusal that carries the control's text (a read-only property, a thrown error)
      // reaches the host as an exception, which is how it gets the text.
      if (hr == DISP_E_EXCEPTION || (FAILED(hr) && thrown.scode != 0)) {
        // The control's own code is replaced by DISP_E_EXCEPTION, since that is the result on
        // which a caller looks into excep. A host that passed no excep still gets the code.
        ToPlatform(thrown, kSource, excep);
        return DISP_E_EXCEPTION;
      }
      if (FAILED(hr)) return hr;
      // A put yields no value, and a caller without a result does not want one; the call has been
      // made all the same, and only the conversion is skipped.
      if (put || result == nullptr) return S_OK;
      return ToPlatform(value, result);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    } catch (...) {
      // No C++ exception may cross a COM method into the host, which may not be written in C++ at
      // all.
      return E_FAIL;
    }
  }

  // ---- IConnectionPointContainer.
  STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints** out) override {
    if (out == nullptr) return E_POINTER;
    *out = NewConnectionPointEnumerator({&events_});
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
  }

  STDMETHODIMP FindConnectionPoint(REFIID iid, IConnectionPoint** out) override {
    if (out == nullptr) return E_POINTER;
    if (!IsEqualIID(iid, events_.Interface())) {
      *out = nullptr;
      return CONNECT_E_NOCONNECTION;
    }
    // This counts on the bridge itself, so the caller's Release of the point balances it there.
    events_.AddRef();
    *out = &events_;
    return S_OK;
  }

  // ---- IProvideClassInfo2.
  STDMETHODIMP GetClassInfo(ITypeInfo** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // This describes the class, where GetTypeInfo describes only its dispatch interface. From the
    // class a host can find which event interface it has.
    return TypeInfoOf(quenlo::idl::CLSID_QuenloControl, LOCALE_NEUTRAL, out);
  }

  STDMETHODIMP GetGUID(DWORD kind, GUID* out) override {
    if (out == nullptr) return E_POINTER;
    // The default event interface is the one kind known here. The answer is the same IID that
    // FindConnectionPoint accepts, so a host can go straight from one to the other.
    if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID) {
      *out = GUID_NULL;
      return E_INVALIDARG;
    }
    *out = events_.Interface();
    return S_OK;
  }

  // ---- ISpecifyPropertyPages.
  STDMETHODIMP GetPages(CAUUID* pages) override {
    if (pages == nullptr) return E_POINTER;
    *pages = CAUUID{0, nullptr};
    try {
      const std::vector<quenlo::CLSID> ids = control_->GetPropPageIDs();
      if (ids.empty()) return S_OK;
      // The caller frees the array with CoTaskMemFree, so it must come from the COM allocator.
      // pages is filled in only after the array is complete and until then stays at zero and null.
      auto* elems = static_cast<GUID*>(CoTaskMemAlloc(ids.size() * sizeof(GUID)));
      if (elems == nullptr) return E_OUTOFMEMORY;
      for (size_t i = 0; i < ids.size(); ++i) elems[i] = ToPlatformGuid(ids[i]);
      *pages = CAUUID{static_cast<ULONG>(ids.size()), elems};
      return S_OK;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }

 private:
  // ---- PersistObject and EmbeddedObject.
  quenlo::COleControl& PersistedControl() override { return *control_; }
  quenlo::COleControl& EmbeddedControl() override { return *control_; }
  // Sinks that arrive this way join the same list as those advised through FindConnectionPoint, so
  // Fire reaches both and the cookies come from one sequence.
  HRESULT AdviseEvents(IUnknown* sink, DWORD* cookie) override {
    return events_.Advise(sink, cookie);
  }

  // ---- quenlo::ControlSite: design time or run time, as the container's site says.
  bool AmbientUserMode() override { return SiteUserMode(); }

  // ---- quenlo::ControlSite: the control's events, from its window procedure.
  void OnEvent(quenlo::DISPID dispid, std::span<const quenlo::Variant> args) override {
    // With nobody listening, the cost of converting the arguments is saved.
    if (events_.Connections() == 0) return;
    try {
      EventArguments converted;
      // When one argument fails to convert, no sink is called, so none sees a partial list.
      if (FAILED(converted.Set(args))) return;
      // All sinks get the same DISPPARAMS. converted owns the values and clears them only after
      // the last sink has returned.
      events_.Fire(dispid, converted.Params());
    } catch (const std::bad_alloc&) {
      // An event that cannot be converted is not raised; the control goes on.
    }
  }

  // The type library in this module's resources (what the module registers), or else the
  // registered one: the first that loads, kept for the object's life.
  HRESULT Library(LCID lcid, ITypeLib** out) {
    // lcid matters only for the registered library, and only until a load succeeds; after that the
    // kept library serves any lcid.
    if (library_ == nullptr) {
      const std::wstring path = ModulePath();
      // REGKIND_NONE loads the library without writing to the registry.
      if (path.empty() || FAILED(LoadTypeLibEx(path.c_str(), REGKIND_NONE, &library_))) {
        library_ = nullptr;
        const HRESULT hr =
            LoadRegTypeLib(ToPlatformGuid(quenlo::idl::LIBID_QuenloLib), quenlo::idl::LIBRARY_MAJOR,
                           quenlo::idl::LIBRARY_MINOR, lcid, &library_);
        if (FAILED(hr)) {
          // Nothing is kept after a failure, so the next request tries both places again.
          library_ = nullptr;
          return hr;
        }
      }
    }
    // The bridge keeps one reference for its lifetime and the caller gets its own, which
    // TypeInfoOf gives back once it has the type info.
    library_->AddRef();
    *out = library_;
    return S_OK;
  }

  HRESULT TypeInfoOf(const quenlo::GUID& guid, LCID lcid, ITypeInfo** out) {
    ITypeLib* library = nullptr;
    if (const HRESULT hr = Library(lcid, &library); FAILED(hr)) return hr;
    const HRESULT hr = library->GetTypeInfoOfGuid(ToPlatformGuid(guid), out);
    library->Release();
    return hr;
  }

  std::atomic<ULONG> refs_{1};
  // Declared before control_, so it is built first and ready when the control gets its site.
  EventConnectionPoint events_;
  std::unique_ptr<quenlo::CQuenloCtrl> control_;
  ITypeLib* library_ = nullptr;
};

}  // namespace

// The caller receives the one reference the bridge starts with. On failure the control is
// destroyed along with the attempt, since ownership passed in with the argument.
IDispatch* NewControlBridge(std::unique_ptr<quenlo::CQuenloCtrl> control) {
  try {
    return static_cast<IDispatch*>(new ControlBridge(std::move(control)));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace quenlo_win32
