// Which events a run shows: --address, --read or --write, --own or --not-own, the same for
// monitor, slave, trigger and replay. Messages pass when they pass every filter given; a slave
// event passes by its address and direction (it is no transfer of the adapter's own, so --own
// and --not-own leave it alone); status and trigger lines always pass, since they tell how the
// connection and the trigger line go whatever the traffic.
#pragma once

#include <set>

#include "formats.h"

namespace quenlo::cli {

struct MessageFilter {
  enum class Direction { Any, Read, Write };
  enum class Origin { Any, Own, NotOwn };

  std::set<int> addresses;  // 7-bit; empty: every address
  Direction direction = Direction::Any;
  Origin origin = Origin::Any;

  // A message without any byte has no address and no direction: it passes only while neither
  // is asked for.
  bool Passes(const MessageView& m) const;
  bool Passes(const SlaveView& s) const;
  // Whether any filter was given, so that the closing line says how many were seen in all.
  bool Selects() const {
    return !addresses.empty() || direction != Direction::Any || origin != Origin::Any;
  }
};

}  // namespace quenlo::cli
