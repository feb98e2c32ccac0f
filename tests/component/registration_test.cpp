// Registration and creation of the control as a component: the entries registration writes and
// removes, the order of its two steps and their failure codes, the class factories and the
// identity operations; then the whole path a host takes through libquenlo.so: register it,
// find the control by ProgID in the registry, load the registered module with dlopen, create
// the control through DllGetClassObject, invoke a property, unregister.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "com/module.h"
#include "control/quenlo_ctrl.h"
#include "framework/com_host.h"
#include "framework/dialog.h"
#include "framework/olecontrol_object.h"
#include "framework/olefactory.h"
#include "framework/variant.h"

namespace quenlo {
namespace {

// Two groups of tests cover registration. The first runs RegisterServer and UnregisterServer in
// this process on memory registries, some of which refuse chosen writes, deletes or commits, and
// then compares the keys left, the order of writes and the returned code. The second loads the
// shared library and calls its exported functions; there the state passes through registry files
// in a temporary folder, which the test reads back with its own FileRegistry. The library has to
// be given that folder as its root before a registration function is called through it.
const std::string kClsid = "{233E5258-CA83-449E-88A1-3B52908BBA8E}";
const std::string kPageClsid = "{5DE7D15E-0A64-4997-AD1E-EAE94E7BE3BB}";
const std::string kLibid = "{48D9BB43-4EA9-4A17-9716-AF45DC60242D}";

// A registry that refuses writes under some keys, and records every write in order.
class FaultyRegistry : public MemoryRegistry {
 public:
  // Asked before a write is recorded or passed on, so a refused key appears neither in written nor
  // in the registry.
  std::function<bool(std::string_view key)> refuse = [](std::string_view) { return false; };
  // Fails the commit only: the writes before it have already changed the memory registry, so
  // KeyExists still finds their keys.
  bool refuse_commit = false;
  // Holds one entry per accepted call, so a key that is created and then given two values appears
  // three times.
  std::vector<std::string> written;
  std::vector<size_t> commits;  // how many writes had happened at each commit

  ErrorCode CreateKey(std::string_view key) override {
    if (refuse(key)) return EACCES;
    written.emplace_back(key);
    return MemoryRegistry::CreateKey(key);
  }
  ErrorCode SetValue(std::string_view key, std::string_view name, const RegValue& v) override {
    if (refuse(key)) return EACCES;
    written.emplace_back(key);
    return MemoryRegistry::SetValue(key, name, v);
  }
  // The count is taken even when the commit is refused, so commits shows how often a commit was
  // tried, not how often one succeeded.
  ErrorCode Commit() override {
    commits.push_back(written.size());
    return refuse_commit ? EIO : 0;
  }
};

// substr shortens the range when s is shorter than the prefix, so a short key compares unequal
// instead of reading past its end.
bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// A missing value becomes a visible text, so a failed comparison prints what was absent and no
// empty optional is dereferenced.
std::string ValueText(const Registry& r, const std::string& key, const std::string& name = "") {
  return r.GetString(key, name).value_or("<missing>");
}

TEST(Registration, WritesTheEntriesOfTheControlThePageAndTheTypeLibrary) {
  MemoryRegistry reg;
  ASSERT_EQ(RegisterServer(reg), S_OK);
  // The registered path depends on where the build lies, so the expected value is asked for at run
  // time instead of being spelled out.
  const std::string module = AfxGetModulePath();
  const std::string c = "CLSID\\" + kClsid;
  const std::string p = "CLSID\\" + kPageClsid;
  const std::string t = "TypeLib\\" + kLibid + "\\1.0";
  const struct {
    std::string key;
    std::string name;
    std::string value;
  } expected[] = {
      {"Quenlo.QuenloCtrl.1", "", "Morvane I\u00B2C Control"},
      {"Quenlo.QuenloCtrl.1\\CLSID", "", kClsid},
      {c, "", "Morvane I\u00B2C Control"},
      {c + "\\ProgID", "", "Quenlo.QuenloCtrl.1"},
      {c + "\\InprocServer32", "", module},
      {c + "\\InprocServer32", "ThreadingModel", "Apartment"},
      {c + "\\ToolboxBitmap32", "", module + ", 1"},
      {c + "\\MiscStatus", "", "0"},
      {c + "\\MiscStatus\\1", "", "131473"},
      {c + "\\TypeLib", "", kLibid},
      {c + "\\Version", "", "1.0"},
      {p, "", "I\u00B2C Control Property Page"},
      {p + "\\InprocServer32", "", module},
      {p + "\\InprocServer32", "ThreadingModel", "Apartment"},
      {t, "", "Morvane I\u00B2C Control"},
      {t + "\\FLAGS", "", "2"},
      {t + "\\0\\linux64", "", module},
      {"Interface\\{063900ED-C9E7-4973-ACC9-A42BB2D3B813}", "", "_DQuenlo"},
      {"Interface\\{95B3DF79-384F-41C9-97CC-51EF34BF97B2}", "", "_DQuenloEvents"},
      {"Interface\\{063900ED-C9E7-4973-ACC9-A42BB2D3B813}\\TypeLib", "", kLibid},
  };
  // EXPECT lets the loop go on after a mismatch, so one run lists every wrong entry with its key
  // and value name.
  for (const auto& e : expected) {
    EXPECT_EQ(ValueText(reg, e.key, e.name), e.value) << e.key << " " << e.name;
  }
  EXPECT_TRUE(reg.KeyExists(c + "\\Control"));
  // The page's ProgID is not registered.
  EXPECT_FALSE(reg.KeyExists("Quenlo.QuenloPropPage.1"));
  EXPECT_FALSE(reg.KeyExists(p + "\\ProgID"));
  // The ProgID resolves to the control's class.
  CLSID clsid;
  // This reads the class back from the registered text, which ties the string in kClsid to the
  // binary CLSID_QuenloCtrl.
  ASSERT_EQ(CLSIDFromProgID(reg, "Quenlo.QuenloCtrl.1", &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_QuenloCtrl);
}

TEST(Registration, RegistersTheTypeLibraryFirstAndCommitsEachStep) {
  FaultyRegistry reg;
  ASSERT_EQ(RegisterServer(reg), S_OK);
  ASSERT_EQ(reg.commits.size(), 2u);
  // The number of writes made before the first commit is the index where the second step's writes
  // begin.
  const size_t first_step = reg.commits[0];
  // With zero here the loop below would only show that no library key was written, not that the
  // library came first.
  ASSERT_GT(first_step, 0u);
  for (size_t i = 0; i < reg.written.size(); ++i) {
    const bool library =
        StartsWith(reg.written[i], "TypeLib\\") || StartsWith(reg.written[i], "Interface\\");
    // The equality checks both directions. If first_step were 3, entries 0 to 2 would have to be
    // library keys, and no entry from 3 on could be one.
    EXPECT_EQ(library, i < first_step) << reg.written[i];
  }
}

TEST(Registration, StopsAtTheFirstFailingStepWithItsCode) {
  // Covers the control, the page and the ProgID but no library key, so the first step can succeed
  // before the second is refused.
  auto classes = [](std::string_view key) {
    return StartsWith(key, "CLSID\\") || StartsWith(key, "Quenlo.");
  };
  // Each row gives the refusal to inject, the code expected from RegisterServer, and whether the
  // library's version key should be found afterwards.
  const struct {
    const char* name;
    std::function<bool(std::string_view)> refuse;
    bool refuse_commit;
    HRESULT result;
    bool library_left;
  } cases[] = {
      // The type library step fails first: no class is registered.
      {"every write refused", [](std::string_view) { return true; }, false, SELFREG_E_TYPELIB,
       false},
      {"the type library refused",
       [](std::string_view key) { return StartsWith(key, "TypeLib\\"); }, false, SELFREG_E_TYPELIB,
       false},
      // (its keys are then in memory only: none reached the store)
      {"nothing can be committed", [](std::string_view) { return false; }, true, SELFREG_E_TYPELIB,
       true},
      // The class step fails: the type library stays registered.
      {"the classes refused", classes, false, SELFREG_E_CLASS, true},
      {"the page refused",
       [](std::string_view key) { return StartsWith(key, "CLSID\\" + kPageClsid); }, false,
       SELFREG_E_CLASS, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultyRegistry reg;
    // Each case has a fresh registry, and its refusals are set before registration starts, so no
    // key carries over from the case before.
    reg.refuse = c.refuse;
    reg.refuse_commit = c.refuse_commit;
    EXPECT_EQ(RegisterServer(reg), c.result);
    const bool any_class = std::any_of(
        reg.written.begin(), reg.written.end(),
        [&](const std::string& k) { return StartsWith(k, "CLSID\\") || StartsWith(k, "Quenlo."); });
    // Checked only when the library step fails. When the class step fails, some class keys may
    // already have been accepted, as when only the page is refused.
    if (c.result == SELFREG_E_TYPELIB) {
      EXPECT_FALSE(any_class);
    }
    // What a failed step had committed stays; nothing is undone.
    EXPECT_EQ(reg.KeyExists("TypeLib\\" + kLibid + "\\1.0"), c.library_left);
  }
}

TEST(Registration, UnregistrationRemovesWhatRegistrationWroteAndStopsLikewise) {
  MemoryRegistry reg;
  // Entries of others are left alone, the page's ProgID included: it is not passed.
  ASSERT_EQ(reg.SetValue("Quenlo.QuenloPropPage.1", "", "someone else's"), 0);
  ASSERT_EQ(reg.SetValue("CLSID\\{00000000-0000-0000-0000-000000000001}", "", "other"), 0);
  // Counted after the foreign entries are planted, so the comparison at the end covers them as
  // well as the keys registration adds.
  const size_t before = reg.KeyCount();
  ASSERT_EQ(RegisterServer(reg), S_OK);
  ASSERT_EQ(UnregisterServer(reg), S_OK);
  EXPECT_FALSE(reg.KeyExists("Quenlo.QuenloCtrl.1"));
  EXPECT_FALSE(reg.KeyExists("CLSID\\" + kClsid));
  EXPECT_FALSE(reg.KeyExists("CLSID\\" + kPageClsid));
  // Registration wrote below the 1.0 subkey, but the whole library key has to go, not just that
  // version.
  EXPECT_FALSE(reg.KeyExists("TypeLib\\" + kLibid));
  EXPECT_FALSE(reg.KeyExists("Interface\\{063900ED-C9E7-4973-ACC9-A42BB2D3B813}"));
  EXPECT_TRUE(reg.KeyExists("Quenlo.QuenloPropPage.1"));
  EXPECT_EQ(reg.KeyCount(), before + 2);  // the roots "TypeLib" and "Interface" stay

  // Once gone, the type library step has nothing to remove and fails first.
  EXPECT_EQ(UnregisterServer(reg), SELFREG_E_TYPELIB);
  // With the library there and the classes' keys refused, the class step fails.
  class DeleteRefused : public MemoryRegistry {
   public:
    // Only class deletions are refused; the rest reach the base class, so the library step
    // succeeds and the failure falls in the second step.
    ErrorCode DeleteTree(std::string_view key) override {
      if (StartsWith(key, "CLSID\\")) return EACCES;
      return MemoryRegistry::DeleteTree(key);
    }
  } refusing;
  ASSERT_EQ(RegisterServer(refusing), S_OK);
  EXPECT_EQ(UnregisterServer(refusing), SELFREG_E_CLASS);
  // The library stays removed although the call as a whole failed: the first step is not rolled
  // back when the second one fails.
  EXPECT_FALSE(refusing.KeyExists("TypeLib\\" + kLibid));
}

TEST(Registration, FactoriesAndIdentityOperations) {
  COleObjectFactory* control = COleObjectFactory::Find(CLSID_QuenloCtrl);
  COleObjectFactory* page = COleObjectFactory::Find(CLSID_QuenloPropPage);
  ASSERT_NE(control, nullptr);
  ASSERT_NE(page, nullptr);
  EXPECT_STREQ(control->GetProgID(), "Quenlo.QuenloCtrl.1");
  EXPECT_STREQ(page->GetProgID(), "Quenlo.QuenloPropPage.1");
  EXPECT_FALSE(control->IsMultipleInstance());
  EXPECT_FALSE(page->IsMultipleInstance());
  EXPECT_EQ(COleObjectFactory::All().size(), 2u);

  // Aggregation is refused for a non-null outer object, so any IUnknown will do here; the factory
  // itself is at hand.
  IUnknown* outer = control;
  void* out = nullptr;
  EXPECT_EQ(control->CreateInstance(outer, IID_IUnknown, &out), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(out, nullptr);

  IOleControlObject* object = nullptr;
  ASSERT_EQ(
      control->CreateInstance(nullptr, IID_IOleControlObject, reinterpret_cast<void**>(&object)),
      S_OK);
  // A live object keeps the module in use. The same call returns S_OK below, once both references
  // to the object are released.
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
  CLSID clsid;
  EXPECT_EQ(object->GetClassID(&clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_QuenloCtrl);
  // This is 131473 in decimal, the text that registration writes under MiscStatus\\1.
  EXPECT_EQ(object->GetMiscStatus(), 0x20191u);
  EXPECT_EQ(object->GetUserTypeName(), "Morvane I\u00B2C Control");
  CLSID pages[4];
  // The buffer has room for four, but the result is the number of pages, so only pages[0] may be
  // read.
  EXPECT_EQ(object->GetPropPageIDs(pages, 4), 1u);
  EXPECT_EQ(pages[0], CLSID_QuenloPropPage);
  // No Release is paired with this pointer, so it is used only while object is still held.
  COleControl* ctrl = object->GetControl();
  EXPECT_EQ(ctrl->GetUserTypeNameID(), 1u);
  EXPECT_EQ(ctrl->GetTypeInfoCount(), 1u);
  IDispatch* dispatch = nullptr;
  ASSERT_EQ(object->QueryInterface(DIID__DQuenlo, reinterpret_cast<void**>(&dispatch)), S_OK);
  // A failed query hands out no reference, so out needs no Release; only dispatch and object do.
  EXPECT_EQ(object->QueryInterface(IID_IClassFactory, &out), E_NOINTERFACE);
  dispatch->Release();
  object->Release();
  // S_OK here shows that the references balance: one left over from the calls above would keep the
  // module in use.
  EXPECT_EQ(DllCanUnloadNow(), S_OK);

  IUnknown* page_object = nullptr;
  ASSERT_EQ(page->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&page_object)),
            S_OK);
  COlePropertyPage* view = nullptr;
  ASSERT_EQ(page_object->QueryInterface(IID_IPropertyPageView, reinterpret_cast<void**>(&view)),
            S_OK);
  EXPECT_EQ(view->GetClassID(&clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_QuenloPropPage);
  EXPECT_EQ(view->GetView().caption, "General");
  view->Release();
  page_object->Release();

  EXPECT_EQ(DllGetClassObject(&CLSID_QuenloPropPage, &IID_IClassFactory, &out), S_OK);
  // The page is converted to IClassFactory before comparing, because out holds the address of that
  // interface, which need not equal the address of the whole factory object.
  EXPECT_EQ(out, static_cast<IClassFactory*>(page));
  // DllGetClassObject returned a counted reference, which has to be given back even though the
  // factory was already known.
  static_cast<IClassFactory*>(out)->Release();
  const CLSID unknown{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(DllGetClassObject(&unknown, &IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
}

// ---- Through libquenlo.so, as a host.

class TempRoot {
 public:
  // mkdtemp writes the chosen name over the X characters, so the pattern has to be a writable
  // array and not a pointer to a literal.
  TempRoot() {
    char pattern[] = "/tmp/quenlo-registry-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  // rmdir removes only empty folders, so files go before the folder that holds them. Calls for
  // things a test never made simply fail, and their results are ignored.
  ~TempRoot() {
    ::unlink((path_ + "/reg/classes.reg").c_str());
    ::unlink((path_ + "/reg/.lock").c_str());
    ::rmdir((path_ + "/reg").c_str());
    ::unlink((path_ + "/file").c_str());
    ::rmdir(path_.c_str());
  }
  // Names a subfolder that the constructor does not create, so a test can see whether the code
  // under test makes it.
  std::string Registry() const { return path_ + "/reg"; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

using SetRootFn = int (*)(const char*);

// Holds the library open for the length of a test. Functions obtained through Get are valid only
// while this object lives, so it is declared before they are used.
class ModuleLibrary {
 public:
  // RTLD_NOW resolves every function at load, so an unresolved one makes dlopen fail here and not
  // at a later call. RTLD_LOCAL keeps the module's symbols out of the lookup for other libraries.
  ModuleLibrary() : handle_(::dlopen(QUENLO_MODULE_PATH, RTLD_NOW | RTLD_LOCAL)) {}
  ~ModuleLibrary() {
    if (handle_ != nullptr) ::dlclose(handle_);
  }
  // Gives null for a name the library does not export; the caller chooses F, and nothing checks
  // that it matches the real signature.
  template <typename F>
  F Get(const char* name) const {
    return reinterpret_cast<F>(::dlsym(handle_, name));
  }
  bool Ok() const { return handle_ != nullptr; }

 private:
  void* handle_;
};

TEST(RegistrationModule, ExportsOnlyTheEntryPoints) {
  ModuleLibrary lib;
  ASSERT_TRUE(lib.Ok()) << ::dlerror();
  for (const char* name : {"DllRegisterServer", "DllUnregisterServer", "DllGetClassObject",
                           "DllCanUnloadNow", "QuenloSetRegistryRoot"}) {
    EXPECT_NE(lib.Get<void*>(name), nullptr) << name;
  }
  // The linker name of the control's C++ constructor. Null means that the class stays internal and
  // only the plain entry points can be looked up.
  EXPECT_EQ(lib.Get<void*>("_ZN6quenlo11CQuenloCtrlC1Ev"), nullptr);
}

TEST(RegistrationModule, RegisterCreateByProgIdInvokeAndUnregister) {
  TempRoot root;
  ModuleLibrary lib;
  ASSERT_TRUE(lib.Ok()) << ::dlerror();
  // Set before registering, so that the entries land in the temporary folder.
  ASSERT_EQ(lib.Get<SetRootFn>("QuenloSetRegistryRoot")(root.Registry().c_str()), 0);
  ASSERT_EQ(lib.Get<DllRegisterServerFn>("DllRegisterServer")(), S_OK);

  {
    // The host: the registry, the ProgID, the registered module, its class object.
    const std::unique_ptr<FileRegistry> reg =
        FileRegistry::Open(root.Registry(), FileRegistry::Access::Read);
    ASSERT_NE(reg, nullptr);
    CLSID clsid;
    ASSERT_EQ(CLSIDFromProgID(*reg, "Quenlo.QuenloCtrl.1", &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_QuenloCtrl);
    char resolved[4096];
    // The registered path is the resolved one, so symbolic links and relative parts of the build
    // path are removed before comparing.
    ASSERT_NE(::realpath(QUENLO_MODULE_PATH, resolved), nullptr);
    EXPECT_EQ(reg->GetString("CLSID\\" + kClsid + "\\InprocServer32"), std::string(resolved));

    // Shares ownership of the loaded library and is declared outside the calls that use dispatch,
    // so the code behind that pointer stays loaded until its last Release.
    std::shared_ptr<InprocServer> module;
    IDispatch* dispatch = nullptr;
    std::string error;
    ASSERT_EQ(CoCreateInstance(*reg, clsid, IID_IDispatch, reinterpret_cast<void**>(&dispatch),
                               &module, &error),
              S_OK)
        << error;
    EXPECT_EQ(module->CanUnloadNow(), S_FALSE);

    DISPID baud = 0;
    ASSERT_EQ(dispatch->GetIDOfName("BaudRate", &baud), S_OK);
    EXPECT_EQ(baud, 3);
    Variant value = Variant::I4(460800);
    // A put followed by a get: the value has to come back as a VT_I4 holding 460800, and the
    // property bag further down must show the same number.
    ASSERT_EQ(dispatch->Invoke(baud, DISPATCH_PROPERTYPUT, &value, 1, nullptr, nullptr), S_OK);
    Variant read;
    ASSERT_EQ(dispatch->Invoke(baud, DISPATCH_PROPERTYGET, nullptr, 0, &read, nullptr), S_OK);
    EXPECT_EQ(read.vt, VT_I4);
    EXPECT_EQ(read.lVal, 460800);
    Variant refused = Variant::I2(5);
    ExcepInfo excep;
    // Property 5 refuses to be set, and the refusal reaches the caller as the return code of
    // Invoke.
    EXPECT_EQ(dispatch->Invoke(5, DISPATCH_PROPERTYPUT, &refused, 1, nullptr, &excep),
              CTL_E_SETNOTSUPPORTED);

    // The type information it reports, from the registered library.
    uint32_t count = 0;
    ASSERT_EQ(dispatch->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    const TypeInterface* info = nullptr;
    ASSERT_EQ(dispatch->GetTypeInfo(0, 0x409, &info), S_OK);
    EXPECT_EQ(info->name, "_DQuenlo");
    EXPECT_TRUE(info->hidden);
    EXPECT_EQ(info->Find(3)->type, "BaudRateType");

    IOleControlObject* object = nullptr;
    ASSERT_EQ(dispatch->QueryInterface(IID_IOleControlObject, reinterpret_cast<void**>(&object)),
              S_OK);
    EXPECT_EQ(object->GetMiscStatus(), 0x20191u);
    // A null buffer of size zero asks for the count alone, so a host can size its array before the
    // real call.
    EXPECT_EQ(object->GetPropPageIDs(nullptr, 0), 1u);
    PropertyBag bag;
    ASSERT_EQ(object->Save(&bag), S_OK);
    EXPECT_EQ(bag.Find("BaudRate")->value.number, 460800);
    object->Release();
    dispatch->Release();
    // Both object and dispatch must be released first; either reference would keep the answer at
    // S_FALSE.
    EXPECT_EQ(module->CanUnloadNow(), S_OK);
  }

  // The unregister function has the same signature as the register one, so the same function type
  // serves both.
  ASSERT_EQ(lib.Get<DllRegisterServerFn>("DllUnregisterServer")(), S_OK);
  const std::unique_ptr<FileRegistry> after =
      FileRegistry::Open(root.Registry(), FileRegistry::Access::Read);
  CLSID clsid;
  // A well-formed ProgID that is absent gives this code, unlike a malformed one, which gives
  // CO_E_CLASSSTRING.
  EXPECT_EQ(CLSIDFromProgID(*after, "Quenlo.QuenloCtrl.1", &clsid), REGDB_E_CLASSNOTREG);
  EXPECT_FALSE(after->KeyExists("CLSID\\" + kClsid));
  EXPECT_FALSE(after->KeyExists("TypeLib\\" + kLibid));
}

TEST(RegistrationModule, ARegistryThatCannotBeOpenedFailsTheTypeLibraryStep) {
  TempRoot root;
  ModuleLibrary lib;
  ASSERT_TRUE(lib.Ok()) << ::dlerror();
  // A file where the registry's folder should be.
  const std::string blocked = root.path() + "/file";
  // One check covers both calls: if open fails it returns -1, and close(-1) fails too.
  ASSERT_EQ(::close(::open(blocked.c_str(), O_CREAT | O_WRONLY, 0644)), 0);
  // Setting the root succeeds even though the path is a file; the failure shows only when
  // registration tries to open it.
  ASSERT_EQ(lib.Get<SetRootFn>("QuenloSetRegistryRoot")(blocked.c_str()), 0);
  EXPECT_EQ(lib.Get<DllRegisterServerFn>("DllRegisterServer")(), SELFREG_E_TYPELIB);
  EXPECT_EQ(lib.Get<DllRegisterServerFn>("DllUnregisterServer")(), SELFREG_E_TYPELIB);
  // Relative and null paths are turned down when they are set, before any registry is opened.
  EXPECT_EQ(lib.Get<SetRootFn>("QuenloSetRegistryRoot")("relative/path"), EINVAL);
  EXPECT_EQ(lib.Get<SetRootFn>("QuenloSetRegistryRoot")(nullptr), EINVAL);
}

// Unregistering what is not registered fails the type library step, as before, but opens no
// registry for writing: no folder, no lock file, no registry file is made or changed.
TEST(RegistrationModule, UnregisteringWhatIsNotRegisteredCreatesNothing) {
  TempRoot root;
  ModuleLibrary lib;
  ASSERT_TRUE(lib.Ok()) << ::dlerror();
  ASSERT_EQ(lib.Get<SetRootFn>("QuenloSetRegistryRoot")(root.Registry().c_str()), 0);
  const auto unregister = lib.Get<DllRegisterServerFn>("DllUnregisterServer");
  EXPECT_EQ(unregister(), SELFREG_E_TYPELIB);
  // access returns 0 only if the folder exists, so a non-zero result means that unregistering did
  // not create it.
  EXPECT_NE(::access(root.Registry().c_str(), F_OK), 0) << "the folder was made";

  // A folder of someone else's entries: left as it is.
  ASSERT_EQ(::mkdir(root.Registry().c_str(), 0755), 0);
  const std::string file = root.Registry() + "/classes.reg";
  const std::string others = "[CLSID\\{00000000-0000-0000-0000-000000000001}]\n@=\"other\"\n";
  { std::ofstream(file) << others; }
  EXPECT_EQ(unregister(), SELFREG_E_TYPELIB);
  EXPECT_NE(::access((root.Registry() + "/.lock").c_str(), F_OK), 0) << "a lock file was made";
  std::ifstream in(file);
  // The text is compared byte for byte, so even rewriting the file with the same entries in
  // another layout would fail.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), others);

  // Registered, then unregistered twice: the second finds nothing and changes nothing.
  ASSERT_EQ(lib.Get<DllRegisterServerFn>("DllRegisterServer")(), S_OK);
  ASSERT_EQ(unregister(), S_OK);
  EXPECT_EQ(unregister(), SELFREG_E_TYPELIB);
  const std::unique_ptr<FileRegistry> after =
      FileRegistry::Open(root.Registry(), FileRegistry::Access::Read);
  ASSERT_NE(after, nullptr);
  EXPECT_FALSE(ModuleRegistered(*after));
  // The foreign entry has now come through a register and two unregisters, the first of which did
  // remove keys from this registry.
  EXPECT_EQ(after->GetString("CLSID\\{00000000-0000-0000-0000-000000000001}"), "other");
}

TEST(RegistrationModule, ARegistrationToolFindsAndRunsTheModule) {
  char resolved[4096];
  ASSERT_NE(::realpath(QUENLO_MODULE_PATH, resolved), nullptr);
  // This program runs from the build tree, beside the module's folder.
  EXPECT_EQ(LocateModuleNearProgram(), std::string(resolved));
  // A module that is not found gives an empty string and not a path that might not exist.
  EXPECT_EQ(LocateModuleNearProgram("no-such-module.so"), "");

  TempRoot root;
  std::string error;
  // The flag chooses the direction: false registers and true unregisters, as the second call below
  // does with the same root.
  EXPECT_EQ(RunRegistrationEntry(resolved, root.Registry(), false, &error), S_OK) << error;
  const std::unique_ptr<FileRegistry> reg =
      FileRegistry::Open(root.Registry(), FileRegistry::Access::Read);
  EXPECT_EQ(reg->GetString("Quenlo.QuenloCtrl.1\\CLSID"), kClsid);
  EXPECT_EQ(RunRegistrationEntry(resolved, root.Registry(), true, &error), S_OK) << error;
  // A bare file name is refused before loading, since the loader would otherwise search its
  // library path for it.
  EXPECT_EQ(RunRegistrationEntry("libquenlo.so", root.Registry(), false, &error), CO_E_DLLNOTFOUND);
  EXPECT_NE(error.find("not an absolute path"), std::string::npos) << error;
  EXPECT_EQ(RunRegistrationEntry(root.path() + "/none.so", root.Registry(), false, &error),
            CO_E_DLLNOTFOUND);
  // The module path is valid this time and the root is what gets rejected, hence a code for an
  // error inside the module and not for a missing one.
  EXPECT_EQ(RunRegistrationEntry(resolved, "relative", false, &error), CO_E_ERRORINDLL);
}

TEST(RegistrationModule, UnregisteredTypeLibraryIsNotReportedAndBadNamesAreRefused) {
  TempRoot root;
  // This root applies to the whole test program and not just to ctrl, so it is set again below
  // before other checks run.
  AfxSetRegistryRoot(root.Registry());
  CQuenloCtrl ctrl;
  const TypeLibrary* lib = nullptr;
  // Nothing was registered under this root, so the lookup fails and lib keeps its null.
  EXPECT_EQ(ctrl.GetTypeLib(0x409, &lib), TYPE_E_LIBNOTREGISTERED);
  EXPECT_EQ(lib, nullptr);
  AfxSetRegistryRoot("");

  MemoryRegistry reg;
  CLSID clsid;
  for (const char* bad : {"", "..\\CLSID", "Quenlo\\QuenloCtrl", "Bad\nName"}) {
    // The registry is empty, so CO_E_CLASSSTRING shows that the name itself was rejected; a failed
    // lookup would give REGDB_E_CLASSNOTREG.
    EXPECT_EQ(CLSIDFromProgID(reg, bad, &clsid), CO_E_CLASSSTRING) << bad;
  }
  // A module registered by a bare name is not looked for along the library path.
  ASSERT_EQ(reg.SetValue("CLSID\\" + kClsid + "\\InprocServer32", "", "libquenlo.so"), 0);
  std::shared_ptr<InprocServer> module;
  std::string error;
  // The class entry exists, so the failure comes from the form of the path it holds, which the
  // error text confirms.
  EXPECT_EQ(InprocServer::Load(reg, CLSID_QuenloCtrl, &module, &error), CO_E_DLLNOTFOUND);
  EXPECT_NE(error.find("not an absolute path"), std::string::npos) << error;
}

}  // namespace
}  // namespace quenlo
