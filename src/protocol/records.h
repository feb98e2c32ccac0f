// The records the stream decoder produces: one bus message, one trigger edge.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/types.h"

namespace quenlo {

// Messages up to this many bytes (nearly all of them) take their arrays from a cache of blocks
// this size, so a steady stream allocates nothing per message.
constexpr size_t SMALL_BLOCK_BYTES = 64;

// One decoded bus message. The two arrays belong to whoever holds the record; the record moves
// (never copies) through the message ring, so the blocks travel with it and are released exactly
// once. A default record has every field 0 and no arrays.
struct CI2CMessageRecord {
  uint8_t nReloadSlave = 0;  // 1-4: slave whose data is loaded again when the message ends
  char cStartType = 0;       // 'S' start, 'R' repeated start, 0 the stand-alone stop record
  uint8_t bStop = 0;         // ended with a stop condition
  uint8_t bTransmitted = 0;  // the adapter itself sent the message as bus master
  DATE dtStart = 0.0;
  DATE dtEnd = 0.0;  // 0.0 when the adapter overran during the message
  uint16_t wLength = 0;
  std::unique_ptr<uint8_t[]> pbData;  // byte 0 is the address byte with its read/write bit
  std::unique_ptr<uint8_t[]> pbAcks;  // one entry (1 or 0) per byte; present exactly with pbData
  // Both arrays are blocks of SMALL_BLOCK_BYTES from the control's block cache, which takes
  // them back when the record is done with.
  uint8_t bCachedBlocks = 0;

  CI2CMessageRecord() = default;
  CI2CMessageRecord(CI2CMessageRecord&&) noexcept = default;
  CI2CMessageRecord& operator=(CI2CMessageRecord&&) noexcept = default;

  // Releases both arrays; the other fields keep their values.
  void ReleaseBlocks() {
    pbData.reset();
    pbAcks.reset();
    bCachedBlocks = 0;
  }
};

// One edge on the trigger line.
struct CI2CTriggerRecord {
  DATE dtTime = 0.0;
  uint32_t nDirection = 0;   // bit 3 of the trigger token
  uint32_t nByteOffset = 0;  // complete bytes of the message the edge came in, else 0
};

}  // namespace quenlo
