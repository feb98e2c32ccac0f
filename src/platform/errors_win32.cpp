// Error texts from the system's message table, in the user's language, as UTF-8. The code is
// the one GetLastError gave; FormatMessageW allocates nothing of ours and is safe on any thread.
#include "platform/errors.h"

#include <windows.h>

#include <string>

namespace quenlo {

std::string ErrorText(ErrorCode code) {
  wchar_t buf[512];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           code, 0, buf, static_cast<DWORD>(sizeof buf / sizeof buf[0]), nullptr);
  // The system's texts end in ".\r\n"; the callers put the text inside their own sentence.
  while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n' || buf[n - 1] == L' ')) --n;
  if (n > 0 && buf[n - 1] == L'.') --n;
  if (n == 0) return "Unknown error " + std::to_string(code);
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), text.data(), size, nullptr, nullptr);
  return text;
}

}  // namespace quenlo
