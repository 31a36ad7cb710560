// Small text helpers shared by the key parsers.
#pragma once

#include <string_view>

namespace vakri_identity {

// Removes leading and trailing Unicode White_Space (ASCII and the UTF-8
// encoded code points of that property).
std::string_view trim_unicode_space(std::string_view text);

}  // namespace vakri_identity
