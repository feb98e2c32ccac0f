// bridge_events.dll: raises the control's events without an adapter, for the script tests of
// the object a Windows host gets (tests/wine/bridge_events.js and .vbs). Every event of the
// control needs an open connection, so without a port a script could never see one.
//
// Its one class, QuenloTest.ControlEvents, holds a control inside the same object a host gets
// from Quenlo.ocx (com/dispatch_bridge_win32.h, linked in) and hands it out as its property
// Control, for the script to connect to. Its methods Status, I2CMessage, Trigger and Slave
// take the event's arguments, post a message to the object's message-only window and return at
// once; the window procedure raises the event through the control's own Fire function, so the
// event reaches the script while it pumps messages (WScript.Sleep), as a real one does.
//
// The type library is embedded (resource TYPELIB 1, the module's own) because the object reads
// its class information from the module it lives in. DllRegisterServer writes the class and
// its ProgID into HKCR. The control's objects bring the module's own entry points along, so
// this module's are named apart and exported under the usual names (bridge_events.def).
#include <deque>
#include <memory>
#include <new>
#include <string>

#include "control/quenlo_ctrl.h"

// The Windows headers after the library's: they define S_OK, TRUE and others as macros.
#include "com/dispatch_bridge_win32.h"

#include <windows.h>

#include <olectl.h>

namespace {

// {5C5F08A5-9D66-44E3-9A1A-C42E560E6659}
constexpr CLSID kClsid = {
    0x5c5f08a5, 0x9d66, 0x44e3, {0x9a, 0x1a, 0xc4, 0x2e, 0x56, 0x0e, 0x66, 0x59}};
constexpr wchar_t kProgId[] = L"QuenloTest.ControlEvents";
constexpr wchar_t kWindowClass[] = L"QuenloTestControlEvents";
constexpr UINT kRaiseMessage = WM_APP + 1;

HINSTANCE g_module = nullptr;

enum Member : DISPID { kControl = 1, kStatus, kI2CMessage, kTrigger, kSlave };

struct MemberName {
  const wchar_t* name;
  DISPID id;
  UINT arguments;
};
constexpr MemberName kMembers[] = {
    {L"Control", kControl, 0}, {L"Status", kStatus, 1}, {L"I2CMessage", kI2CMessage, 1},
    {L"Trigger", kTrigger, 2}, {L"Slave", kSlave, 3},
};

// One event to raise, with its arguments as the control's Fire function takes them.
struct Pending {
  DISPID event;
  double number[3];
};

LRESULT CALLBACK RaiseWindowProc(HWND, UINT, WPARAM, LPARAM);

class ControlEvents final : public IDispatch {
 public:
  ControlEvents() {
    static const bool registered = [] {
      WNDCLASSW definition{};
      definition.lpfnWndProc = RaiseWindowProc;
      definition.hInstance = g_module;
      definition.lpszClassName = kWindowClass;
      return RegisterClassW(&definition) != 0;
    }();
    if (registered) {
      window_ = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                g_module, nullptr);
      SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }
    auto control = std::make_unique<quenlo::CQuenloCtrl>();
    control_ = control.get();
    object_ = quenlo_win32::NewControlBridge(std::move(control));
  }
  ~ControlEvents() {
    if (window_ != nullptr) DestroyWindow(window_);
    if (object_ != nullptr) object_->Release();
  }
  ControlEvents(const ControlEvents&) = delete;
  ControlEvents& operator=(const ControlEvents&) = delete;

  bool Ready() const { return window_ != nullptr && object_ != nullptr; }

  // One posted message per event: each raises the oldest that waits.
  void RaiseOne() {
    if (pending_.empty()) return;
    const Pending p = pending_.front();
    pending_.pop_front();
    AddRef();  // a handler may release the last reference the script holds
    switch (p.event) {
      case kStatus:
        control_->FireStatus(static_cast<int32_t>(p.number[0]));
        break;
      case kI2CMessage:
        control_->FireI2CMessage(static_cast<int16_t>(p.number[0]));
        break;
      case kTrigger:
        control_->FireTrigger(p.number[0], p.number[1] != 0 ? TRUE : FALSE);
        break;
      case kSlave:
        control_->FireSlave(static_cast<int16_t>(p.number[0]), static_cast<int16_t>(p.number[1]),
                            p.number[2] != 0 ? TRUE : FALSE);
        break;
      default:
        break;
    }
    Release();
  }

  // ---- IUnknown.
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch)) {
      *out = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  // ---- IDispatch, by name alone.
  STDMETHODIMP GetTypeInfoCount(UINT* count) override {
    *count = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return DISP_E_BADINDEX; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    for (const MemberName& m : kMembers) {
      if (count == 1 && _wcsicmp(names[0], m.name) == 0) {
        ids[0] = m.id;
        return S_OK;
      }
    }
    return DISP_E_UNKNOWNNAME;
  }
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                      EXCEPINFO*, UINT* arg_err) override {
    if (result != nullptr) VariantInit(result);
    if (params->cNamedArgs != 0) return DISP_E_NONAMEDARGS;
    const MemberName* member = nullptr;
    for (const MemberName& m : kMembers) {
      if (m.id == id) member = &m;
    }
    if (member == nullptr) return DISP_E_MEMBERNOTFOUND;
    if (params->cArgs != member->arguments) return DISP_E_BADPARAMCOUNT;
    if (id == kControl) {
      if (!(flags & DISPATCH_PROPERTYGET) || result == nullptr) return DISP_E_MEMBERNOTFOUND;
      object_->AddRef();
      V_VT(result) = VT_DISPATCH;
      V_DISPATCH(result) = object_;
      return S_OK;
    }
    if (!(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
    Pending p{id, {0, 0, 0}};
    // DISPPARAMS holds the last argument first.
    for (UINT i = 0; i < params->cArgs; ++i) {
      VARIANT number;
      VariantInit(&number);
      if (FAILED(VariantChangeType(&number, &params->rgvarg[params->cArgs - 1 - i], 0, VT_R8))) {
        if (arg_err != nullptr) *arg_err = params->cArgs - 1 - i;
        return DISP_E_TYPEMISMATCH;
      }
      p.number[i] = V_R8(&number);
    }
    pending_.push_back(p);
    PostMessageW(window_, kRaiseMessage, 0, 0);
    return S_OK;
  }

 private:
  ULONG refs_ = 1;
  HWND window_ = nullptr;
  quenlo::CQuenloCtrl* control_ = nullptr;  // owned by object_
  IDispatch* object_ = nullptr;
  std::deque<Pending> pending_;
};

LRESULT CALLBACK RaiseWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kRaiseMessage) {
    auto* events = reinterpret_cast<ControlEvents*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (events != nullptr) events->RaiseOne();
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

class Factory final : public IClassFactory {
 public:
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
      *out = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The one factory is static: the module stays loaded for the process (DllCanUnloadNow).
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    *out = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    auto* events = new (std::nothrow) ControlEvents();
    if (events == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = events->Ready() ? events->QueryInterface(iid, out) : E_FAIL;
    events->Release();
    return hr;
  }
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};

Factory g_factory;

bool SetValue(const std::wstring& key, const wchar_t* name, const std::wstring& data) {
  HKEY h = nullptr;
  if (RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h,
                      nullptr) != ERROR_SUCCESS) {
    return false;
  }
  const LONG status =
      RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                     static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(h);
  return status == ERROR_SUCCESS;
}

std::wstring ClassKey() {
  wchar_t clsid[40];
  StringFromGUID2(kClsid, clsid, 40);
  return std::wstring(L"CLSID\\") + clsid;
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    g_module = module;
    DisableThreadLibraryCalls(module);
  }
  return TRUE;
}

extern "C" HRESULT STDAPICALLTYPE EventsGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  if (!IsEqualCLSID(clsid, kClsid)) {
    *out = nullptr;
    return CLASS_E_CLASSNOTAVAILABLE;
  }
  return g_factory.QueryInterface(iid, out);
}

extern "C" HRESULT STDAPICALLTYPE EventsCanUnloadNow() {
  return S_FALSE;
}

extern "C" HRESULT STDAPICALLTYPE EventsRegisterServer() {
  wchar_t path[MAX_PATH];
  if (!GetModuleFileNameW(g_module, path, MAX_PATH)) return SELFREG_E_CLASS;
  wchar_t clsid[40];
  StringFromGUID2(kClsid, clsid, 40);
  const std::wstring key = ClassKey();
  const bool ok = SetValue(key, nullptr, L"Quenlo test: the control's events") &&
                  SetValue(key + L"\\InprocServer32", nullptr, path) &&
                  SetValue(key + L"\\InprocServer32", L"ThreadingModel", L"Apartment") &&
                  SetValue(key + L"\\ProgID", nullptr, kProgId) &&
                  SetValue(kProgId, nullptr, L"Quenlo test: the control's events") &&
                  SetValue(std::wstring(kProgId) + L"\\CLSID", nullptr, clsid);
  return ok ? S_OK : SELFREG_E_CLASS;
}

extern "C" HRESULT STDAPICALLTYPE EventsUnregisterServer() {
  RegDeleteTreeW(HKEY_CLASSES_ROOT, ClassKey().c_str());
  RegDeleteTreeW(HKEY_CLASSES_ROOT, kProgId);
  return S_OK;
}
