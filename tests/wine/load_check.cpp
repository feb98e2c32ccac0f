// Loads Quenlo.ocx as a Windows host does and checks what it carries against what the library
// itself says (the tables generated from quenlo.idl, the resources of src/com/resources.cpp):
//
//   - the four entry points by name; a class object for the control's CLSID, none for another;
//     an object made and released; then the module may be unloaded
//   - the type library in the module's resources: its attributes, and each enumeration,
//     dispatch interface and coclass with its identity, help string and members
//   - strings 1, 2 and 200; bitmaps 1 and 202 pixel for pixel; dialogs 1 and 200 item by item;
//     the version block
//
// load_check [MODULE]   (default: Quenlo.ocx beside the program). One line per failure, then a
// summary; the exit code is the number of failures.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "com/resources.h"
#include "control/type_library.h"
#include "framework/dialog.h"
#include "idl/quenlo_idl.h"
#include "system_guid.h"

#include <windows.h>
// After windows.h, which it builds on.
#include <oleauto.h>

namespace {

// Shared by all the helpers below. Check is the one place that changes either counter, and main
// turns g_failures into the exit code, so a failed check does not stop the run by itself.
int g_failures = 0;
int g_checks = 0;

// Returns nothing, so a caller that goes on to use a pointer must test it again after checking it.
// The text is built before the call even when the check passes, so building it must not touch
// anything that may be null.
void Check(bool ok, const std::string& what) {
  ++g_checks;
  if (!ok) {
    ++g_failures;
    std::printf("FAIL: %s\n", what.c_str());
  }
}

// Both values go through std::to_string, so this takes numbers only; callers cast where the two
// sides differ in signedness. An HRESULT is printed as a signed decimal:
// CLASS_E_CLASSNOTAVAILABLE, 0x80040111, shows as -2147221231.
template <typename A, typename B>
void Equal(const A& got, const B& want, const std::string& what) {
  Check(got == want, what + ": got " + std::to_string(got) + ", want " + std::to_string(want));
}

void EqualText(const std::string& got, const std::string& want, const std::string& what) {
  Check(got == want, what + ": got \"" + got + "\", want \"" + want + "\"");
}

// A negative n means that w ends with a zero. Otherwise n counts the characters and no terminator
// is needed, which the texts from LoadStringW and BSTRs rely on.
std::string Utf8(const wchar_t* w, int n = -1) {
  if (w == nullptr) return "";
  if (n < 0) n = static_cast<int>(wcslen(w));
  // The first call only measures. As n is given explicitly, the size has no room for a terminator,
  // and the string ends up exactly as long as the text. With n equal to 0 both calls convert
  // nothing and the result is empty.
  const int size = WideCharToMultiByte(CP_UTF8, 0, w, n, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, n, s.data(), size, nullptr, nullptr);
  return s;
}

// A BSTR as UTF-8, and freed.
std::string Take(BSTR b) {
  // The length comes from the BSTR's own prefix, so a zero inside the text does not cut it short.
  // A null BSTR is a valid empty string, and SysFreeString accepts it too.
  std::string s = b != nullptr ? Utf8(b, static_cast<int>(SysStringLen(b))) : std::string();
  SysFreeString(b);
  return s;
}

// The two GUID types are unrelated as far as the compiler knows, so they are compared field by
// field.
bool SameGuid(const ::GUID& a, const quenlo::GUID& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         std::memcmp(a.Data4, b.Data4, sizeof b.Data4) == 0;
}

using EntryNoArgs = HRESULT(__stdcall*)();
using EntryGetClassObject = HRESULT(__stdcall*)(REFCLSID, REFIID, void**);

// Takes the path of a COM host: class factory, object, release, unload query. The order matters,
// because the last check expects S_OK and so needs every reference taken here to be given back.
// The two registration functions are only looked up, not called, so the run does not register the
// control.
void CheckEntryPoints(HMODULE module) {
  const char* names[] = {"DllGetClassObject", "DllCanUnloadNow", "DllRegisterServer",
                         "DllUnregisterServer"};
  for (const char* name : names) {
    Check(GetProcAddress(module, name) != nullptr, std::string("the module exports ") + name);
  }
  // GetProcAddress returns a general function pointer. Going through void* avoids the warning some
  // compilers give for a direct cast between unlike function types.
  const auto get = reinterpret_cast<EntryGetClassObject>(
      reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
  const auto can_unload = reinterpret_cast<EntryNoArgs>(
      reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
  // The loop above has already counted a missing export; going on would call through a null
  // pointer.
  if (get == nullptr || can_unload == nullptr) return;

  IClassFactory* factory = nullptr;
  const ::CLSID control = ToGuid(quenlo::idl::CLSID_QuenloControl);
  Equal(get(control, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK,
        "DllGetClassObject for the control's CLSID");
  if (factory != nullptr) {
    IUnknown* object = nullptr;
    Equal(factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&object)), S_OK,
          "IClassFactory::CreateInstance of the control");
    // Released before the unload query, so that the object alone has to keep the module in use
    // when S_FALSE is expected.
    factory->Release();
    if (object != nullptr) {
      Equal(can_unload(), S_FALSE, "DllCanUnloadNow while a control lives");
      object->Release();
    }
  }
  void* none = nullptr;
  // IID_IUnknown serves here as a GUID that is not the control's class. The result must be exactly
  // this code; another failure such as E_NOINTERFACE does not pass.
  Equal(get(IID_IUnknown, IID_IClassFactory, &none), CLASS_E_CLASSNOTAVAILABLE,
        "DllGetClassObject for a class the module does not have");
  Equal(can_unload(), S_OK, "DllCanUnloadNow once everything is released");
}

// ---- The type library.

std::string MemberName(ITypeInfo* info, MEMBERID id) {
  // Only the name is asked for; the null arguments tell GetDocumentation to leave the rest out.
  // Given MEMBERID_NIL it names the type itself, which is how ImplName uses this. If the call
  // yields no name, Take turns the null into an empty string.
  BSTR name = nullptr;
  info->GetDocumentation(id, &name, nullptr, nullptr, nullptr);
  return Take(name);
}

// Compares members by position, so the order in the type library must be that of the table, not
// just the set of names.
void CheckEnum(ITypeInfo* info, const TYPEATTR& attr, const quenlo::TypeEnum& e) {
  Equal(static_cast<int>(attr.cVars), static_cast<int>(e.members.size()),
        e.name + ": number of members");
  // Bounded by both counts: when they differ, the check above reports it once and the members both
  // sides have are still compared.
  for (WORD i = 0; i < attr.cVars && i < e.members.size(); ++i) {
    VARDESC* var = nullptr;
    if (FAILED(info->GetVarDesc(i, &var))) continue;
    EqualText(MemberName(info, var->memid), e.members[i].name,
              e.name + " member " + std::to_string(i));
    // The order of the tests matters. lpvarValue shares a union with another field and means a
    // value only for VAR_CONST, and it must be non-null before V_VT reads the type. V_I4 in turn
    // is meaningful only for VT_I4.
    Check(var->varkind == VAR_CONST && var->lpvarValue != nullptr &&
              V_VT(var->lpvarValue) == VT_I4 && V_I4(var->lpvarValue) == e.members[i].value,
          e.name + "." + e.members[i].name + " = " + std::to_string(e.members[i].value));
    // The description belongs to the type info and goes back through it, not through a general
    // free, while info is still held.
    info->ReleaseVarDesc(var);
  }
}

// Finds members by DISPID, so unlike CheckEnum it does not depend on their order. The loops walk
// what the type library holds; a member that exists only in the table shows in the two counts.
void CheckInterface(ITypeInfo* info, const TYPEATTR& attr, const quenlo::TypeInterface& i) {
  Check(((attr.wTypeFlags & TYPEFLAG_FHIDDEN) != 0) == i.hidden, i.name + ": hidden flag");
  size_t properties = 0;
  size_t methods = 0;
  for (const quenlo::TypeMember& m : i.members) {
    (m.kind == quenlo::TypeMember::Kind::Property ? properties : methods) += 1;
  }
  // A dispinterface describes its properties as variables, not as pairs of get and put functions.
  // Properties are therefore counted against cVars and methods against cFuncs.
  Equal(static_cast<size_t>(attr.cVars), properties, i.name + ": number of properties");
  Equal(static_cast<size_t>(attr.cFuncs), methods, i.name + ": number of methods");
  for (WORD v = 0; v < attr.cVars; ++v) {
    VARDESC* var = nullptr;
    if (FAILED(info->GetVarDesc(v, &var))) continue;
    const std::string name = MemberName(info, var->memid);
    const quenlo::TypeMember* m = i.Find(var->memid);
    // The null test comes first, so a DISPID the table does not know is a failed check and not a
    // crash. The name must match exactly, including its case.
    Check(m != nullptr && m->name == name && m->kind == quenlo::TypeMember::Kind::Property,
          i.name + ": property " + name + " with DISPID " + std::to_string(var->memid));
    if (m != nullptr) {
      Check(((var->wVarFlags & VARFLAG_FREADONLY) != 0) == m->read_only,
            i.name + "." + name + ": read-only flag");
    }
    info->ReleaseVarDesc(var);
  }
  for (WORD f = 0; f < attr.cFuncs; ++f) {
    FUNCDESC* func = nullptr;
    if (FAILED(info->GetFuncDesc(f, &func))) continue;
    const std::string name = MemberName(info, func->memid);
    const quenlo::TypeMember* m = i.Find(func->memid);
    Check(m != nullptr && m->name == name && m->kind == quenlo::TypeMember::Kind::Method,
          i.name + ": method " + name + " with DISPID " + std::to_string(func->memid));
    if (m != nullptr) {
      Equal(static_cast<size_t>(func->cParams), m->params.size(),
            i.name + "." + name + ": number of arguments");
      // The totals of optional arguments are compared: a method with three arguments, two of them
      // marked PARAMFLAG_FOPT, must have two optional entries in the table.
      size_t want_optional = 0;
      for (const quenlo::TypeParam& p : m->params) want_optional += p.optional ? 1 : 0;
      size_t optional = 0;
      for (SHORT k = 0; k < func->cParams; ++k) {
        optional += (func->lprgelemdescParam[k].paramdesc.wParamFlags & PARAMFLAG_FOPT) ? 1 : 0;
      }
      Equal(optional, want_optional, i.name + "." + name + ": optional arguments");
    }
    info->ReleaseFuncDesc(func);
  }
}

// Goes from the index to a type handle and from the handle to the type's description. The handle
// means something only to the info that gave it, and || makes sure the second call runs only when
// the first has set it. A failure gives an empty name, which CheckCoclass then compares with the
// wanted one.
std::string ImplName(ITypeInfo* info, UINT index) {
  HREFTYPE ref = 0;
  ITypeInfo* impl = nullptr;
  if (FAILED(info->GetRefTypeOfImplType(index, &ref)) || FAILED(info->GetRefTypeInfo(ref, &impl)))
    return "";
  const std::string name = MemberName(impl, MEMBERID_NIL);
  impl->Release();
  return name;
}

// A coclass keeps its interfaces and its event sources in one list, told apart only by flags. The
// loop picks the default of each sort; one that is not found stays empty and fails against a table
// entry that names one.
void CheckCoclass(ITypeInfo* info, const TYPEATTR& attr, const quenlo::TypeCoclass& c) {
  Check((attr.wTypeFlags & TYPEFLAG_FCANCREATE) != 0, c.name + " is creatable");
  Check(((attr.wTypeFlags & TYPEFLAG_FCONTROL) != 0) == c.control, c.name + ": control flag");
  std::string default_interface;
  std::string default_source;
  for (UINT k = 0; k < attr.cImplTypes; ++k) {
    // Starts at 0, so an entry whose flags were not filled in counts as not default and is passed
    // over.
    INT flags = 0;
    info->GetImplTypeFlags(k, &flags);
    // FDEFAULT is 1 and FSOURCE is 2: flags of 1 name the default interface, 3 the default event
    // source, and 2 is a source that is not the default and is skipped.
    if (!(flags & IMPLTYPEFLAG_FDEFAULT)) continue;
    ((flags & IMPLTYPEFLAG_FSOURCE) ? default_source : default_interface) = ImplName(info, k);
  }
  EqualText(default_interface, c.default_interface, c.name + ": default interface");
  EqualText(default_source, c.default_source, c.name + ": default source interface");
}

// Checks the library's own attributes first, then looks up each type of the table by name and
// hands it to the checker for its kind. Descriptions borrowed from lib or a type info are returned
// to the same object before that object is released.
void CheckTypeLibrary(const std::wstring& path) {
  const quenlo::TypeLibrary& want = quenlo::QuenloTypeLibrary();
  ITypeLib* lib = nullptr;
  // REGKIND_NONE loads the library without registering it, so the check leaves the registry as it
  // was.
  const HRESULT hr = LoadTypeLibEx(path.c_str(), REGKIND_NONE, &lib);
  Equal(hr, S_OK, "LoadTypeLibEx of the module");
  if (lib == nullptr) return;
  TLIBATTR* attr = nullptr;
  if (SUCCEEDED(lib->GetLibAttr(&attr))) {
    Check(SameGuid(attr->guid, want.libid), "the library ID is quenlo.idl's");
    Equal(attr->wMajorVerNum, want.major, "major version");
    Equal(attr->wMinorVerNum, want.minor, "minor version");
    Equal(static_cast<uint32_t>(attr->lcid), want.lcid, "locale");
    Equal(static_cast<int>(attr->syskind), static_cast<int>(SYS_WIN64), "the 64-bit kind");
    Check(((attr->wLibFlags & LIBFLAG_FCONTROL) != 0) == want.control, "control library flag");
    lib->ReleaseTLibAttr(attr);
  }
  BSTR name = nullptr;
  BSTR help = nullptr;
  BSTR help_file = nullptr;
  DWORD context = 0;
  // Index -1 asks for the documentation of the library itself and not of one of its types.
  lib->GetDocumentation(-1, &name, &help, &context, &help_file);
  EqualText(Take(name), want.name, "library name");
  EqualText(Take(help), want.help, "library help string");
  // Take frees the BSTR, so the text is kept for both the test and its message. The size is
  // compared first because the subtraction is unsigned and would wrap for a path shorter than the
  // wanted name.
  const std::string file = Take(help_file);
  // The path the compiler records ends with the help file's name.
  Check(
      file.size() >= want.help_file.size() &&
          file.compare(file.size() - want.help_file.size(), std::string::npos, want.help_file) == 0,
      "help file " + file + " is " + want.help_file);
  Equal(static_cast<uint32_t>(context), want.help_context, "help context");

  // The lookups below go by the table's names only, so this count is what reveals a type the
  // library has in addition.
  Equal(static_cast<size_t>(lib->GetTypeInfoCount()),
        want.enums.size() + want.interfaces.size() + want.coclasses.size(),
        "number of type descriptions");
  auto check = [&](const std::string& type_name, const quenlo::GUID& guid,
                   const std::string& type_help, TYPEKIND kind, auto&& members) {
    ITypeInfo* info = nullptr;
    MEMBERID id = 0;
    // Goes in as the room in the result arrays, here one entry each, and comes out as the number
    // of matches.
    USHORT found = 1;
    // Type names are plain identifiers, so widening them character by character is enough. The
    // copy must be writable, since FindName takes its name buffer as non-const.
    std::wstring wide(type_name.begin(), type_name.end());
    // FindName can succeed without finding anything, so the count and the pointer are tested along
    // with the result.
    if (FAILED(lib->FindName(wide.data(), 0, &info, &id, &found)) || found == 0 ||
        info == nullptr) {
      Check(false, "the type library has " + type_name);
      return;
    }
    TYPEATTR* t = nullptr;
    if (SUCCEEDED(info->GetTypeAttr(&t))) {
      Equal(static_cast<int>(t->typekind), static_cast<int>(kind), type_name + ": kind");
      Check(SameGuid(t->guid, guid), type_name + ": identity is quenlo.idl's");
      BSTR doc = nullptr;
      info->GetDocumentation(MEMBERID_NIL, nullptr, &doc, nullptr, nullptr);
      EqualText(Take(doc), type_help, type_name + ": help string");
      // t is valid only until ReleaseTypeAttr below, so a member checker may use it during the
      // call but must not keep it.
      members(info, *t);
      info->ReleaseTypeAttr(t);
    }
    info->Release();
  };
  // The inner lambda captures e by reference; that holds because check runs it before returning.
  for (const quenlo::TypeEnum& e : want.enums) {
    check(e.name, e.guid, e.help, TKIND_ENUM,
          [&](ITypeInfo* info, const TYPEATTR& t) { CheckEnum(info, t, e); });
  }
  for (const quenlo::TypeInterface& i : want.interfaces) {
    check(i.name, i.iid, i.help, TKIND_DISPATCH,
          [&](ITypeInfo* info, const TYPEATTR& t) { CheckInterface(info, t, i); });
  }
  for (const quenlo::TypeCoclass& c : want.coclasses) {
    check(c.name, c.clsid, c.help, TKIND_COCLASS,
          [&](ITypeInfo* info, const TYPEATTR& t) { CheckCoclass(info, t, c); });
  }
  lib->Release();
}

// ---- Resources.

const BYTE* Resource(HMODULE module, UINT id, LPCWSTR type, DWORD* size) {
  // Looks the resource up under UK English. *size is written only on success, so callers start it
  // at 0.
  HRSRC found = FindResourceExW(module, type, MAKEINTRESOURCEW(id),
                                MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_UK));
  if (found == nullptr) return nullptr;
  *size = SizeofResource(module, found);
  // The pointer leads into the loaded module. Nothing has to be freed or unlocked, but it is valid
  // only until main calls FreeLibrary.
  return static_cast<const BYTE*>(LockResource(LoadResource(module, found)));
}

void CheckStrings(HMODULE module) {
  for (UINT id : {quenlo::IDS_QUENLO, quenlo::IDS_QUENLO_PPG, quenlo::IDS_QUENLO_PPG_CAPTION}) {
    const wchar_t* text = nullptr;
    // With a buffer size of 0, LoadStringW copies nothing: it stores a pointer to the resource
    // text and returns its length. That text need not end with a zero, so n must be passed on to
    // Utf8. A missing string gives 0 and is compared as empty.
    const int n = LoadStringW(module, id, reinterpret_cast<LPWSTR>(&text), 0);
    const char* want = quenlo::ModuleResources().string(id);
    EqualText(n > 0 ? Utf8(text, n) : std::string(), want, "string " + std::to_string(id));
  }
}

// Looks at the bitmap twice: LoadImageW shows that the system accepts it and at what size, then
// the raw resource is decoded by hand, so that no conversion to a screen format can alter the
// colours.
void CheckBitmap(HMODULE module, UINT id, const quenlo::Bitmap& want) {
  const std::string what = "bitmap " + std::to_string(id);
  HANDLE loaded = LoadImageW(module, MAKEINTRESOURCEW(id), IMAGE_BITMAP, 0, 0, 0);
  Check(loaded != nullptr, what + " loads");
  if (loaded != nullptr) {
    BITMAP bm{};
    GetObjectW(loaded, sizeof bm, &bm);
    Equal(static_cast<int32_t>(bm.bmWidth), want.width, what + ": width");
    Equal(static_cast<int32_t>(bm.bmHeight), want.height, what + ": height");
    DeleteObject(loaded);
  }
  DWORD size = 0;
  const BYTE* data = Resource(module, id, RT_BITMAP, &size);
  if (data == nullptr || size < sizeof(BITMAPINFOHEADER)) {
    Check(false, what + " is in the resources");
    return;
  }
  BITMAPINFOHEADER header;
  std::memcpy(&header, data, sizeof header);
  Equal(static_cast<int>(header.biBitCount), 4, what + ": 16 colours");
  // The header states its own length, and the palette follows it: 16 entries of 4 bytes, 64 bytes
  // in all, then the pixels.
  const BYTE* palette = data + header.biSize;
  const BYTE* bits = palette + 16 * 4;
  // Rows are padded to a multiple of 4 bytes. For a width of 17, 17 * 4 = 68 bits, and (68 + 31) /
  // 32 = 3 words, so a row takes 12 bytes.
  const int32_t stride = ((header.biWidth * 4 + 31) / 32) * 4;
  // The pixel loop relies on all of this: two pixels to a byte, the wanted size, and rows that end
  // within the resource.
  if (header.biBitCount != 4 || header.biWidth != want.width || header.biHeight != want.height ||
      bits + stride * header.biHeight > data + size) {
    return;
  }
  // Counted and checked once at the end, so that a wrong image gives one line and not one per
  // pixel.
  int wrong = 0;
  for (int32_t y = 0; y < want.height; ++y) {
    // A bitmap with a positive height is stored bottom row first: with a height of 32, y = 0 is
    // stored row 31.
    const BYTE* row = bits + static_cast<size_t>(want.height - 1 - y) * static_cast<size_t>(stride);
    for (int32_t x = 0; x < want.width; ++x) {
      // The left pixel of each pair is in the high four bits: x = 4 is the high half of byte 2, x
      // = 5 its low half.
      const int index = (x % 2 == 0) ? row[x / 2] >> 4 : row[x / 2] & 0x0F;
      const BYTE* c = palette + index * 4;  // blue, green, red, 0
      if (RGB(c[2], c[1], c[0]) != want.At(x, y)) ++wrong;
    }
  }
  Equal(wrong, 0, what + ": pixels that differ from the library's");
}

// A string or ordinal of a dialog template; p moves past it.
std::string ReadSzOrOrd(const WORD*& p, int* ordinal = nullptr) {
  // A first word of 0xFFFF means that an ordinal follows in the next word; anything else begins a
  // zero-terminated string. An absent field is a single zero word, read as an empty string one
  // word long. *ordinal is left alone for strings, so callers set it to 0 beforehand.
  if (*p == 0xFFFF) {
    if (ordinal != nullptr) *ordinal = p[1];
    p += 2;
    return "";
  }
  const wchar_t* s = reinterpret_cast<const wchar_t*>(p);
  const size_t n = wcslen(s);
  p += n + 1;
  return Utf8(s, static_cast<int>(n));
}

// Walks the raw template from front to back. Most fields vary in length, so each must be read to
// find the next, even where its value is not compared.
void CheckDialog(HMODULE module, UINT id) {
  // The result is dereferenced at once, so id must be a dialog the library has.
  const quenlo::DialogTemplate& want = *quenlo::ModuleResources().dialog(id);
  const std::string what = "dialog " + std::to_string(id);
  DWORD size = 0;
  const BYTE* data = Resource(module, id, RT_DIALOG, &size);
  if (data == nullptr) {
    Check(false, what + " is in the resources");
    return;
  }
  DLGTEMPLATE t;
  std::memcpy(&t, data, sizeof t);
  const DWORD style = t.style;
  Check(((style & WS_POPUP) != 0) == want.popup, what + ": pop-up");
  // WS_CAPTION is two bits, WS_BORDER and WS_DLGFRAME. Both must be set; testing for non-zero
  // would take a plain border for a caption.
  Check(((style & WS_CAPTION) == WS_CAPTION) == want.caption, what + ": caption");
  Check(((style & WS_SYSMENU) != 0) == want.sysmenu, what + ": system menu");
  Check(((style & DS_MODALFRAME) != 0) == want.modal_frame, what + ": modal frame");
  Check(((style & WS_CHILD) != 0) == want.child, what + ": child");
  Equal(t.x, want.x, what + ": x");
  Equal(t.y, want.y, what + ": y");
  Equal(t.cx, want.cx, what + ": width");
  Equal(t.cy, want.cy, what + ": height");
  Equal(static_cast<size_t>(t.cdit), want.items.size(), what + ": number of items");
  const WORD* p = reinterpret_cast<const WORD*>(data + sizeof(DLGTEMPLATE));
  ReadSzOrOrd(p);  // menu
  ReadSzOrOrd(p);  // class
  EqualText(ReadSzOrOrd(p), want.caption_text, what + ": caption text");
  // The font size and name are in the template only with this style. Reading them without it would
  // consume the start of the first item.
  if (style & DS_SETFONT) {
    Equal(static_cast<int>(*p++), want.point_size, what + ": font size");
    EqualText(ReadSzOrOrd(p), want.font_name, what + ": font");
  }
  for (size_t k = 0; k < t.cdit && k < want.items.size(); ++k) {
    const quenlo::DialogItem& w = want.items[k];
    const std::string item = what + " item " + std::to_string(k + 1);
    const BYTE* at = reinterpret_cast<const BYTE*>(p);
    // Each item begins on a 4-byte boundary, counted from the start of the template: offset 50
    // moves on by 2 to 52, and offset 52 stays because of the outer % 4.
    at += (4 - (reinterpret_cast<uintptr_t>(at) - reinterpret_cast<uintptr_t>(data)) % 4) % 4;
    DLGITEMTEMPLATE it;
    std::memcpy(&it, at, sizeof it);
    p = reinterpret_cast<const WORD*>(at + sizeof(DLGITEMTEMPLATE));
    // Stays 0 when the class is given by name. When it is given by atom the name is empty, so just
    // one half of each test below can match.
    int class_atom = 0;
    const std::string class_name = ReadSzOrOrd(p, &class_atom);
    // The class by its atom or its name; the resource compiler writes either.
    const bool is_static = class_atom == 0x0082 || _stricmp(class_name.c_str(), "Static") == 0;
    const bool is_button = class_atom == 0x0080 || _stricmp(class_name.c_str(), "Button") == 0;
    // A picture's title is the ordinal of its bitmap, other items have text there. One read serves
    // both, and the switch below uses whichever applies.
    int bitmap = 0;
    const std::string text = ReadSzOrOrd(p, &bitmap);
    // The size is in bytes and is rounded up to whole words: 0 moves p by one word, 5 by 1 + 3 =
    // 4.
    p += 1 + (*p + 1) / 2;  // the creation data's size, then the data
    Equal(it.x, w.x, item + ": x");
    Equal(it.y, w.y, item + ": y");
    Equal(it.cx, w.cx, item + ": width");
    Equal(it.cy, w.cy, item + ": height");
    // The template stores the id as an unsigned word, so an id of -1 is there as 65535; the cast
    // to int16_t brings the sign back.
    Equal(static_cast<int>(static_cast<int16_t>(it.id)), w.id, item + ": id");
    using K = quenlo::DialogItem::Kind;
    switch (w.kind) {
      case K::Static:
        // SS_LEFT is 0 and cannot be tested as a bit, so the type field is masked out and compared
        // whole.
        Check(is_static && (it.style & SS_TYPEMASK) == SS_LEFT, item + ": text");
        EqualText(text, w.text, item + ": its text");
        break;
      case K::Picture:
        Check(is_static && (it.style & SS_TYPEMASK) == SS_BITMAP, item + ": picture");
        Equal(static_cast<UINT>(bitmap), w.bitmap, item + ": its bitmap");
        Check(((it.style & SS_SUNKEN) != 0) == w.sunken, item + ": sunken");
        break;
      case K::DefPushButton:
      case K::PushButton:
        // == binds tighter than &&, so this reads: it is a button, and it is the default one
        // exactly when the table says so.
        Check(is_button && ((it.style & 0x0F) == BS_DEFPUSHBUTTON) == (w.kind == K::DefPushButton),
              item + ": button");
        EqualText(text, w.text, item + ": its text");
        break;
      case K::Tab:
        Check(false, item + ": a tab has no Win32 dialog item");
        break;
    }
  }
}

std::string VersionString(const std::vector<BYTE>& block, const wchar_t* name) {
  // The string table is named by language and code page in hexadecimal: 0409 is US English, and
  // 04B0 is 1200, Unicode.
  std::wstring path = L"\\StringFileInfo\\040904B0\\";
  path += name;
  void* value = nullptr;
  UINT n = 0;
  // The value is a pointer into block, not a copy, so it is converted before returning. A missing
  // name gives an empty string, which the caller's comparison reports.
  if (!VerQueryValueW(block.data(), path.c_str(), &value, &n) || n == 0) return "";
  return Utf8(static_cast<const wchar_t*>(value));
}

void CheckVersion(const std::wstring& path) {
  const quenlo::VersionInfo& want = quenlo::ModuleVersionInfo();
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  Check(size > 0, "the module has a version block");
  if (size == 0) return;
  // Owns all the version data; fixed and translation below point into it and must not outlive it.
  std::vector<BYTE> block(size);
  GetFileVersionInfoW(path.c_str(), 0, size, block.data());
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT n = 0;
  if (VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &n) && fixed) {
    // Two 16-bit numbers share each double word, the first in the high half: version 1.2 is 1 <<
    // 16 | 2 = 65538.
    Equal(static_cast<uint32_t>(fixed->dwFileVersionMS),
          static_cast<uint32_t>(want.file_version[0] << 16 | want.file_version[1]),
          "file version, high part");
    Equal(static_cast<uint32_t>(fixed->dwFileVersionLS),
          static_cast<uint32_t>(want.file_version[2] << 16 | want.file_version[3]),
          "file version, low part");
    Equal(static_cast<uint32_t>(fixed->dwProductVersionMS),
          static_cast<uint32_t>(want.product_version[0] << 16 | want.product_version[1]),
          "product version, high part");
    Equal(static_cast<uint32_t>(fixed->dwFileType), static_cast<uint32_t>(VFT_DLL), "a DLL");
  } else {
    Check(false, "the version block has its fixed part");
  }
  EqualText(VersionString(block, L"FileDescription"), want.file_description, "file description");
  EqualText(VersionString(block, L"ProductName"), want.product_name, "product name");
  EqualText(VersionString(block, L"CompanyName"), want.company_name, "company name");
  EqualText(VersionString(block, L"LegalCopyright"), want.legal_copyright, "legal copyright");
  struct {
    WORD language;
    WORD codepage;
  }* translation = nullptr;
  // The value is a list of language and code page pairs. The size test makes sure one whole pair
  // is there, and the first is compared.
  if (VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                     reinterpret_cast<void**>(&translation), &n) &&
      n >= sizeof *translation) {
    Equal(translation->language, want.translation_language, "translation language");
    Equal(translation->codepage, want.translation_codepage, "translation code page");
  } else {
    Check(false, "the version block has a translation");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::wstring path;
  if (argc > 1) {
    const std::string arg = argv[1];
    path.assign(arg.begin(), arg.end());
  } else {
    wchar_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    path.assign(self, n);
    // The + 1 keeps the separator. Without any separator npos + 1 is 0, the folder part is empty,
    // and the bare file name is left for LoadLibraryW to search.
    path = path.substr(0, path.find_last_of(L"\\/") + 1) + L"Quenlo.ocx";
  }
  const HMODULE module = LoadLibraryW(path.c_str());
  if (module == nullptr) {
    std::printf("FAIL: LoadLibrary of %s: error %lu\n", Utf8(path.c_str()).c_str(), GetLastError());
    return 1;
  }
  wchar_t loaded[MAX_PATH];
  // Asks the loader which file it took. The type library and version checks open the module by
  // path, and this way they read the same file even if the argument was a bare name found by
  // search.
  const std::wstring module_path(loaded, GetModuleFileNameW(module, loaded, MAX_PATH));

  CheckEntryPoints(module);
  CheckTypeLibrary(module_path);
  CheckStrings(module);
  CheckBitmap(module, quenlo::IDB_QUENLO, quenlo::Bitmap1());
  CheckBitmap(module, quenlo::IDB_LOGO, quenlo::Bitmap202());
  CheckDialog(module, quenlo::IDD_ABOUTBOX_QUENLO);
  CheckDialog(module, quenlo::IDD_PROPPAGE_QUENLO);
  CheckVersion(module_path);
  // Comes after every check that uses the handle, since their resource pointers end with the
  // module.
  FreeLibrary(module);

  std::printf("%s: %d checks, %d failed\n", Utf8(module_path.c_str()).c_str(), g_checks,
              g_failures);
  return g_failures;
}
