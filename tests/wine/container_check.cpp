// A C++ container under Wine: creates the control as a form designer does, through the
// system's CoCreateInstance, and uses what a container uses of it:
//
//   - persistence: the settings saved into a property bag (keys, VARIANT types, defaults,
//     _Version), loaded back, round-tripped through a stream and a storage, loaded from text as
//     a form file gives it, refused whole when a value does not fit; the dirty flag; loading
//     never opens the port
//   - the about box (AboutBox, DISPID -552): the module's dialog 1, modal, its controls and
//     their texts read from another thread while the call has not returned, closed by message
//   - the property page: ISpecifyPropertyPages names "Quenlo.QuenloPropPage.1", a real
//     IPropertyPage whose window is the module's dialog 200 titled "General"; the system's
//     property frame (OleCreatePropertyFrame) shows it, read and closed the same way
//   - embedding: a client site whose ambient UserMode says designing or running; the extent
//     (127 x 33 pixels in HIMETRIC at design time, 0 x 0 at run time, whatever the container
//     proposes), the TransmitBaud rule under both, the miscellaneous status, the picture that
//     IViewObject2::Draw paints (bitmap 202's pixels, also stretched; nothing at run time), the
//     properties verb, IQuickActivate, Close
//   - in-place activation on a form's window: the site's, frame's and document's calls in
//     order for each activating verb, the control's child window at the position rectangle
//     (moved and clipped by SetObjectRects, bitmap 202 on the screen at design time, hidden at
//     run time), the deactivations (UIDeactivate, InPlaceDeactivate, Close, SetClientSite,
//     HIDE), and sites that cannot or will not activate in place
//
// The module must be registered (regsvr32). Cases that show windows need a display
// (tests/wine/build_check.sh runs this under Xvfb).
//
//   container_check [SIM_PORT]   SIM_PORT: a COM port number with the simulated adapter on it
//
// One line per case, "ok   NAME" or "FAIL NAME: got ..., want ...", then a summary line; the
// exit status is the number of failures.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "idl/quenlo_idl.h"
#include "registration_ids.h"
#include "system_guid.h"

#include <windows.h>
// After windows.h, which they build on.
#include <commctrl.h>
#include <oaidl.h>
#include <ocidl.h>
#include <oleauto.h>
#include <olectl.h>

namespace {

namespace id = quenlo::idl::DQuenlo;

const ::GUID kClsid = ToGuid(quenlo::idl::CLSID_QuenloControl);
const ::GUID kPageClsid = ToGuid(quenlo::test::TheModuleIdentities().page);

int g_sim_port = 0;

std::string Utf8(const wchar_t* w, size_t n) {
  if (w == nullptr || n == 0) return "";
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(n), s.data(), size, nullptr, nullptr);
  return s;
}

std::string Utf8(const std::wstring& w) {
  return Utf8(w.data(), w.size());
}

std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
  return text;
}

std::string Name(HRESULT hr) {
  switch (hr) {
    case S_OK:
      return "S_OK";
    case S_FALSE:
      return "S_FALSE";
    case E_FAIL:
      return "E_FAIL";
    case E_NOINTERFACE:
      return "E_NOINTERFACE";
    case E_POINTER:
      return "E_POINTER";
    case E_INVALIDARG:
      return "E_INVALIDARG";
    case E_NOTIMPL:
      return "E_NOTIMPL";
    case OLE_E_NOT_INPLACEACTIVE:
      return "OLE_E_NOT_INPLACEACTIVE";
    case INPLACE_E_NOTUNDOABLE:
      return "INPLACE_E_NOTUNDOABLE";
    default:
      return Hex(hr);
  }
}

std::string TypeName(VARTYPE t) {
  switch (t) {
    case VT_I2:
      return "I2";
    case VT_UI2:
      return "UI2";
    case VT_I4:
      return "I4";
    case VT_UI4:
      return "UI4";
    case VT_BOOL:
      return "BOOL";
    case VT_BSTR:
      return "BSTR";
    default:
      return std::to_string(t);
  }
}

// "I2=7", "BOOL=True", "BSTR=57600".
std::string Describe(const VARIANT& v) {
  if (V_VT(&v) == VT_BOOL) return std::string("BOOL=") + (V_BOOL(&v) ? "True" : "False");
  VARIANT text;
  VariantInit(&text);
  std::string value = "?";
  if (SUCCEEDED(VariantChangeType(&text, const_cast<VARIANT*>(&v), 0, VT_BSTR))) {
    value = Utf8(V_BSTR(&text), SysStringLen(V_BSTR(&text)));
  }
  VariantClear(&text);
  return TypeName(V_VT(&v)) + "=" + value;
}

VARIANT Typed(VARTYPE type, long long value) {
  VARIANT v;
  VariantInit(&v);
  V_VT(&v) = VT_I8;
  V_I8(&v) = value;
  VariantChangeType(&v, &v, 0, type);
  return v;
}

VARIANT Text(const wchar_t* text) {
  VARIANT v;
  VariantInit(&v);
  V_VT(&v) = VT_BSTR;
  V_BSTR(&v) = SysAllocString(text);
  return v;
}

// ---- A container's property bag: named VARIANTs in the order written. A text bag keeps
// every value as text, as a form file does, and converts on the way out to the type asked.
class Bag final : public IPropertyBag {
 public:
  explicit Bag(bool text = false) : text_(text) {}
  ~Bag() {
    for (auto& e : entries_) VariantClear(&e.second);
  }
  Bag(const Bag&) = delete;
  Bag& operator=(const Bag&) = delete;

  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IPropertyBag)) {
      *out = static_cast<IPropertyBag*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // Lives on the stack of its case.
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }

  STDMETHODIMP Read(LPCOLESTR name, VARIANT* value, IErrorLog* /*log*/) override {
    for (auto& e : entries_) {
      if (e.first != name) continue;
      const VARTYPE wanted = V_VT(value);
      if (wanted == VT_EMPTY) return VariantCopy(value, &e.second);
      return VariantChangeType(value, &e.second, 0, wanted);
    }
    return E_INVALIDARG;
  }

  STDMETHODIMP Write(LPCOLESTR name, VARIANT* value) override {
    VARIANT kept;
    VariantInit(&kept);
    const HRESULT hr =
        text_ ? VariantChangeType(&kept, value, 0, VT_BSTR) : VariantCopy(&kept, value);
    if (FAILED(hr)) return hr;
    for (auto& e : entries_) {
      if (e.first == name) {
        VariantClear(&e.second);
        e.second = kept;
        return S_OK;
      }
    }
    entries_.emplace_back(name, kept);
    return S_OK;
  }

  void Set(const wchar_t* name, VARIANT value) {
    Write(name, &value);
    VariantClear(&value);
  }

  // "ComPort:I2=1 BaudRate:UI4=115200 ..."
  std::string Text() const {
    std::string s;
    for (const auto& e : entries_) {
      if (!s.empty()) s += ' ';
      s += Utf8(e.first) + ":" + Describe(e.second);
    }
    return s;
  }

 private:
  bool text_;
  std::vector<std::pair<std::wstring, VARIANT>> entries_;
};

// An error log that keeps what it was told.
class ErrorLog final : public IErrorLog {
 public:
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IErrorLog)) {
      *out = static_cast<IErrorLog*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP AddError(LPCOLESTR /*name*/, EXCEPINFO* excep) override {
    if (excep != nullptr && excep->bstrDescription != nullptr) {
      text += Utf8(excep->bstrDescription, SysStringLen(excep->bstrDescription));
    }
    return S_OK;
  }
  std::string text;
};

// ---- The object, as a container holds it.

template <typename T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) : p_(p) {}
  ~Ref() { Reset(); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  void Reset() {
    if (p_ != nullptr) p_->Release();
    p_ = nullptr;
  }
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  T** put() {
    Reset();
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }

 private:
  T* p_ = nullptr;
};

class Control {
 public:
  Control() {
    hr_ = CoCreateInstance(kClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                           dispatch_.put_void());
  }
  bool Ok() const { return SUCCEEDED(hr_); }
  HRESULT Created() const { return hr_; }
  IDispatch* Dispatch() const { return dispatch_.get(); }

  template <typename T>
  HRESULT As(REFIID iid, Ref<T>& out) const {
    return dispatch_->QueryInterface(iid, out.put_void());
  }

  // "I2 7", or the failure.
  std::string Get(DISPID dispid) const {
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    VARIANT result;
    VariantInit(&result);
    const HRESULT hr = dispatch_->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT,
                                         DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr);
    if (FAILED(hr)) return Name(hr);
    std::string s = Describe(result);
    VariantClear(&result);
    return s;
  }

  HRESULT Put(DISPID dispid, VARIANT value) const {
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params{&value, &named, 1, 1};
    const HRESULT hr = dispatch_->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT,
                                         DISPATCH_PROPERTYPUT, &params, nullptr, nullptr, nullptr);
    VariantClear(&value);
    return hr;
  }

  HRESULT Call(DISPID dispid) const {
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    return dispatch_->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, nullptr,
                             nullptr, nullptr);
  }

 private:
  HRESULT hr_ = E_FAIL;
  Ref<IDispatch> dispatch_;
};

// ---- Persistence.

// A saved control's bag: "S_OK ComPort:I2=1 ...".
std::string SavedBag(const Control& c, BOOL clear_dirty = TRUE) {
  Ref<IPersistPropertyBag> persist;
  if (HRESULT hr = c.As(IID_IPersistPropertyBag, persist); FAILED(hr)) return Name(hr);
  Bag bag;
  const HRESULT hr = persist->Save(&bag, clear_dirty, TRUE);
  return Name(hr) + " " + bag.Text();
}

HRESULT LoadBag(const Control& c, Bag& bag, IErrorLog* log = nullptr) {
  Ref<IPersistPropertyBag> persist;
  if (HRESULT hr = c.As(IID_IPersistPropertyBag, persist); FAILED(hr)) return hr;
  return persist->Load(&bag, log);
}

HRESULT InitNewBag(const Control& c) {
  Ref<IPersistPropertyBag> persist;
  if (HRESULT hr = c.As(IID_IPersistPropertyBag, persist); FAILED(hr)) return hr;
  return persist->InitNew();
}

std::string IsDirty(const Control& c) {
  Ref<IPersistStreamInit> persist;
  if (HRESULT hr = c.As(IID_IPersistStreamInit, persist); FAILED(hr)) return Name(hr);
  return Name(persist->IsDirty());
}

// What a save of every default gives, in exchange order.
const std::string kDefaults =
    "_Version:UI4=65536 _ExtentX:I4=0 _ExtentY:I4=0 ComPort:I2=1 BaudRate:UI4=115200 "
    "I2CBaudRate:UI4=50000 AckDetect:BOOL=False Pullups:BOOL=False lTriggerType:UI2=0 "
    "Slave1Address:UI2=0 Slave2Address:UI2=0 Slave3Address:UI2=0 Slave4Address:UI2=0";

// A form's settings, every one away from its default; BaudRate 9600 is one its setter would
// not keep, and loading keeps it.
void FillForm(Bag& bag) {
  bag.Set(L"_Version", Typed(VT_UI4, 0x10000));
  bag.Set(L"ComPort", Typed(VT_I2, 7));
  bag.Set(L"BaudRate", Typed(VT_UI4, 9600));
  bag.Set(L"I2CBaudRate", Typed(VT_UI4, 100000));
  bag.Set(L"AckDetect", Typed(VT_BOOL, -1));
  bag.Set(L"Pullups", Typed(VT_BOOL, -1));
  bag.Set(L"lTriggerType", Typed(VT_UI2, 3));
  bag.Set(L"Slave1Address", Typed(VT_UI2, 0x10));
  bag.Set(L"Slave2Address", Typed(VT_UI2, 0x50));
  bag.Set(L"Slave4Address", Typed(VT_UI2, 0x7F));
}
const std::string kForm =
    "_Version:UI4=65536 _ExtentX:I4=0 _ExtentY:I4=0 ComPort:I2=7 BaudRate:UI4=9600 "
    "I2CBaudRate:UI4=100000 AckDetect:BOOL=True Pullups:BOOL=True lTriggerType:UI2=3 "
    "Slave1Address:UI2=16 Slave2Address:UI2=80 Slave3Address:UI2=0 Slave4Address:UI2=127";

// The properties a loaded form reads as at run time without an adapter: the slaves come back
// inactive (Disabled, -1), and no connection is open.
std::string FormProperties(const Control& c) {
  return c.Get(id::ComPort) + " " + c.Get(id::BaudRate) + " " + c.Get(id::AckDetect) + " " +
         c.Get(id::Pullups) + " " + c.Get(id::Slave2Address) + " " + c.Get(id::Enabled);
}
const std::string kFormProperties = "I2=7 I4=9600 BOOL=True BOOL=True I2=-1 BOOL=False";

// A stream in memory, rewound.
HRESULT NewStream(Ref<IStream>& out) {
  return CreateStreamOnHGlobal(nullptr, TRUE, out.put());
}
void Rewind(IStream* s) {
  LARGE_INTEGER zero{};
  s->Seek(zero, STREAM_SEEK_SET, nullptr);
}
ULONGLONG Position(IStream* s) {
  LARGE_INTEGER zero{};
  ULARGE_INTEGER at{};
  s->Seek(zero, STREAM_SEEK_CUR, &at);
  return at.QuadPart;
}

// A compound file in memory.
HRESULT NewStorage(Ref<IStorage>& out) {
  Ref<ILockBytes> bytes;
  if (HRESULT hr = CreateILockBytesOnHGlobal(nullptr, TRUE, bytes.put()); FAILED(hr)) return hr;
  return StgCreateDocfileOnILockBytes(
      bytes.get(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, out.put());
}

std::string PersistInterfaces() {
  Control c;
  std::string s;
  for (const IID* iid :
       {&IID_IPersist, &IID_IPersistStreamInit, &IID_IPersistStorage, &IID_IPersistPropertyBag}) {
    Ref<IPersist> p;
    HRESULT hr = c.As(*iid, p);
    CLSID clsid{};
    if (SUCCEEDED(hr)) hr = p->GetClassID(&clsid);
    s += Name(hr) + (IsEqualCLSID(clsid, kClsid) ? " control " : " other ");
  }
  return s;
}

std::string InitNewSavesDefaults() {
  Control c;
  const HRESULT hr = InitNewBag(c);
  return Name(hr) + " " + SavedBag(c);
}

std::string EmptyBagLoadsDefaults() {
  Control c;
  c.Put(id::ComPort, Typed(VT_I2, 9));
  Bag empty;
  const HRESULT hr = LoadBag(c, empty);
  return Name(hr) + " " + SavedBag(c);
}

std::string FormLoads(bool text) {
  Control c;
  Bag form(text);
  FillForm(form);
  const HRESULT hr = LoadBag(c, form);
  return Name(hr) + " " + FormProperties(c) + " | " + SavedBag(c);
}

// Bag into one control, its stream into a second, that one's bag out.
std::string BagStreamBag() {
  Control first, second;
  Bag form;
  FillForm(form);
  Ref<IPersistStreamInit> out, in;
  Ref<IStream> stream;
  HRESULT hr = LoadBag(first, form);
  if (SUCCEEDED(hr)) hr = first.As(IID_IPersistStreamInit, out);
  if (SUCCEEDED(hr)) hr = second.As(IID_IPersistStreamInit, in);
  if (SUCCEEDED(hr)) hr = NewStream(stream);
  if (SUCCEEDED(hr)) hr = out->Save(stream.get(), TRUE);
  if (FAILED(hr)) return "save: " + Name(hr);
  ULARGE_INTEGER max{};
  out->GetSizeMax(&max);
  const bool fits = Position(stream.get()) <= max.QuadPart;
  Rewind(stream.get());
  hr = in->Load(stream.get());
  return Name(hr) + (fits ? " fits " : " longer than GetSizeMax ") + FormProperties(second) +
         " | " + SavedBag(second);
}

// Into a storage, as a container's compound document keeps its objects, and out of it.
std::string StorageRoundTrip() {
  Control first, second;
  Ref<IStorage> storage;
  Ref<IPersistStorage> out, in;
  HRESULT hr = NewStorage(storage);
  if (SUCCEEDED(hr)) hr = first.As(IID_IPersistStorage, out);
  if (SUCCEEDED(hr)) hr = second.As(IID_IPersistStorage, in);
  if (SUCCEEDED(hr)) hr = out->InitNew(storage.get());
  if (FAILED(hr)) return "init: " + Name(hr);
  first.Put(id::ComPort, Typed(VT_I2, 12));
  first.Put(id::Pullups, Typed(VT_BOOL, -1));
  const std::string dirty = Name(out->IsDirty());
  hr = out->Save(storage.get(), TRUE);
  // One call per statement: the operands of + have no order of their own.
  std::string saved = Name(hr);
  saved += " " + Name(out->SaveCompleted(nullptr));
  saved += " " + Name(out->HandsOffStorage());
  const std::string clean = Name(out->IsDirty());
  hr = in->Load(storage.get());
  const std::string loaded =
      Name(hr) + " " + second.Get(id::ComPort) + " " + second.Get(id::Pullups);
  return dirty + " " + saved + " " + clean + " " + loaded + " " + Name(in->HandsOffStorage());
}

// A value that does not fit its field refuses the whole load: nothing changes, and the error
// log says why.
std::string BadValueRefused(const wchar_t* key, VARIANT value) {
  Control c;
  c.Put(id::ComPort, Typed(VT_I2, 3));
  Bag form;
  FillForm(form);
  form.Set(key, value);
  ErrorLog log;
  const HRESULT hr = LoadBag(c, form, &log);
  return Name(hr) + " " + c.Get(id::ComPort) + " " + c.Get(id::BaudRate) +
         (log.text.empty() ? " no error logged" : " logged");
}

std::string ForeignStreamRefused() {
  Control c;
  Ref<IPersistStreamInit> persist;
  Ref<IStream> stream;
  HRESULT hr = c.As(IID_IPersistStreamInit, persist);
  if (SUCCEEDED(hr)) hr = NewStream(stream);
  if (FAILED(hr)) return Name(hr);
  const char junk[] = "not the control's settings";
  stream->Write(junk, sizeof junk, nullptr);
  Rewind(stream.get());
  hr = persist->Load(stream.get());
  return Name(hr) + " " + c.Get(id::ComPort);
}

// The dirty flag: clear when new, set by a setter, cleared by a save that says so, and by a
// load.
std::string DirtyFlag() {
  Control c;
  Ref<IPersistStreamInit> persist;
  Ref<IStream> stream;
  HRESULT hr = c.As(IID_IPersistStreamInit, persist);
  if (SUCCEEDED(hr)) hr = NewStream(stream);
  if (FAILED(hr)) return Name(hr);
  std::string s = Name(persist->InitNew());
  s += " " + IsDirty(c);
  c.Put(id::ComPort, Typed(VT_I2, 4));
  s += " " + IsDirty(c);
  persist->Save(stream.get(), FALSE);
  s += " " + IsDirty(c);
  persist->Save(stream.get(), TRUE);
  s += " " + IsDirty(c);
  c.Put(id::BaudRate, Typed(VT_I4, 57600));
  Rewind(stream.get());
  s += " " + Name(persist->Load(stream.get()));
  s += " " + IsDirty(c);
  return s + " " + c.Get(id::ComPort) + " " + c.Get(id::BaudRate);
}

// This thread's messages, as a form's loop runs them, until done holds; false when it did not
// in time.
bool PumpUntil(const std::function<bool()>& done) {
  const ULONGLONG end = GetTickCount64() + 30000;
  while (!done()) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    const ULONGLONG now = GetTickCount64();
    if (done()) return true;
    if (now >= end) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(end - now), QS_ALLINPUT);
  }
  return true;
}

// A form saved with its port open loads closed; the port and speed it names are the ones
// Enabled opens, and the simulated adapter there completes the handshake at that speed.
std::string LoadNeverOpens() {
  Control saved, loaded;
  saved.Put(id::ComPort, Typed(VT_I2, static_cast<SHORT>(g_sim_port)));
  saved.Put(id::BaudRate, Typed(VT_I4, 57600));
  const HRESULT enabled = saved.Put(id::Enabled, Typed(VT_BOOL, -1));
  Ref<IPersistPropertyBag> out;
  Bag form;
  HRESULT hr = saved.As(IID_IPersistPropertyBag, out);
  if (SUCCEEDED(hr)) hr = out->Save(&form, TRUE, TRUE);
  saved.Put(id::Enabled, Typed(VT_BOOL, 0));
  if (SUCCEEDED(hr)) hr = LoadBag(loaded, form);
  std::string s = Name(enabled) + " " + Name(hr) + " " + loaded.Get(id::Enabled);
  s += " " + loaded.Get(id::BaudRate);
  const HRESULT opened = loaded.Put(id::Enabled, Typed(VT_BOOL, -1));
  s += " " + Name(opened) + " " + loaded.Get(id::Enabled);
  const bool identified = PumpUntil([&] { return loaded.Get(id::DeviceType) != "I2=0"; });
  s += identified ? " " + loaded.Get(id::DeviceType) : " no handshake";
  loaded.Put(id::Enabled, Typed(VT_BOOL, 0));
  return s;
}

// ---- Windows that a modal call of this thread shows, watched from a thread of its own.

constexpr ULONGLONG kGuardMs = 30000;

std::string WindowText(HWND window) {
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, SMTO_BLOCK, 10000, &length)) return "?";
  std::wstring text(length + 1, L'\0');
  DWORD_PTR copied = 0;
  SendMessageTimeoutW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()),
                      SMTO_BLOCK, 10000, &copied);
  text.resize(copied);
  std::string s = Utf8(text);
  // A line break, as the resource writes it.
  for (size_t at = s.find('\n'); at != std::string::npos; at = s.find('\n', at + 2)) {
    s.replace(at, 1, "\\n");
  }
  return s;
}

std::string ClassOf(HWND window) {
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  return Utf8(name, wcslen(name));
}

// The visible dialog (#32770) of thread, once there is one; null when none came in time or the
// call that was to show it has returned.
HWND WaitForDialog(DWORD thread, const std::atomic<bool>& returned) {
  const ULONGLONG end = GetTickCount64() + kGuardMs;
  for (;;) {
    HWND found = nullptr;
    EnumThreadWindows(
        thread,
        [](HWND w, LPARAM out) -> BOOL {
          if (ClassOf(w) != "#32770" || !IsWindowVisible(w)) return TRUE;
          *reinterpret_cast<HWND*>(out) = w;
          return FALSE;
        },
        reinterpret_cast<LPARAM>(&found));
    if (found != nullptr || returned || GetTickCount64() >= end) return found;
    Sleep(5);
  }
}

// The direct children of a window, in their order.
std::vector<HWND> Children(HWND parent) {
  std::vector<HWND> out;
  for (HWND w = GetWindow(parent, GW_CHILD); w != nullptr; w = GetWindow(w, GW_HWNDNEXT)) {
    out.push_back(w);
  }
  return out;
}

// "Static -1 text", "Button 1 OK default", "Static -1 bitmap 127x33 sunken".
std::string DescribeControl(HWND w) {
  const std::string cls = ClassOf(w);
  const LONG style = GetWindowLongW(w, GWL_STYLE);
  std::string s = cls + " " + std::to_string(static_cast<SHORT>(GetDlgCtrlID(w))) + " ";
  if (cls == "Static" && (style & SS_TYPEMASK) == SS_BITMAP) {
    DWORD_PTR image = 0;
    SendMessageTimeoutW(w, STM_GETIMAGE, IMAGE_BITMAP, 0, SMTO_BLOCK, 10000, &image);
    BITMAP bm{};
    if (image == 0 || GetObjectW(reinterpret_cast<HBITMAP>(image), sizeof bm, &bm) == 0) {
      s += "no bitmap";
    } else {
      s += "bitmap " + std::to_string(bm.bmWidth) + "x" + std::to_string(bm.bmHeight);
    }
    if (style & SS_SUNKEN) s += " sunken";
    return s;
  }
  s += WindowText(w);
  if (cls == "Button" && (style & 0xF) == BS_DEFPUSHBUTTON) s += " default";
  return s;
}

// Runs a modal call on this thread while a thread of its own waits for its dialog, reads it
// (inspect, while the call has not returned) and closes it (close): "S_OK | what inspect
// read | gone", or why not.
std::string WhileModal(const std::function<HRESULT()>& call,
                       const std::function<std::string(HWND)>& inspect,
                       const std::function<void(HWND)>& close) {
  const DWORD thread = GetCurrentThreadId();
  std::atomic<bool> returned{false};
  std::string seen = "no dialog";
  HWND dialog = nullptr;
  std::thread watcher([&] {
    dialog = WaitForDialog(thread, returned);
    if (dialog == nullptr) return;
    seen = returned ? "the call returned with its dialog up" : inspect(dialog);
    close(dialog);
  });
  const HRESULT hr = call();
  returned = true;
  watcher.join();
  const bool gone = dialog == nullptr || !IsWindow(dialog);
  return Name(hr) + " | " + seen + (gone ? " | gone" : " | still there");
}

void ClickOk(HWND dialog) {
  PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
               reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDOK)));
}

void CloseBySystemMenu(HWND dialog) {
  PostMessageW(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
}

// ---- The about box.

// The caption, each control, and the client area in dialog units.
std::string ReadAboutBox(HWND dialog) {
  std::string s = WindowText(dialog);
  for (HWND w : Children(dialog)) s += " | " + DescribeControl(w);
  RECT units{0, 0, 217, 69};
  MapDialogRect(dialog, &units);
  RECT client{};
  GetClientRect(dialog, &client);
  const bool same = client.right == units.right && client.bottom == units.bottom;
  return s + (same ? " | 217x69 units"
                   : " | client " + std::to_string(client.right) + "x" +
                         std::to_string(client.bottom) + " pixels");
}

const std::string kAboutBox =
    "About Morvane I\u00B2C Control | Static -1 I\u00B2C Control, \\nVersion 2.4.1.0 | Static -1 "
    "\u00A9 Morvane. All rights reserved. | Button 1 OK default | Static -1 www.morvane.example | "
    "Static -1 bitmap 127x33 sunken | 217x69 units";

const std::string kPageText = "Static -1 No Properties via this Dialog Box yet.....";
const std::string kFrame = "the caption names the control | tabs 1 General | " + kPageText;

std::string AboutBox(const std::function<void(HWND)>& close) {
  Control c;
  return WhileModal([&] { return c.Call(id::AboutBox); }, ReadAboutBox, close);
}

// ---- The property page.

std::string PagesNamed() {
  Control c;
  Ref<ISpecifyPropertyPages> specify;
  HRESULT hr = c.As(IID_ISpecifyPropertyPages, specify);
  if (FAILED(hr)) return Name(hr);
  CAUUID pages{};
  hr = specify->GetPages(&pages);
  std::string s = Name(hr) + " " + std::to_string(pages.cElems);
  for (ULONG i = 0; i < pages.cElems; ++i) {
    LPOLESTR progid = nullptr;
    if (SUCCEEDED(ProgIDFromCLSID(pages.pElems[i], &progid))) {
      s += " " + Utf8(progid, wcslen(progid));
      CoTaskMemFree(progid);
    } else {
      s += IsEqualCLSID(pages.pElems[i], kPageClsid) ? " the page's class, which has no ProgID"
                                                     : " another";
    }
  }
  CoTaskMemFree(pages.pElems);
  return s;
}

HRESULT NewPage(Ref<IPropertyPage>& page) {
  return CoCreateInstance(kPageClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IPropertyPage,
                          page.put_void());
}

// The static texts below parent, depth first: "Static -1 No Properties ...".
void CollectTexts(HWND parent, std::vector<std::string>& out) {
  for (HWND w : Children(parent)) {
    if (ClassOf(w) == "Static" && !WindowText(w).empty()) out.push_back(DescribeControl(w));
    CollectTexts(w, out);
  }
}

// The page's dialog inside parent: "#32770 child: Static No Properties via ...".
std::string DescribePage(HWND parent) {
  std::string s;
  for (HWND w : Children(parent)) {
    if (ClassOf(w) != "#32770") continue;
    const LONG style = GetWindowLongW(w, GWL_STYLE);
    s += (style & WS_CHILD) ? "child" : "not a child";
    s += (style & WS_CAPTION) == WS_CAPTION ? " with a caption:" : ":";
    for (HWND item : Children(w)) s += " " + DescribeControl(item);
  }
  return s.empty() ? "no page" : s;
}

// The page by itself, in a window of the test's: its information, then activated, shown,
// moved and deactivated.
std::string PageInOwnWindow() {
  Ref<IPropertyPage> page;
  HRESULT hr = NewPage(page);
  if (FAILED(hr)) return "create: " + Name(hr);
  PROPPAGEINFO info{};
  hr = page->GetPageInfo(&info);
  std::string s =
      Name(hr) + " " + (info.pszTitle ? Utf8(info.pszTitle, wcslen(info.pszTitle)) : "");
  // Pixels of the 8-point font: more than one per dialog unit.
  s += info.size.cx > 250 && info.size.cy > 62
           ? " sized"
           : " size " + std::to_string(info.size.cx) + "x" + std::to_string(info.size.cy);
  CoTaskMemFree(info.pszTitle);
  CoTaskMemFree(info.pszDocString);
  CoTaskMemFree(info.pszHelpFile);
  HWND frame = CreateWindowExW(0, L"Static", L"frame", WS_OVERLAPPEDWINDOW, 0, 0, 600, 300, nullptr,
                               nullptr, nullptr, nullptr);
  if (frame == nullptr) return s + " no window";
  IUnknown* objects[1] = {nullptr};
  Control c;
  objects[0] = c.Dispatch();
  s += " " + Name(page->SetObjects(1, objects));
  RECT at{10, 10, 10 + info.size.cx, 10 + info.size.cy};
  s += " " + Name(page->Activate(frame, &at, TRUE));
  s += " " + Name(page->Show(SW_SHOW));
  s += " " + DescribePage(frame);
  s += " " + Name(page->IsPageDirty());
  s += " " + Name(page->Apply());
  s += " " + Name(page->Deactivate());
  s += " " + DescribePage(frame);
  s += " " + Name(page->SetObjects(0, nullptr));
  DestroyWindow(frame);
  return s;
}

// The frame's caption, its tabs, and every text below it. The caption is the system's
// sentence around the name the container gave ("Properties for NAME" under Wine).
std::string ReadFrame(HWND frame) {
  const std::string caption = WindowText(frame);
  std::string s = caption.find("Morvane I\u00B2C Control") != std::string::npos
                      ? "the caption names the control"
                      : "caption " + caption;
  for (HWND w : Children(frame)) {
    if (ClassOf(w) != "SysTabControl32") continue;
    DWORD_PTR count = 0;
    SendMessageTimeoutW(w, TCM_GETITEMCOUNT, 0, 0, SMTO_BLOCK, 10000, &count);
    s += " | tabs " + std::to_string(count);
    for (DWORD_PTR i = 0; i < count; ++i) {
      wchar_t text[64] = {};
      TCITEMW item{};
      item.mask = TCIF_TEXT;
      item.pszText = text;
      item.cchTextMax = 64;
      DWORD_PTR ok = 0;
      SendMessageTimeoutW(w, TCM_GETITEMW, i, reinterpret_cast<LPARAM>(&item), SMTO_BLOCK, 10000,
                          &ok);
      s += " " + Utf8(text, wcslen(text));
    }
  }
  std::vector<std::string> texts;
  CollectTexts(frame, texts);
  for (const std::string& t : texts) s += " | " + t;
  return s;
}

std::string PropertyFrame(const std::function<void(HWND)>& close) {
  Control c;
  IUnknown* objects[1] = {c.Dispatch()};
  CLSID pages[1] = {kPageClsid};
  return WhileModal(
      [&] {
        return OleCreatePropertyFrame(nullptr, 0, 0, L"Morvane I\u00B2C Control", 1, objects, 1,
                                      pages, LOCALE_USER_DEFAULT, 0, nullptr);
      },
      ReadFrame, close);
}

void ClickCancel(HWND dialog) {
  PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
               reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDCANCEL)));
}

// ---- Embedding.

// A container's site for one control, with the ambient properties of a form: UserMode says
// whether the form is running. log keeps the calls a container sees, in order.
class Site : public IOleClientSite, public IDispatch {
 public:
  explicit Site(bool user_mode) : user_mode(user_mode) {}
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IOleClientSite)) {
      *out = static_cast<IOleClientSite*>(this);
    } else if (IsEqualIID(iid, IID_IDispatch)) {
      *out = static_cast<IDispatch*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    return S_OK;
  }
  // Outlives the controls of its case.
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP SaveObject() override {
    ++saves;
    return S_OK;
  }
  STDMETHODIMP GetMoniker(DWORD, DWORD, IMoniker** m) override {
    *m = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP GetContainer(IOleContainer** c) override {
    *c = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP ShowObject() override {
    Log("ShowObject");
    return S_OK;
  }
  STDMETHODIMP OnShowWindow(BOOL) override { return S_OK; }
  STDMETHODIMP RequestNewObjectLayout() override { return E_NOTIMPL; }
  STDMETHODIMP GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return DISP_E_UNKNOWNNAME;
  }
  STDMETHODIMP Invoke(DISPID dispid, REFIID, LCID, WORD, DISPPARAMS*, VARIANT* result, EXCEPINFO*,
                      UINT*) override {
    if (dispid != DISPID_AMBIENT_USERMODE) return DISP_E_MEMBERNOTFOUND;
    if (result != nullptr) *result = Typed(VT_BOOL, user_mode ? -1 : 0);
    return S_OK;
  }
  void Log(const std::string& call) { log += (log.empty() ? "" : " ") + call; }
  bool user_mode;
  int saves = 0;
  std::string log;
};

std::string Sized(const SIZEL& s) {
  return std::to_string(s.cx) + "x" + std::to_string(s.cy);
}

// Pixels in HIMETRIC at the screen's resolution.
SIZEL Himetric(LONG cx, LONG cy) {
  HDC screen = GetDC(nullptr);
  const int x = GetDeviceCaps(screen, LOGPIXELSX);
  const int y = GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(nullptr, screen);
  return SIZEL{MulDiv(cx, 2540, x), MulDiv(cy, 2540, y)};
}

std::string MiscStatus() {
  Control c;
  Ref<IOleObject> ole;
  HRESULT hr = c.As(IID_IOleObject, ole);
  DWORD status = 0;
  if (SUCCEEDED(hr)) hr = ole->GetMiscStatus(DVASPECT_CONTENT, &status);
  return Name(hr) + " " + Hex(static_cast<HRESULT>(status));
}

// The extent a container gets after proposing 300 x 100 pixels, through IOleObject and
// IViewObject2, with the site in the given mode.
std::string ExtentFor(bool user_mode) {
  Site site(user_mode);
  Control c;
  Ref<IOleObject> ole;
  Ref<IViewObject2> view;
  HRESULT hr = c.As(IID_IOleObject, ole);
  if (SUCCEEDED(hr)) hr = c.As(IID_IViewObject2, view);
  if (SUCCEEDED(hr)) hr = ole->SetClientSite(&site);
  if (FAILED(hr)) return Name(hr);
  SIZEL proposed = Himetric(300, 100);
  hr = ole->SetExtent(DVASPECT_CONTENT, &proposed);
  SIZEL got{}, viewed{};
  ole->GetExtent(DVASPECT_CONTENT, &got);
  view->GetExtent(DVASPECT_CONTENT, -1, nullptr, &viewed);
  ole->SetClientSite(nullptr);
  return Name(hr) + " " + Sized(proposed) + " " + Sized(got) + " " + Sized(viewed);
}

std::string Expected(LONG cx, LONG cy) {
  const SIZEL s = cx == 0 ? SIZEL{0, 0} : Himetric(cx, cy);
  return "S_OK " + Sized(s) + " " + Sized(s) + " " + Sized(s);
}

// TransmitBaud as the form designs and runs: stored and read at design time, ignored and read
// as 0 at run time without an adapter, the stored value again back at design time.
std::string TransmitBaudFollowsUserMode() {
  Site site(false);
  Control c;
  Ref<IOleObject> ole;
  Ref<IOleControl> control;
  HRESULT hr = c.As(IID_IOleObject, ole);
  if (SUCCEEDED(hr)) hr = c.As(IID_IOleControl, control);
  if (SUCCEEDED(hr)) hr = ole->SetClientSite(&site);
  if (FAILED(hr)) return Name(hr);
  std::string s = Name(c.Put(id::TransmitBaud, Typed(VT_I4, 100000)));
  s += " " + c.Get(id::TransmitBaud);
  site.user_mode = true;
  s += " " + Name(control->OnAmbientPropertyChange(DISPID_AMBIENT_USERMODE));
  s += " " + c.Get(id::TransmitBaud);
  s += " " + Name(c.Put(id::TransmitBaud, Typed(VT_I4, 200000)));
  site.user_mode = false;
  s += " " + c.Get(id::TransmitBaud);
  ole->SetClientSite(nullptr);
  return s;
}

// A 32-bit top-down DIB section of width x height, filled with fill.
class Canvas {
 public:
  Canvas(int width, int height, COLORREF fill) : width_(width), height_(height) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    dc_ = CreateCompatibleDC(nullptr);
    bitmap_ =
        CreateDIBSection(dc_, &info, DIB_RGB_COLORS, reinterpret_cast<void**>(&bits_), nullptr, 0);
    old_ = SelectObject(dc_, bitmap_);
    const DWORD pixel = RGB(GetBValue(fill), GetGValue(fill), GetRValue(fill));
    for (int i = 0; i < width * height; ++i) bits_[i] = pixel;
  }
  ~Canvas() {
    SelectObject(dc_, old_);
    DeleteObject(bitmap_);
    DeleteDC(dc_);
  }
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;
  HDC dc() const { return dc_; }
  bool Ok() const { return bits_ != nullptr; }
  // Pixels that differ from other's, and the colours in this one.
  int Differences(const Canvas& other) const {
    GdiFlush();
    int n = 0;
    for (int i = 0; i < width_ * height_; ++i)
      n += (bits_[i] & 0xFFFFFF) != (other.bits_[i] & 0xFFFFFF);
    return n;
  }
  size_t Colours() const {
    GdiFlush();
    std::vector<DWORD> seen;
    for (int i = 0; i < width_ * height_; ++i) {
      const DWORD p = bits_[i] & 0xFFFFFF;
      if (std::find(seen.begin(), seen.end(), p) == seen.end()) seen.push_back(p);
    }
    return seen.size();
  }

 private:
  int width_, height_;
  HDC dc_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ old_ = nullptr;
  DWORD* bits_ = nullptr;
};

constexpr COLORREF kBackground = RGB(255, 0, 255);

// Bitmap 202 from the module, stretched to width x height as a container would.
void DrawReference(Canvas& canvas, int width, int height) {
  HMODULE module = GetModuleHandleW(L"Quenlo.ocx");
  auto* bitmap =
      static_cast<HBITMAP>(LoadImageW(module, MAKEINTRESOURCEW(202), IMAGE_BITMAP, 0, 0, 0));
  if (bitmap == nullptr) return;
  HDC source = CreateCompatibleDC(canvas.dc());
  HGDIOBJ old = SelectObject(source, bitmap);
  SetStretchBltMode(canvas.dc(), COLORONCOLOR);
  StretchBlt(canvas.dc(), 0, 0, width, height, source, 0, 0, 127, 33, SRCCOPY);
  SelectObject(source, old);
  DeleteDC(source);
  DeleteObject(bitmap);
}

// The colours of bitmap 202 at a size: more than the background's one, or the module has no
// picture and the comparison would prove nothing.
size_t ReferenceColours(int width, int height) {
  Canvas reference(width, height, kBackground);
  DrawReference(reference, width, height);
  const size_t n = reference.Colours();
  return n > 2 ? n : 0;
}

// What Draw paints into a width x height canvas, against bitmap 202 stretched alike:
// "S_OK 0 differ, 8 colours" at design time.
std::string Drawn(bool user_mode, int width, int height) {
  Site site(user_mode);
  Control c;
  Ref<IOleObject> ole;
  Ref<IViewObject2> view;
  HRESULT hr = c.As(IID_IOleObject, ole);
  if (SUCCEEDED(hr)) hr = c.As(IID_IViewObject2, view);
  if (SUCCEEDED(hr)) hr = ole->SetClientSite(&site);
  if (FAILED(hr)) return Name(hr);
  Canvas drawn(width, height, kBackground), reference(width, height, kBackground);
  if (!drawn.Ok() || !reference.Ok()) return "no canvas";
  const RECTL bounds{0, 0, width, height};
  hr = view->Draw(DVASPECT_CONTENT, -1, nullptr, nullptr, nullptr, drawn.dc(), &bounds, nullptr,
                  nullptr, 0);
  if (!user_mode) DrawReference(reference, width, height);
  ole->SetClientSite(nullptr);
  return Name(hr) + " " + std::to_string(drawn.Differences(reference)) + " differ, " +
         std::to_string(drawn.Colours()) + (user_mode ? " colour" : " colours");
}

std::string PropertiesVerb() {
  Site site(false);
  Control c;
  Ref<IOleObject> ole;
  HRESULT hr = c.As(IID_IOleObject, ole);
  if (SUCCEEDED(hr)) hr = ole->SetClientSite(&site);
  if (FAILED(hr)) return Name(hr);
  const std::string s = WhileModal(
      [&] { return ole->DoVerb(OLEIVERB_PROPERTIES, nullptr, &site, 0, nullptr, nullptr); },
      ReadFrame, ClickOk);
  ole->SetClientSite(nullptr);
  return s;
}

// An event sink that answers for the control's event interface.
class Sink final : public IDispatch {
 public:
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch) ||
        IsEqualIID(iid, ToGuid(quenlo::idl::DIID__DQuenloEvents))) {
      *out = static_cast<IDispatch*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return DISP_E_UNKNOWNNAME;
  }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                      UINT*) override {
    return S_OK;
  }
};

// The site, the event sink and the extent in one call; the control then designs.
std::string QuickActivate() {
  Site site(false);
  Sink sink;
  Control c;
  Ref<IQuickActivate> quick;
  HRESULT hr = c.As(IID_IQuickActivate, quick);
  if (FAILED(hr)) return Name(hr);
  QACONTAINER container{};
  container.cbSize = sizeof container;
  container.pClientSite = &site;
  container.pUnkEventSink = &sink;
  QACONTROL control{};
  control.cbSize = sizeof control;
  hr = quick->QuickActivate(&container, &control);
  std::string s = Name(hr) + " " + Hex(static_cast<HRESULT>(control.dwMiscStatus)) +
                  (control.dwEventCookie != 0 ? " advised" : " no cookie");
  SIZEL proposed = Himetric(300, 100);
  s += " " + Name(quick->SetContentExtent(&proposed));
  SIZEL got{};
  s += " " + Name(quick->GetContentExtent(&got));
  s += " " + Sized(got);
  Ref<IOleObject> ole;
  c.As(IID_IOleObject, ole);
  IOleClientSite* held = nullptr;
  ole->GetClientSite(&held);
  s += held == &site ? " sited" : " not sited";
  // The container's own references need no release; the connection goes with the object.
  ole->SetClientSite(nullptr);
  return s;
}

// Close asks the site to save the control only when its settings changed and the container
// did not say not to.
std::string CloseSaves() {
  Site site(false);
  std::string s;
  for (DWORD option : {OLECLOSE_SAVEIFDIRTY, OLECLOSE_NOSAVE}) {
    for (bool dirty : {false, true}) {
      Control c;
      Ref<IOleObject> ole;
      c.As(IID_IOleObject, ole);
      ole->SetClientSite(&site);
      if (dirty) c.Put(id::ComPort, Typed(VT_I2, 2));
      const int before = site.saves;
      const HRESULT hr = ole->Close(option);
      s += Name(hr) + " " + std::to_string(site.saves - before) + " ";
      ole->SetClientSite(nullptr);
    }
  }
  return s;
}

// ---- In-place activation.

// A window of the form, as the frame or the document the control is active in: it tells the
// site's log what the control asks of it, as "frame.SetActiveObject(control)".
class UiWindow final : public IOleInPlaceFrame {
 public:
  UiWindow(const char* name, Site& site, HWND window) : name_(name), site_(site), window_(window) {}
  ~UiWindow() {
    if (active_ != nullptr) active_->Release();
  }
  UiWindow(const UiWindow&) = delete;
  UiWindow& operator=(const UiWindow&) = delete;
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IOleWindow) ||
        IsEqualIID(iid, IID_IOleInPlaceUIWindow) || IsEqualIID(iid, IID_IOleInPlaceFrame)) {
      *out = static_cast<IOleInPlaceFrame*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  // IOleWindow.
  STDMETHODIMP GetWindow(HWND* window) override {
    *window = window_;
    return S_OK;
  }
  STDMETHODIMP ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
  // IOleInPlaceUIWindow.
  STDMETHODIMP GetBorder(LPRECT) override {
    Log("GetBorder");
    return INPLACE_E_NOTOOLSPACE;
  }
  STDMETHODIMP RequestBorderSpace(LPCBORDERWIDTHS) override {
    Log("RequestBorderSpace");
    return INPLACE_E_NOTOOLSPACE;
  }
  STDMETHODIMP SetBorderSpace(LPCBORDERWIDTHS widths) override {
    Log(widths == nullptr ? "SetBorderSpace(null)" : "SetBorderSpace(widths)");
    return S_OK;
  }
  // Holds the object as a container does, which is how an active object outlives its own
  // container's references.
  STDMETHODIMP SetActiveObject(IOleInPlaceActiveObject* object, LPCOLESTR) override {
    Log(object == nullptr ? "SetActiveObject(null)" : "SetActiveObject(" + Whose(object) + ")");
    if (object != nullptr) object->AddRef();
    if (active_ != nullptr) active_->Release();
    active_ = object;
    return S_OK;
  }
  // IOleInPlaceFrame.
  STDMETHODIMP InsertMenus(HMENU, LPOLEMENUGROUPWIDTHS) override {
    Log("InsertMenus");
    return E_NOTIMPL;
  }
  STDMETHODIMP SetMenu(HMENU, HOLEMENU, HWND) override {
    Log("SetMenu");
    return S_OK;
  }
  STDMETHODIMP RemoveMenus(HMENU) override {
    Log("RemoveMenus");
    return S_OK;
  }
  STDMETHODIMP SetStatusText(LPCOLESTR) override {
    Log("SetStatusText");
    return S_OK;
  }
  STDMETHODIMP EnableModeless(BOOL) override { return S_OK; }
  STDMETHODIMP TranslateAccelerator(LPMSG, WORD) override { return S_FALSE; }

  // The object the control is: its IUnknown.
  IUnknown* control = nullptr;

 private:
  void Log(const std::string& call) { site_.Log(name_ + "." + call); }
  std::string Whose(IUnknown* object) {
    Ref<IUnknown> identity;
    object->QueryInterface(IID_IUnknown, identity.put_void());
    return identity.get() == control ? "control" : "another";
  }
  std::string name_;
  Site& site_;
  HWND window_;
  IOleInPlaceActiveObject* active_ = nullptr;
};

// The site of a control on a form that activates it in place: its window, the frame and the
// document around it, the position and clip rectangles it gives, and whether it lets the
// control activate. OnInPlaceDeactivate says whether the control's window is still there.
class FormSite final : public Site, public IOleInPlaceSite {
 public:
  FormSite(bool user_mode, HWND window)
      : Site(user_mode),
        window(window),
        frame("frame", *this, window),
        document("document", *this, window) {}
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (IsEqualIID(iid, IID_IOleWindow) || IsEqualIID(iid, IID_IOleInPlaceSite)) {
      *out = static_cast<IOleInPlaceSite*>(this);
      return S_OK;
    }
    return Site::QueryInterface(iid, out);
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  // IOleWindow.
  STDMETHODIMP GetWindow(HWND* out) override {
    Log("GetWindow");
    *out = window;
    return S_OK;
  }
  STDMETHODIMP ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
  // IOleInPlaceSite.
  STDMETHODIMP CanInPlaceActivate() override {
    Log("CanInPlaceActivate");
    return can_activate ? S_OK : S_FALSE;
  }
  STDMETHODIMP OnInPlaceActivate() override {
    Log("OnInPlaceActivate");
    return S_OK;
  }
  STDMETHODIMP OnUIActivate() override {
    Log("OnUIActivate");
    return S_OK;
  }
  STDMETHODIMP GetWindowContext(IOleInPlaceFrame** out_frame, IOleInPlaceUIWindow** out_document,
                                LPRECT out_position, LPRECT out_clip,
                                LPOLEINPLACEFRAMEINFO info) override {
    Log("GetWindowContext");
    *out_frame = &frame;
    *out_document = &document;
    *out_position = position;
    *out_clip = clip;
    info->fMDIApp = FALSE;
    info->hwndFrame = window;
    info->haccel = nullptr;
    info->cAccelEntries = 0;
    return S_OK;
  }
  STDMETHODIMP Scroll(SIZE) override {
    Log("Scroll");
    return S_OK;
  }
  STDMETHODIMP OnUIDeactivate(BOOL) override {
    Log("OnUIDeactivate");
    return S_OK;
  }
  STDMETHODIMP OnInPlaceDeactivate() override {
    Log(IsWindow(control_window) ? "OnInPlaceDeactivate(window there)"
                                 : "OnInPlaceDeactivate(window gone)");
    return S_OK;
  }
  STDMETHODIMP DiscardUndoState() override {
    Log("DiscardUndoState");
    return S_OK;
  }
  STDMETHODIMP DeactivateAndUndo() override {
    Log("DeactivateAndUndo");
    return S_OK;
  }
  STDMETHODIMP OnPosRectChange(LPCRECT) override {
    Log("OnPosRectChange");
    return S_OK;
  }

  HWND window;
  UiWindow frame, document;
  RECT position{20, 10, 20 + 127, 10 + 33};
  RECT clip{0, 0, 400, 300};
  bool can_activate = true;
  // The control's window once the case has it.
  HWND control_window = nullptr;
};

// The form's window: a top-level window that paints white around its children.
HWND NewFormWindow() {
  static const ATOM form_class = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    wc.lpszClassName = L"ContainerCheck.Form";
    return RegisterClassExW(&wc);
  }();
  if (form_class == 0) return nullptr;
  return CreateWindowExW(0, L"ContainerCheck.Form", L"form",
                         WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN | WS_VISIBLE, 50, 50, 400, 300,
                         nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
}

// A control on a form, sited; the form goes with it, the control deactivated first.
struct Form {
  explicit Form(bool user_mode) : window(NewFormWindow()), site(user_mode, window) {
    c.As(IID_IOleObject, ole);
    c.As(IID_IOleInPlaceObject, in_place);
    Ref<IUnknown> identity;
    c.As(IID_IUnknown, identity);
    site.frame.control = site.document.control = identity.get();
    if (ole.get() != nullptr) ole->SetClientSite(&site);
  }
  ~Form() {
    if (ole.get() != nullptr) ole->SetClientSite(nullptr);
    in_place.Reset();
    ole.Reset();
    DestroyWindow(window);
  }
  Form(const Form&) = delete;
  Form& operator=(const Form&) = delete;
  bool Ok() const { return window != nullptr && ole.get() != nullptr && in_place.get() != nullptr; }
  HRESULT Verb(LONG verb) { return ole->DoVerb(verb, nullptr, &site, 0, window, &site.position); }
  // The control's window as IOleInPlaceObject gives it, kept for the site's log.
  HWND ControlWindow() {
    HWND w = nullptr;
    if (SUCCEEDED(in_place->GetWindow(&w))) site.control_window = w;
    return w;
  }
  // What the site saw since the last call.
  std::string TakeLog() { return std::exchange(site.log, ""); }

  HWND window;
  FormSite site;
  Control c;
  Ref<IOleObject> ole;
  Ref<IOleInPlaceObject> in_place;
};

std::string Rect(const RECT& r) {
  return std::to_string(r.left) + "," + std::to_string(r.top) + " " +
         std::to_string(r.right - r.left) + "x" + std::to_string(r.bottom - r.top);
}

// "child of the form at 20,10 127x33 visible", or "no window".
std::string Placed(HWND control, HWND form) {
  if (control == nullptr || !IsWindow(control)) return "no window";
  const LONG style = GetWindowLongW(control, GWL_STYLE);
  std::string s = GetParent(control) == form && (style & WS_CHILD) ? "child of the form"
                                                                   : "not a child of the form";
  RECT at{};
  GetWindowRect(control, &at);
  MapWindowPoints(HWND_DESKTOP, form, reinterpret_cast<POINT*>(&at), 2);
  s += " at " + Rect(at);
  RECT box{};
  if (GetWindowRgnBox(control, &box) != ERROR) s += " clipped to " + Rect(box);
  return s + (IsWindowVisible(control) ? " visible" : " hidden");
}

// The window's pixels on the screen against bitmap 202 stretched to its size: "0 differ, 8
// colours".
std::string WindowPixels(HWND window) {
  RECT client{};
  GetClientRect(window, &client);
  const int width = client.right, height = client.bottom;
  if (width <= 0 || height <= 0) return "empty window";
  UpdateWindow(window);
  Canvas shown(width, height, kBackground), reference(width, height, kBackground);
  if (!shown.Ok() || !reference.Ok()) return "no canvas";
  HDC dc = GetDC(window);
  BitBlt(shown.dc(), 0, 0, width, height, dc, 0, 0, SRCCOPY);
  ReleaseDC(window, dc);
  DrawReference(reference, width, height);
  return std::to_string(shown.Differences(reference)) + " differ, " +
         std::to_string(shown.Colours()) + " colours";
}

// The interfaces and their fixed answers, and what an inactive control says.
std::string InPlaceInterfaces() {
  Form f(false);
  if (!f.Ok()) return "no form";
  Ref<IOleWindow> window;
  Ref<IOleInPlaceActiveObject> active;
  std::string s = Name(f.c.As(IID_IOleWindow, window));
  s += " " + Name(f.c.As(IID_IOleInPlaceActiveObject, active));
  if (active.get() == nullptr) return s;
  s += " " + Name(f.in_place->ContextSensitiveHelp(TRUE));
  s += " " + Name(f.in_place->ReactivateAndUndo());
  MSG message{};
  s += " " + Name(active->TranslateAccelerator(&message));
  s += " " + Name(active->OnFrameWindowActivate(TRUE));
  s += " " + Name(active->OnDocWindowActivate(TRUE));
  RECT border{0, 0, 400, 300};
  s += " " + Name(active->ResizeBorder(&border, &f.site.frame, TRUE));
  s += " " + Name(active->EnableModeless(TRUE));
  HWND none = reinterpret_cast<HWND>(1);
  // One call per statement: the operands of + have no order of their own.
  s += " | " + Name(f.in_place->GetWindow(&none));
  s += none == nullptr ? " null" : " a window";
  s += " " + Name(f.in_place->SetObjectRects(&f.site.position, &f.site.clip));
  s += " " + Name(f.in_place->UIDeactivate());
  s += " " + Name(f.in_place->InPlaceDeactivate());
  return s + " " + (f.site.log.empty() ? "no calls" : f.site.log);
}

// An activating verb: the site's calls, then the window.
std::string Activated(LONG verb) {
  Form f(false);
  if (!f.Ok()) return "no form";
  const HRESULT hr = f.Verb(verb);
  const std::string log = f.TakeLog();
  const HWND window = f.ControlWindow();
  return Name(hr) + " " + log + " | " + Placed(window, f.window);
}

const std::string kActivation = "CanInPlaceActivate OnInPlaceActivate GetWindow GetWindowContext";
const std::string kUiActivation =
    "OnUIActivate frame.SetActiveObject(control) frame.SetBorderSpace(null) "
    "document.SetActiveObject(control) document.SetBorderSpace(null)";
const std::string kUiDeactivation =
    "document.SetActiveObject(null) frame.SetActiveObject(null) OnUIDeactivate";

// In place, then UI active, then asked again: each step calls only what it adds.
std::string UiActivation() {
  Form f(false);
  if (!f.Ok()) return "no form";
  std::string s = Name(f.Verb(OLEIVERB_INPLACEACTIVATE));
  s += " " + f.TakeLog();
  s += " | " + Name(f.Verb(OLEIVERB_UIACTIVATE));
  s += " " + f.TakeLog();
  s += " | " + Name(f.Verb(OLEIVERB_UIACTIVATE));
  s += " " + Name(f.Verb(OLEIVERB_INPLACEACTIVATE));
  const std::string again = f.TakeLog();
  return s + (again.empty() ? " no calls" : " " + again);
}

// UI deactivation keeps the window; in-place deactivation destroys it before telling the site.
std::string Deactivation() {
  Form f(false);
  if (!f.Ok()) return "no form";
  f.Verb(OLEIVERB_UIACTIVATE);
  const HWND window = f.ControlWindow();
  f.TakeLog();
  std::string s = Name(f.in_place->UIDeactivate());
  s += " " + f.TakeLog();
  s += IsWindow(window) ? " window there" : " window gone";
  s += " | " + Name(f.in_place->InPlaceDeactivate());
  s += " " + f.TakeLog();
  s += IsWindow(window) ? " window there" : " window gone";
  HWND after = nullptr;
  s += " | " + Name(f.in_place->GetWindow(&after));
  s += " " + Name(f.in_place->InPlaceDeactivate());
  const std::string again = f.TakeLog();
  return s + (again.empty() ? " no calls" : " " + again);
}

// What else deactivates a UI-active control: the site's calls and the window after.
std::string DeactivatedBy(const std::function<HRESULT(Form&)>& how) {
  Form f(false);
  if (!f.Ok()) return "no form";
  f.Verb(OLEIVERB_UIACTIVATE);
  const HWND window = f.ControlWindow();
  f.TakeLog();
  const HRESULT hr = how(f);
  const std::string log = f.TakeLog();
  return Name(hr) + " " + log + (IsWindow(window) ? " window there" : " window gone");
}

// The form's window closed under an active control takes the control's window with it; the
// control still deactivates as usual.
std::string FormWindowClosed() {
  Form f(false);
  if (!f.Ok()) return "no form";
  f.Verb(OLEIVERB_INPLACEACTIVATE);
  const HWND window = f.ControlWindow();
  f.TakeLog();
  DestroyWindow(f.window);
  std::string s = IsWindow(window) ? "window there" : "window gone";
  HWND after = nullptr;
  s += " " + Name(f.in_place->GetWindow(&after));
  s += " " + Name(f.in_place->InPlaceDeactivate());
  return s + " " + f.TakeLog();
}

// The container moves the control and clips it to part of its window, then shows all of it.
std::string ObjectRects() {
  Form f(false);
  if (!f.Ok()) return "no form";
  f.Verb(OLEIVERB_INPLACEACTIVATE);
  const HWND window = f.ControlWindow();
  f.TakeLog();
  const RECT moved{60, 40, 60 + 127, 40 + 33};
  const RECT part{0, 0, 150, 60};
  std::string s = Name(f.in_place->SetObjectRects(&moved, &part));
  s += " " + Placed(window, f.window);
  const RECT wider{30, 20, 30 + 254, 20 + 66};
  s += " | " + Name(f.in_place->SetObjectRects(&wider, &f.site.clip));
  s += " " + Placed(window, f.window);
  const std::string calls = f.TakeLog();
  return s + " | " + (calls.empty() ? "no calls" : calls);
}

// The window at design time shows bitmap 202 at the position rectangle's size.
std::string DesignWindowPixels(int width, int height) {
  Form f(false);
  if (!f.Ok()) return "no form";
  f.site.position = RECT{20, 10, 20 + width, 10 + height};
  const HRESULT hr = f.Verb(OLEIVERB_INPLACEACTIVATE);
  const HWND window = f.ControlWindow();
  return Name(hr) + " " + WindowPixels(window);
}

// At run time the window is there but hidden: the control takes no room. A form back in
// design shows it, with the picture.
std::string RunTimeWindow() {
  Form f(true);
  if (!f.Ok()) return "no form";
  Ref<IOleControl> control;
  f.c.As(IID_IOleControl, control);
  std::string s = Name(f.Verb(OLEIVERB_INPLACEACTIVATE));
  const HWND window = f.ControlWindow();
  s += " " + Placed(window, f.window);
  f.site.user_mode = false;
  s += " | " + Name(control->OnAmbientPropertyChange(DISPID_AMBIENT_USERMODE));
  s += " " + Placed(window, f.window);
  s += " " + WindowPixels(window);
  f.site.user_mode = true;
  control->OnAmbientPropertyChange(DISPID_AMBIENT_USERMODE);
  return s + " | " + (IsWindowVisible(window) ? "visible" : "hidden");
}

// A site that cannot activate in place, and one that will not: the activating verbs fail, show
// does not (the container draws the control), and no window is made.
std::string WithoutInPlaceSite() {
  Site site(false);
  Control c;
  Ref<IOleObject> ole;
  Ref<IOleInPlaceObject> in_place;
  HRESULT hr = c.As(IID_IOleObject, ole);
  if (SUCCEEDED(hr)) hr = c.As(IID_IOleInPlaceObject, in_place);
  if (SUCCEEDED(hr)) hr = ole->SetClientSite(&site);
  if (FAILED(hr)) return Name(hr);
  std::string s;
  for (LONG verb : {OLEIVERB_INPLACEACTIVATE, OLEIVERB_UIACTIVATE, OLEIVERB_SHOW}) {
    s += Name(ole->DoVerb(verb, nullptr, &site, 0, nullptr, nullptr)) + " ";
  }
  HWND window = nullptr;
  s += site.log;
  s += " " + Name(in_place->GetWindow(&window));
  ole->SetClientSite(nullptr);
  return s;
}

std::string RefusingSite() {
  Form f(false);
  if (!f.Ok()) return "no form";
  f.site.can_activate = false;
  std::string s;
  for (LONG verb : {OLEIVERB_INPLACEACTIVATE, OLEIVERB_UIACTIVATE, OLEIVERB_SHOW}) {
    s += Name(f.Verb(verb)) + " ";
  }
  s += f.TakeLog();
  return s + " | " + Placed(f.ControlWindow(), f.window);
}

// ---- The runner.

struct Case {
  std::string name;
  std::function<std::string()> got;
  std::string want;
};

int g_failures = 0;

void Run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const std::string got = c.got();
    if (got == c.want) {
      std::printf("ok   %s\n", c.name.c_str());
    } else {
      ++g_failures;
      std::printf("FAIL %s: got \"%s\", want \"%s\"\n", c.name.c_str(), got.c_str(),
                  c.want.c_str());
    }
    std::fflush(stdout);
  }
}

std::vector<Case> DialogCases() {
  return {
      {"AboutBox: dialog 1, modal, closed by its OK button", [] { return AboutBox(ClickOk); },
       "S_OK | " + kAboutBox + " | gone"},
      {"AboutBox: closed from the system menu", [] { return AboutBox(CloseBySystemMenu); },
       "S_OK | " + kAboutBox + " | gone"},
      {"AboutBox at design time, as at run time",
       [] {
         Site site(false);
         Control c;
         Ref<IOleObject> ole;
         c.As(IID_IOleObject, ole);
         ole->SetClientSite(&site);
         const std::string s =
             WhileModal([&] { return c.Call(id::AboutBox); }, ReadAboutBox, ClickOk);
         ole->SetClientSite(nullptr);
         return s;
       },
       "S_OK | " + kAboutBox + " | gone"},
      {"ISpecifyPropertyPages: one page", PagesNamed,
       "S_OK 1 the page's class, which has no ProgID"},
      {"the page in a window of the container's", PageInOwnWindow,
       "S_OK General sized S_OK S_OK S_OK child: " + kPageText + " S_FALSE S_OK S_OK no page S_OK"},
      {"OleCreatePropertyFrame shows the page, closed by OK", [] { return PropertyFrame(ClickOk); },
       "S_OK | " + kFrame + " | gone"},
      {"OleCreatePropertyFrame, closed by Cancel", [] { return PropertyFrame(ClickCancel); },
       "S_OK | " + kFrame + " | gone"},
  };
}

std::vector<Case> EmbeddingCases() {
  return {
      {"GetMiscStatus", MiscStatus, "S_OK 0x00020191"},
      {"design time: 300 x 100 proposed, 127 x 33 pixels taken", [] { return ExtentFor(false); },
       Expected(127, 33)},
      {"run time: 300 x 100 proposed, 0 x 0 taken", [] { return ExtentFor(true); }, Expected(0, 0)},
      {"TransmitBaud follows the site's UserMode", TransmitBaudFollowsUserMode,
       "S_OK I4=100000 S_OK I4=0 S_OK I4=100000"},
      {"Draw at design time: bitmap 202", [] { return Drawn(false, 127, 33); },
       "S_OK 0 differ, " + std::to_string(ReferenceColours(127, 33)) + " colours"},
      {"Draw at design time, stretched to 254 x 99", [] { return Drawn(false, 254, 99); },
       "S_OK 0 differ, " + std::to_string(ReferenceColours(254, 99)) + " colours"},
      {"Draw at run time paints nothing", [] { return Drawn(true, 127, 33); },
       "S_OK 0 differ, 1 colour"},
      {"the properties verb opens the frame on the page", PropertiesVerb,
       "S_OK | " + kFrame + " | gone"},
      {"IQuickActivate", QuickActivate,
       "S_OK 0x00020191 advised S_OK S_OK " + Sized(Himetric(127, 33)) + " sited"},
      {"Close saves a changed control unless told not to", CloseSaves,
       "S_OK 0 S_OK 1 S_OK 0 S_OK 0 "},
  };
}

std::vector<Case> InPlaceCases() {
  const std::string at_position = "child of the form at 20,10 127x33 visible";
  return {
      {"in-place interfaces, their fixed answers, and an inactive control", InPlaceInterfaces,
       "S_OK S_OK E_NOTIMPL INPLACE_E_NOTUNDOABLE S_FALSE S_OK S_OK S_OK S_OK | E_FAIL null "
       "OLE_E_NOT_INPLACEACTIVE S_OK S_OK no calls"},
      {"INPLACEACTIVATE: the site in order, a child window at the position rectangle",
       [] { return Activated(OLEIVERB_INPLACEACTIVATE); },
       "S_OK " + kActivation + " | " + at_position},
      {"UIACTIVATE: in place, then the site, the frame and the document",
       [] { return Activated(OLEIVERB_UIACTIVATE); },
       "S_OK " + kActivation + " " + kUiActivation + " | " + at_position},
      {"SHOW activates in place and asks the site to show the control",
       [] { return Activated(OLEIVERB_SHOW); },
       "S_OK " + kActivation + " ShowObject | " + at_position},
      {"PRIMARY as SHOW", [] { return Activated(OLEIVERB_PRIMARY); },
       "S_OK " + kActivation + " ShowObject | " + at_position},
      {"an active control activated again calls only what is new", UiActivation,
       "S_OK " + kActivation + " | S_OK " + kUiActivation + " | S_OK S_OK no calls"},
      {"UIDeactivate keeps the window, InPlaceDeactivate destroys it, then tells the site",
       Deactivation,
       "S_OK " + kUiDeactivation + " window there | S_OK OnInPlaceDeactivate(window gone) " +
           "window gone | E_FAIL S_OK no calls"},
      {"Close deactivates",
       [] { return DeactivatedBy([](Form& f) { return f.ole->Close(OLECLOSE_NOSAVE); }); },
       "S_OK " + kUiDeactivation + " OnInPlaceDeactivate(window gone) window gone"},
      {"SetClientSite(nullptr) deactivates",
       [] { return DeactivatedBy([](Form& f) { return f.ole->SetClientSite(nullptr); }); },
       "S_OK " + kUiDeactivation + " OnInPlaceDeactivate(window gone) window gone"},
      {"HIDE deactivates",
       [] { return DeactivatedBy([](Form& f) { return f.Verb(OLEIVERB_HIDE); }); },
       "S_OK " + kUiDeactivation + " OnInPlaceDeactivate(window gone) window gone"},
      {"the form's window closed under an active control", FormWindowClosed,
       "window gone E_FAIL S_OK OnInPlaceDeactivate(window gone)"},
      {"SetObjectRects moves and clips the window", ObjectRects,
       "S_OK child of the form at 60,40 127x33 clipped to 0,0 90x20 visible | S_OK child of the "
       "form at 30,20 254x66 visible | no calls"},
      {"design time: the window shows bitmap 202", [] { return DesignWindowPixels(127, 33); },
       "S_OK 0 differ, " + std::to_string(ReferenceColours(127, 33)) + " colours"},
      {"design time: the window shows bitmap 202 stretched to 254 x 99",
       [] { return DesignWindowPixels(254, 99); },
       "S_OK 0 differ, " + std::to_string(ReferenceColours(254, 99)) + " colours"},
      {"run time: the window is hidden, and shown when the form designs again", RunTimeWindow,
       "S_OK " + std::string("child of the form at 20,10 127x33 hidden") + " | S_OK " +
           at_position + " 0 differ, " + std::to_string(ReferenceColours(127, 33)) +
           " colours | hidden"},
      {"a site without IOleInPlaceSite: no activation, SHOW still shows", WithoutInPlaceSite,
       "E_NOINTERFACE E_NOINTERFACE S_OK ShowObject E_FAIL"},
      {"a site that refuses: no activation, SHOW still shows", RefusingSite,
       "OLE_E_NOT_INPLACEACTIVE OLE_E_NOT_INPLACEACTIVE S_OK CanInPlaceActivate "
       "CanInPlaceActivate CanInPlaceActivate ShowObject | no window"},
  };
}

std::vector<Case> PersistenceCases() {
  std::vector<Case> cases = {
      {"persistence interfaces and class", PersistInterfaces,
       "S_OK control S_OK control S_OK control S_OK control "},
      {"InitNew saves the defaults", InitNewSavesDefaults, "S_OK S_OK " + kDefaults},
      {"an empty bag loads the defaults", EmptyBagLoadsDefaults, "S_OK S_OK " + kDefaults},
      {"a form's bag loads unchanged", [] { return FormLoads(false); },
       "S_OK " + kFormProperties + " | S_OK " + kForm},
      {"a form file's text loads as the same values", [] { return FormLoads(true); },
       "S_OK " + kFormProperties + " | S_OK " + kForm},
      {"bag, stream, bag keeps the settings", BagStreamBag,
       "S_OK fits " + kFormProperties + " | S_OK " + kForm},
      {"a storage keeps the settings", StorageRoundTrip,
       "S_OK S_OK S_OK S_OK S_FALSE S_OK I2=12 BOOL=True S_OK"},
      {"a ComPort beyond 16 bits refuses the load",
       [] { return BadValueRefused(L"ComPort", Typed(VT_I4, 70000)); },
       "E_FAIL I2=3 I4=115200 logged"},
      {"a negative BaudRate refuses the load",
       [] { return BadValueRefused(L"BaudRate", Typed(VT_I4, -1)); },
       "E_FAIL I2=3 I4=115200 logged"},
      {"text that is no number refuses the load",
       [] { return BadValueRefused(L"AckDetect", Text(L"maybe")); },
       "E_FAIL I2=3 I4=115200 logged"},
      {"settings of a newer major version refuse the load",
       [] { return BadValueRefused(L"_Version", Typed(VT_UI4, 0x20000)); },
       "E_FAIL I2=3 I4=115200 logged"},
      {"a stream of something else refuses the load", ForeignStreamRefused, "E_FAIL I2=1"},
      {"the dirty flag", DirtyFlag, "S_OK S_FALSE S_OK S_OK S_FALSE S_OK S_FALSE I2=4 I4=115200"},
  };
  if (g_sim_port != 0) {
    cases.push_back({"loading never opens the port; Enabled connects on the loaded port and speed",
                     LoadNeverOpens, "S_OK S_OK BOOL=False I4=57600 S_OK BOOL=True I2=2"});
  }
  return cases;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc > 1) g_sim_port = static_cast<int>(std::wcstol(argv[1], nullptr, 10));
  if (FAILED(OleInitialize(nullptr))) {
    std::printf("FAIL OleInitialize\n");
    return 1;
  }
  {
    Control probe;
    if (!probe.Ok()) {
      std::printf("FAIL CoCreateInstance: %s (is the module registered?)\n",
                  Name(probe.Created()).c_str());
      OleUninitialize();
      return 1;
    }
  }
  Run(PersistenceCases());
  Run(DialogCases());
  Run(EmbeddingCases());
  Run(InPlaceCases());
  std::printf("container_check: %d failed\n", g_failures);
  OleUninitialize();
  return g_failures;
}
