// UTF-8 text as code points, for the text the dialogs draw and the titles windows show.
#pragma once

#include <string>
#include <string_view>

namespace quenlo {

std::u32string DecodeUtf8(std::string_view text);

}  // namespace quenlo
