// Waits, in real time, for something another thread or process does. The guard only ends a
// hang: a wait returns as soon as its condition holds, so no test depends on how long it takes.
#pragma once

#include <chrono>
#include <thread>

namespace quenlo::test {

constexpr auto kWaitGuard = std::chrono::seconds(30);

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::steady_clock::duration guard = kWaitGuard) {
  const auto end = std::chrono::steady_clock::now() + guard;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace quenlo::test
