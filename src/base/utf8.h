#pragma once

#include <string>
#include <string>
#include <string_view>

namespace base {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Appends the UTF-8 encoding of a code point (callers pass valid scalars).
void append_utf8(std::string& out, char32_t cp);

// The text with every maximal invalid sequence replaced by U+FFFD, for
// showing bytes of unknown encoding (another program's error output).
std::string to_utf8_lossy(std::string_view text);

}  // namespace base
