// Fuzz target: the bus as the command line gives it. The words of `quenlo transfer`'s messages
// (r4@0x50 w2@0x50 0 1), with and without --hold, and the byte lists, addresses and numbers of
// --data, --match, --address and the options that take a number.
//
// The input is the command line's words, separated by NUL or newline bytes. What parses must
// keep the bounds the control's methods rely on, and say why when it does not.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "tools/quenlo/bus_args.h"
#include "tools/quenlo/options.h"

namespace {

using namespace quenlo::cli;

void CheckMessages(const std::vector<std::string>& words, bool hold) {
  const Parsed<std::vector<MasterMessage>> parsed = ParseMasterMessages(words, hold);
  QUENLO_FUZZ_CHECK(parsed.value.has_value() != !parsed.error.empty());
  if (!parsed) return;
  QUENLO_FUZZ_CHECK(!parsed.value->empty());
  for (size_t i = 0; i < parsed.value->size(); ++i) {
    const MasterMessage& m = (*parsed.value)[i];
    QUENLO_FUZZ_CHECK(m.address <= kMaxAddress);
    QUENLO_FUZZ_CHECK(!m.text.empty());
    if (m.read) {
      QUENLO_FUZZ_CHECK(m.read_length >= 1 && m.read_length <= kMaxReadBytes);
      QUENLO_FUZZ_CHECK(m.data.empty() && m.read_after == 0);
    } else {
      QUENLO_FUZZ_CHECK(m.data.size() <= kMaxWriteBytes);
      QUENLO_FUZZ_CHECK(!hold || m.data.size() <= 32);
      QUENLO_FUZZ_CHECK(!hold || m.read_after == 0);
    }
    QUENLO_FUZZ_CHECK(m.hold == (hold && i + 1 < parsed.value->size()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> words;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\0' || text[i] == '\n') {
      words.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  CheckMessages(words, false);
  CheckMessages(words, true);

  for (const std::string& word : words) {
    if (const Parsed<uint8_t> a = ParseAddress7(word)) {
      QUENLO_FUZZ_CHECK(*a.value <= kMaxAddress);
    } else {
      QUENLO_FUZZ_CHECK(!a.error.empty());
    }
    if (const std::optional<int> a = ParseAddress(word)) {
      QUENLO_FUZZ_CHECK(*a >= 0 && *a <= 0x7F);
    }
    (void)ParseByte(word);
    for (const size_t most : {size_t{0}, size_t{16}, size_t{65535}}) {
      const Parsed<std::vector<uint8_t>> list = ParseByteList(word, most);
      QUENLO_FUZZ_CHECK(!list || (!list.value->empty() && list.value->size() <= most));
    }
    if (const std::optional<double> v = FiniteNumber(word)) {
      QUENLO_FUZZ_CHECK(*v - *v == 0);  // finite
      (void)PlainNumber(*v);
    }
    (void)ResolveDevice(word);
  }
  return 0;
}
