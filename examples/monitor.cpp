// Prints the first messages seen on the bus of the adapter at the device given.
//   monitor /dev/ttyUSB0 [count]
#include <quenlo/quenlo.h>

#include <cstdio>
#include <cstdlib>

struct Printer : quenlo::Events {
  explicit Printer(int wanted) : wanted(wanted) {}
  void OnMessage(const quenlo::Message& m) override {
    // One pass of the loop may deliver several messages: those past the count are not shown.
    if (seen >= wanted) return;
    std::printf("0x%02x %c", m.addr7, m.rw);
    for (size_t i = 1; i < m.bytes.size(); ++i) std::printf(" %02x", m.bytes[i]);
    std::printf("%s\n", m.stop ? " P" : "");
    ++seen;
  }
  void OnConnection(bool up) override { connected = connected || up; }

  int wanted;
  int seen = 0;
  bool connected = false;
};

int main(int argc, char** argv) {
  if (argc < 2) return std::fprintf(stderr, "usage: monitor DEVICE [COUNT]\n"), 2;
  const int count = argc > 2 ? std::atoi(argv[2]) : 10;
  if (count < 1) return std::fprintf(stderr, "monitor: COUNT is a number from 1 on\n"), 2;
  Printer printer(count);
  quenlo::Adapter adapter;
  adapter.SetDevice(argv[1]);
  adapter.SetEvents(&printer);
  try {
    adapter.Open();
  } catch (const quenlo::Error& e) {
    return std::fprintf(stderr, "cannot open %s: %s\n", argv[1], e.what()), 1;
  }
  // The connection closes by itself when the adapter never answers (after some 7 seconds).
  adapter.RunUntil([&] { return printer.seen >= count || !adapter.IsOpen(); }, 30000);
  if (printer.seen >= count) return 0;
  if (!printer.connected) {
    const quenlo::Diagnostics d = adapter.GetDiagnostics();
    if (d.bytes == 0) {
      std::fprintf(stderr, "no answer from the adapter on %s: check the cable and its power\n",
                   argv[1]);
    } else {
      std::fprintf(stderr, "the device on %s answered (%u bytes), but not as the adapter does\n",
                   argv[1], static_cast<unsigned>(d.bytes));
    }
  } else if (!adapter.IsOpen()) {
    std::fprintf(stderr, "the connection to %s closed after %d of %d messages\n", argv[1],
                 printer.seen, count);
  } else {
    std::fprintf(stderr, "only %d of %d messages in 30 s on %s\n", printer.seen, count, argv[1]);
  }
  return 1;
}
