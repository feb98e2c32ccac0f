// Property persistence of the control through the property exchange: the exchange's order,
// keys, types and defaults; loading stores fields and nothing else; reset gives the defaults;
// the design-time gating of TransmitBaud and TriggerType; and the exchange itself (check-only
// loads, refused values, versions, unknown keys).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/persistence.h"
#include "control/quenlo_ctrl.h"
#include "framework/propexchange.h"
#include "support/site.h"

namespace quenlo {
namespace {

using testing::Site;

// A backend that counts opens and refuses them, so a test sees any attempt.
class CountingBackend : public SerialBackend {
 public:
  // Counts before it fails and leaves the port argument untouched, so an attempt shows in opens
  // even if the caller swallows the ENOENT.
  ErrorCode Open(const std::string&, std::unique_ptr<SerialPort>&) override {
    ++opens;
    return ENOENT;
  }
  int opens = 0;
};

// Tags the value as a plain Number rather than a field's own type, so a test can offer a field a
// value outside its range, such as 40000 to a Short, and see the load judge it.
PropValue Num(int64_t v) {
  return PropValue{PropType::Number, v};
}
// Stores TRUE as 1 with the Bool tag. The tag matters: a Bool is refused by a UShort field even
// though 1 is in range, while a Number of 0 or 1 is accepted by a Bool field.
PropValue Flag(bool v) {
  return PropValue{PropType::Bool, v ? 1 : 0};
}

// Keeps the bag's own order, so comparing the result checks the sequence of the keys as well as
// which ones are there.
std::vector<std::string> KeysOf(const PropertyBag& bag) {
  std::vector<std::string> keys;
  for (const PropertyBag::Entry& e : bag.Entries()) keys.push_back(e.key);
  return keys;
}

TEST(PersistenceExchange, SavesEveryKeyInTheExchangeOrderWithItsType) {
  CQuenloCtrl ctrl;
  PropertyBag bag;
  ctrl.SaveProperties(bag);
  // This is the check on order and on missing or extra keys. The table below looks entries up by
  // name and so proves only their types and values.
  EXPECT_EQ(KeysOf(bag), PersistedKeys());
  const struct {
    const char* key;
    PropType type;
    int64_t value;
  } expected[] = {
      {"_Version", PropType::ULong, 0x00010000}, {"ComPort", PropType::Short, 1},
      {"BaudRate", PropType::ULong, 115200},     {"I2CBaudRate", PropType::ULong, 50000},
      {"AckDetect", PropType::Bool, 0},          {"Pullups", PropType::Bool, 0},
      {"lTriggerType", PropType::UShort, 0},     {"Slave1Address", PropType::UShort, 0},
      {"Slave2Address", PropType::UShort, 0},    {"Slave3Address", PropType::UShort, 0},
      {"Slave4Address", PropType::UShort, 0},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.key);
    const PropertyBag::Entry* entry = bag.Find(e.key);
    // A fatal check, because the next lines dereference the entry.
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->value.type, e.type);
    EXPECT_EQ(entry->value.number, e.value);
  }
}

TEST(PersistenceExchange, EmptyStorageGivesEveryDefault) {
  Site site(true);
  CQuenloCtrl ctrl;
  ctrl.SetClientSite(&site);
  // Values that differ from every default, so each must be replaced.
  ctrl.m_nComPort = 7;
  ctrl.m_lBaudRate = 921600;
  ctrl.m_lTransmitBaud = 400000;
  ctrl.m_bAckDetect = 1;
  ctrl.m_bPullups = 1;
  ctrl.m_lTriggerType = Trigger_OutputHigh;
  for (CSlave& s : ctrl.m_Slaves) s.nAddress = 0xA0;

  const COleControl::LoadResult loaded = ctrl.LoadProperties(PropertyBag{});
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(loaded.unknown_keys.empty());
  EXPECT_EQ(ctrl.GetProperty("ComPort").iVal, 1);
  EXPECT_EQ(ctrl.GetProperty("BaudRate").lVal, 115200);
  // Read from the field, not the property: with user mode on and no adapter, TransmitBaud reads 0
  // whatever is stored. The same holds for the trigger type below.
  EXPECT_EQ(ctrl.m_lTransmitBaud, 50000);
  EXPECT_EQ(ctrl.GetProperty("AckDetect").boolVal, VARIANT_FALSE);
  EXPECT_EQ(ctrl.GetProperty("Pullups").boolVal, VARIANT_FALSE);
  EXPECT_EQ(ctrl.m_lTriggerType, Trigger_Off);
  for (const char* name : {"Slave1Address", "Slave2Address", "Slave3Address", "Slave4Address"}) {
    EXPECT_EQ(ctrl.GetProperty(name).iVal, ADDRESS_DISABLED) << name;
  }
  // The empty bag has no _Version key, so the loaded version falls back to the control's own.
  EXPECT_EQ(ctrl.GetVersionLoaded(), CQuenloCtrl::PROPERTY_VERSION);
  // At design time the bus settings read as stored, whatever the adapter.
  Site design(false);
  // Changing the site changes the mode without touching the fields, so the values loaded above can
  // now be read through the gated properties.
  ctrl.SetClientSite(&design);
  EXPECT_EQ(ctrl.GetProperty("TransmitBaud").lVal, 50000);
  EXPECT_EQ(ctrl.GetProperty("TriggerType").lVal, Trigger_Off);
  // design was declared after ctrl and is destroyed before it, so the control must let go of the
  // site first.
  ctrl.SetClientSite(nullptr);
}

// Three routes must end in the same state: the constructor, InitNew and a load from an empty bag.
// Each is compared with a default ControlSettings, so a default changed in one place alone fails
// here.
TEST(PersistenceExchange, ResetAndConstructionAgreeWithLoadingEmptyStorage) {
  CQuenloCtrl fresh;
  CQuenloCtrl reset;
  reset.m_nComPort = 9;
  reset.m_lBaudRate = 57600;
  reset.m_Slaves[3].nAddress = 0x42;
  // Wider than the 16 bits that are stored for this field, so the reset has to replace the whole
  // field and not just its low half.
  reset.m_lTriggerType = 0x12345;
  reset.InitNew();  // the framework's reset, OnResetState
  CQuenloCtrl loaded;
  loaded.m_bPullups = 1;
  ASSERT_TRUE(loaded.LoadProperties(PropertyBag{}).ok());
  EXPECT_EQ(PersistedSettings(fresh), ControlSettings{});
  EXPECT_EQ(PersistedSettings(reset), ControlSettings{});
  EXPECT_EQ(PersistedSettings(loaded), ControlSettings{});
  CQuenloCtrl newed;
  newed.m_nComPort = 3;
  newed.InitNew();
  EXPECT_EQ(PersistedSettings(newed), ControlSettings{});
}

// A load brings back a slave's address but not its active state. The property reports
// ADDRESS_DISABLED for an inactive slave, whereas saving takes the address from the table, so 0x50
// survives a second save although the property no longer shows it.
TEST(PersistenceExchange, Slave2AddressSavedComesBackDisabledAndIsSavedAgain) {
  Site site(true);
  CQuenloCtrl ctrl;
  ctrl.SetClientSite(&site);
  ctrl.SetProperty("Slave2Address", Variant::I2(0x50));
  ASSERT_EQ(ctrl.GetProperty("Slave2Address").iVal, 0x50);
  PropertyBag saved;
  ctrl.SaveProperties(saved);
  EXPECT_EQ(saved.Find("Slave2Address")->value.number, 0x50);

  CQuenloCtrl again;
  again.SetClientSite(&site);
  ASSERT_TRUE(again.LoadProperties(saved).ok());
  EXPECT_EQ(again.GetProperty("Slave2Address").iVal, ADDRESS_DISABLED);
  // The table still holds the address; only the property's view of it is disabled.
  EXPECT_EQ(again.m_Slaves[1].nAddress, 0x50);
  PropertyBag resaved;
  again.SaveProperties(resaved);
  EXPECT_EQ(resaved.Find("Slave2Address")->value.number, 0x50);
  ctrl.SetClientSite(nullptr);
  again.SetClientSite(nullptr);
}

// Two ways to switch a slave off leave different data behind. SlaveDisable keeps the address in
// the table, so it is still saved; writing ADDRESS_DISABLED to the property clears the address, so
// 0 is saved.
TEST(PersistenceExchange, SlaveAddressesSaveWhatTheTableHoldsWhateverTheMode) {
  CQuenloCtrl ctrl;
  ctrl.SetProperty("Slave1Address", Variant::I2(0xA0));
  ctrl.CallMethod("SlaveDisable", {Variant::I2(1)});  // inactive, address kept
  ctrl.SetProperty("Slave3Address", Variant::I2(0x42));
  ctrl.SetProperty("Slave3Address", Variant::I2(ADDRESS_DISABLED));  // off through the property
  PropertyBag bag;
  ctrl.SaveProperties(bag);
  EXPECT_EQ(bag.Find("Slave1Address")->value.number, ctrl.m_Slaves[0].nAddress);
  EXPECT_EQ(bag.Find("Slave3Address")->value.number, 0);
}

// Loading writes the fields directly and checks only that a value fits its stored type. 9600 fits
// a ULong and -5 fits a Short, so both are kept.
TEST(PersistenceExchange, LoadingStoresValuesTheSettersWouldHaveReplaced) {
  // Each stored value reads back unchanged, although its setter would have changed it.
  PropertyBag bag;
  bag.Write("BaudRate", Num(9600));
  bag.Write("I2CBaudRate", Num(123));
  bag.Write("lTriggerType", Num(0xFFFF));
  bag.Write("ComPort", Num(-5));
  // Design mode, so that TransmitBaud and TriggerType read back what was stored although no
  // adapter is present.
  Site site(false);
  CQuenloCtrl ctrl;
  ctrl.SetClientSite(&site);
  ASSERT_TRUE(ctrl.LoadProperties(bag).ok());
  EXPECT_EQ(ctrl.GetProperty("BaudRate").lVal, 9600);
  EXPECT_EQ(ctrl.GetProperty("TransmitBaud").lVal, 123);
  EXPECT_EQ(ctrl.GetProperty("TriggerType").lVal, 0xFFFF);
  EXPECT_EQ(ctrl.GetProperty("ComPort").iVal, -5);
  // The setter, by contrast, replaces 9600.
  ctrl.SetProperty("BaudRate", Variant::I4(9600));
  EXPECT_EQ(ctrl.GetProperty("BaudRate").lVal, 115200);
  ctrl.SetClientSite(nullptr);
}

TEST(PersistenceExchange, TriggerTypeKeepsItsLow16BitsAndReadsThemBack) {
  CQuenloCtrl ctrl;
  // The field is wider than its UShort key. 0x00030005 is 3 * 65536 + 5, so saving drops the upper
  // 3 and writes 5.
  ctrl.m_lTriggerType = 0x00030005;
  PropertyBag bag;
  ctrl.SaveProperties(bag);
  EXPECT_EQ(bag.Find("lTriggerType")->value.number, 5);
}

TEST(PersistenceExchange, LoadingNeverOpensThePortNorSetsTheModifiedFlag) {
  Site site(true);
  CountingBackend backend;
  CQuenloCtrl ctrl;
  // Puts the counting backend in place before the load, so that an open made during it is
  // recorded.
  ctrl.SetPlatform(nullptr, &backend);
  ctrl.SetClientSite(&site);
  // Data saved by a control that was enabled: Enabled is not among the keys at all.
  PropertyBag bag;
  bag.Write("ComPort", Num(3));
  bag.Write("AckDetect", Flag(true));
  bag.Write("Enabled", Flag(true));
  // The flag is raised first so that the load can be seen to clear it. The site's counter is
  // zeroed afterwards, so that it counts only notifications made by the load itself.
  ctrl.SetModifiedFlag(true);
  site.modified = 0;
  const COleControl::LoadResult loaded = ctrl.LoadProperties(bag);
  ASSERT_TRUE(loaded.ok());
  // A key outside the exchange is reported to the caller but does not make the load fail.
  EXPECT_EQ(loaded.unknown_keys, std::vector<std::string>{"Enabled"});
  EXPECT_EQ(backend.opens, 0);
  EXPECT_FALSE(ctrl.GetEnabled());
  EXPECT_EQ(ctrl.m_hPort, nullptr);
  EXPECT_FALSE(ctrl.m_hReadThread.joinable());
  EXPECT_FALSE(ctrl.IsModified());
  EXPECT_EQ(site.modified, 0);
  // Nothing was sent either: the configuration bytes follow only the setters.
  EXPECT_EQ(ctrl.m_nConfig2, 0);
  // Shows that the load did take effect, so the unchanged configuration byte above is not merely
  // the result of a load that did nothing.
  EXPECT_EQ(ctrl.GetProperty("AckDetect").boolVal, VARIANT_TRUE);
  ctrl.SetClientSite(nullptr);
}

// A load is all or nothing. Pullups comes before lTriggerType and Slave4Address in the exchange
// order, so a single pass that stored as it went would already have set it when it met the bad
// value. The whole bag therefore has to be checked before the first field is written.
TEST(PersistenceExchange, ABagWithARefusedValueChangesNothing) {
  // Each of these fails its field's type; the control keeps all its values.
  const struct {
    const char* key;
    PropValue value;
    const char* message;
  } cases[] = {
      {"ComPort", Num(40000), "ComPort: 40000 is not a 16-bit signed integer"},
      {"BaudRate", Num(-1), "BaudRate: -1 is not a 32-bit unsigned integer"},
      {"Slave4Address", Num(65536), "Slave4Address: 65536 is not a 16-bit unsigned integer"},
      {"AckDetect", Num(2), "AckDetect: 2 is not TRUE or FALSE"},
      {"lTriggerType", Flag(true), "lTriggerType: TRUE is not a 16-bit unsigned integer"},
      {"_Version", Num(0x00020000),
       "_Version: the settings are of version 2.0, newer than this control's 1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    CQuenloCtrl ctrl;
    ctrl.m_nComPort = 4;
    ctrl.m_lBaudRate = 230400;
    PropertyBag bag;
    bag.Write("Pullups", Flag(true));  // valid, and still not stored
    bag.Write(c.key, c.value);
    const COleControl::LoadResult loaded = ctrl.LoadProperties(bag);
    // Fatal, because the next line dereferences the error, which is there only after a failed
    // load.
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error->ToString(), c.message);
    EXPECT_EQ(ctrl.m_nComPort, 4);
    EXPECT_EQ(ctrl.m_lBaudRate, 230400);
    EXPECT_EQ(ctrl.m_bPullups, 0);
  }
}

TEST(PersistenceExchange, OlderMinorVersionsAndBooleansAsNumbersLoad) {
  PropertyBag bag;
  // The major version is in the upper 16 bits and the minor in the lower, so this is 1.3. It loads
  // into a 1.0 control because the major number matches, whereas 2.0 is refused.
  bag.Write("_Version", Num(0x00010003));
  bag.Write("Pullups", Num(1));
  bag.Write("AckDetect", Num(0));
  CQuenloCtrl ctrl;
  ASSERT_TRUE(ctrl.LoadProperties(bag).ok());
  // Reports the version found in the bag, not the control's own.
  EXPECT_EQ(ctrl.GetVersionLoaded(), 0x00010003u);
  EXPECT_EQ(ctrl.m_bPullups, TRUE);
  // Saved data is always of this control's version.
  PropertyBag saved;
  ctrl.SaveProperties(saved);
  EXPECT_EQ(saved.Find("_Version")->value.number, 0x00010000);
}

TEST(PersistenceExchange, SavingClearsTheModifiedFlagThatSettersSet) {
  Site site(true);
  CQuenloCtrl ctrl;
  ctrl.SetClientSite(&site);
  // Attaching a site does not count as a change, so the flag seen below comes from the setter.
  EXPECT_FALSE(ctrl.IsModified());
  ctrl.SetProperty("Pullups", Variant::Bool(true));
  EXPECT_TRUE(ctrl.IsModified());
  PropertyBag bag;
  ctrl.SaveProperties(bag);
  EXPECT_FALSE(ctrl.IsModified());
  ctrl.SetClientSite(nullptr);
}

// Design time lets the bus settings be written and read without an adapter; run time follows
// the adapter (none here: device type 0).
TEST(PersistenceExchange, TransmitBaudAndTriggerTypeFollowUserMode) {
  const struct {
    bool user_mode;
    uint8_t device_type;
    int32_t transmit_read;  // after writing 100000
    int32_t trigger_read;   // after writing InputEdge
  } cases[] = {
      {false, 0, 100000, Trigger_InputEdge},        {true, 0, 0, 0},
      {true, Dev_Quay, 100000, Trigger_InputEdge},  {true, Dev_Pell, 0, 0},
      {false, Dev_Pell, 100000, Trigger_InputEdge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.user_mode) + "/" + std::to_string(c.device_type));
    Site site(c.user_mode);
    CQuenloCtrl ctrl;
    ctrl.SetClientSite(&site);
    // Set directly to stand in for a detected adapter, so no port has to be opened.
    ctrl.m_nDeviceType = c.device_type;
    ctrl.SetProperty("TransmitBaud", Variant::I4(100000));
    ctrl.SetProperty("TriggerType", Variant::I4(Trigger_InputEdge));
    // The 0 expected in the closed cases is not the stored default, which is 50000. It is what the
    // property gives when the setting is not available.
    EXPECT_EQ(ctrl.GetProperty("TransmitBaud").lVal, c.transmit_read);
    EXPECT_EQ(ctrl.GetProperty("TriggerType").lVal, c.trigger_read);
    ctrl.SetClientSite(nullptr);
  }
}

// Each field set here differs from its default, so one that is left out of the save or the load
// stays at its default in b and breaks the comparison.
TEST(PersistenceExchange, RoundTripThroughABagKeepsEveryField) {
  CQuenloCtrl a;
  a.m_nComPort = 12;
  a.m_lBaudRate = 460800;
  a.m_lTransmitBaud = 200000;
  a.m_bAckDetect = 1;
  a.m_bPullups = 1;
  a.m_lTriggerType = Trigger_OutputLowOnSlave;
  // Gives 0x20, 0x22, 0x24 and 0x26. Four different addresses reveal slaves stored under each
  // other's keys.
  for (int n = 0; n < 4; ++n) a.m_Slaves[n].nAddress = static_cast<uint16_t>(0x20 + 2 * n);
  SIZE extent{3360, 873};
  a.SetExtent(&extent);
  PropertyBag bag;
  a.SaveProperties(bag);
  CQuenloCtrl b;
  ASSERT_TRUE(b.LoadProperties(bag).ok());
  EXPECT_EQ(PersistedSettings(b), PersistedSettings(a));
  EXPECT_EQ(b.GetExtent(), a.GetExtent());
}

// Covers the modes of the exchange that do not save. Check-only validates and stores nothing, not
// even a default; loading stores the bag's value, or the default for a missing key; resetting
// stores the default without looking at a bag.
TEST(PropertyExchange, CheckOnlyLoadsStoreNothingAndResetIgnoresTheBag) {
  PropertyBag bag;
  bag.Write("A", PropValue{PropType::Short, 5});
  int16_t value = 1;
  CPropExchange check = CPropExchange::Loading(bag, true);
  EXPECT_TRUE(PX_Short(&check, "A", value, 9));
  EXPECT_TRUE(PX_Short(&check, "Missing", value, 9));
  // Neither the bag's 5 nor the default 9 for the missing key was stored.
  EXPECT_EQ(value, 1);
  CPropExchange load = CPropExchange::Loading(bag);
  EXPECT_TRUE(PX_Short(&load, "A", value, 9));
  EXPECT_EQ(value, 5);
  EXPECT_TRUE(PX_Short(&load, "Missing", value, 9));
  EXPECT_EQ(value, 9);
  CPropExchange reset = CPropExchange::Resetting();
  value = 5;
  EXPECT_TRUE(PX_Short(&reset, "A", value, 7));
  EXPECT_EQ(value, 7);
}

TEST(PropertyExchange, RangesOfEachTypeAtTheirEdges) {
  const struct {
    PropType type;
    int64_t low;
    int64_t high;
  } types[] = {
      {PropType::Short, -32768, 32767},
      {PropType::UShort, 0, 65535},
      {PropType::Long, INT32_MIN, INT32_MAX},
      {PropType::ULong, 0, UINT32_MAX},
      {PropType::Bool, 0, 1},
  };
  for (const auto& t : types) {
    SCOPED_TRACE(std::string(PropTypeName(t.type)));
    // Tries both limits and the first value beyond each. The limits are held in 64 bits so that
    // UINT32_MAX + 1 and INT32_MIN - 1 can be formed without wrapping back into range.
    for (const auto& [stored, ok] : {std::pair{t.low, true}, std::pair{t.high, true},
                                     std::pair{t.low - 1, false}, std::pair{t.high + 1, false}}) {
      PropertyBag bag;
      bag.Write("K", Num(stored));
      CPropExchange px = CPropExchange::Loading(bag);
      int64_t v = 0;
      EXPECT_EQ(px.ExchangeProp("K", t.type, v, 0), ok) << stored;
      // For a refused value the 0 is the default passed to ExchangeProp, which is also what v
      // started with.
      EXPECT_EQ(v, ok ? stored : 0);
    }
  }
}

TEST(PropertyExchange, ErrorsNameTheFileAndLineWhenTheBagCameFromOne) {
  PropertyBag bag;
  bag.SetSource("/tmp/x.ini");
  // The third argument is the line number. Together with the source set above it gives the
  // "/tmp/x.ini:4: " prefix, which errors from a bag without a source do not have.
  bag.Write("ComPort", Num(99999), 4);
  CPropExchange px = CPropExchange::Loading(bag);
  int16_t v = 0;
  EXPECT_FALSE(PX_Short(&px, "ComPort", v, 1));
  ASSERT_TRUE(px.Error());
  EXPECT_EQ(px.Error()->ToString(), "/tmp/x.ini:4: ComPort: 99999 is not a 16-bit signed integer");
  // v began as 0, so a refused value leaves the default in the field. A caller that must keep its
  // old values has to run a check-only exchange first and stop if that fails.
  EXPECT_EQ(v, 1);
}

}  // namespace
}  // namespace quenlo
