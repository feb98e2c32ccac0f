// The file of --output, in the place of the standard output, and its rotation: a new file on
// SIGHUP after logrotate (or a person) renamed the old one away, and files of their own size
// or age (--rotate-size, --rotate-seconds) kept in a numbered row (--rotate-count).
//
// A rotation only ever falls between two events, once the old file has all of its bytes, and
// the new file starts as a file of the format does (its own pcap header, csv's header row), so
// every file reads alone. The row is logrotate's: FILE is the one being written, FILE.1 the
// newest before it, FILE.2 the one before that; with --rotate-count N there are N files at
// most, FILE.(N-1) the oldest, and the one that would be FILE.N is removed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quenlo::cli {

struct LogOptions {
  std::string path;
  uint64_t rotate_size = 0;   // bytes; 0: not by size
  double rotate_seconds = 0;  // 0: not by age
  uint32_t rotate_count = 0;  // files kept, FILE included; 0: every one
  bool rotates() const { return rotate_size != 0 || rotate_seconds != 0; }
};

// "10M" as bytes: a whole number with k, M or G for 1024, 1024^2 or 1024^3 (upper or lower
// case), 1 byte to 1 TiB; nothing for anything else.
std::optional<uint64_t> ParseSize(const std::string& text);

// Opens path for writing, emptied, in the place of the standard output. The reason when it
// cannot ("cannot write /x/bus.pcap: No such file or directory"); regular says whether it is a
// regular file, the only kind that rotates.
std::optional<std::string> OpenOutputFile(const std::string& path, bool& regular);

// When the file of the standard output is due for a new one, and the rename and open that
// make it. Times are a clock that never goes back, in milliseconds.
class LogRotation {
 public:
  LogRotation(LogOptions options, int64_t now_ms);

  // An event was written into the current file.
  void Wrote() { has_events_ = true; }
  // Whether the next event goes into a new file: the current one holds an event, and it holds
  // rotate_size bytes (bytes_in_file: what was queued for it) or is rotate_seconds old.
  bool Due(uint64_t bytes_in_file, int64_t now_ms) const;
  // When the current file is old enough, if it rotates by age and holds an event.
  std::optional<int64_t> NextDueMs() const;
  // Moves the row up by one (FILE to FILE.1, ...) and opens a new FILE in the place of the
  // standard output. The reason when it cannot.
  std::optional<std::string> Rotate(int64_t now_ms);
  // After SIGHUP: FILE was renamed away by someone else, so a new FILE takes the standard
  // output's place; nothing happens while FILE is still the file being written. opened:
  // whether a file was opened; empty_new: whether it is empty (the format's header goes first).
  // truncate: a capture, which can only start at its header, empties a file found there.
  std::optional<std::string> Reopen(int64_t now_ms, bool truncate, bool& opened, bool& empty_new);

  const LogOptions& options() const { return options_; }

 private:
  std::optional<std::string> OpenNew(int flags, int64_t now_ms, bool& empty_new);

  LogOptions options_;
  int64_t began_ms_;
  bool has_events_ = false;
};

}  // namespace quenlo::cli
