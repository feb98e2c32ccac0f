// Property persistence: what the control keeps in its host's storage, in exchange order, with
// its keys, types and defaults. Loading stores the fields and nothing else: no setter runs, no
// value is checked against what the setters accept, nothing goes to the adapter, the port is
// not opened and Enabled is not kept, so a loaded control always starts without a connection.
#include "control/persistence.h"

#include "framework/settings_file.h"

namespace quenlo {

namespace {

// A key missing from storage takes these values. ControlSettings in persistence.h repeats 1,
// 115200 and 50000 as its initializers, so a change here has to be made there too.
constexpr int16_t DEFAULT_COM_PORT = 1;
constexpr uint32_t DEFAULT_BAUD_RATE = 115200;
constexpr uint32_t DEFAULT_TRANSMIT_BAUD = 50000;

// Index n belongs to m_Slaves[n], the slave that hosts number n + 1. The exchange and
// PersistedKeys share these strings.
constexpr const char* kSlaveKeys[4] = {"Slave1Address", "Slave2Address", "Slave3Address",
                                       "Slave4Address"};

}  // namespace

// One body serves loading and saving, so the order of the calls is the stored order. A property
// added here also belongs in PersistedKeys, PersistedSettings and StoreSettings, which list the
// same fields by hand.
void CQuenloCtrl::DoPropExchange(CPropExchange* pPX) {
  ExchangeVersion(pPX, PROPERTY_VERSION, TRUE);
  COleControl::DoPropExchange(pPX);

  // The members are wider or signed where the stored types are not; the exchange goes through
  // locals of the stored types and the fields take them only when a load really stores.
  uint32_t baud = static_cast<uint32_t>(m_lBaudRate);
  uint32_t transmit_baud = static_cast<uint32_t>(m_lTransmitBaud);
  // Only the low 16 bits are stored: a field of -1 goes out as 65535 and comes back as 65535, not
  // as -1.
  uint16_t trigger_type = static_cast<uint16_t>(static_cast<uint32_t>(m_lTriggerType) & 0xFFFF);

  PX_Short(pPX, "ComPort", m_nComPort, DEFAULT_COM_PORT);
  PX_ULong(pPX, "BaudRate", baud, DEFAULT_BAUD_RATE);
  PX_ULong(pPX, "I2CBaudRate", transmit_baud, DEFAULT_TRANSMIT_BAUD);
  PX_Bool(pPX, "AckDetect", m_bAckDetect, FALSE);
  PX_Bool(pPX, "Pullups", m_bPullups, FALSE);
  PX_UShort(pPX, "lTriggerType", trigger_type, Trigger_Off);
  // The address only: a slave's mode and data are not kept, so it comes back inactive.
  for (int n = 0; n < 4; ++n) PX_UShort(pPX, kSlaveKeys[n], m_Slaves[n].nAddress, 0);

  // When saving, or on a check-only pass, the fields must stay as they are. The casts keep the
  // bits: a stored 4294967295 becomes -1 in the field and is saved as 4294967295 again.
  if (pPX->IsLoading() && !pPX->IsCheckOnly()) {
    m_lBaudRate = static_cast<int32_t>(baud);
    m_lTransmitBaud = static_cast<int32_t>(transmit_baud);
    m_lTriggerType = trigger_type;
  }
}

void CQuenloCtrl::OnResetState() {
  COleControl::OnResetState();
}

// PreviewSettingsFile looks up each of these in the file to find what was defaulted, so a key left
// out here is never reported as missing. The list is built on the first call and the reference
// stays valid afterwards.
const std::vector<std::string>& PersistedKeys() {
  static const std::vector<std::string> keys = {
      PX_VERSION_KEY, "_ExtentX",    "_ExtentY",   "ComPort",      "BaudRate",
      "I2CBaudRate",  "AckDetect",   "Pullups",    "lTriggerType", kSlaveKeys[0],
      kSlaveKeys[1],  kSlaveKeys[2], kSlaveKeys[3]};
  return keys;
}

// Reads the fields rather than the getters, with the same casts as DoPropExchange, so the result
// is what a save would write.
ControlSettings PersistedSettings(const CQuenloCtrl& control) {
  ControlSettings s;
  s.com_port = control.m_nComPort;
  s.baud_rate = static_cast<uint32_t>(control.m_lBaudRate);
  s.transmit_baud = static_cast<uint32_t>(control.m_lTransmitBaud);
  s.ack_detect = control.m_bAckDetect != 0;
  s.pullups = control.m_bPullups != 0;
  s.trigger_type = static_cast<uint16_t>(static_cast<uint32_t>(control.m_lTriggerType) & 0xFFFF);
  for (int n = 0; n < 4; ++n) s.slave_address[n] = control.m_Slaves[n].nAddress;
  return s;
}

// The file is read into a bag first; an error at that stage returns before the control is touched.
SettingsLoadResult LoadSettingsFile(CQuenloCtrl& control, const std::string& path) {
  SettingsLoadResult result;
  PropertyBag bag;
  if (const std::optional<SettingsError> e = ReadSettingsFile(path, bag)) {
    result.error = e->ToString();
    return result;
  }
  const COleControl::LoadResult loaded = control.LoadProperties(bag);
  // Copied before the error is looked at, so a refused load still names the keys it did not know.
  result.unknown_keys = loaded.unknown_keys;
  if (!loaded.ok()) result.error = loaded.error->ToString();
  return result;
}

std::optional<std::string> SaveSettingsFile(CQuenloCtrl& control, const std::string& path) {
  PropertyBag bag;
  control.SaveProperties(bag);
  if (const std::optional<SettingsError> e = WriteSettingsFile(path, bag)) return e->ToString();
  return std::nullopt;
}

// With stored 9600 and used 115200 this gives "BaudRate=9600 is not one of the speeds ...: 115200
// is used instead".
std::string SettingsNotice::ToString() const {
  return key + "=" + std::to_string(stored) + " " + why + ": " + std::to_string(used) +
         " is used instead";
}

// Runs the real setters on a scratch control and reads each value back, so their rules are not
// repeated here. Fields without a setter call below keep their stored value.
ControlSettings SettledSettings(const ControlSettings& stored,
                                std::vector<SettingsNotice>* notices) {
  DesignTimeSite site;
  CQuenloCtrl control;
  // Declared after the site, so it is destroyed first and the site outlives it.
  control.SetClientSite(&site);
  ControlSettings settled = stored;

  control.SetBaudRate(static_cast<int32_t>(stored.baud_rate));
  settled.baud_rate = static_cast<uint32_t>(control.GetBaudRate());
  // The property is signed: a stored rate above 2147483647 reaches it as a negative one.
  control.SetTransmitBaud(static_cast<int32_t>(stored.transmit_baud));
  settled.transmit_baud = static_cast<uint32_t>(control.GetTransmitBaud());
  control.SetTriggerType(stored.trigger_type);
  settled.trigger_type = static_cast<uint16_t>(control.GetTriggerType());
  control.SetClientSite(nullptr);

  if (notices == nullptr) return settled;
  // Equal values add nothing, so the reasons passed below matter only for a value that changed.
  // The line stays 0 here; PreviewSettingsFile fills it in by key.
  const auto notice = [&](const char* key, uint32_t from, uint32_t to, std::string why) {
    if (from != to) notices->push_back(SettingsNotice{key, 0, from, to, std::move(why)});
  };
  notice("BaudRate", stored.baud_rate, settled.baud_rate,
         "is not one of the speeds 57600, 115200, 230400, 460800 and 921600");
  const uint32_t rate = stored.transmit_baud;
  // Zero is tested first because it would also pass as below 31372, which is 8000000 / 255 rounded
  // down. A rate such as 60000 reaches the last text if it was changed upward: 8000000 / 60000 is
  // not whole, while 50000 is exactly 8000000 / 160.
  notice("I2CBaudRate", rate, settled.transmit_baud,
         rate == 0                      ? "is no bit rate"
         : rate > settled.transmit_baud ? "is above the fastest bit rate the adapter makes"
         : rate < 31372                 ? "is below the slowest bit rate the adapter makes"
                                        : "is not a bit rate the adapter makes (8000000 divided "
                                          "by a whole number)");
  notice("lTriggerType", stored.trigger_type, settled.trigger_type,
         "is an output on the match sequence, which a settings file does not keep");
  return settled;
}

// The inverse of PersistedSettings: storing what that returned restores the same fields, except
// that the trigger type keeps only its low 16 bits.
void StoreSettings(CQuenloCtrl& control, const ControlSettings& s) {
  control.m_nComPort = s.com_port;
  control.m_lBaudRate = static_cast<int32_t>(s.baud_rate);
  control.m_lTransmitBaud = static_cast<int32_t>(s.transmit_baud);
  control.m_bAckDetect = s.ack_detect ? TRUE : FALSE;
  control.m_bPullups = s.pullups ? TRUE : FALSE;
  control.m_lTriggerType = s.trigger_type;
  for (int n = 0; n < 4; ++n) control.m_Slaves[n].nAddress = s.slave_address[n];
}

// Loads into a throwaway control. When the file cannot be read, the settings are those of a fresh
// control, the error is set and no key is listed as defaulted.
SettingsPreview PreviewSettingsFile(const std::string& path) {
  SettingsPreview preview;
  DesignTimeSite site;
  CQuenloCtrl control;
  control.SetClientSite(&site);
  PropertyBag bag;
  if (const std::optional<SettingsError> e = ReadSettingsFile(path, bag)) {
    preview.load.error = e->ToString();
  } else {
    const COleControl::LoadResult loaded = control.LoadProperties(bag);
    preview.load.unknown_keys = loaded.unknown_keys;
    if (!loaded.ok()) preview.load.error = loaded.error->ToString();
    // Runs even when the load was refused, since it depends only on what the bag holds.
    for (const std::string& key : PersistedKeys()) {
      if (bag.Find(key) == nullptr) preview.defaulted.push_back(key);
    }
  }
  preview.settings = PersistedSettings(control);
  preview.version = control.GetVersionLoaded();
  control.SetClientSite(nullptr);
  for (const PropertyBag::Entry& e : bag.Entries()) preview.lines[e.key] = e.line;
  preview.settled = SettledSettings(preview.settings, &preview.notices);
  for (SettingsNotice& n : preview.notices) {
    if (const auto it = preview.lines.find(n.key); it != preview.lines.end()) n.line = it->second;
  }
  return preview;
}

}  // namespace quenlo
