// The output formats of `quenlo monitor` on constructed events: the exact JSON fields and their
// types, the null cases, the csv columns, and the marks of the text lines.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "formats.h"
#include "platform/date.h"

namespace quenlo::cli {
namespace {

using nlohmann::json;

constexpr double kMsPerDay = 86400000.0;

DATE At(int hour, int minute, int second, int ms) {
  LocalTime t;
  t.year = 2026;
  t.month = 12;
  t.day = 22;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  return LocalTimeToDate(t) + ms / kMsPerDay;
}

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

std::vector<std::string> SplitCsv(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream in(line);
  std::string field;
  while (std::getline(in, field, ',')) fields.push_back(field);
  if (!line.empty() && line.back() == ',') fields.emplace_back();
  return fields;
}

TEST(CliFormatTimes, IsoAndClockTimeWithMilliseconds) {
  EXPECT_EQ(IsoLocalTime(At(17, 45, 1, 123)), "2026-12-22T17:45:01.123");
  EXPECT_EQ(IsoLocalTime(At(0, 0, 0, 0)), "2026-12-22T00:00:00.000");
  EXPECT_EQ(ClockTime(At(9, 5, 7, 999)), "09:05:07.999");
}

TEST(CliFormatJsonl, MessageFieldsAndTypes) {
  const auto f = MakeFormatter(Format::Jsonl);
  EXPECT_FALSE(f->Header());
  const std::string line = f->Message(Write50());
  EXPECT_EQ(line.find('\n'), std::string::npos);
  const json j = json::parse(line);
  EXPECT_EQ(Keys(j), (std::set<std::string>{"event", "time", "end_time", "date", "end_date",
                                            "address", "data", "acks", "repeated_start", "stop",
                                            "transmitted", "overrun"}));
  EXPECT_EQ(j["event"], "message");
  EXPECT_EQ(j["time"], "2026-12-22T17:45:01.123");
  EXPECT_EQ(j["end_time"], "2026-12-22T17:45:01.126");
  ASSERT_TRUE(j["date"].is_number_float());
  EXPECT_DOUBLE_EQ(j["date"].get<double>(), Write50().date);
  EXPECT_DOUBLE_EQ(j["end_date"].get<double>(), Write50().end_date);
  ASSERT_TRUE(j["address"].is_number_integer());
  EXPECT_EQ(j["address"], 160);
  EXPECT_EQ(j["data"], json::array({160, 1, 2}));
  EXPECT_EQ(j["acks"], json::array({1, 1, 0}));
  for (const char* key : {"repeated_start", "stop", "transmitted", "overrun"}) {
    EXPECT_TRUE(j[key].is_boolean()) << key;
  }
  EXPECT_EQ(j["stop"], true);
  EXPECT_EQ(j["repeated_start"], false);
}

TEST(CliFormatJsonl, NullCases) {
  const auto f = MakeFormatter(Format::Jsonl);
  MessageView m = Write50();
  m.acks.reset();  // acks not detected
  m.overrun = true;
  m.end_date = 0.0;
  json j = json::parse(f->Message(m));
  EXPECT_TRUE(j["acks"].is_null());
  EXPECT_TRUE(j["end_time"].is_null());
  EXPECT_EQ(j["end_date"], 0.0);
  EXPECT_EQ(j["overrun"], true);

  MessageView empty;  // a message without bytes
  empty.date = At(1, 2, 3, 4);
  empty.end_date = empty.date;
  empty.acks = std::vector<uint8_t>{};
  j = json::parse(f->Message(empty));
  EXPECT_TRUE(j["address"].is_null());
  EXPECT_EQ(j["data"], json::array());
  EXPECT_EQ(j["acks"], json::array());
}

TEST(CliFormatJsonl, OtherEvents) {
  const auto f = MakeFormatter(Format::Jsonl);
  json j = json::parse(f->Trigger({At(8, 0, 0, 5), true}));
  EXPECT_EQ(Keys(j), (std::set<std::string>{"event", "time", "date", "direction"}));
  EXPECT_EQ(j["event"], "trigger");
  EXPECT_EQ(j["time"], "2026-12-22T08:00:00.005");
  EXPECT_EQ(j["direction"], true);

  j = json::parse(f->Slave({2, 0xA1, true}));
  EXPECT_EQ(Keys(j), (std::set<std::string>{"event", "slave", "address", "request"}));
  EXPECT_EQ(j["slave"], 2);
  EXPECT_EQ(j["address"], 161);
  EXPECT_EQ(j["request"], true);

  j = json::parse(f->Status({1, 3, true, 0.0}));
  EXPECT_EQ(Keys(j), (std::set<std::string>{"event", "status", "line_status"}));
  EXPECT_EQ(j["status"], 1);
  EXPECT_EQ(j["line_status"], 3);
}

TEST(CliFormatCsv, HeaderAndRowsHaveTheSameColumns) {
  const auto f = MakeFormatter(Format::Csv);
  ASSERT_TRUE(f->Header());
  EXPECT_EQ(*f->Header(),
            "event,time,end_time,date,end_date,address,data,acks,repeated_start,stop,"
            "transmitted,overrun,status,line_status,direction,slave,request");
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
  EXPECT_EQ(column(row, "time"), "2026-12-22T17:45:01.123");
  EXPECT_EQ(column(row, "address"), "160");
  EXPECT_EQ(column(row, "data"), "A0 01 02");
  EXPECT_EQ(column(row, "acks"), "1 1 0");
  EXPECT_EQ(column(row, "stop"), "true");
  EXPECT_EQ(column(row, "overrun"), "false");
  EXPECT_DOUBLE_EQ(std::stod(column(row, "date")), Write50().date);
  EXPECT_EQ(column(row, "status"), "");

  MessageView m;
  m.overrun = true;
  row = SplitCsv(f->Message(m));
  ASSERT_EQ(row.size(), header.size());
  EXPECT_EQ(column(row, "end_time"), "");
  EXPECT_EQ(column(row, "address"), "");
  EXPECT_EQ(column(row, "acks"), "");

  for (const std::string& line : {f->Trigger({At(1, 0, 0, 0), false}), f->Slave({1, 0x42, false}),
                                  f->Status({0, 0, true, 0.0})}) {
    EXPECT_EQ(SplitCsv(line).size(), header.size()) << line;
  }
  row = SplitCsv(f->Slave({3, 0x42, false}));
  EXPECT_EQ(column(row, "slave"), "3");
  EXPECT_EQ(column(row, "address"), "66");
  EXPECT_EQ(column(row, "request"), "false");
}

TEST(CliFormatText, MessageLine) {
  const auto f = MakeFormatter(Format::Text);
  EXPECT_FALSE(f->Header());
  EXPECT_EQ(f->Message(Write50()), "17:45:01.123      3 ms  S  50 W  01 02! P");
}

TEST(CliFormatText, Marks) {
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

TEST(CliFormatText, OtherEvents) {
  const auto f = MakeFormatter(Format::Text);
  EXPECT_EQ(f->Status({0, 0, true, At(1, 0, 0, 0)}), "01:00:00.000  status: connected");
  EXPECT_EQ(f->Status({0, 0, false, At(1, 0, 0, 0)}), "01:00:00.000  status: disconnected");
  EXPECT_EQ(f->Status({1, 1, true, At(1, 0, 0, 0)}),
            "01:00:00.000  status: line status 1 (clock line stuck)");
  EXPECT_EQ(f->Trigger({At(1, 0, 0, 7), true}), "01:00:00.007  trigger, direction 1");
  EXPECT_EQ(f->Slave({2, 0xA1, true}), "slave 2 must send data: 50 R");
  EXPECT_EQ(f->Slave({1, 0x42, false}), "slave 1 addressed: 21 W");
}

}  // namespace
}  // namespace quenlo::cli
