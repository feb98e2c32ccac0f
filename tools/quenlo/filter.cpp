/*
 * Decides whether a message or a slave event is shown: a message is held to the origin filter
 * first, then both kinds go through one check of the address byte, and every filter given must
 * agree.
 */
#include "filter.h"

namespace quenlo::cli {

namespace {

constexpr int kReadBit = 0x01;

// By the address byte, which carries both the address and the direction.
bool PassesAddressByte(const MessageFilter& f, int address_byte) {
  // Shifting out the direction bit leaves the 7-bit address: 0xA1 is a read from 0x50.
  if (!f.addresses.empty() && f.addresses.count((address_byte & 0xFF) >> 1) == 0) return false;
  const bool read = (address_byte & kReadBit) != 0;
  switch (f.direction) {
    case MessageFilter::Direction::Any:
      return true;
    case MessageFilter::Direction::Read:
      return read;
    case MessageFilter::Direction::Write:
      return !read;
  }
  return true;
}

}  // namespace

bool MessageFilter::Passes(const MessageView& m) const {
  switch (origin) {
    case Origin::Any:
      break;
    case Origin::Own:
      if (!m.transmitted) return false;
      break;
    case Origin::NotOwn:
      if (m.transmitted) return false;
      break;
  }
  if (m.bytes.empty()) return addresses.empty() && direction == Direction::Any;
  return PassesAddressByte(*this, m.bytes[0]);
}

bool MessageFilter::Passes(const SlaveView& s) const {
  return PassesAddressByte(*this, s.address);
}

}  // namespace quenlo::cli
