// End to end through a real pseudo-terminal: a simulated adapter on a PtyLink streams messages
// that carry a sequence number, a control connected to the link's path decodes them, and its
// I2CMessage handler measures the latency from the adapter's write to the handler, the
// messages lost, the rate and the CPU time per message. Two runs: paced at 921600 baud, and as
// fast as the pty takes the bytes (with a bounded number of messages in flight, so the queues
// stay bounded and the rate is what the whole path sustains).
//
// The figures go out as one JSON object on the last line.
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "control/quenlo_ctrl.h"
#include "platform/ports.h"
#include "sim/encoder.h"
#include "sim/pty_link.h"

namespace {

using namespace quenlo;
using Clock = std::chrono::steady_clock;

constexpr int kAliasNumber = 255;
constexpr uint8_t kAddressByte = 0xA0;
constexpr size_t kSeqBytes = 4;
constexpr size_t kMaxMessages = 4'000'000;
constexpr uint64_t kInFlightLimit = 256;  // unpaced run: messages sent and not yet handled
constexpr double kPacedLoad = 0.9;        // share of the line's byte rate offered when paced
constexpr uint32_t kBitsPerByte = 10;
constexpr auto kRunTime = std::chrono::seconds(3);
constexpr auto kDrainGuard = std::chrono::seconds(2);

int64_t Nanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

double ThreadCpuSeconds(clockid_t id) {
  timespec ts{};
  if (clock_gettime(id, &ts) != 0) return 0.0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double ProcessCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
  };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

struct Result {
  std::string name;
  uint64_t sent = 0;
  uint64_t received = 0;
  uint64_t lost = 0;
  uint64_t out_of_order = 0;
  double seconds = 0.0;
  double messages_per_s = 0.0;
  double process_cpu_us_per_msg = 0.0;
  double host_cpu_us_per_msg = 0.0;  // the window thread and the receive thread
  double p50_ms = 0.0;
  double p99_ms = 0.0;
  double max_ms = 0.0;
  double window_wakes_per_s = 0.0;  // times the host's poll found the control's window ready
  double messages_per_wake = 0.0;
  bool connected = false;
};

class Receiver final : public IQuenloEvents {
 public:
  Receiver(CQuenloCtrl& ctrl, std::vector<std::atomic<int64_t>>& sent_at)
      : ctrl_(ctrl), sent_at_(sent_at), seen_(kMaxMessages, false) {
    latencies_ns_.reserve(kMaxMessages);
  }
  void OnI2CMessage(int16_t /*address*/) override {
    const int64_t now = Nanos(Clock::now());
    // The bytes as a C++ host reads them, without the automation array.
    const std::span<const uint8_t> input = ctrl_.InputBytes();
    if (input.size() != 1 + kSeqBytes) return;
    uint32_t seq = 0;
    for (uint32_t i = 1; i <= kSeqBytes; ++i) seq = (seq << 8) | input[i];
    if (seq >= kMaxMessages || seen_[seq]) return;
    seen_[seq] = true;
    if (have_last_ && seq < last_seq_) ++out_of_order_;
    last_seq_ = seq;
    have_last_ = true;
    latencies_ns_.push_back(now - sent_at_[seq].load(std::memory_order_acquire));
    received_.fetch_add(1, std::memory_order_release);
  }
  void OnStatus(int32_t status) override {
    if (status == Status_Enabled) status_seen_ = true;
  }

  uint64_t received() const { return received_.load(std::memory_order_acquire); }
  bool status_seen() const { return status_seen_; }
  std::vector<int64_t>& latencies() { return latencies_ns_; }
  uint64_t out_of_order() const { return out_of_order_; }

 private:
  CQuenloCtrl& ctrl_;
  std::vector<std::atomic<int64_t>>& sent_at_;
  std::vector<bool> seen_;
  std::vector<int64_t> latencies_ns_;
  std::atomic<uint64_t> received_{0};
  uint64_t out_of_order_ = 0;
  uint32_t last_seq_ = 0;
  bool have_last_ = false;
  bool status_seen_ = false;
};

// Runs the control's window until pred holds or the deadline passes, sleeping in poll.
template <typename Pred>
bool RunWindow(CQuenloCtrl& ctrl, Clock::time_point deadline, Pred pred,
               uint64_t* wakes = nullptr) {
  Window& window = ctrl.GetWindow();
  while (!pred()) {
    const auto now = Clock::now();
    if (now >= deadline) return false;
    int64_t limit = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    if (const auto due = window.NextTimerDue()) {
      limit = std::min<int64_t>(limit, std::max<int64_t>(0, *due - ctrl.GetClock().NowMs()));
    }
    // A short cap so the predicate is seen soon after the sender finishes.
    pollfd fd{window.Fd(), POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(std::min<int64_t>(limit, 10))) > 0 && wakes) ++*wakes;
    window.PumpPending();
  }
  return true;
}

Result RunOnce(const std::string& name, bool paced) {
  Result r;
  r.name = name;
  sim::PtyLink link(sim::AdapterConfig{2, 0x23, "OK\r"});
  link.SetPacing(paced);
  if (link.Start() != 0) return r;
  PortNamespace::Instance().RegisterAlias(kAliasNumber, link.path());

  std::vector<std::atomic<int64_t>> sent_at(kMaxMessages);
  CQuenloCtrl ctrl;
  Receiver receiver(ctrl, sent_at);
  TypedEventSite site(&receiver);
  ctrl.SetClientSite(&site);
  ctrl.SetComPort(kAliasNumber);
  ctrl.SetBaudRate(Baud_921k6);
  try {
    ctrl.SetEnabled(TRUE);
  } catch (const DispatchException& e) {
    std::fprintf(stderr, "%s: cannot open %s: %s\n", name.c_str(), link.path().c_str(),
                 e.description().c_str());
    return r;
  }
  RunWindow(ctrl, Clock::now() + std::chrono::seconds(10), [&] { return receiver.status_seen(); });
  r.connected = ctrl.LinkState == LINK_RUNNING;
  if (!r.connected) return r;

  clockid_t rx_clock{};
  const bool have_rx_clock =
      pthread_getcpuclockid(ctrl.m_hReadThread.native_handle(), &rx_clock) == 0;
  const double host_cpu0 = ThreadCpuSeconds(CLOCK_THREAD_CPUTIME_ID) +
                           (have_rx_clock ? ThreadCpuSeconds(rx_clock) : 0.0);
  const double process_cpu0 = ProcessCpuSeconds();

  std::atomic<bool> sender_done{false};
  std::atomic<uint64_t> sent{0};
  const auto start = Clock::now();
  std::thread sender([&] {
    sim::Encoder encoder;
    sim::BusMessage m;
    m.bytes.assign(1 + kSeqBytes, 0);
    m.acks.assign(1 + kSeqBytes, true);
    m.bytes[0] = kAddressByte;
    const double bytes_per_s = static_cast<double>(Baud_921k6) / kBitsPerByte * kPacedLoad;
    uint64_t bytes_sent = 0;
    for (uint32_t seq = 0; seq < kMaxMessages; ++seq) {
      const auto now = Clock::now();
      if (now - start >= kRunTime) break;
      if (paced) {
        // Offer a steady share of the line's rate; the link's pacing does the rest.
        const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(bytes_sent / bytes_per_s));
        if (due > now) std::this_thread::sleep_until(due);
      } else {
        while (sent.load() - receiver.received() >= kInFlightLimit) {
          if (Clock::now() - start >= kRunTime) break;
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
      }
      for (size_t i = 0; i < kSeqBytes; ++i) {
        m.bytes[1 + i] = static_cast<uint8_t>(seq >> (8 * (kSeqBytes - 1 - i)));
      }
      encoder.Message(m);
      const std::vector<uint8_t> bytes = encoder.Take();
      sent_at[seq].store(Nanos(Clock::now()), std::memory_order_release);
      link.adapter().Send(bytes);
      bytes_sent += bytes.size();
      sent.store(seq + 1);
    }
    sender_done = true;
  });

  uint64_t wakes = 0;
  RunWindow(
      ctrl, start + kRunTime + kDrainGuard,
      [&] { return sender_done && receiver.received() >= sent.load(); }, &wakes);
  sender.join();
  const auto end = Clock::now();
  const double host_cpu1 = ThreadCpuSeconds(CLOCK_THREAD_CPUTIME_ID) +
                           (have_rx_clock ? ThreadCpuSeconds(rx_clock) : 0.0);
  const double process_cpu1 = ProcessCpuSeconds();
  ctrl.SetEnabled(FALSE);
  PortNamespace::Instance().RemoveAlias(kAliasNumber);

  r.sent = sent.load();
  r.received = receiver.received();
  r.lost = r.sent - r.received;
  r.out_of_order = receiver.out_of_order();
  r.seconds = std::chrono::duration<double>(end - start).count();
  r.messages_per_s = static_cast<double>(r.received) / r.seconds;
  r.window_wakes_per_s = static_cast<double>(wakes) / r.seconds;
  if (wakes > 0) r.messages_per_wake = static_cast<double>(r.received) / static_cast<double>(wakes);
  if (r.received > 0) {
    r.process_cpu_us_per_msg =
        (process_cpu1 - process_cpu0) * 1e6 / static_cast<double>(r.received);
    r.host_cpu_us_per_msg = (host_cpu1 - host_cpu0) * 1e6 / static_cast<double>(r.received);
    std::vector<int64_t>& lat = receiver.latencies();
    std::sort(lat.begin(), lat.end());
    auto at = [&](double q) {
      const size_t i = std::min(lat.size() - 1, static_cast<size_t>(q * (lat.size() - 1)));
      return static_cast<double>(lat[i]) / 1e6;
    };
    r.p50_ms = at(0.50);
    r.p99_ms = at(0.99);
    r.max_ms = static_cast<double>(lat.back()) / 1e6;
  }
  return r;
}

// What one thread waking another costs this machine, in CPU time of both: an eventfd ping-pong.
// Every batch of bytes the line delivers costs two such wakes (the receive thread, then the
// window's thread), so this bounds from below what the host threads spend per batch.
double WakeRoundTripCpuUs() {
  constexpr int kRounds = 20000;
  const int ping = eventfd(0, 0);
  const int pong = eventfd(0, 0);
  if (ping < 0 || pong < 0) return 0.0;
  clockid_t peer_clock{};
  std::atomic<bool> have_clock{false};
  std::thread peer([&] {
    pthread_getcpuclockid(pthread_self(), &peer_clock);
    have_clock = true;
    uint64_t v = 0;
    for (int i = 0; i < kRounds; ++i) {
      if (read(ping, &v, sizeof v) != sizeof v) break;
      v = 1;
      if (write(pong, &v, sizeof v) != sizeof v) break;
    }
  });
  while (!have_clock) std::this_thread::yield();
  const double cpu0 = ThreadCpuSeconds(CLOCK_THREAD_CPUTIME_ID) + ThreadCpuSeconds(peer_clock);
  uint64_t v = 1;
  for (int i = 0; i < kRounds; ++i) {
    v = 1;
    if (write(ping, &v, sizeof v) != sizeof v || read(pong, &v, sizeof v) != sizeof v) break;
  }
  const double cpu1 = ThreadCpuSeconds(CLOCK_THREAD_CPUTIME_ID) + ThreadCpuSeconds(peer_clock);
  peer.join();
  close(ping);
  close(pong);
  return (cpu1 - cpu0) * 1e6 / kRounds;
}

std::string Json(const Result& r) {
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "{\"connected\":%s,\"messages_sent\":%llu,\"messages_received\":%llu,"
                "\"messages_lost\":%llu,\"out_of_order\":%llu,\"seconds\":%.3f,"
                "\"messages_per_s\":%.1f,\"process_cpu_us_per_msg\":%.3f,"
                "\"host_cpu_us_per_msg\":%.3f,\"latency_p50_ms\":%.3f,\"latency_p99_ms\":%.3f,"
                "\"latency_max_ms\":%.3f,\"window_wakes_per_s\":%.1f,"
                "\"messages_per_wake\":%.2f}",
                r.connected ? "true" : "false", static_cast<unsigned long long>(r.sent),
                static_cast<unsigned long long>(r.received),
                static_cast<unsigned long long>(r.lost),
                static_cast<unsigned long long>(r.out_of_order), r.seconds, r.messages_per_s,
                r.process_cpu_us_per_msg, r.host_cpu_us_per_msg, r.p50_ms, r.p99_ms, r.max_ms,
                r.window_wakes_per_s, r.messages_per_wake);
  return buf;
}

}  // namespace

// With an argument, "paced" or "unpaced", only that run is made (for a profiler); the other one
// is reported as not connected.
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  const Result paced = only == "unpaced" ? Result{"paced_921600"} : RunOnce("paced_921600", true);
  const Result unpaced = only == "paced" ? Result{"unpaced"} : RunOnce("unpaced", false);
  const double wake_us = WakeRoundTripCpuUs();
  for (const Result* r : {&paced, &unpaced}) {
    std::printf(
        "%-13s %9.0f msg/s  lost %llu  cpu %.2f us/msg (host threads %.2f)  latency p50 %.3f ms "
        "p99 %.3f ms max %.3f ms\n",
        r->name.c_str(), r->messages_per_s, static_cast<unsigned long long>(r->lost),
        r->process_cpu_us_per_msg, r->host_cpu_us_per_msg, r->p50_ms, r->p99_ms, r->max_ms);
    if (r->messages_per_wake > 0) {
      std::printf("%-13s %9.0f wakes/s, %.1f msg/wake: wakes alone cost >= %.2f us/msg\n", "",
                  r->window_wakes_per_s, r->messages_per_wake, wake_us / r->messages_per_wake);
    }
  }
  std::printf("a thread waking another and back costs %.2f us of CPU here\n", wake_us);
  std::printf(
      "{\"benchmark\":\"bench_e2e\",\"wake_round_trip_cpu_us\":%.3f,\"paced_921600\":%s,"
      "\"unpaced\":%s}\n",
      wake_us, Json(paced).c_str(), Json(unpaced).c_str());
  const bool ok = (only == "unpaced" || (paced.connected && paced.lost == 0)) &&
                  (only == "paced" || unpaced.connected);
  return ok ? 0 : 1;
}
