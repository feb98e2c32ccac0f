// scripthost: runs one JScript or VBScript file through the system's script engines, for the
// tests of components under Wine. Wine's cscript cannot deliver an object's events to a script,
// its WScript.Sleep does not pump messages, and it exits 0 after a script error; this host does
// all three, so a test can wait for events and fail loudly.
//
//   scripthost FILE.js|FILE.vbs [ARG...]
//
// The script sees one object, WScript: Echo(...), Quit([code]), Sleep(ms), Arguments (Count,
// length, Item(i), or Arguments(i)) and ConnectObject(object, prefix), which calls the script's
// function prefix + EventName for each event of the object's default source interface.
// Events and timers are delivered on this thread (a single-threaded apartment) while Sleep runs.
//
// Exit status: the code given to Quit; 0 at the end of the script; 1 after a script error, with
// "FILE:LINE: description" on stderr; 2 when the host cannot start, with one line on stderr.
// Echo writes its arguments separated by spaces as one UTF-8 line ending in "\n", at once;
// numbers and booleans are written as in US English (1.5, True) whatever the locale, so that
// the output compares as it is.

#include <windows.h>

#include <activscp.h>
#include <ocidl.h>
#include <wrl/client.h>

#include <chrono>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

namespace {

using Microsoft::WRL::ComPtr;

constexpr int kExitScriptError = 1;
constexpr int kExitHostFailure = 2;
constexpr LCID kOutputLocale = MAKELCID(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), SORT_DEFAULT);

std::wstring g_script_name;  // as given on the command line, for error lines
IActiveScript* g_engine = nullptr;

// Straight to the handle: nothing is left to flush when the process ends from inside the engine.
void WriteLine(DWORD stream, const std::wstring& text) {
  const int size = static_cast<int>(text.size());
  std::string bytes(WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, 0), 0);
  WideCharToMultiByte(CP_UTF8, 0, text.data(), size, bytes.data(), bytes.size(), nullptr, 0);
  bytes += '\n';
  DWORD written = 0;
  WriteFile(GetStdHandle(stream), bytes.data(), bytes.size(), &written, nullptr);
}

[[noreturn]] void Fail(const std::wstring& what) {
  WriteLine(STD_ERROR_HANDLE, L"scripthost: " + what);
  ExitProcess(kExitHostFailure);
}

std::wstring Describe(HRESULT code) {
  wchar_t text[512];
  const DWORD message = HRESULT_FACILITY(code) == FACILITY_WIN32 ? HRESULT_CODE(code) : code;
  DWORD size = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                              message, 0, text, 512, nullptr);
  while (size > 0 && (text[size - 1] == L'\n' || text[size - 1] == L'\r')) --size;
  std::wstring result = size ? std::wstring(text, size) : L"unknown error";
  // Wine's VBScript leaves its descriptions empty; the number is the script's Err.Number.
  if (HRESULT_FACILITY(code) == FACILITY_CONTROL)
    result = L"error " + std::to_wstring(code & 0xFFFF);
  std::swprintf(text, 512, L" (0x%08lX)", static_cast<unsigned long>(code));
  return result + text;
}

// An argument as the script passed it (perhaps by reference) turned into one type; numbers and
// booleans read as in US English. Null stays VT_NULL.
struct Variant : VARIANT {
  Variant() { VariantInit(this); }
  ~Variant() { VariantClear(this); }
  HRESULT From(VARIANT& in, VARTYPE type) {
    const HRESULT hr = VariantCopyInd(this, &in);
    if (FAILED(hr) || vt == VT_NULL) return hr;
    return VariantChangeTypeEx(this, this, kOutputLocale, VARIANT_ALPHABOOL, type);
  }
  bool Long(VARIANT& in, LONG& number) {
    if (FAILED(From(in, VT_I4)) || vt != VT_I4) return false;
    number = lVal;
    return true;
  }
};

std::wstring Text(const VARIANT& string) {
  return std::wstring(string.bstrVal, SysStringLen(string.bstrVal));
}

// Tells the script what went wrong, as e.description / Err.Description.
HRESULT Raise(EXCEPINFO* info, HRESULT code, const std::wstring& description) {
  if (!info) return code;
  *info = EXCEPINFO{};
  info->scode = code;
  info->bstrSource = SysAllocString(L"WScript");
  info->bstrDescription = SysAllocString(description.c_str());
  return DISP_E_EXCEPTION;
}

// The host's objects live until the process ends, so their reference counts free nothing.
template <typename Interface>
class Object : public Interface {
 public:
  STDMETHODIMP QueryInterface(REFIID iid, void** object) override {
    *object = iid == IID_IUnknown || iid == __uuidof(Interface) || Answers(iid) ? this : nullptr;
    return *object ? S_OK : E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 1; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  virtual bool Answers(REFIID) { return false; }
};

class Dispatch : public Object<IDispatch> {
 public:
  struct Member {
    const wchar_t* name;
    DISPID id;
  };
  explicit Dispatch(std::vector<Member> members) : members_(std::move(members)) {}
  virtual ~Dispatch() = default;

  STDMETHODIMP GetTypeInfoCount(UINT* count) override {
    *count = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    for (const Member& member : members_) {
      if (_wcsicmp(member.name, names[0]) == 0) ids[0] = member.id;
    }
    return ids[0] == DISPID_UNKNOWN || count > 1 ? DISP_E_UNKNOWNNAME : S_OK;
  }
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result,
                      EXCEPINFO* info, UINT*) override {
    return Call(id, *params, result, info);
  }
  virtual HRESULT Call(DISPID id, DISPPARAMS& params, VARIANT* result, EXCEPINFO* info) = 0;

 protected:
  // DISPPARAMS holds the arguments last first.
  static VARIANT& Arg(const DISPPARAMS& params, UINT i) {
    return params.rgvarg[params.cArgs - 1 - i];
  }

 private:
  std::vector<Member> members_;
};

class Arguments : public Dispatch {
 public:
  explicit Arguments(std::vector<std::wstring> values)
      : Dispatch({{L"Item", DISPID_VALUE}, {L"Count", 1}, {L"length", 2}}),
        values_(std::move(values)) {}

  HRESULT Call(DISPID id, DISPPARAMS& params, VARIANT* result, EXCEPINFO* info) override {
    LONG index = -1;
    if (id != DISPID_VALUE) {
      if (result) result->vt = VT_I4, result->lVal = static_cast<LONG>(values_.size());
    } else if (params.cArgs != 1 || !Variant().Long(Arg(params, 0), index)) {
      return DISP_E_BADPARAMCOUNT;
    } else if (index < 0 || static_cast<size_t>(index) >= values_.size()) {
      return Raise(info, DISP_E_BADINDEX,
                   L"Arguments: no argument " + std::to_wstring(index) + L" (there are " +
                       std::to_wstring(values_.size()) + L")");
    } else if (result) {
      result->vt = VT_BSTR;
      result->bstrVal = SysAllocString(values_[index].c_str());
    }
    return S_OK;
  }

 private:
  std::vector<std::wstring> values_;
};

// Answers as the object's source interface and calls prefix + EventName in the script; an
// event the script has no function for is dropped, as other hosts do.
class EventSink : public Dispatch {
 public:
  EventSink(IID source, ComPtr<ITypeInfo> events, ComPtr<IDispatch> script, std::wstring prefix)
      : Dispatch({}), source_(source), events_(events), script_(script), prefix_(prefix) {}

  ComPtr<IConnectionPoint> point;
  DWORD cookie = 0;

  bool Answers(REFIID iid) override { return iid == source_; }
  HRESULT Call(DISPID id, DISPPARAMS& params, VARIANT* result, EXCEPINFO*) override {
    BSTR event = nullptr;
    UINT found = 0;
    if (FAILED(events_->GetNames(id, &event, 1, &found)) || !found) return DISP_E_MEMBERNOTFOUND;
    std::wstring handler = prefix_ + event;
    SysFreeString(event);
    LPOLESTR name = handler.data();
    DISPID function = DISPID_UNKNOWN;
    if (FAILED(script_->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &function))) {
      return S_OK;
    }
    // The engines report an error in a handler through the site, which ends the process. Should
    // one not, the source would swallow the failure: the script must not go on as if it had run.
    EXCEPINFO error{};
    const HRESULT hr = script_->Invoke(function, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD,
                                       &params, result, &error, nullptr);
    if (FAILED(hr)) {
      WriteLine(STD_ERROR_HANDLE,
                g_script_name + L": in " + handler + L": " +
                    (error.bstrDescription ? std::wstring(error.bstrDescription) : Describe(hr)));
      ExitProcess(kExitScriptError);
    }
    return S_OK;
  }

 private:
  IID source_;
  ComPtr<ITypeInfo> events_;
  ComPtr<IDispatch> script_;
  std::wstring prefix_;
};

// The coclass's [default, source] interface, the one script hosts connect to.
ComPtr<ITypeInfo> DefaultSource(ITypeInfo* coclass) {
  TYPEATTR* attributes = nullptr;
  if (FAILED(coclass->GetTypeAttr(&attributes))) return nullptr;
  const WORD count = attributes->cImplTypes;
  coclass->ReleaseTypeAttr(attributes);
  constexpr INT kDefaultSource = IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE;
  for (UINT i = 0; i < count; ++i) {
    INT flags = 0;
    HREFTYPE type = 0;
    ComPtr<ITypeInfo> info;
    if (SUCCEEDED(coclass->GetImplTypeFlags(i, &flags)) &&
        (flags & kDefaultSource) == kDefaultSource &&
        SUCCEEDED(coclass->GetRefTypeOfImplType(i, &type)) &&
        SUCCEEDED(coclass->GetRefTypeInfo(type, &info))) {
      return info;
    }
  }
  return nullptr;
}

// Sleep's wait: messages posted to this thread's windows, their timers and the events they
// raise run here, and so do the script's handlers.
// The clock is finer than GetTickCount64's 16 ms on Windows, so that Sleep never ends early.
void PumpFor(DWORD milliseconds) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return;
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(left), QS_ALLINPUT,
                                MWMO_INPUTAVAILABLE);
  }
}

class WScript : public Dispatch {
 public:
  enum : DISPID { kEcho = 1, kQuit, kSleep, kArguments, kConnectObject };
  explicit WScript(std::vector<std::wstring> arguments)
      : Dispatch({{L"Echo", kEcho},
                  {L"Quit", kQuit},
                  {L"Sleep", kSleep},
                  {L"Arguments", kArguments},
                  {L"ConnectObject", kConnectObject}}),
        arguments_(std::move(arguments)) {}

  void DisconnectAll() {
    for (auto& sink : sinks_) sink->point->Unadvise(sink->cookie);
    sinks_.clear();
  }

  HRESULT Call(DISPID id, DISPPARAMS& params, VARIANT* result, EXCEPINFO* info) override {
    LONG number = 0;
    std::wstring line;
    switch (id) {
      case kEcho:
        for (UINT i = 0; i < params.cArgs; ++i) {
          Variant text;
          const HRESULT hr = text.From(Arg(params, i), VT_BSTR);
          if (FAILED(hr)) return Raise(info, hr, L"Echo: an argument cannot be written as text");
          line += i ? L" " : L"";
          line += text.vt == VT_NULL ? L"null" : Text(text);
        }
        WriteLine(STD_OUTPUT_HANDLE, line);
        return S_OK;
      case kQuit:
        if (params.cArgs > 0 && !Variant().Long(Arg(params, 0), number)) return DISP_E_TYPEMISMATCH;
        ExitProcess(static_cast<UINT>(number));
      case kSleep:
        if (params.cArgs != 1 || !Variant().Long(Arg(params, 0), number) || number < 0) {
          return Raise(info, E_INVALIDARG, L"Sleep: give the time in milliseconds");
        }
        PumpFor(static_cast<DWORD>(number));
        return S_OK;
      case kArguments:
        if (params.cArgs > 0) return arguments_.Call(DISPID_VALUE, params, result, info);
        if (result) result->vt = VT_DISPATCH, result->pdispVal = &arguments_;
        return S_OK;
      case kConnectObject: {
        Variant object, prefix;
        if (params.cArgs != 2 || FAILED(object.From(Arg(params, 0), VT_UNKNOWN)) ||
            object.vt != VT_UNKNOWN || !object.punkVal ||
            FAILED(prefix.From(Arg(params, 1), VT_BSTR)) || prefix.vt != VT_BSTR) {
          return Raise(info, E_INVALIDARG, L"ConnectObject: give an object and a prefix");
        }
        return Connect(object.punkVal, Text(prefix), info);
      }
    }
    return DISP_E_MEMBERNOTFOUND;
  }

 private:
  HRESULT Connect(IUnknown* object, const std::wstring& prefix, EXCEPINFO* info) {
    ComPtr<IProvideClassInfo> provider;  // or IProvideClassInfo2, which derives from it
    ComPtr<ITypeInfo> coclass, events;
    TYPEATTR* attributes = nullptr;
    if (FAILED(object->QueryInterface(IID_PPV_ARGS(&provider))) ||
        FAILED(provider->GetClassInfo(&coclass)) || !(events = DefaultSource(coclass.Get())) ||
        FAILED(events->GetTypeAttr(&attributes))) {
      return Raise(info, E_NOINTERFACE,
                   L"ConnectObject: the object does not say what events it has "
                   L"(no IProvideClassInfo with a default source interface)");
    }
    const IID source = attributes->guid;
    events->ReleaseTypeAttr(attributes);
    ComPtr<IDispatch> script;
    HRESULT hr = g_engine->GetScriptDispatch(nullptr, &script);
    if (FAILED(hr)) return Raise(info, hr, L"ConnectObject: the script's functions are hidden");
    auto sink = std::make_unique<EventSink>(source, events, script, prefix);
    ComPtr<IConnectionPointContainer> container;
    if (FAILED(hr = object->QueryInterface(IID_PPV_ARGS(&container))) ||
        FAILED(hr = container->FindConnectionPoint(source, &sink->point)) ||
        FAILED(hr = sink->point->Advise(sink.get(), &sink->cookie))) {
      return Raise(info, hr, L"ConnectObject: the object refused the connection to its events");
    }
    sinks_.push_back(std::move(sink));
    return S_OK;
  }

  Arguments arguments_;
  std::vector<std::unique_ptr<EventSink>> sinks_;
};

class Site : public Object<IActiveScriptSite> {
 public:
  explicit Site(IDispatch* wscript) : wscript_(wscript) {}

  STDMETHODIMP GetLCID(LCID*) override { return E_NOTIMPL; }
  STDMETHODIMP GetItemInfo(LPCOLESTR name, DWORD mask, IUnknown** item, ITypeInfo** type) override {
    if (_wcsicmp(name, L"WScript") != 0) return TYPE_E_ELEMENTNOTFOUND;
    if ((mask & SCRIPTINFO_IUNKNOWN) && item) *item = wscript_;
    if ((mask & SCRIPTINFO_ITYPEINFO) && type) *type = nullptr;
    return S_OK;
  }
  STDMETHODIMP GetDocVersionString(BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP OnScriptTerminate(const VARIANT*, const EXCEPINFO*) override { return S_OK; }
  STDMETHODIMP OnStateChange(SCRIPTSTATE) override { return S_OK; }
  STDMETHODIMP OnEnterScript() override { return S_OK; }
  STDMETHODIMP OnLeaveScript() override { return S_OK; }
  // Only errors the script does not catch come here, compile errors too.
  STDMETHODIMP OnScriptError(IActiveScriptError* error) override {
    EXCEPINFO info{};
    DWORD context = 0;
    ULONG line = 0;
    LONG column = 0;
    error->GetExceptionInfo(&info);
    if (info.pfnDeferredFillIn) info.pfnDeferredFillIn(&info);
    error->GetSourcePosition(&context, &line, &column);
    const std::wstring text = info.bstrDescription && *info.bstrDescription
                                  ? std::wstring(info.bstrDescription)
                                  : Describe(info.scode ? info.scode : info.wCode);
    WriteLine(STD_ERROR_HANDLE, g_script_name + L":" + std::to_wstring(line + 1) + L": " + text);
    ExitProcess(kExitScriptError);
  }

 private:
  IDispatch* wscript_;
};

// UTF-8, with or without a byte order mark.
std::wstring ReadScript(const std::wstring& path) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  LARGE_INTEGER size{};
  DWORD read = 0;
  std::string bytes;
  if (file != INVALID_HANDLE_VALUE && GetFileSizeEx(file, &size)) bytes.resize(size.QuadPart);
  if (file == INVALID_HANDLE_VALUE || !ReadFile(file, bytes.data(), bytes.size(), &read, nullptr)) {
    Fail(L"cannot read " + path + L": " + Describe(HRESULT_FROM_WIN32(GetLastError())));
  }
  CloseHandle(file);
  const int skip = bytes.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
  const int length = static_cast<int>(read) - skip;
  std::wstring text(MultiByteToWideChar(CP_UTF8, 0, bytes.data() + skip, length, nullptr, 0), 0);
  MultiByteToWideChar(CP_UTF8, 0, bytes.data() + skip, length, text.data(), text.size());
  return text;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) Fail(L"usage: scripthost FILE.js|FILE.vbs [ARG...]");
  g_script_name = argv[1];
  const wchar_t* dot = std::wcsrchr(argv[1], L'.');
  const wchar_t* language = !dot                          ? nullptr
                            : _wcsicmp(dot, L".js") == 0  ? L"JScript"
                            : _wcsicmp(dot, L".vbs") == 0 ? L"VBScript"
                                                          : nullptr;
  if (!language) Fail(g_script_name + L": not a script: name it FILE.js or FILE.vbs");
  const std::wstring code = ReadScript(g_script_name);

  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(hr)) Fail(L"cannot start COM: " + Describe(hr));
  CLSID engine_class;
  ComPtr<IActiveScript> engine;
  ComPtr<IActiveScriptParse> parser;
  if (FAILED(hr = CLSIDFromProgID(language, &engine_class)) ||
      FAILED(hr = CoCreateInstance(engine_class, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_PPV_ARGS(&engine))) ||
      FAILED(hr = engine.As(&parser))) {
    Fail(std::wstring(L"cannot start the ") + language + L" engine, is it installed? " +
         Describe(hr));
  }
  g_engine = engine.Get();
  WScript wscript(std::vector<std::wstring>(argv + 2, argv + argc));
  Site site(&wscript);
  if (FAILED(hr = engine->SetScriptSite(&site)) || FAILED(hr = parser->InitNew()) ||
      FAILED(hr = engine->AddNamedItem(L"WScript", SCRIPTITEM_ISVISIBLE | SCRIPTITEM_NOCODE))) {
    Fail(std::wstring(L"cannot prepare the ") + language + L" engine: " + Describe(hr));
  }
  // The script runs when the engine is connected; its errors end the process in OnScriptError.
  EXCEPINFO error{};
  hr = parser->ParseScriptText(code.c_str(), nullptr, nullptr, nullptr, 0, 0, SCRIPTTEXT_ISVISIBLE,
                               nullptr, &error);
  if (SUCCEEDED(hr)) hr = engine->SetScriptState(SCRIPTSTATE_CONNECTED);
  if (FAILED(hr)) {
    WriteLine(STD_ERROR_HANDLE, g_script_name + L": " + Describe(hr));
    return kExitScriptError;
  }
  wscript.DisconnectAll();
  engine->Close();
  parser.Reset();
  engine.Reset();
  CoUninitialize();
  return 0;
}
