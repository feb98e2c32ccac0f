// The control framework's dispatch, through a small control with a property pair, a read-only
// property and a method with optional arguments.
#include <gtest/gtest.h>

#include <vector>

#include "framework/olecontrol.h"

namespace quenlo {
namespace {

// Drives COleControl's dispatch from the caller's side, using a test control whose handler table
// publishes a few members. Invoke takes numeric ids and reports failure as an HRESULT, while the
// calls by name raise DispatchException carrying the code. The handlers are static functions that
// reach their control through the reference passed to them, and the tests then check the state
// they leave behind. The last test covers the window, the clock and events sent to the client
// site.
constexpr DISPID kDispValue = 1;
constexpr DISPID kDispVersion = 2;
constexpr DISPID kDispSum = 3;

class TestControl : public COleControl {
 public:
  int16_t value = 5;
  std::vector<Variant> last_args;
  std::vector<UINT> messages;

 protected:
  std::span<const DispatchEntry> GetDispatchTable() const override { return kTable; }
  // Records the message before forwarding it, so the base class still does its normal handling.
  LRESULT WindowProc(UINT message, WPARAM wparam, LPARAM lparam) override {
    messages.push_back(message);
    return COleControl::WindowProc(message, wparam, lparam);
  }

 private:
  // The cast is unchecked. It holds because kTable is private and is handed out only by this
  // class's override, so its handlers expect a TestControl or a class derived from it.
  static TestControl& Self(COleControl& c) { return static_cast<TestControl&>(c); }
  static HRESULT GetValue(COleControl& c, Variant& r) {
    r = Variant::I2(Self(c).value);
    return S_OK;
  }
  static HRESULT PutValue(COleControl& c, const Variant& v) {
    // Converting into a local leaves the stored value alone when the input is refused: "abc"
    // returns a type mismatch and -1 throws, both before the assignment.
    int16_t n = 0;
    const HRESULT hr = VariantToI2(v, n);
    if (hr != S_OK) return hr;
    if (n < 0) Self(c).ThrowError(FACILITY_CONTROL_BASE | 380, "Invalid property value");
    Self(c).value = n;
    Self(c).SetModifiedFlag();
    return S_OK;
  }
  static HRESULT GetVersion(COleControl&, Variant& r) {
    r = Variant::Str("1.0");
    return S_OK;
  }
  // Sum(a, [b], [c])
  static HRESULT Sum(COleControl& c, std::span<Variant> args, Variant& r) {
    // Keeps the arguments as the handler received them, so a test can see what dispatch added to
    // the caller's list.
    Self(c).last_args.assign(args.begin(), args.end());
    int32_t total = 0;
    for (const Variant& a : args) {
      // Optional arguments the caller left out still occupy a slot, so they are skipped here: 4
      // followed by two missing ones totals 4.
      if (a.IsMissing()) continue;
      int32_t n = 0;
      if (VariantToI4(a, n) != S_OK) return DISP_E_TYPEMISMATCH;
      total += n;
    }
    r = Variant::I4(total);
    return S_OK;
  }
  // A null handler marks an operation the member lacks, which is why writing Version is refused.
  // The last two numbers are the least and most arguments a method takes, 1 to 3 for Sum.
  static constexpr DispatchEntry kTable[] = {
      {kDispValue, "Value", &GetValue, &PutValue, nullptr, 0, 0},
      {kDispVersion, "Version", &GetVersion, nullptr, nullptr, 0, 0},
      {kDispSum, "Sum", nullptr, nullptr, &Sum, 1, 3},
  };
};

class RecordingSite : public ControlSite {
 public:
  int modified = 0;
  std::vector<DISPID> events;
  void OnModified() override { ++modified; }
  void OnEvent(DISPID dispid, std::span<const Variant>) override { events.push_back(dispid); }
};

class FiringControl : public TestControl {
 public:
  void Fire(DISPID id) { FireEvent(id, {}); }
};

TEST(FrameworkOleControl, PropertiesByDispidAndByName) {
  TestControl c;
  Variant result;
  EXPECT_EQ(c.Invoke(kDispValue, DISPATCH_PROPERTYGET, {}, &result), S_OK);
  EXPECT_EQ(result.vt, VT_I2);
  EXPECT_EQ(result.iVal, 5);
  // Scripts read properties as methods.
  EXPECT_EQ(c.Invoke(kDispValue, DISPATCH_METHOD | DISPATCH_PROPERTYGET, {}, &result), S_OK);

  DISPID id = 0;
  // Name lookup ignores case.
  EXPECT_EQ(c.GetIDOfName("vALUE", id), S_OK);
  EXPECT_EQ(id, kDispValue);
  EXPECT_EQ(c.GetIDOfName("Nope", id), DISP_E_UNKNOWNNAME);

  RecordingSite site;
  // The site has to be attached before the write for its OnModified count to reach 1.
  c.SetClientSite(&site);
  c.SetProperty("Value", Variant::Str("12"));
  EXPECT_EQ(c.value, 12);
  EXPECT_TRUE(c.IsModified());
  EXPECT_EQ(site.modified, 1);
  EXPECT_EQ(c.GetProperty("value").iVal, 12);
  EXPECT_EQ(c.GetProperty("Version").bstrVal, "1.0");
}

TEST(FrameworkOleControl, RefusalsAndErrors) {
  TestControl c;
  Variant arg = Variant::Str("2.0");
  ExcepInfo excep;
  EXPECT_EQ(c.Invoke(kDispVersion, DISPATCH_PROPERTYPUT, std::span(&arg, 1), nullptr, &excep),
            CTL_E_SETNOTSUPPORTED);
  EXPECT_EQ(excep.scode, CTL_E_SETNOTSUPPORTED);
  EXPECT_FALSE(excep.description.empty());
  EXPECT_EQ(c.Invoke(99, DISPATCH_PROPERTYGET, {}, nullptr), DISP_E_MEMBERNOTFOUND);

  // A thrown control error becomes DISP_E_EXCEPTION with its information.
  Variant negative = Variant::I2(-1);
  // Cleared so that the details checked next can come only from this call, not from the refused
  // write above.
  excep = {};
  EXPECT_EQ(c.Invoke(kDispValue, DISPATCH_PROPERTYPUT, std::span(&negative, 1), nullptr, &excep),
            DISP_E_EXCEPTION);
  EXPECT_EQ(static_cast<uint32_t>(excep.scode), FACILITY_CONTROL_BASE | 380);
  EXPECT_EQ(excep.description, "Invalid property value");
  EXPECT_EQ(c.value, 5);

  try {
    c.SetProperty("Version", Variant::Str("x"));
    // Reached only if nothing was thrown. ADD_FAILURE records the failure and lets the test go on.
    ADD_FAILURE() << "read-only property accepted a write";
  } catch (const DispatchException& e) {
    EXPECT_EQ(e.scode(), CTL_E_SETNOTSUPPORTED);
  }
  try {
    c.SetProperty("Value", Variant::Str("abc"));
    ADD_FAILURE() << "a text accepted as a number";
  } catch (const DispatchException& e) {
    EXPECT_EQ(e.scode(), DISP_E_TYPEMISMATCH);
  }
  EXPECT_THROW(c.GetProperty("Missing"), DispatchException);
}

TEST(FrameworkOleControl, MethodArgumentsArePaddedAndCounted) {
  TestControl c;
  std::vector<Variant> one = {Variant::I2(4)};
  Variant result;
  EXPECT_EQ(c.Invoke(kDispSum, DISPATCH_METHOD, one, &result), S_OK);
  EXPECT_EQ(result.lVal, 4);
  // ASSERT stops the test here on a wrong size, since the next lines index up to element 2.
  ASSERT_EQ(c.last_args.size(), 3u);
  EXPECT_FALSE(c.last_args[0].IsMissing());
  EXPECT_TRUE(c.last_args[1].IsMissing());
  EXPECT_TRUE(c.last_args[2].IsMissing());

  EXPECT_EQ(c.CallMethod("SUM", {Variant::I2(1), Variant::I4(2), Variant::Str("3")}).lVal, 6);
  EXPECT_EQ(c.last_args.size(), 3u);

  // Zero arguments is below Sum's minimum of 1 and four is above its maximum of 3, and each case
  // has its own error code.
  EXPECT_EQ(c.Invoke(kDispSum, DISPATCH_METHOD, {}, &result), DISP_E_PARAMNOTOPTIONAL);
  std::vector<Variant> four(4, Variant::I2(1));
  EXPECT_EQ(c.Invoke(kDispSum, DISPATCH_METHOD, four, &result), DISP_E_BADPARAMCOUNT);
  try {
    c.CallMethod("Sum");
    ADD_FAILURE();
  } catch (const DispatchException& e) {
    EXPECT_EQ(e.scode(), DISP_E_PARAMNOTOPTIONAL);
  }
}

TEST(FrameworkOleControl, WindowReachesWindowProcAndEventsReachTheSite) {
  FiringControl c;
  VirtualClock clock;
  c.SetPlatform(&clock, nullptr);
  EXPECT_EQ(&c.GetClock(), &clock);
  EXPECT_EQ(&c.GetSerialBackend(), &SystemSerialBackend());
  ASSERT_TRUE(c.HasWindow());
  c.GetWindow().SetTimer(1, 10);
  // The posted message comes first in the record because the timer falls due only once the virtual
  // clock has advanced 10 ms.
  c.GetWindow().PostMessage(WM_USER + 5, 0, 0);
  c.GetWindow().RunFor(10);
  EXPECT_EQ(clock.NowMs(), 10);  // the window runs on the control's clock
  EXPECT_EQ(c.messages, (std::vector<UINT>{WM_USER + 5, WM_TIMER}));

  c.Fire(7);  // no site: nothing happens
  RecordingSite site;
  c.SetClientSite(&site);
  c.Fire(8);
  // Event 7 was dropped rather than queued for a later site, so only 8 is seen.
  EXPECT_EQ(site.events, std::vector<DISPID>{8});
}

}  // namespace
}  // namespace quenlo
