// One emulated slave of the adapter.
#pragma once

#include <cstdint>
#include <memory>

namespace quenlo {

enum SlaveMode : uint8_t { Slave_Inactive = 0, Slave_Buffer = 1, Slave_Event = 2 };

class CSlave {
 public:
  CSlave() = default;
  virtual ~CSlave() = default;
  CSlave(const CSlave&) = delete;
  CSlave& operator=(const CSlave&) = delete;

  bool IsActive() const { return nMode != Slave_Inactive; }
  void ReleaseData() { pData.reset(); }

  uint16_t nPosition = 0;
  uint8_t nMode = Slave_Inactive;
  uint16_t nLength = 0;
  std::unique_ptr<uint8_t[]> pData;
  uint16_t nAddress = 0;  // address byte with bit 0 clear
  // Whole 32-byte blocks of the loaded data still to be announced to the adapter, with the
  // first refill of a read; 0: nothing to announce. Each slave keeps its own, so that loading
  // one slave leaves what another is still to announce as it was.
  uint16_t nPendingBlocks = 0;
};

}  // namespace quenlo
