// eventsource.dll: the in-process COM server the scripthost tests connect to. Its one class,
// QuenloTest.Ticker, has a default source interface with one event, Tick(index), and a method
// Fire(n) that posts n messages to the object's message-only window and returns at once, so the
// events arrive only while the creating thread pumps messages, as a control's do.
//
// The type library is embedded (resource TYPELIB 1) and read from the module itself, so
// registration writes only the class and its ProgID.

#include <windows.h>

#include <initguid.h>
#include <ocidl.h>
#include <olectl.h>

#include <map>
#include <string>

#include "eventsource_idl.h"

namespace {

// Messages from WM_APP up are left to applications, so this number cannot collide with a system
// message that DefWindowProcW has to handle.
constexpr UINT kTickMessage = WM_APP + 1;
// kFire and kTick may both be 1: one is an id on the object's own interface, the other on the
// event interface its sinks implement.
constexpr DISPID kFire = 1;
constexpr DISPID kTick = 1;
constexpr wchar_t kWindowClass[] = L"QuenloTestTicker";
constexpr wchar_t kProgId[] = L"QuenloTest.Ticker";

HINSTANCE g_module = nullptr;
LONG g_objects = 0;

LRESULT CALLBACK TickerWindowProc(HWND, UINT, WPARAM, LPARAM);

// One object is the class, its container of connection points and its only connection point;
// COM allows it, and the identity rules hold since all interfaces share one IUnknown.
class Ticker : public IDispatch,
               public IProvideClassInfo2,
               public IConnectionPointContainer,
               public IConnectionPoint {
 public:
  // The window belongs to the thread that runs this constructor, so ticks are dispatched there.
  // The class is registered once, on the first construction. If registration or window creation
  // fails, window_ stays null and Ready() reports it, as a constructor has no HRESULT to return.
  Ticker() {
    static const bool registered = [] {
      WNDCLASSW definition{};
      definition.lpfnWndProc = TickerWindowProc;
      definition.hInstance = g_module;
      definition.lpszClassName = kWindowClass;
      return RegisterClassW(&definition) != 0;
    }();
    if (registered) {
      window_ = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                g_module, nullptr);
    }
    SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    InterlockedIncrement(&g_objects);
  }
  // Ticks still queued for the window are dropped with it, so none can reach a deleted object.
  // Each sink still connected gives back the reference that Advise took.
  virtual ~Ticker() {
    DestroyWindow(window_);
    for (auto& [cookie, sink] : sinks_) sink->Release();
    InterlockedDecrement(&g_objects);
  }
  bool Ready() const { return window_ != nullptr; }

  void Tick(LONG index) {
    VARIANT argument;
    argument.vt = VT_I4;
    argument.lVal = index;
    DISPPARAMS params{&argument, nullptr, 1, 0};
    // A handler may disconnect while this runs.
    const std::map<DWORD, IDispatch*> sinks = sinks_;
    // A handler may drop the host's last reference. This one keeps the object alive until the loop
    // ends; the Release below may then delete it, so no member may be used after that.
    AddRef();
    for (auto& [cookie, sink] : sinks) {
      // The result is ignored, so a sink that fails does not keep the tick from the others.
      sink->Invoke(kTick, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr, nullptr,
                   nullptr);
    }
    Release();
  }

  // IUnknown
  STDMETHODIMP QueryInterface(REFIID iid, void** object) override {
    // Several bases derive from IUnknown, so a direct cast to it would be ambiguous. Going through
    // IDispatch each time also gives every IUnknown query the same pointer, which COM compares for
    // identity.
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == DIID__DTicker) {
      *object = static_cast<IDispatch*>(this);
    } else if (iid == IID_IProvideClassInfo || iid == IID_IProvideClassInfo2) {
      *object = static_cast<IProvideClassInfo2*>(this);
    } else if (iid == IID_IConnectionPointContainer) {
      *object = static_cast<IConnectionPointContainer*>(this);
    } else if (iid == IID_IConnectionPoint) {
      *object = static_cast<IConnectionPoint*>(this);
    } else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&references_); }
  STDMETHODIMP_(ULONG) Release() override {
    // The count is kept in a local because references_ no longer exists after the delete.
    const ULONG left = InterlockedDecrement(&references_);
    if (left == 0) delete this;
    return left;
  }

  // IDispatch
  STDMETHODIMP GetTypeInfoCount(UINT* count) override {
    *count = 0;
    // Zero tells clients that IDispatch offers no type information here; they have to bind by name
    // through GetIDsOfNames.
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  // Only a lone name is resolved, without regard to case: "fire" gives id 1. A request that adds
  // argument names has a count above 1 and fails with every id unknown, so Fire takes its argument
  // by position only.
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    if (count == 1 && _wcsicmp(names[0], L"Fire") == 0) ids[0] = kFire;
    return ids[0] == DISPID_UNKNOWN ? DISP_E_UNKNOWNNAME : S_OK;
  }
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                      UINT* bad_argument) override {
    if (id != kFire) return DISP_E_MEMBERNOTFOUND;
    if (params->cArgs != 1) return DISP_E_BADPARAMCOUNT;
    VARIANT count;
    VariantInit(&count);
    // Script hosts may pass the number in another type; the string "3" becomes the integer 3. On
    // failure, bad_argument gets 0, the argument's index in rgvarg.
    if (FAILED(VariantChangeType(&count, &params->rgvarg[0], 0, VT_I4))) {
      if (bad_argument) *bad_argument = 0;
      return DISP_E_TYPEMISMATCH;
    }
    // Fire(3) posts the indexes 1, 2 and 3, which arrive in that order; zero or a negative count
    // posts nothing and still succeeds.
    for (LONG i = 1; i <= count.lVal; ++i) PostMessageW(window_, kTickMessage, i, 0);
    return S_OK;
  }

  // IProvideClassInfo2
  STDMETHODIMP GetClassInfo(ITypeInfo** info) override {
    *info = nullptr;
    wchar_t path[MAX_PATH];
    ITypeLib* library = nullptr;
    if (!GetModuleFileNameW(g_module, path, MAX_PATH)) return HRESULT_FROM_WIN32(GetLastError());
    // REGKIND_NONE loads the library without registering it. The type info returned holds its own
    // reference, so the library can be released at once.
    HRESULT hr = LoadTypeLibEx(path, REGKIND_NONE, &library);
    if (SUCCEEDED(hr)) {
      hr = library->GetTypeInfoOfGuid(CLSID_Ticker, info);
      library->Release();
    }
    return hr;
  }
  // Lets a host learn the event interface's id without reading the type library, ready to pass to
  // FindConnectionPoint.
  STDMETHODIMP GetGUID(DWORD kind, GUID* guid) override {
    if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID) return E_INVALIDARG;
    *guid = DIID__DTickerEvents;
    return S_OK;
  }

  // IConnectionPointContainer
  STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints**) override { return E_NOTIMPL; }
  STDMETHODIMP FindConnectionPoint(REFIID iid, IConnectionPoint** point) override {
    *point = nullptr;
    if (iid != DIID__DTickerEvents) return CONNECT_E_NOCONNECTION;
    *point = this;
    // The connection point is this same object, so a client that holds only the point keeps the
    // whole Ticker alive.
    AddRef();
    return S_OK;
  }

  // IConnectionPoint
  STDMETHODIMP GetConnectionInterface(IID* iid) override {
    *iid = DIID__DTickerEvents;
    return S_OK;
  }
  STDMETHODIMP GetConnectionPointContainer(IConnectionPointContainer** container) override {
    *container = this;
    AddRef();
    return S_OK;
  }
  // A sink must answer to the event interface's own id; one that knows only IDispatch is refused.
  // The reference from QueryInterface stays in sinks_ until Unadvise or the destructor releases
  // it. Cookies start at 1, and a disconnected one is not handed out again by the next Advise.
  STDMETHODIMP Advise(IUnknown* sink, DWORD* cookie) override {
    IDispatch* events = nullptr;
    if (FAILED(sink->QueryInterface(DIID__DTickerEvents, reinterpret_cast<void**>(&events)))) {
      return CONNECT_E_CANNOTCONNECT;
    }
    *cookie = ++last_cookie_;
    sinks_[*cookie] = events;
    return S_OK;
  }
  STDMETHODIMP Unadvise(DWORD cookie) override {
    const auto found = sinks_.find(cookie);
    if (found == sinks_.end()) return CONNECT_E_NOCONNECTION;
    found->second->Release();
    sinks_.erase(found);
    return S_OK;
  }
  STDMETHODIMP EnumConnections(IEnumConnections**) override { return E_NOTIMPL; }

 private:
  // Starts at 1 for the creator, which must release it once it has handed out an interface.
  LONG references_ = 1;
  HWND window_ = nullptr;
  DWORD last_cookie_ = 0;
  std::map<DWORD, IDispatch*> sinks_;
};

LRESULT CALLBACK TickerWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // The pointer is null for messages sent during CreateWindowExW, before the constructor stores
  // it; those must reach DefWindowProcW or creation fails.
  auto* ticker = reinterpret_cast<Ticker*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (message == kTickMessage && ticker) {
    ticker->Tick(static_cast<LONG>(wparam));
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

// The one instance is static, so its reference counts are constants and QueryInterface has no need
// to call AddRef.
class Factory : public IClassFactory {
 public:
  STDMETHODIMP QueryInterface(REFIID iid, void** object) override {
    *object = iid == IID_IUnknown || iid == IID_IClassFactory ? this : nullptr;
    return *object ? S_OK : E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 1; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    *object = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    auto* ticker = new Ticker;
    const HRESULT hr = ticker->Ready() ? ticker->QueryInterface(iid, object) : E_OUTOFMEMORY;
    // Drops the creator's reference. After a successful query the count goes from 2 to 1, the
    // caller's; after a failure it goes from 1 to 0 and the object is deleted.
    ticker->Release();
    return hr;
  }
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};

Factory g_factory;

// A null name writes the key's default value, and missing keys are created. The size is in bytes
// with the terminator: "Apartment" takes (9 + 1) * 2 = 20.
bool SetValue(const std::wstring& key, const wchar_t* name, const std::wstring& value) {
  return RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), name, REG_SZ, value.c_str(),
                         static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

std::wstring ClassKey() {
  // A GUID in braces is 38 characters, 39 with the terminator.
  wchar_t clsid[40];
  StringFromGUID2(CLSID_Ticker, clsid, 40);
  return std::wstring(L"CLSID\\") + clsid;
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, void*) {
  // Window creation and the path lookups need this DLL's handle; a null one would mean the host's
  // executable.
  if (reason == DLL_PROCESS_ATTACH) g_module = module;
  return TRUE;
}

STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
  if (clsid != CLSID_Ticker) {
    *object = nullptr;
    return CLASS_E_CLASSNOTAVAILABLE;
  }
  return g_factory.QueryInterface(iid, object);
}

STDAPI DllCanUnloadNow() {
  // A live Ticker needs this module's code for its methods and window procedure, so the DLL must
  // stay loaded until the last is gone.
  return g_objects == 0 ? S_OK : S_FALSE;
}

STDAPI DllRegisterServer() {
  wchar_t path[MAX_PATH];
  if (!GetModuleFileNameW(g_module, path, MAX_PATH)) return SELFREG_E_CLASS;
  const std::wstring key = ClassKey();
  wchar_t clsid[40];
  StringFromGUID2(CLSID_Ticker, clsid, 40);
  // The chain stops at the first write that fails and leaves the earlier ones in place.
  // "Apartment" makes COM keep each object on a single-threaded apartment's thread, which pumps
  // messages as the ticks require.
  const bool ok = SetValue(key, nullptr, L"Quenlo test event source") &&
                  SetValue(key + L"\\InprocServer32", nullptr, path) &&
                  SetValue(key + L"\\InprocServer32", L"ThreadingModel", L"Apartment") &&
                  SetValue(key + L"\\ProgID", nullptr, kProgId) &&
                  SetValue(kProgId, nullptr, L"Quenlo test event source") &&
                  SetValue(std::wstring(kProgId) + L"\\CLSID", nullptr, clsid);
  return ok ? S_OK : SELFREG_E_CLASS;
}

STDAPI DllUnregisterServer() {
  // The results are ignored, so unregistering a class that is not there also succeeds.
  RegDeleteTreeW(HKEY_CLASSES_ROOT, ClassKey().c_str());
  RegDeleteTreeW(HKEY_CLASSES_ROOT, kProgId);
  return S_OK;
}
