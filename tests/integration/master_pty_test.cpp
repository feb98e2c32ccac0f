// The control as bus master through a real pseudo-terminal on the real clock: the simulated
// adapter with its default devices carries out what the control sends, and the host reads back
// what it wrote, alone on the bus and while another master's traffic streams past.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "control/quenlo_ctrl.h"
#include "platform/ports.h"
#include "sim/pty_link.h"

namespace quenlo {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kPort = 241;
// A guard only: every wait ends as soon as its condition holds.
constexpr uint32_t kGuardMs = 15000;

Variant I2Array(const Bytes& bytes) {
  SafeArray a(VT_I2, 0, static_cast<uint32_t>(bytes.size()));
  for (size_t i = 0; i < bytes.size(); ++i) a.I2At(static_cast<uint32_t>(i)) = bytes[i];
  return Variant::Array(std::move(a));
}

Bytes Cat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

struct Seen {
  Bytes bytes;
  bool own;
  DATE start;
  DATE end;
};

struct Host : IQuenloEvents {
  CQuenloCtrl* ctrl = nullptr;
  std::vector<Seen> seen;
  int enabled = 0;
  void OnI2CMessage(int16_t) override {
    const CI2CMessageRecord& m = ctrl->m_CurrentMessage;
    const uint8_t* data = m.pbData.get();
    seen.push_back({data ? Bytes(data, data + m.wLength) : Bytes{}, ctrl->GetTransmitted() != 0,
                    ctrl->GetTimeStamp(), ctrl->GetEndTimeStamp()});
  }
  void OnStatus(int32_t status) override { enabled += status == Status_Enabled; }
  // The last message the control's own transfer was reported with, from a mark on.
  const Seen* LastOwn(size_t from) const {
    for (size_t i = seen.size(); i > from; --i) {
      if (seen[i - 1].own) return &seen[i - 1];
    }
    return nullptr;
  }
};

class MasterPty : public ::testing::TestWithParam<uint8_t> {
 protected:
  explicit MasterPty(uint8_t type = Dev_Quay)
      : link_(sim::AdapterConfig{.device_type = type}), site_(&host_) {
    host_.ctrl = &ctrl_;
    ctrl_.SetClientSite(&site_);
  }
  ~MasterPty() override {
    if (ctrl_.GetEnabled()) ctrl_.SetEnabled(FALSE);
    link_.Stop();
    PortNamespace::Instance().RemoveAlias(kPort);
  }
  void Connect() {
    link_.adapter().AddDefaultDevices();
    ASSERT_EQ(link_.Start(), 0u);
    PortNamespace::Instance().RegisterAlias(kPort, link_.path());
    ctrl_.SetComPort(kPort);
    ctrl_.SetEnabled(TRUE);
    ASSERT_TRUE(Run([&] { return host_.enabled > 0; }));
    ASSERT_EQ(ctrl_.LinkState, LINK_RUNNING);
  }
  bool Run(const std::function<bool()>& pred) { return ctrl_.GetWindow().RunUntil(pred, kGuardMs); }
  bool Idle() const { return ctrl_.IsMasterIdle() && ctrl_.m_MasterQueue.IsEmpty(); }
  // Runs the loop until the master has nothing left to do and a report of its own has come
  // since the mark; returns that report's bytes.
  Bytes RunUntilReported(size_t mark) {
    if (!Run([&] { return Idle() && host_.LastOwn(mark) != nullptr; })) return {};
    return host_.LastOwn(mark)->bytes;
  }
  Bytes Write(const Bytes& data) {
    const size_t mark = host_.seen.size();
    if (!ctrl_.Transmit(0xA0, I2Array(data), Variant::Missing(), Variant::Missing())) return {};
    return RunUntilReported(mark);
  }
  Bytes Read(int16_t length, Variant position = Variant::Missing(),
             Variant offset = Variant::Missing()) {
    const size_t mark = host_.seen.size();
    if (!ctrl_.Request(0xA1, length, position, offset)) return {};
    return RunUntilReported(mark);
  }

  sim::PtyLink link_;
  Host host_;
  TypedEventSite site_;
  CQuenloCtrl ctrl_;
};

class MasterPtyTypes : public MasterPty {
 protected:
  MasterPtyTypes() : MasterPty(GetParam()) {}
};

TEST_P(MasterPtyTypes, WhatIsWrittenReadsBack) {
  Connect();
  const Bytes data = {0x30, 0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04};
  EXPECT_EQ(Write(data), Cat({0xA0}, data));
  EXPECT_EQ(Read(0, Variant::I2(8), Variant::I2(0x30)),
            Cat({0xA1}, Bytes(data.begin() + 1, data.end())))
      << "a register read: the pointer, then eight bytes";
  EXPECT_EQ(Write({0x32}), (Bytes{0xA0, 0x32}));
  EXPECT_EQ(Read(3), (Bytes{0xA1, 0xBE, 0xEF, 0x01}))
      << "a plain read from where the device points";
}

INSTANTIATE_TEST_SUITE_P(Types, MasterPtyTypes, ::testing::Values(Dev_Quay, Dev_Rook, Dev_Tarn),
                         [](const auto& info) { return "Type" + std::to_string(info.param); });

TEST_F(MasterPty, AStreamedWriteIsRefilledAcrossTheLine) {
  Connect();
  Bytes data(200);
  std::iota(data.begin(), data.end(), uint8_t{0});
  data[0] = 0x40;
  EXPECT_EQ(Write(data), Cat({0xA0}, data));
  EXPECT_FALSE(link_.adapter().waiting_for_refill());
  // The page at 0x40 holds the last 16 bytes the write put there.
  Bytes page(16);
  for (size_t i = 1; i < data.size(); ++i) page[(i - 1) % 16] = data[i];
  EXPECT_EQ(Read(0, Variant::I2(16), Variant::I2(0x40)), Cat({0xA1}, page));
}

// Another master's traffic streams past while the control writes and reads it back: the
// adapter keeps the two apart on the bus and in its report (the other master waits while the
// adapter's own transfer has the bus), so every transfer completes with the bytes asked for,
// every watched message arrives whole, and the host's time stamps never go back.
TEST_F(MasterPty, TransfersInterleaveWithOtherTrafficOnOneClock) {
  sim::PumpOptions pump;
  pump.enabled = true;
  pump.messages_per_second = 500;
  link_.SetPump(pump);
  Connect();
  ASSERT_TRUE(Run([&] { return link_.pumped() >= 20; }));
  for (uint8_t i = 0; i < 40; ++i) {
    if (i % 4 == 3) {
      // A streamed write, which holds the bus while it waits for each refill to cross the line.
      Bytes data(40);
      std::iota(data.begin(), data.end(), static_cast<uint8_t>(i));
      data[0] = 0x00;
      ASSERT_EQ(Write(data), Cat({0xA0}, data)) << int{i};
      Bytes page(16);
      for (size_t k = 1; k < data.size(); ++k) page[(k - 1) % 16] = data[k];
      ASSERT_EQ(Read(0, Variant::I2(16), Variant::I2(0x00)), Cat({0xA1}, page)) << int{i};
    } else {
      const Bytes data = {static_cast<uint8_t>(0x80 + 2 * i), i, static_cast<uint8_t>(~i)};
      ASSERT_EQ(Write(data), Cat({0xA0}, data)) << int{i};
      ASSERT_EQ(Read(0, Variant::I2(2), Variant::I2(data[0])),
                (Bytes{0xA1, i, static_cast<uint8_t>(~i)}))
          << int{i};
    }
    // Some of the other master's traffic between one round trip and the next.
    const uint64_t pumped = link_.pumped();
    ASSERT_TRUE(Run([&] { return link_.pumped() >= pumped + 2; }));
  }
  // The generator's messages: writes of a pointer to 0xA0 or 0x90, reads of 8 or 2 bytes from
  // them, and the address 0xA4 alone.
  size_t watched = 0;
  for (size_t i = 0; i < host_.seen.size(); ++i) {
    const Seen& m = host_.seen[i];
    if (i > 0) {
      EXPECT_GE(m.start, host_.seen[i - 1].start) << "time went back at message " << i;
    }
    if (m.own || m.bytes.empty()) continue;
    ++watched;
    const size_t n = m.bytes.size();
    switch (m.bytes[0]) {
      case 0xA0:
      case 0x90:
        EXPECT_EQ(n, 2u) << i;
        break;
      case 0xA1:
        EXPECT_EQ(n, 9u) << i;
        break;
      case 0x91:
        EXPECT_EQ(n, 3u) << i;
        break;
      case 0xA4:
        EXPECT_EQ(n, 1u) << i;
        break;
      default:
        ADD_FAILURE() << "message " << i << " from address byte " << int{m.bytes[0]};
    }
  }
  EXPECT_GT(watched, 80u);
}

}  // namespace
}  // namespace quenlo
