// Error conventions shared by every component.
//
// Fallible operations return tl::expected<T, E> with the component's own
// error type. Broken internal invariants are not errors: VAKRI_CHECK ends
// the process with a message.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace base {

// "<strerror text> (os error N)", the display form of an operating-system
// failure everywhere in the program.
std::string os_error(int errnum);

// "<call> failed (errno=N)", for failures where the call's name matters more
// than the text.
std::string call_error(std::string_view call, int errnum);

[[noreturn]] void check_failed(const char* file, int line, std::string_view message);

}  // namespace base

#define VAKRI_CHECK(cond, message)                             \
  do {                                                         \
    if (!(cond)) ::base::check_failed(__FILE__, __LINE__, (message)); \
  } while (0)
