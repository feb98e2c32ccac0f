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

void WriteLine(DWORD stream, const std::wstring& text) {
  const int size = static_cast<int>(text.size());
  std::string bytes(
      WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), size, bytes.data(), static_cast<int>(bytes.size()),
                      nullptr, nullptr);
  bytes += '\n';
  DWORD written = 0;
  WriteFile(GetStdHandle(stream), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
            nullptr);
}

std::wstring Hex(HRESULT hr) {
  wchar_t text[16];
  std::swprintf(text, 16, L"0x%08lX", static_cast<unsigned long>(hr));
  return text;
}

std::wstring SystemText(DWORD error) {
  wchar_t* text = nullptr;
  FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring result = text ? text : L"unknown error";
  LocalFree(text);
  while (!result.empty() && (result.back() == L'\n' || result.back() == L'\r')) result.pop_back();
  return result;
}

// Wine's VBScript leaves the description of its errors empty; its numbers are Err.Number.
std::wstring Describe(HRESULT code) {
  return (HRESULT_FACILITY(code) == FACILITY_CONTROL
              ? L"error " + std::to_wstring(HRESULT_CODE(code))
              : SystemText(code)) +
         L" (" + Hex(code) + L")";
}

// Writing goes straight to the handles, so nothing is left to flush when the process ends here,
// even from inside the engine or an event handler.
[[noreturn]] void Fail(const std::wstring& what) {
  WriteLine(STD_ERROR_HANDLE, L"scripthost: " + what);
  ExitProcess(kExitHostFailure);
}

HRESULT Convert(VARIANT& in, VARTYPE type, VARIANT& out) {
  HRESULT hr = VariantCopyInd(&out, &in);
  if (SUCCEEDED(hr)) hr = VariantChangeTypeEx(&out, &out, kOutputLocale, VARIANT_ALPHABOOL, type);
  return hr;
}

HRESULT ToText(VARIANT& in, std::wstring& text) {
  VARIANT value;
  VariantInit(&value);
  HRESULT hr = VariantCopyInd(&value, &in);
  if (SUCCEEDED(hr) && value.vt == VT_NULL) {
    text = L"null";
  } else if (SUCCEEDED(hr) && SUCCEEDED(hr = VariantChangeTypeEx(&value, &value, kOutputLocale,
                                                                 VARIANT_ALPHABOOL, VT_BSTR))) {
    text.assign(value.bstrVal, SysStringLen(value.bstrVal));
  }
  VariantClear(&value);
  return hr;
}

HRESULT ToLong(VARIANT& in, LONG& number) {
  VARIANT value;
  VariantInit(&value);
  const HRESULT hr = Convert(in, VT_I4, value);
  if (SUCCEEDED(hr)) number = value.lVal;
  VariantClear(&value);
  return hr;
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
class Dispatch : public IDispatch {
 public:
  struct Member {
    const wchar_t* name;
    DISPID id;
  };
  explicit Dispatch(std::vector<Member> members) : members_(std::move(members)) {}
  virtual ~Dispatch() = default;

  STDMETHODIMP QueryInterface(REFIID iid, void** object) override {
    *object = iid == IID_IUnknown || iid == IID_IDispatch || Answers(iid) ? this : nullptr;
    return *object ? S_OK : E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 1; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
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

 protected:
  virtual bool Answers(REFIID) { return false; }
  virtual HRESULT Call(DISPID id, DISPPARAMS& params, VARIANT* result, EXCEPINFO* info) = 0;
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

  HRESULT Item(const DISPPARAMS& params, VARIANT* result, EXCEPINFO* info) {
    LONG index = -1;
    if (params.cArgs != 1 || FAILED(ToLong(Arg(params, 0), index))) return DISP_E_BADPARAMCOUNT;
    if (index < 0 || static_cast<size_t>(index) >= values_.size()) {
      return Raise(info, DISP_E_BADINDEX,
                   L"Arguments: no argument " + std::to_wstring(index) + L" (there are " +
                       std::to_wstring(values_.size()) + L")");
    }
    if (result) {
      result->vt = VT_BSTR;
      result->bstrVal = SysAllocString(values_[index].c_str());
    }
    return S_OK;
  }

 protected:
  HRESULT Call(DISPID id, DISPPARAMS& params, VARIANT* result, EXCEPINFO* info) override {
    if (id == DISPID_VALUE) return Item(params, result, info);
    if (result) {
      result->vt = VT_I4;
      result->lVal = static_cast<LONG>(values_.size());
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

 protected:
  bool Answers(REFIID iid) override { return iid == source_; }
  HRESULT Call(DISPID id, DISPPARAMS& params, VARIANT* result, EXCEPINFO* info) override {
    BSTR event = nullptr;
    UINT found = 0;
    if (FAILED(events_->GetNames(id, &event, 1, &found)) || found == 0)
      return DISP_E_MEMBERNOTFOUND;
    std::wstring handler = prefix_ + std::wstring(event, SysStringLen(event));
    SysFreeString(event);
    LPOLESTR name = handler.data();
    DISPID function = DISPID_UNKNOWN;
    if (FAILED(script_->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &function))) {
      return S_OK;
    }
    EXCEPINFO error{};
    const HRESULT hr = script_->Invoke(function, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD,
                                       &params, result, info ? info : &error, nullptr);
    // An engine that did not report the failure through the site would leave the source to
    // swallow it; the script must not go on as if the handler had run.
    if (FAILED(hr)) {
      EXCEPINFO& e = info ? *info : error;
      if (e.pfnDeferredFillIn) e.pfnDeferredFillIn(&e);
      WriteLine(STD_ERROR_HANDLE,
                g_script_name + L": in " + handler + L": " +
                    (e.bstrDescription ? std::wstring(e.bstrDescription) : Describe(hr)));
      ExitProcess(kExitScriptError);
    }
    return hr;
  }

 private:
  IID source_;
  ComPtr<ITypeInfo> events_;
  ComPtr<IDispatch> script_;
  std::wstring prefix_;
};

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
void PumpFor(DWORD milliseconds) {
  const ULONGLONG end = GetTickCount64() + milliseconds;
  for (;;) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    const ULONGLONG now = GetTickCount64();
    if (now >= end) return;
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(end - now), QS_ALLINPUT,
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

 protected:
  HRESULT Call(DISPID id, DISPPARAMS& params, VARIANT* result, EXCEPINFO* info) override {
    LONG number = 0;
    switch (id) {
      case kEcho: {
        std::wstring line, text;
        for (UINT i = 0; i < params.cArgs; ++i) {
          const HRESULT hr = ToText(Arg(params, i), text);
          if (FAILED(hr))
            return Raise(
                info, hr,
                L"Echo: argument " + std::to_wstring(i + 1) + L" cannot be written as text");
          line += (i ? L" " : L"") + text;
        }
        WriteLine(STD_OUTPUT_HANDLE, line);
        return S_OK;
      }
      case kQuit:
        if (params.cArgs > 0 && FAILED(ToLong(Arg(params, 0), number))) return DISP_E_TYPEMISMATCH;
        ExitProcess(static_cast<UINT>(number));
      case kSleep:
        if (params.cArgs != 1 || FAILED(ToLong(Arg(params, 0), number)) || number < 0) {
          return Raise(info, E_INVALIDARG, L"Sleep: give the time in milliseconds");
        }
        PumpFor(static_cast<DWORD>(number));
        return S_OK;
      case kArguments:
        if (params.cArgs > 0) return arguments_.Item(params, result, info);
        if (result) {
          result->vt = VT_DISPATCH;
          result->pdispVal = &arguments_;
        }
        return S_OK;
      case kConnectObject:
        return ConnectObject(params, info);
    }
    return DISP_E_MEMBERNOTFOUND;
  }

 private:
  HRESULT ConnectObject(const DISPPARAMS& params, EXCEPINFO* info) {
    VARIANT object, prefix;
    VariantInit(&object);
    VariantInit(&prefix);
    HRESULT hr = params.cArgs == 2 ? Convert(Arg(params, 0), VT_UNKNOWN, object) : E_INVALIDARG;
    if (SUCCEEDED(hr)) hr = Convert(Arg(params, 1), VT_BSTR, prefix);
    if (SUCCEEDED(hr) && !object.punkVal) hr = E_INVALIDARG;
    if (FAILED(hr)) return Raise(info, hr, L"ConnectObject: give an object and a prefix");
    const std::wstring name(prefix.bstrVal, SysStringLen(prefix.bstrVal));
    hr = Connect(object.punkVal, name, info);
    VariantClear(&object);
    VariantClear(&prefix);
    return hr;
  }

  HRESULT Connect(IUnknown* object, const std::wstring& prefix, EXCEPINFO* info) {
    ComPtr<IProvideClassInfo> provider;
    ComPtr<ITypeInfo> coclass, events;
    if (FAILED(object->QueryInterface(IID_PPV_ARGS(&provider))) ||
        FAILED(provider->GetClassInfo(&coclass)) || !(events = DefaultSource(coclass.Get()))) {
      return Raise(info, E_NOINTERFACE,
                   L"ConnectObject: the object does not say what events it has "
                   L"(no IProvideClassInfo with a default source interface)");
    }
    IID source = IID_NULL;
    ComPtr<IProvideClassInfo2> provider2;
    if (FAILED(provider.As(&provider2)) ||
        FAILED(provider2->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &source))) {
      TYPEATTR* attributes = nullptr;
      if (SUCCEEDED(events->GetTypeAttr(&attributes))) {
        source = attributes->guid;
        events->ReleaseTypeAttr(attributes);
      }
    }
    ComPtr<IDispatch> script;
    HRESULT hr = g_engine->GetScriptDispatch(nullptr, &script);
    if (FAILED(hr))
      return Raise(info, hr, L"ConnectObject: the script's functions are not visible");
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

class Site : public IActiveScriptSite {
 public:
  explicit Site(IDispatch* wscript) : wscript_(wscript) {}

  STDMETHODIMP QueryInterface(REFIID iid, void** object) override {
    *object = iid == IID_IUnknown || iid == IID_IActiveScriptSite ? this : nullptr;
    return *object ? S_OK : E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 1; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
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

std::wstring ReadScript(const std::wstring& path) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  LARGE_INTEGER size{};
  if (file == INVALID_HANDLE_VALUE || !GetFileSizeEx(file, &size)) {
    Fail(L"cannot read " + path + L": " + SystemText(GetLastError()));
  }
  std::string bytes(static_cast<size_t>(size.QuadPart), '\0');
  DWORD read = 0;
  const BOOL ok = ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr);
  const DWORD error = GetLastError();
  CloseHandle(file);
  if (!ok || read != bytes.size()) Fail(L"cannot read " + path + L": " + SystemText(error));
  if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) bytes.erase(0, 3);
  std::wstring text(
      MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0),
      L'\0');
  MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(),
                      static_cast<int>(text.size()));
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
  if (FAILED(hr)) Fail(L"cannot start COM: " + SystemText(hr));
  CLSID engine_class;
  ComPtr<IActiveScript> engine;
  ComPtr<IActiveScriptParse> parser;
  if (FAILED(hr = CLSIDFromProgID(language, &engine_class)) ||
      FAILED(hr = CoCreateInstance(engine_class, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_PPV_ARGS(&engine))) ||
      FAILED(hr = engine.As(&parser))) {
    Fail(std::wstring(L"cannot start the ") + language + L" engine (" + Hex(hr) +
         L"): is it installed and registered?");
  }
  g_engine = engine.Get();
  WScript wscript(std::vector<std::wstring>(argv + 2, argv + argc));
  Site site(&wscript);
  if (FAILED(hr = engine->SetScriptSite(&site)) || FAILED(hr = parser->InitNew()) ||
      FAILED(hr = engine->AddNamedItem(L"WScript", SCRIPTITEM_ISVISIBLE | SCRIPTITEM_NOCODE))) {
    Fail(std::wstring(L"cannot prepare the ") + language + L" engine (" + Hex(hr) + L")");
  }
  // Errors in the script reach Site::OnScriptError, which ends the process with the line.
  EXCEPINFO error{};
  hr = parser->ParseScriptText(code.c_str(), nullptr, nullptr, nullptr, 0, 0, SCRIPTTEXT_ISVISIBLE,
                               nullptr, &error);
  if (SUCCEEDED(hr)) hr = engine->SetScriptState(SCRIPTSTATE_CONNECTED);
  if (FAILED(hr)) {
    WriteLine(STD_ERROR_HANDLE, g_script_name + L": " +
                                    (error.bstrDescription ? error.bstrDescription : Describe(hr)));
    return kExitScriptError;
  }
  wscript.DisconnectAll();
  engine->Close();
  parser.Reset();
  engine.Reset();
  CoUninitialize();
  return 0;
}
