// The write the command's outputs share: what a descriptor takes now, without waiting, so that a
// reader that stops reading never holds up the loop that serves the adapter and the signals.
#pragma once

#include <cstddef>
#include <string>

namespace quenlo::cli {

// Writes buffer from offset on to fd, in blocks, as far as fd takes it now (send() without
// waiting when it is a socket, which a write to a non-blocking description need not be). offset
// moves on; once all is written, or a write failed, the buffer is emptied, and past high_water
// what was written is dropped from its front. The errno of a failed write, else 0: a descriptor
// that takes nothing more for now is not a failure.
int WritePending(int fd, bool socket, std::string& buffer, size_t& offset, size_t high_water);

}  // namespace quenlo::cli
