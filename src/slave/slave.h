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
};

}  // namespace quenlo
