// Reading whole files, with errors worded as the system's text.
#pragma once

#include <filesystem>
#include <string>

#include <tl/expected.hpp>

namespace base {

// The whole file; the error is "<strerror> (os error N)".
tl::expected<std::string, std::string> read_file(const std::filesystem::path& path);
// The same, refusing bytes that are not UTF-8 ("stream did not contain valid UTF-8").
tl::expected<std::string, std::string> read_text_file(const std::filesystem::path& path);

inline constexpr const char* INVALID_UTF8_STREAM = "stream did not contain valid UTF-8";

}  // namespace base
