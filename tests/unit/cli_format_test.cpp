// The output formats of `quenlo monitor` on constructed events: the exact JSON fields and their
// types, the null cases, the csv columns, the marks and colours of the text lines, the times
// with their UTC offsets, the firmware version form, the per-address summary, and the checks of
// the options that take addresses and devices.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bus_args.h"
#include "control/quenlo_ctrl.h"
#include "formats.h"
#include "options.h"
#include "platform/date.h"
#include "support/with_zone.h"

namespace quenlo::cli {
namespace {

using nlohmann::json;

constexpr double kMsPerDay = 86400000.0;
// Central European time: +01:00 in winter, +02:00 from the last Sunday of March to the last of
// October. A POSIX rule, so no zone database is needed.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

DATE At(int hour, int minute, int second, int ms, int month = 12, int day = 22) {
  LocalTime t;
  t.year = 2026;
  t.month = month;
  t.day = day;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  return LocalTimeToDate(t) + ms / kMsPerDay;
}

// Runs with TZ set as given, and puts the zone of the process back after.
using test::WithZone;

// Every test of the formats sees the same zone, whatever the machine's.
class CliFormat : public ::testing::Test {
 protected:
  WithZone zone_{kCentralEurope};
};
using CliFormatJsonl = CliFormat;
using CliFormatCsv = CliFormat;
using CliFormatText = CliFormat;

// A write to 0x50 of two bytes, the second not acknowledged, ended by a stop, 3 ms long.
MessageView Write50() {
  MessageView m;
  m.date = At(17, 45, 1, 123);
  m.end_date = At(17, 45, 1, 126);
  m.bytes = {0xA0, 0x01, 0x02};
  m.acks = std::vector<uint8_t>{1, 1, 0};
  m.stop = true;
  return m;
}

std::set<std::string> Keys(const json& j) {
  std::set<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.insert(it.key());
  return keys;
}

// The fields an event had before times with offsets, addr7, rw and connected came: a script
// may read any of them.
void ExpectKeysKeptAndAdded(const json& j, const std::set<std::string>& kept,
                            const std::set<std::string>& added) {
  std::set<std::string> all = kept;
  all.insert(added.begin(), added.end());
  EXPECT_EQ(Keys(j), all) << j.dump();
}

std::vector<std::string> SplitCsv(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream in(line);
  std::string field;
  while (std::getline(in, field, ',')) fields.push_back(field);
  if (!line.empty() && line.back() == ',') fields.emplace_back();
  return fields;
}

struct ZoneCase {
  const char* name;
  const char* zone;
  DATE date;
  const char* rfc3339;
  double ts;
};

class CliFormatTimes : public ::testing::TestWithParam<ZoneCase> {};

TEST_P(CliFormatTimes, Rfc3339WithTheOffsetOfThatMomentAndUnixSeconds) {
  const ZoneCase& c = GetParam();
  const WithZone zone(c.zone);
  EXPECT_EQ(Rfc3339Time(c.date), c.rfc3339);
  EXPECT_DOUBLE_EQ(UnixSeconds(c.date), c.ts);
  // Whole milliseconds, so the shortest text of the number is the plain one.
  EXPECT_EQ(std::fmod(std::round(UnixSeconds(c.date) * 1000), 1.0), 0.0);
  // The local part is the one the text format and the old field show.
  EXPECT_EQ(Rfc3339Time(c.date).substr(0, 23), IsoLocalTime(c.date));
}

INSTANTIATE_TEST_SUITE_P(
    Zones, CliFormatTimes,
    ::testing::Values(ZoneCase{"Winter", kCentralEurope, At(17, 45, 1, 123),
                               "2026-12-22T17:45:01.123+01:00", 1797957901.123},
                      ZoneCase{"NextMorning", kCentralEurope, At(7, 59, 59, 102, 12, 23),
                               "2026-12-23T07:59:59.102+01:00", 1798009199.102},
                      ZoneCase{"Summer", kCentralEurope, At(12, 0, 0, 0, 7, 1),
                               "2026-07-01T12:00:00.000+02:00", 1782900000.0},
                      ZoneCase{"Utc", "UTC0", At(16, 45, 1, 123), "2026-12-22T16:45:01.123+00:00",
                               1797957901.123},
                      ZoneCase{"West", "EST5EDT,M3.2.0,M11.1.0", At(11, 45, 1, 123),
                               "2026-12-22T11:45:01.123-05:00", 1797957901.123},
                      ZoneCase{"HalfHour", "IST-5:30", At(22, 15, 1, 999),
                               "2026-12-22T22:15:01.999+05:30", 1797957901.999}),
    [](const ::testing::TestParamInfo<ZoneCase>& info) { return info.param.name; });

TEST_F(CliFormat, ClockTimeWithMilliseconds) {
  EXPECT_EQ(IsoLocalTime(At(17, 45, 1, 123)), "2026-12-22T17:45:01.123");
  EXPECT_EQ(IsoLocalTime(At(0, 0, 0, 0)), "2026-12-22T00:00:00.000");
  EXPECT_EQ(ClockTime(At(9, 5, 7, 999)), "09:05:07.999");
}

// The form the control's DeviceVersion gives, for every byte: a low nibble above 9 carries,
// and then the byte is said too.
TEST(CliFirmware, TheFormOfDeviceVersionForEveryByte) {
  CQuenloCtrl ctrl;
  for (int v = 0; v <= 0xFF; ++v) {
    ctrl.m_nFirmwareVersion = static_cast<uint8_t>(v);
    char control[16];
    std::snprintf(control, sizeof control, "%.1f", static_cast<double>(ctrl.GetDeviceVersion()));
    const std::string text = FirmwareText(static_cast<uint8_t>(v));
    EXPECT_EQ(text.substr(0, text.find(' ')), control) << "byte " << v;
    EXPECT_EQ(text.find(" (0x") != std::string::npos, (v & 0x0F) > 9) << text;
  }
  EXPECT_EQ(FirmwareText(0x23), "2.3");
  EXPECT_EQ(FirmwareText(0x2A), "3.0 (0x2A)");
  EXPECT_EQ(FirmwareText(0x30), "3.0");
  EXPECT_EQ(FirmwareText(0xFF), "16.5 (0xFF)");
}

TEST_F(CliFormatJsonl, MessageFieldsAndTypes) {
  const auto f = MakeFormatter(Format::Jsonl);
  EXPECT_FALSE(f->Header());
  const std::string line = f->Message(Write50());
  EXPECT_EQ(line.find('\n'), std::string::npos);
  const json j = json::parse(line);
  ExpectKeysKeptAndAdded(j,
                         {"event", "time", "end_time", "date", "end_date", "address", "data",
                          "acks", "repeated_start", "stop", "transmitted", "overrun"},
                         {"addr7", "rw", "ts", "end_ts", "address_acked", "data_acked"});
  EXPECT_EQ(j["event"], "message");
  EXPECT_EQ(j["time"], "2026-12-22T17:45:01.123+01:00");
  EXPECT_EQ(j["end_time"], "2026-12-22T17:45:01.126+01:00");
  EXPECT_DOUBLE_EQ(j["ts"].get<double>(), 1797957901.123);
  EXPECT_DOUBLE_EQ(j["end_ts"].get<double>(), 1797957901.126);
  // As a number a script takes as it is, not a string.
  EXPECT_NE(line.find("\"ts\":1797957901.123,"), std::string::npos) << line;
  ASSERT_TRUE(j["date"].is_number_float());
  EXPECT_DOUBLE_EQ(j["date"].get<double>(), Write50().date);
  EXPECT_DOUBLE_EQ(j["end_date"].get<double>(), Write50().end_date);
  ASSERT_TRUE(j["address"].is_number_integer());
  EXPECT_EQ(j["address"], 160);
  EXPECT_EQ(j["addr7"], 0x50);
  EXPECT_EQ(j["rw"], "W");
  // The payload: the address byte is under address, addr7 and rw, not in data.
  EXPECT_EQ(j["data"], json::array({1, 2}));
  EXPECT_EQ(j["acks"], json::array({1, 1, 0}));
  EXPECT_EQ(j["address_acked"], true);
  EXPECT_EQ(j["data_acked"], json::array({true, false}));
  for (const char* key : {"repeated_start", "stop", "transmitted", "overrun"}) {
    EXPECT_TRUE(j[key].is_boolean()) << key;
  }
  EXPECT_EQ(j["stop"], true);
  EXPECT_EQ(j["repeated_start"], false);

  MessageView read = Write50();
  read.bytes = {0xA1, 0x55};
  EXPECT_EQ(json::parse(f->Message(read))["rw"], "R");
  EXPECT_EQ(json::parse(f->Message(read))["addr7"], 0x50);
}

TEST_F(CliFormatJsonl, NullCases) {
  const auto f = MakeFormatter(Format::Jsonl);
  MessageView m = Write50();
  m.acks.reset();  // acks not detected
  m.overrun = true;
  m.end_date = 0.0;
  json j = json::parse(f->Message(m));
  EXPECT_TRUE(j["acks"].is_null());
  EXPECT_TRUE(j["address_acked"].is_null());
  EXPECT_TRUE(j["data_acked"].is_null());
  EXPECT_TRUE(j["end_time"].is_null());
  EXPECT_TRUE(j["end_ts"].is_null());
  EXPECT_TRUE(j["ts"].is_number());
  EXPECT_EQ(j["end_date"], 0.0);
  // Still a double to a reader that tells the two apart (Python's json gives 0.0, not 0).
  EXPECT_TRUE(j["end_date"].is_number_float());
  EXPECT_NE(f->Message(m).find("\"end_date\":0.0,"), std::string::npos);
  EXPECT_EQ(j["overrun"], true);

  MessageView empty;  // a message without bytes
  empty.date = At(1, 2, 3, 4);
  empty.end_date = empty.date;
  empty.acks = std::vector<uint8_t>{};
  j = json::parse(f->Message(empty));
  EXPECT_TRUE(j["address"].is_null());
  EXPECT_TRUE(j["addr7"].is_null());
  EXPECT_TRUE(j["rw"].is_null());
  EXPECT_EQ(j["data"], json::array());
  EXPECT_EQ(j["acks"], json::array());
  EXPECT_TRUE(j["address_acked"].is_null());
  EXPECT_EQ(j["data_acked"], json::array());
}

// What the bus saw, beside the control's entries, which invert a read's last one: a case per
// way a message can end, in jsonl and in csv.
struct BusAckCase {
  const char* name;
  std::vector<uint8_t> bytes;
  std::optional<std::vector<uint8_t>> acks;  // the control's entries; none: not detected
  json address_acked;
  json data_acked;
  const char* csv_address;
  const char* csv_data;
};

class CliFormatBusAcks : public ::testing::TestWithParam<BusAckCase> {
 protected:
  WithZone zone_{kCentralEurope};
};

TEST_P(CliFormatBusAcks, SaidOnceForTheAddressAndPerByteOfData) {
  const BusAckCase& c = GetParam();
  MessageView m = Write50();
  m.bytes = c.bytes;
  m.acks = c.acks;
  const json j = json::parse(MakeFormatter(Format::Jsonl)->Message(m));
  EXPECT_EQ(j["address_acked"], c.address_acked) << j.dump();
  EXPECT_EQ(j["data_acked"], c.data_acked) << j.dump();
  // The control's entries stay as they were.
  EXPECT_EQ(j["acks"], c.acks ? json(*c.acks) : json(nullptr));
  EXPECT_EQ(j["data"].size(), c.bytes.empty() ? 0 : c.bytes.size() - 1);

  const auto csv = MakeFormatter(Format::Csv);
  const std::vector<std::string> header = SplitCsv(*csv->Header());
  const std::vector<std::string> row = SplitCsv(csv->Message(m));
  ASSERT_EQ(row.size(), header.size());
  ASSERT_EQ(header[header.size() - 2], "address_acked");
  ASSERT_EQ(header.back(), "data_acked");
  EXPECT_EQ(row[row.size() - 2], c.csv_address);
  EXPECT_EQ(row.back(), c.csv_data);
}

const json kNull = nullptr;

INSTANTIATE_TEST_SUITE_P(
    Messages, CliFormatBusAcks,
    ::testing::Values(
        BusAckCase{"WriteAcked",
                   {0xA0, 0x01, 0x02},
                   std::vector<uint8_t>{1, 1, 1},
                   true,
                   json::array({true, true}),
                   "ACK",
                   "ACK ACK"},
        BusAckCase{"WriteNackedAtTheAddress",
                   {0xA0},
                   std::vector<uint8_t>{0},
                   false,
                   json::array(),
                   "NACK",
                   ""},
        BusAckCase{"WriteNackedAtAByte",
                   {0xA0, 0x01, 0x02},
                   std::vector<uint8_t>{1, 0, 1},
                   true,
                   json::array({false, true}),
                   "ACK",
                   "NACK ACK"},
        // The master's usual not-acknowledge, which the control's last entry inverts to 1.
        BusAckCase{"ReadWithTheFinalNack",
                   {0xA1, 0x55, 0x66},
                   std::vector<uint8_t>{1, 1, 1},
                   true,
                   json::array({true, false}),
                   "ACK",
                   "ACK NACK"},
        BusAckCase{"ReadWhoseLastByteTheMasterAcked",
                   {0xA1, 0x55},
                   std::vector<uint8_t>{1, 0},
                   true,
                   json::array({true}),
                   "ACK",
                   "ACK"},
        // The address alone is the last byte: its entry is the inverted one.
        BusAckCase{"ReadNackedAtTheAddress",
                   {0xA1},
                   std::vector<uint8_t>{1},
                   false,
                   json::array(),
                   "NACK",
                   ""},
        BusAckCase{"ReadOfTheAddressAloneAcked",
                   {0xA1},
                   std::vector<uint8_t>{0},
                   true,
                   json::array(),
                   "ACK",
                   ""},
        BusAckCase{"DetectionOff", {0xA1, 0x55}, std::nullopt, kNull, kNull, "", ""},
        BusAckCase{"NoBytes", {}, std::vector<uint8_t>{}, kNull, json::array(), "", ""}),
    [](const ::testing::TestParamInfo<BusAckCase>& info) { return info.param.name; });

TEST_F(CliFormatJsonl, OtherEvents) {
  const auto f = MakeFormatter(Format::Jsonl);
  json j = json::parse(f->Trigger({At(8, 0, 0, 5), true}));
  ExpectKeysKeptAndAdded(j, {"event", "time", "date", "direction"}, {"ts"});
  EXPECT_EQ(j["event"], "trigger");
  EXPECT_EQ(j["time"], "2026-12-22T08:00:00.005+01:00");
  EXPECT_EQ(j["direction"], true);

  j = json::parse(f->Slave({2, 0xA1, true, At(8, 0, 0, 6)}));
  ExpectKeysKeptAndAdded(j, {"event", "slave", "address", "request"},
                         {"addr7", "rw", "time", "ts", "date"});
  EXPECT_EQ(j["slave"], 2);
  EXPECT_EQ(j["address"], 161);
  EXPECT_EQ(j["addr7"], 0x50);
  EXPECT_EQ(j["rw"], "R");
  EXPECT_EQ(j["request"], true);
  EXPECT_EQ(j["time"], "2026-12-22T08:00:00.006+01:00");

  j = json::parse(f->Status({1, 3, true, At(8, 0, 1, 0)}));
  ExpectKeysKeptAndAdded(j, {"event", "status", "line_status"},
                         {"connected", "time", "ts", "date"});
  EXPECT_EQ(j["status"], 1);
  EXPECT_EQ(j["line_status"], 3);
  EXPECT_EQ(j["time"], "2026-12-22T08:00:01.000+01:00");
  // "connected" and "the watchdog gave up" differ, as they do in the text format.
  EXPECT_EQ(json::parse(f->Status({0, 0, true, At(8, 0, 1, 0)}))["connected"], true);
  EXPECT_EQ(json::parse(f->Status({0, 0, false, At(8, 0, 1, 0)}))["connected"], false);
}

TEST_F(CliFormatCsv, HeaderAndRowsHaveTheSameColumns) {
  const auto f = MakeFormatter(Format::Csv);
  ASSERT_TRUE(f->Header());
  // The columns of before, in their places, and the new ones after them.
  EXPECT_EQ(*f->Header(),
            "event,time,end_time,date,end_date,address,data,acks,repeated_start,stop,"
            "transmitted,overrun,status,line_status,direction,slave,request,"
            "addr7,rw,ts,end_ts,connected,address_acked,data_acked");
  const std::vector<std::string> header = SplitCsv(*f->Header());
  auto column = [&](const std::vector<std::string>& row, const std::string& name) {
    for (size_t i = 0; i < header.size(); ++i) {
      if (header[i] == name) return row.at(i);
    }
    ADD_FAILURE() << "no column " << name;
    return std::string();
  };

  std::vector<std::string> row = SplitCsv(f->Message(Write50()));
  ASSERT_EQ(row.size(), header.size());
  EXPECT_EQ(column(row, "event"), "message");
  EXPECT_EQ(column(row, "time"), "2026-12-22T17:45:01.123+01:00");
  EXPECT_EQ(column(row, "end_time"), "2026-12-22T17:45:01.126+01:00");
  EXPECT_EQ(column(row, "address"), "0xA0");
  EXPECT_EQ(column(row, "addr7"), "0x50");
  EXPECT_EQ(column(row, "rw"), "W");
  EXPECT_EQ(column(row, "data"), "0x01 0x02");
  EXPECT_EQ(column(row, "acks"), "true true false");
  EXPECT_EQ(column(row, "stop"), "true");
  EXPECT_EQ(column(row, "overrun"), "false");
  EXPECT_DOUBLE_EQ(std::stod(column(row, "date")), Write50().date);
  EXPECT_EQ(column(row, "ts"), "1797957901.123");
  EXPECT_EQ(column(row, "end_ts"), "1797957901.126");
  EXPECT_EQ(column(row, "status"), "");

  MessageView m;
  m.overrun = true;
  row = SplitCsv(f->Message(m));
  ASSERT_EQ(row.size(), header.size());
  for (const char* empty : {"end_time", "end_ts", "address", "addr7", "rw", "acks"}) {
    EXPECT_EQ(column(row, empty), "") << empty;
  }

  for (const std::string& line :
       {f->Trigger({At(1, 0, 0, 0), false}), f->Slave({1, 0x42, false, At(1, 0, 0, 0)}),
        f->Status({0, 0, true, At(1, 0, 0, 0)})}) {
    EXPECT_EQ(SplitCsv(line).size(), header.size()) << line;
  }
  row = SplitCsv(f->Slave({3, 0x42, false, At(1, 0, 0, 0)}));
  EXPECT_EQ(column(row, "slave"), "0x3");
  EXPECT_EQ(column(row, "address"), "0x42");
  EXPECT_EQ(column(row, "addr7"), "0x21");
  EXPECT_EQ(column(row, "rw"), "W");
  EXPECT_EQ(column(row, "request"), "false");
  EXPECT_EQ(column(row, "time"), "2026-12-22T01:00:00.000+01:00");

  row = SplitCsv(f->Status({1, 2, true, At(1, 0, 0, 0)}));
  EXPECT_EQ(column(row, "status"), "0x1");
  EXPECT_EQ(column(row, "line_status"), "0x2");
  EXPECT_EQ(column(row, "connected"), "true");
  EXPECT_EQ(column(row, "time"), "2026-12-22T01:00:00.000+01:00");
  EXPECT_EQ(column(SplitCsv(f->Status({0, 0, false, At(1, 0, 0, 0)})), "connected"), "false");
}

// Dates beyond what the formats can say (years of five digits, before 100, no number at all),
// as a replayed capture can give them: every format shows the time as unknown, as it shows an
// overrun's end, in text, jsonl and csv alike, and never a time like
// "-292274999-05-12T23:06:15.293+117095:47".
struct UnknownTimeCase {
  const char* name;
  DATE date;
  bool known;
};

class CliFormatUnknownTimes : public ::testing::TestWithParam<UnknownTimeCase> {
 protected:
  WithZone zone_{kCentralEurope};
};

TEST_P(CliFormatUnknownTimes, SameInEveryFormat) {
  const UnknownTimeCase& c = GetParam();
  // As the start of a message, as its end, and as the time of the other events.
  MessageView starts = Write50();
  starts.date = c.date;
  MessageView ends = Write50();
  ends.end_date = c.date;
  const TriggerView trigger{c.date, true};
  const StatusView status{0, 0, true, c.date};
  const SlaveView slave{1, 0xA0, false, c.date};

  const auto text = MakeFormatter(Format::Text);
  EXPECT_EQ(ClockTime(c.date) == "--:--:--.---", !c.known) << ClockTime(c.date);
  EXPECT_EQ(text->Message(starts).starts_with("--:--:--.---     -- ms  S  50 W"), !c.known)
      << text->Message(starts);
  EXPECT_EQ(text->Message(ends).find("     -- ms  S  50 W") != std::string::npos, !c.known)
      << text->Message(ends);
  EXPECT_EQ(text->Trigger(trigger).starts_with("--:--:--.---  trigger"), !c.known);
  EXPECT_EQ(Rfc3339Time(c.date).empty(), !c.known);
  EXPECT_EQ(IsoLocalTime(c.date).empty(), !c.known);
  EXPECT_EQ(std::isnan(UnixSeconds(c.date)), !c.known);
  if (c.known) {
    EXPECT_EQ(Rfc3339Time(c.date).size(), 29u) << Rfc3339Time(c.date);
  }

  const auto jsonl = MakeFormatter(Format::Jsonl);
  json j = json::parse(jsonl->Message(starts));
  EXPECT_EQ(j["time"].is_null(), !c.known) << j.dump();
  EXPECT_EQ(j["date"].is_null(), !c.known);
  EXPECT_EQ(j["ts"].is_null(), !c.known);
  EXPECT_TRUE(j["end_time"].is_string());
  j = json::parse(jsonl->Message(ends));
  EXPECT_EQ(j["end_time"].is_null(), !c.known) << j.dump();
  EXPECT_EQ(j["end_date"].is_null(), !c.known);
  EXPECT_EQ(j["end_ts"].is_null(), !c.known);
  EXPECT_TRUE(j["time"].is_string());
  for (const std::string& line :
       {jsonl->Trigger(trigger), jsonl->Status(status), jsonl->Slave(slave)}) {
    j = json::parse(line);
    EXPECT_EQ(j["time"].is_null(), !c.known) << line;
    EXPECT_EQ(j["date"].is_null(), !c.known) << line;
    EXPECT_EQ(j["ts"].is_null(), !c.known) << line;
  }

  const auto csv = MakeFormatter(Format::Csv);
  const std::vector<std::string> header = SplitCsv(*csv->Header());
  const auto column = [&](const std::string& line, const std::string& name) {
    const std::vector<std::string> row = SplitCsv(line);
    EXPECT_EQ(row.size(), header.size()) << line;
    for (size_t i = 0; i < header.size() && i < row.size(); ++i) {
      if (header[i] == name) return row[i];
    }
    return std::string("(none)");
  };
  for (const char* name : {"time", "date", "ts"}) {
    EXPECT_EQ(column(csv->Message(starts), name).empty(), !c.known) << name;
    EXPECT_EQ(column(csv->Trigger(trigger), name).empty(), !c.known) << name;
    EXPECT_EQ(column(csv->Status(status), name).empty(), !c.known) << name;
    EXPECT_EQ(column(csv->Slave(slave), name).empty(), !c.known) << name;
  }
  for (const char* name : {"end_time", "end_date", "end_ts"}) {
    EXPECT_EQ(column(csv->Message(ends), name).empty(), !c.known) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Dates, CliFormatUnknownTimes,
    ::testing::Values(
        UnknownTimeCase{"NaN", std::numeric_limits<double>::quiet_NaN(), false},
        UnknownTimeCase{"Infinity", std::numeric_limits<double>::infinity(), false},
        UnknownTimeCase{"MinusInfinity", -std::numeric_limits<double>::infinity(), false},
        UnknownTimeCase{"Huge", 1e300, false}, UnknownTimeCase{"HugeNegative", -1e300, false},
        // INT64_MIN milliseconds after the automation epoch, as a capture's details can say.
        UnknownTimeCase{"Int64MinMilliseconds", -9223372036854775808.0 / kMsPerDay, false},
        UnknownTimeCase{"Year40000", 13879000.0, false},
        UnknownTimeCase{"Year10000", 2958466.0, false},
        // Rounds to the millisecond of midnight, 1 January 10000.
        UnknownTimeCase{"RoundsIntoYear10000", 2958466.0 - 0.1 / kMsPerDay, false},
        UnknownTimeCase{"LastMillisecondOf9999", 2958466.0 - 1.0 / kMsPerDay, true},
        UnknownTimeCase{"FirstOfYear100", -657434.0, true},
        UnknownTimeCase{"Year99", -657435.5, false}, UnknownTimeCase{"AutomationEpoch", 0.0, true},
        UnknownTimeCase{"Ordinary", At(17, 45, 1, 123), true}),
    [](const ::testing::TestParamInfo<UnknownTimeCase>& info) { return info.param.name; });

TEST_F(CliFormatText, MessageLine) {
  const auto f = MakeFormatter(Format::Text);
  EXPECT_FALSE(f->Header());
  EXPECT_EQ(f->Message(Write50()), "17:45:01.123      3 ms  S  50 W  01 02! P");
}

TEST_F(CliFormatText, Marks) {
  const auto f = MakeFormatter(Format::Text);
  MessageView m = Write50();
  m.bytes = {0xA1, 0x55};  // a read
  m.acks = std::vector<uint8_t>{0, 1};
  m.repeated_start = true;
  m.stop = false;
  m.transmitted = true;
  EXPECT_EQ(f->Message(m), "17:45:01.123      3 ms  Sr 50 R!  55 own");

  m.acks.reset();  // without acks nothing is marked
  EXPECT_EQ(f->Message(m).find('!'), std::string::npos);

  m.overrun = true;
  m.end_date = 0.0;
  const std::string line = f->Message(m);
  EXPECT_NE(line.find("-- ms"), std::string::npos) << line;
  EXPECT_EQ(line.substr(line.size() - 8), " OVERRUN");

  MessageView empty;
  empty.date = At(1, 2, 3, 4);
  empty.end_date = empty.date;
  empty.stop = true;
  EXPECT_EQ(f->Message(empty), "01:02:03.004      0 ms  S  -- P");
}

TEST_F(CliFormatText, OtherEvents) {
  const auto f = MakeFormatter(Format::Text);
  EXPECT_EQ(f->Status({0, 0, false, At(1, 0, 0, 0)}), "01:00:00.000  status: disconnected");
  EXPECT_EQ(f->Status({1, 1, true, At(1, 0, 0, 0)}),
            "01:00:00.000  status: line status 1 (clock line stuck)");
  EXPECT_EQ(f->Trigger({At(1, 0, 0, 7), true}), "01:00:00.007  trigger, rising");
  EXPECT_EQ(f->Trigger({At(1, 0, 0, 7), false}), "01:00:00.007  trigger, falling");
  EXPECT_EQ(f->Slave({2, 0xA1, true}), "slave 2 must send data: 50 R");
  EXPECT_EQ(f->Slave({1, 0x42, false}), "slave 1 addressed: 21 W");
}

// Without acknowledges a probe that nobody answered looks answered; the line that says the
// connection is up says whether they are watched.
TEST_F(CliFormatText, ConnectedSaysWhetherAcknowledgesAreMonitored) {
  EXPECT_EQ(MakeFormatter(Format::Text)->Status({0, 0, true, At(1, 0, 0, 0)}),
            "01:00:00.000  status: connected, acknowledges not monitored (a byte nobody "
            "acknowledged looks like any other; --ack-detect marks them with !)");
  EXPECT_EQ(MakeFormatter(Format::Text, {.ack_detect = true})->Status({0, 0, true, At(1, 0, 0, 0)}),
            "01:00:00.000  status: connected, acknowledges monitored (! marks a byte not "
            "acknowledged)");
}

TEST_F(CliFormatText, Colours) {
  const auto f = MakeFormatter(Format::Text, {.color = true, .ack_detect = true});
  // The byte not acknowledged, with its mark, in red; the rest as without colour.
  EXPECT_EQ(f->Message(Write50()), "17:45:01.123      3 ms  S  50 W  01 \033[31m02!\033[0m P");
  MessageView m = Write50();
  m.overrun = true;
  m.end_date = 0.0;
  EXPECT_NE(f->Message(m).find(" \033[1;31mOVERRUN\033[0m"), std::string::npos);
  EXPECT_NE(f->Status({0, 0, true, At(1, 0, 0, 0)}).find("\033[32mconnected\033[0m"),
            std::string::npos);
  EXPECT_NE(f->Status({0, 0, false, At(1, 0, 0, 0)}).find("\033[31mdisconnected\033[0m"),
            std::string::npos);
  EXPECT_NE(f->Status({1, 2, true, At(1, 0, 0, 0)}).find("\033[33mline status 2"),
            std::string::npos);
  // Machine formats never carry colours.
  for (Format format : {Format::Jsonl, Format::Csv}) {
    EXPECT_EQ(MakeFormatter(format, {.color = true})->Message(Write50()).find('\033'),
              std::string::npos);
  }
}

struct ColorCase {
  ColorMode mode;
  bool tty;
  const char* no_color;
  const char* term;
  bool color;
};

TEST(CliColor, AutoAlwaysNever) {
  const ColorCase cases[] = {
      {ColorMode::Auto, true, nullptr, "xterm", true},
      {ColorMode::Auto, false, nullptr, "xterm", false},  // a pipe or a file
      {ColorMode::Auto, true, "1", "xterm", false},
      {ColorMode::Auto, true, "", "xterm", true},  // set but empty: as if unset
      {ColorMode::Auto, true, nullptr, "dumb", false},
      {ColorMode::Auto, true, nullptr, nullptr, true},
      {ColorMode::Always, false, "1", "dumb", true},
      {ColorMode::Never, true, nullptr, "xterm", false},
  };
  for (const ColorCase& c : cases) {
    EXPECT_EQ(UseColor(c.mode, c.tty, c.no_color, c.term), c.color)
        << static_cast<int>(c.mode) << " tty " << c.tty << " NO_COLOR "
        << (c.no_color ? c.no_color : "(unset)") << " TERM " << (c.term ? c.term : "(unset)");
  }
}

TEST_F(CliFormat, SummaryPerAddress) {
  Summary summary;
  summary.Count(Write50());  // 0x50 write, 2 data bytes, one not acknowledged
  MessageView read = Write50();
  read.bytes = {0xA1, 1, 2, 3};
  read.acks = std::vector<uint8_t>{1, 1, 1, 1};
  summary.Count(read);
  MessageView probe;  // nobody answered 0x52
  probe.bytes = {0xA4};
  probe.acks = std::vector<uint8_t>{0};
  summary.Count(probe);
  MessageView empty;  // an overrun before the first byte
  empty.overrun = true;
  summary.Count(empty);

  EXPECT_EQ(summary.total().messages, 4u);
  EXPECT_EQ(summary.total().reads, 1u);
  EXPECT_EQ(summary.total().writes, 2u);
  EXPECT_EQ(summary.total().bytes, 5u);
  EXPECT_EQ(summary.total().not_acknowledged, 2u);
  const std::vector<std::string> table = summary.Table(true);
  const std::vector<std::string> expected = {
      "address   messages      reads     writes        bytes   not acknowledged",
      "--               1          0          0            0                  0",
      "0x50             2          1          1            5                  1",
      "0x52             1          0          1            0                  1",
      "total            4          1          2            5                  2"};
  EXPECT_EQ(table, expected);
  // Without acknowledges there is nothing to count.
  const std::vector<std::string> unmonitored = summary.Table(false);
  EXPECT_TRUE(unmonitored.back().ends_with(" -")) << unmonitored.back();
}

TEST(CliOptions, SevenBitAddresses) {
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {
      {"0x50", 0x50}, {"0X7f", 0x7F},      {"80", 80},   {"0", 0},        {"0x00", 0},
      {"0x80", {}},   {"128", {}},         {"0xA0", {}}, {"-1", {}},      {"0x", {}},
      {"", {}},       {"50h", {}},         {"0x5g", {}}, {" 0x50", 0x50}, {"0x50 ", 0x50},
      {" ", {}},      {"99999999999", {}},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(ParseAddress(text), value) << text;
}

// --address and the address of a message (r1@ADDR) name the same device and refuse the same
// texts with the same words: numbers as i2c-tools read them, a leading 0 octal.
TEST(CliOptions, OneAddressRuleForOptionsAndMessages) {
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {
      {"0120", 0x50}, {"0x50", 0x50}, {"80", 0x50}, {"0177", 0x7F},
      {"00", 0},      {"08", {}},     {"0200", {}}, {"019", {}},
  };
  for (const auto& [text, value] : cases) {
    const Parsed<uint8_t> message = ParseAddress7(text);
    EXPECT_EQ(ParseAddress(text), value) << text;
    EXPECT_EQ(message.value ? std::optional<int>(*message.value) : std::nullopt, value) << text;
    std::string option = text;
    EXPECT_EQ(SevenBitAddress()(option), message.error) << text;
  }
  EXPECT_EQ(ParseAddress7("08").error,
            "08 is not a 7-bit address (0x00 to 0x7F, as 0x50 or 80); a number with a leading 0 "
            "is octal, digits 0 to 7");
  // 0200 is the address byte 0x80.
  EXPECT_NE(ParseAddress7("0200").error.find("the device at 0x40"), std::string::npos);
}

TEST(CliOptions, BareDeviceNamesAreInDev) {
  EXPECT_EQ(ResolveDevice("ttyS0"), "/dev/ttyS0");
  EXPECT_EQ(ResolveDevice("ttyUSB1"), "/dev/ttyUSB1");
  EXPECT_EQ(ResolveDevice("/dev/pts/3"), "/dev/pts/3");
  EXPECT_EQ(ResolveDevice("./link"), "./link");
  EXPECT_EQ(ResolveDevice(""), "");
}

}  // namespace
}  // namespace quenlo::cli
