// Prints the first messages seen on the bus of the adapter at the device given.
//   monitor /dev/ttyUSB0 [count]
#include <quenlo/quenlo.h>

#include <cstdio>
#include <cstdlib>

struct Printer : quenlo::Events {
  int seen = 0;
  void OnMessage(const quenlo::Message& m) override {
    std::printf("0x%02x %c", m.addr7, m.rw);
    for (size_t i = 1; i < m.bytes.size(); ++i) std::printf(" %02x", m.bytes[i]);
    std::printf("%s\n", m.stop ? " P" : "");
    ++seen;
  }
};

int main(int argc, char** argv) {
  if (argc < 2) return std::fprintf(stderr, "usage: monitor DEVICE [COUNT]\n"), 2;
  const int count = argc > 2 ? std::atoi(argv[2]) : 10;
  Printer printer;
  quenlo::Adapter adapter;
  adapter.SetDevice(argv[1]);
  adapter.SetEvents(&printer);
  try {
    adapter.Open();
  } catch (const quenlo::Error& e) {
    return std::fprintf(stderr, "cannot open %s: %s\n", argv[1], e.what()), 1;
  }
  adapter.RunUntil([&] { return printer.seen >= count || !adapter.IsOpen(); }, 30000);
  return printer.seen >= count ? 0 : 1;
}
