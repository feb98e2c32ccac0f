// `quenlo transfer` and `quenlo detect` end to end: the built command against simulated adapters
// on pseudo-terminals, its own (--simulate) or one the test holds, whose bus and registers the
// test then reads. What was written is read back, each refusal on the bus ends the run with one
// line and nothing after it reaches the bus, and a malformed command line opens nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "integration/cli_command.h"
#include "protocol/commands.h"
#include "sim/devices.h"
#include "sim/pty_link.h"

namespace quenlo {
namespace {

using namespace cli_test;

// A simulated adapter the test holds: of this type, with the EEPROM at 0x50 and the sensor at
// 0x48 when devices, carrying out master transfers when master.
std::unique_ptr<sim::PtyLink> HeldAdapter(uint8_t type = Dev_Quay, bool devices = true,
                                          bool master = true) {
  sim::AdapterConfig config;
  config.device_type = type;
  config.master_transfers = master;
  auto link = std::make_unique<sim::PtyLink>(config);
  if (devices) link->adapter().AddDefaultDevices();
  EXPECT_EQ(link->Start(), 0u);
  return link;
}

Outcome Transfer(std::vector<std::string> args) {
  args.insert(args.begin(), "transfer");
  return Run(args);
}

TEST(CliTransfer, WhatIsWrittenIsReadBackInTheSameRun) {
  const Outcome run = Transfer({"--simulate", "w2@0x50", "0x00", "0xAB", "w1@0x50", "0x00", "r1"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "0xab\n");
  EXPECT_EQ(run.err, "") << "a transfer that worked says nothing on stderr";
}

TEST(CliTransfer, RunsOneAfterAnotherOnTheSameBus) {
  auto link = HeldAdapter();
  struct Step {
    std::vector<std::string> messages;
    std::string out;
  };
  const Step steps[] = {
      // Three bytes from 0x10 on; the first byte written is the EEPROM's pointer.
      {{"w4@0x50", "0x10", "0xDE", "0xAD", "0xBE"}, ""},
      {{"w1@0x50", "0x10", "r3"}, "0xde 0xad 0xbe\n"},
      // A read after the write to its device follows it; the next read goes on from there.
      {{"w1@0x50", "0x11", "r1@0x50", "r2"}, "0xad\n0xbe 0xff\n"},
      // The sensor's identity register, then the same register read again on its own.
      {{"w1@0x48", "0x07", "r2"}, "0x5a 0x17\n"},
      {{"r2@72"}, "0x5a 0x17\n"},
  };
  for (const Step& s : steps) {
    std::vector<std::string> args = {"--device", link->path()};
    args.insert(args.end(), s.messages.begin(), s.messages.end());
    const Outcome run = Transfer(args);
    EXPECT_EQ(run.code, 0) << Joined(s.messages) << run.err;
    EXPECT_EQ(run.out, s.out) << Joined(s.messages);
  }
  std::vector<uint8_t> stored;
  link->adapter().WithBus([&](sim::Bus& bus) {
    const auto& eeprom = dynamic_cast<const sim::Eeprom&>(*bus.Find(0x50));
    stored.assign(eeprom.memory().begin() + 0x10, eeprom.memory().begin() + 0x13);
  });
  EXPECT_EQ(stored, (std::vector<uint8_t>{0xDE, 0xAD, 0xBE}));
}

TEST(CliTransfer, LongWritesAreStreamedToTheAdapter) {
  // The pointer and 100 bytes: the adapter asks for the bytes past its buffer's 32 as it sends.
  // The EEPROM's page write wraps within its 16 bytes, so each holds the last byte written there.
  std::vector<std::string> args = {"--simulate", "w101@0x50", "0x00"};
  for (int k = 1; k <= 100; ++k) args.push_back(std::to_string(k));
  for (const char* m : {"w1@0x50", "0x00", "r16"}) args.push_back(m);
  std::string page;
  char buf[8];
  for (int a = 0; a < 16; ++a) {
    const int last = a + 1 + 16 * ((99 - a) / 16);
    std::snprintf(buf, sizeof buf, a == 0 ? "0x%02x" : " 0x%02x", last);
    page += buf;
  }
  const Outcome run = Transfer(args);
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, page + "\n");
}

// Past 32767 bytes what is left of a write no longer fits a signed 16-bit count; a read past it
// no longer fits Request's length. Both go to their end, in one run: the EEPROM's last page
// holds the last bytes written, and a read gives every byte of the EEPROM in turn.
TEST(CliTransfer, WritesAndReadsPast32767Bytes) {
  for (const size_t length : {32767, 32768, 32784, 65535}) {
    std::vector<std::string> args = {"--simulate", "--bitrate", "400000",
                                     'w' + std::to_string(length) + "@0x50", "0x00"};
    for (size_t k = 1; k < length; ++k) args.push_back(std::to_string(k & 0xFF));
    const size_t read = std::min<size_t>(length, 65534);
    // The read after the pointer's read back is a transfer of its own: it goes on from there.
    for (const std::string& m : {std::string("w1@0x50"), std::string("0x00"), std::string("r16"),
                                 'r' + std::to_string(read) + "@0x50"}) {
      args.push_back(m);
    }
    std::vector<int> page(16);
    for (size_t k = 1; k < length; ++k) page[(k - 1) % 16] = static_cast<int>(k & 0xFF);
    std::string expected;
    char buf[8];
    for (size_t a = 0; a < 16; ++a) {
      std::snprintf(buf, sizeof buf, a == 0 ? "0x%02x" : " 0x%02x", page[a]);
      expected += buf;
    }
    const Outcome run = Transfer(args);
    EXPECT_EQ(run.code, 0) << length << run.err;
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 2u) << length;
    EXPECT_EQ(lines[0], expected) << length;
    EXPECT_EQ(lines[1].size(), read * 5 - 1) << length << ": every byte read, \"0x12\" and a space";
    EXPECT_TRUE(Contains(lines[1], " " + expected + " ")) << "the EEPROM's memory over and over";
  }
}

// A read after a write takes its length from the adapter's follow-on register; every length it
// allows is read in full, first in a run or after another, 255 included.
TEST(CliTransfer, ReadsAfterAWriteOfEveryLengthTheyAllow) {
  struct Case {
    std::vector<std::string> messages;
    std::vector<size_t> read;  // the bytes on each output line
  };
  const Case cases[] = {
      {{"w1@0x50", "0x00", "r254"}, {254}},
      {{"w1@0x50", "0x00", "r255"}, {255}},
      {{"w1@0x50", "0x00", "r4", "w1@0x50", "0x00", "r255"}, {4, 255}},
      {{"w1@0x50", "0x00", "r255", "w1@0x50", "0x00", "r255", "w1@0x50", "0x00", "r1"},
       {255, 255, 1}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--simulate"};
    args.insert(args.end(), c.messages.begin(), c.messages.end());
    const Outcome run = Transfer(args);
    EXPECT_EQ(run.code, 0) << Joined(c.messages) << run.err;
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_EQ(lines.size(), c.read.size()) << Joined(c.messages);
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].size(), c.read[i] * 5 - 1) << Joined(c.messages) << " line " << i;
    }
  }
}

TEST(CliTransfer, BitrateReachesTheAdaptersDivisor) {
  auto link = HeldAdapter();
  const std::pair<const char*, uint8_t> rates[] = {
      {"50000", 0x60}, {"100000", 0xB0}, {"200000", 0xD8}, {"400000", 0xEC}};
  for (const auto& [rate, divisor] : rates) {
    const Outcome run = Transfer({"--device", link->path(), "--bitrate", rate, "r1@0x50"});
    EXPECT_EQ(run.code, 0) << rate << run.err;
    EXPECT_EQ(link->adapter().registers()[REG_TX_DIVISOR], divisor) << rate;
  }
}

TEST(CliTransfer, JsonLinesAreTheMessagesAsTheMonitorPrintsThem) {
  const Outcome run = Transfer({"--simulate", "--format", "jsonl", "w1@0x50", "0x00", "r2"});
  ASSERT_EQ(run.code, 0) << run.err;
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 2u) << run.out;
  const nlohmann::json write = nlohmann::json::parse(lines[0]);
  const nlohmann::json read = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(write["event"], "message");
  EXPECT_EQ(write["address"], 0xA0);
  EXPECT_EQ(write["data"], nlohmann::json::array({0x00}));
  EXPECT_EQ(write["acks"], nlohmann::json::array({1, 1})) << "acknowledges are detected";
  EXPECT_EQ(write["address_acked"], true);
  EXPECT_EQ(write["data_acked"], nlohmann::json::array({true}));
  EXPECT_EQ(write["transmitted"], true);
  EXPECT_EQ(write["stop"], false) << "the read follows after a repeated start";
  EXPECT_EQ(read["address"], 0xA1);
  EXPECT_EQ(read["data"], nlohmann::json::array({0xFF, 0xFF}));
  // The control's last entry is inverted; on the bus the master did not acknowledge the last.
  EXPECT_EQ(read["acks"], nlohmann::json::array({1, 1, 1}));
  EXPECT_EQ(read["address_acked"], true);
  EXPECT_EQ(read["data_acked"], nlohmann::json::array({true, false}));
  EXPECT_EQ(read["repeated_start"], true);
  EXPECT_EQ(read["transmitted"], false);
  EXPECT_EQ(read["stop"], true);
  EXPECT_EQ(read["addr7"], 0x50);
  EXPECT_EQ(read["rw"], "R");
}

TEST(CliTransfer, MalformedCommandLinesOpenNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  // A device that does not exist: a command that got as far as opening it would say so.
  const std::string absent = "/dev/quenlo-test-absent";
  const Case cases[] = {
      {{"w1@0xA0", "0x00"}, "quenlo transfer: w1@0xA0: 0xA0 is not a 7-bit address"},
      {{"r1@0x80"}, "the address byte 0x80 is the device at 0x40"},
      {{"r1@08"},
       "quenlo transfer: r1@08: 08 is not a 7-bit address (0x00 to 0x7F, as 0x50 or 80); a number "
       "with a leading 0 is octal, digits 0 to 7"},
      {{"w1@0x50", "0x100"}, "quenlo transfer: w1@0x50: 0x100 is not a byte"},
      {{"w2@0x50", "0x00", "256"}, "256 is not a byte"},
      {{"w3@0x50", "0x00"}, "w3@0x50 writes 3 bytes, but only 1 follow"},
      {{"r4"}, "r4 has no address"},
      {{"q1@0x50"}, "q1@0x50 is not a message"},
      {{"w1@0x50", "0x00", "r300"}, "255 bytes at most"},
      {{"r65535@0x50"}, "r65535@0x50: the length of a read is 1 to 65534 bytes"},
      {{"r4x@0x50"}, "r4x@0x50: \"4x\" is not a number; the length of a read is 1 to 65534"},
      {{"--bitrate", "300000", "r1@0x50"}, "300000 not in {50000,100000,200000,400000}"},
      {{"--format", "csv", "r1@0x50"}, "csv not in {text,jsonl}"},
      {{}, "give the messages to run, as i2ctransfer takes them: w1@0x50 0x00 r2 writes"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--device", absent};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome run = Transfer(args);
    EXPECT_EQ(run.code, 2) << Joined(c.args) << run.err;
    EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
    EXPECT_TRUE(Contains(run.err, c.says)) << Joined(c.args) << "\n" << run.err;
    EXPECT_FALSE(Contains(run.err, absent)) << run.err;
    EXPECT_EQ(run.out, "");
  }
  const Outcome nowhere = Transfer({"r1@0x50"});
  EXPECT_EQ(nowhere.code, 2);
  EXPECT_EQ(nowhere.err,
            "quenlo transfer: say where the adapter is: --port N, --device PATH or --simulate\n");
}

TEST(CliTransfer, RefusalOnTheBusEndsTheRunThere) {
  auto link = HeldAdapter();
  struct Case {
    std::vector<std::string> messages;
    std::string says;
  };
  const Case cases[] = {
      {{"w1@0x51", "0x00", "w2@0x50", "0x00", "0x77"},
       "no device acknowledged address 0x51 for w1@0x51"},
      {{"r2@0x30", "w2@0x50", "0x00", "0x77"}, "no device acknowledged address 0x30 for r2@0x30"},
      // The sensor has no register 9.
      {{"w1@0x48", "0x09", "w2@0x50", "0x00", "0x77"},
       "the device at 0x48 did not acknowledge byte 1 of w1@0x48 (0x09)"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--device", link->path()};
    args.insert(args.end(), c.messages.begin(), c.messages.end());
    const Outcome run = Transfer(args);
    EXPECT_EQ(run.code, 1) << Joined(c.messages) << run.err;
    EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
    EXPECT_TRUE(Contains(run.err, c.says)) << run.err;
    EXPECT_TRUE(Contains(run.err, link->path())) << "names the adapter: " << run.err;
    EXPECT_EQ(run.out, "");
  }
  // The write after each refusal never reached the EEPROM.
  uint8_t first = 0;
  link->adapter().WithBus([&](sim::Bus& bus) {
    first = dynamic_cast<const sim::Eeprom&>(*bus.Find(0x50)).memory()[0];
  });
  EXPECT_EQ(first, sim::Eeprom::kErased);
}

TEST(CliTransfer, AdapterThatCannotDoWhatIsAsked) {
  struct Case {
    uint8_t type;
    std::vector<std::string> args;
    std::string says;
  };
  const Case cases[] = {
      {Dev_Pell, {"r1@0x50"}, "is device type 1 (Dev_Pell), which cannot be bus master"},
      {Dev_Sable, {"w0@0x50"}, "is device type 5 (Dev_Sable), which cannot be bus master"},
      {Dev_Quay,
       {"--hold", "w1@0x50", "0x00", "r1"},
       "is device type 2 (Dev_Quay), which cannot hold the bus"},
  };
  for (const Case& c : cases) {
    auto link = HeldAdapter(c.type);
    std::vector<std::string> args = {"--device", link->path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome run = Transfer(args);
    EXPECT_EQ(run.code, 1) << run.err;
    EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
    EXPECT_TRUE(Contains(run.err, c.says)) << run.err;
    const std::vector<uint8_t> singles = link->adapter().single_commands();
    EXPECT_EQ(std::count(singles.begin(), singles.end(), CMD_START_WRITE), 0)
        << "no transfer was started";
  }
}

TEST(CliTransfer, HeldMessagesOnAnAdapterThatCanHold) {
  auto link = HeldAdapter(Dev_Tarn);
  link->adapter().WithBus([](sim::Bus& bus) {
    auto& eeprom = dynamic_cast<sim::Eeprom&>(*bus.Find(0x50));
    eeprom.memory()[0x20] = 0x12;
    eeprom.memory()[0x21] = 0x34;
  });
  const Outcome run = Transfer({"--device", link->path(), "--hold", "w1@0x50", "0x20", "r2"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "0x12 0x34\n");
  EXPECT_FALSE(link->adapter().bus_held()) << "the last message gives the bus its stop";
}

TEST(CliTransfer, ReportThatNeverComes) {
  // The adapter takes the master commands and does nothing with them.
  auto link = HeldAdapter(Dev_Quay, false, false);
  const Outcome run = Transfer({"--device", link->path(), "w1@0x50", "0x00"});
  EXPECT_EQ(run.code, 1) << run.err;
  EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
  EXPECT_TRUE(Contains(run.err, "did not report w1@0x50 within 5 s")) << run.err;
  EXPECT_EQ(link->adapter().close_count(), 1u) << "closed cleanly";
}

TEST(CliTransfer, InterruptedWhileItWaits) {
  auto link = HeldAdapter(Dev_Quay, false, false);
  Command command({"transfer", "--device", link->path(), "w1@0x50", "0x00", "r1"});
  ASSERT_TRUE(WaitFor([&] {
    const std::vector<uint8_t> singles = link->adapter().single_commands();
    return std::count(singles.begin(), singles.end(), CMD_START_WRITE) > 0;
  }));
  command.Signal(SIGINT);
  EXPECT_EQ(command.Finish(), 1);
  EXPECT_EQ(command.err(), "interrupted after 0 of 1 message; the adapter on " + link->path() +
                               " was closed cleanly\n");
  EXPECT_TRUE(WaitFor([&] { return link->adapter().close_count() == 1; }));
}

size_t Polls(sim::PtyLink& link) {
  const std::vector<uint8_t> singles = link.adapter().single_commands();
  return static_cast<size_t>(std::count(singles.begin(), singles.end(), CMD_POLL));
}

// An adapter that acknowledges a second late makes each command of a transfer take seconds; a
// signal does not wait for them: the command that waits is given up, the ones after it wait
// for nothing (no poll goes out after the signal), and the run says it was interrupted.
TEST(CliTransfer, SignalWhileTheAdapterAcknowledgesLate) {
  auto link = HeldAdapter();
  link->adapter().ChangeFaults([](sim::Faults& f) { f.late_ack_ms = 1000; });
  Command command({"transfer", "--device", link->path(), "w2@0x50", "0x00", "0x01", "w2@0x50",
                   "0x00", "0x02", "w2@0x50", "0x00", "0x03"});
  // The control polls: it waits for a late acknowledge.
  ASSERT_TRUE(WaitFor([&] { return Polls(*link) > 0; }));
  const size_t polls = Polls(*link);
  command.Signal(SIGINT);
  EXPECT_EQ(command.Finish(), 1);
  EXPECT_EQ(Lines(command.err()).size(), 1u) << command.err();
  EXPECT_TRUE(Contains(command.err(), "interrupted after ")) << command.err();
  EXPECT_TRUE(Contains(command.err(), link->path() + " was closed cleanly")) << command.err();
  EXPECT_TRUE(WaitFor([&] { return link->adapter().close_count() == 1; }));
  // One that was on its way when the signal came, at most; a command waited out polls 16 times.
  EXPECT_LE(Polls(*link), polls + 2);
}

// Late acknowledges make the setup of a write take seconds before its start byte goes out; the
// report is awaited from then on, so a write the adapter does carry out is not called missing.
TEST(CliTransfer, LateAcknowledgesDoNotMakeAMissingReport) {
  auto link = HeldAdapter();
  link->adapter().ChangeFaults([](sim::Faults& f) { f.late_ack_ms = 300; });
  std::vector<std::string> args = {"--device", link->path(), "--format",
                                   "jsonl",    "w17@0x50",   "0x00"};
  for (int i = 1; i <= 16; ++i) args.push_back(std::to_string(i));
  const Outcome run = Transfer(args);
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(run.out.empty());
  std::array<uint8_t, 16> memory{};
  link->adapter().WithBus([&](sim::Bus& bus) {
    const auto& eeprom = dynamic_cast<const sim::Eeprom&>(*bus.Find(0x50));
    std::copy_n(eeprom.memory().begin(), memory.size(), memory.begin());
  });
  for (size_t i = 0; i < memory.size(); ++i) EXPECT_EQ(memory[i], i + 1) << i;
}

// The adapter goes away right after it reported the first write: the second write's commands
// find the line gone, and the run says the adapter was lost, not that a report never came.
TEST(CliTransfer, HangUpRightAfterAReport) {
  auto link = HeldAdapter();
  link->HangUp(30);
  const Outcome run =
      Transfer({"--device", link->path(), "w2@0x50", "0x00", "0x01", "w2@0x50", "0x00", "0x02"});
  EXPECT_EQ(run.code, 1) << run.err;
  EXPECT_EQ(run.err, "lost the adapter on " + link->path() + "\n");
}

// The control sends a write ten times when its reports do not match it, then gives up: the
// tenth report that differs is the last there is.
TEST(CliTransfer, ReportsThatNeverMatch) {
  struct Case {
    int altered;
    std::optional<int> code;
    std::string err;
  };
  const Case cases[] = {
      {9, 0, ""},
      {10, 1, "reported w2@0x50 differently from what was sent, 10 times"},
  };
  for (const Case& c : cases) {
    auto link = HeldAdapter();
    link->adapter().ChangeMasterFaults(
        [&](sim::MasterFaults& f) { f.altered_reports = c.altered; });
    const Outcome run = Transfer({"--device", link->path(), "w2@0x50", "0x00", "0x5A"});
    EXPECT_EQ(run.code, c.code) << c.altered << ": " << run.err;
    EXPECT_EQ(Lines(run.err).size(), c.err.empty() ? 0u : 1u) << run.err;
    EXPECT_TRUE(Contains(run.err, c.err)) << run.err;
  }
}

// The grid i2cdetect prints, with these addresses answering, the range first to last probed.
std::string Grid(const std::vector<int>& present, int first = 0x08, int last = 0x77) {
  std::string grid = "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f\n";
  char buf[8];
  for (int row = 0; row < 0x80; row += 0x10) {
    std::snprintf(buf, sizeof buf, "%02x: ", row);
    grid += buf;
    for (int a = row; a < row + 0x10; ++a) {
      if (a < first || a > last) {
        grid += "   ";
      } else if (std::find(present.begin(), present.end(), a) != present.end()) {
        std::snprintf(buf, sizeof buf, "%02x ", a);
        grid += buf;
      } else {
        grid += "-- ";
      }
    }
    grid += "\n";
  }
  return grid;
}

TEST(CliDetect, TheSimulatedBusHasItsTwoDevices) {
  Command detect({"detect", "--simulate"});
  EXPECT_EQ(detect.Finish(), 0) << detect.err();
  EXPECT_EQ(detect.out(), Grid({0x48, 0x50}));
  EXPECT_EQ(detect.err(), "");
}

// `quenlo sim` on its own, as a person starts it in another terminal, has the same bus.
TEST(CliDetect, TheSimCommandsBusHasTheTwoDevicesToo) {
  Command sim({"sim", "--no-traffic"});
  ASSERT_TRUE(sim.WaitForLines(1)) << sim.err();
  const std::string path = sim.out().substr(0, sim.out().find('\n'));
  Command detect({"detect", "--device", path});
  EXPECT_EQ(detect.Finish(), 0) << detect.err();
  EXPECT_EQ(detect.out(), Grid({0x48, 0x50}));
  Command transfer(
      {"transfer", "--device", path, "w2@0x50", "0x07", "0x5A", "w1@0x50", "0x07", "r1"});
  EXPECT_EQ(transfer.Finish(), 0) << transfer.err();
  EXPECT_EQ(transfer.out(), "0x5a\n");
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Finish(), 0);
}

// i2cdetect's range: 0x08 to 0x77, the reserved addresses below and above it with -a alone.
TEST(CliDetect, ScansFromEightToSeventySevenAsI2cdetectDoes) {
  auto link = HeldAdapter(Dev_Tarn, false);
  link->adapter().WithBus([](sim::Bus& bus) {
    for (uint8_t a : {0x00, 0x02, 0x07, 0x08, 0x1A, 0x77, 0x78, 0x7F}) bus.Add<sim::Eeprom>(a);
  });
  Command detect({"detect", "--device", link->path()});
  EXPECT_EQ(detect.Finish(), 0) << detect.err();
  EXPECT_EQ(detect.out(), Grid({0x08, 0x1A, 0x77}));
  Command all({"detect", "--device", link->path(), "-a"});
  EXPECT_EQ(all.Finish(), 0) << all.err();
  EXPECT_EQ(all.out(), Grid({0x00, 0x02, 0x07, 0x08, 0x1A, 0x77, 0x78, 0x7F}, 0x00, 0x7F));
}

TEST(CliDetect, AdapterThatCannotBeMaster) {
  auto link = HeldAdapter(Dev_Sable);
  Command detect({"detect", "--device", link->path()});
  EXPECT_EQ(detect.Finish(), 1);
  EXPECT_EQ(detect.out(), "") << "no grid without a scan";
  EXPECT_TRUE(Contains(detect.err(), "cannot be bus master")) << detect.err();
}

}  // namespace
}  // namespace quenlo
