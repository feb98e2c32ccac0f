// A program outside the project, built against the installed library.
#include <quenlo/quenlo.h>

#include <cstdio>

int main() {
  quenlo::Adapter adapter;
  adapter.SetBaudRate(921600);
  std::printf("%d\n", adapter.BaudRate());
  return adapter.BaudRate() == 921600 ? 0 : 1;
}
