// Fuzz target: the telnet stream of a port served with RFC 2217, as the port's reading thread
// decodes what the server sends.
//
// The first byte says where the rest is cut in two; both halves decode as the whole does (the
// same data, the same commands). The data, escaped again, decodes to itself with no command.
// Every option request goes through the negotiation, whose answers are well formed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/rfc2217.h"

namespace {

using namespace quenlo::telnet;

struct Record : Sink {
  std::vector<std::string> events;
  Negotiation* negotiation = nullptr;
  void OnNegotiation(uint8_t verb, uint8_t option) override {
    events.push_back({'N', static_cast<char>(verb), static_cast<char>(option)});
    if (!negotiation) return;
    if (const auto answer = negotiation->OnReceived(verb, option)) {
      QUENLO_FUZZ_CHECK((*answer)[0] == IAC);
      QUENLO_FUZZ_CHECK((*answer)[1] >= WILL && (*answer)[1] <= DONT);
      QUENLO_FUZZ_CHECK((*answer)[2] == option);
    }
  }
  void OnSubnegotiation(uint8_t option, const uint8_t* data, size_t n, size_t) override {
    QUENLO_FUZZ_CHECK(n <= Decoder::SUB_MAX);
    events.push_back(std::string(1, 'S') + static_cast<char>(option) +
                     std::string(reinterpret_cast<const char*>(data), n));
  }
};

std::vector<uint8_t> Decode(const std::vector<std::vector<uint8_t>>& chunks, Record& record) {
  Decoder decoder;
  std::vector<uint8_t> data;
  for (std::vector<uint8_t> chunk : chunks) {
    const size_t n = decoder.Feed(chunk.data(), chunk.size(), chunk.data(), record);
    QUENLO_FUZZ_CHECK(n <= chunk.size());
    data.insert(data.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size == 0) return 0;
  const std::vector<uint8_t> stream(input + 1, input + size);
  const size_t cut = stream.empty() ? 0 : input[0] % (stream.size() + 1);

  Negotiation negotiation;
  negotiation.Open();
  Record whole;
  whole.negotiation = &negotiation;
  const std::vector<uint8_t> data = Decode({stream}, whole);

  Record split;
  const auto at = stream.begin() + static_cast<std::ptrdiff_t>(cut);
  QUENLO_FUZZ_CHECK(Decode({{stream.begin(), at}, {at, stream.end()}}, split) == data);
  QUENLO_FUZZ_CHECK(split.events == whole.events);

  std::vector<uint8_t> escaped(data.size() * 2);
  size_t n = 0;
  QUENLO_FUZZ_CHECK(Escape(data.data(), data.size(), escaped.data(), escaped.size(), n) ==
                    data.size());
  escaped.resize(n);
  Record again;
  QUENLO_FUZZ_CHECK(Decode({escaped}, again) == data);
  QUENLO_FUZZ_CHECK(again.events.empty());
  return 0;
}
