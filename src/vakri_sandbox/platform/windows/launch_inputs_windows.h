// The Windows-only launch inputs: the child's command line, the application
// name handed to process creation, and the UTF-16 environment block.
//
// These are string work only, so they build and are tested everywhere.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vakri_sandbox/launch_inputs.h"

namespace vakri_sandbox::platform::windows {

// UTF-8 to UTF-16 and back; an invalid sequence (an unpaired surrogate)
// becomes U+FFFD.
std::u16string to_utf16(std::string_view text);
std::string from_utf16(std::u16string_view text);

// Quotes one argument so that the C runtime's command-line splitting gives
// it back unchanged: an argument without space, tab, newline, vertical tab
// or double quote stays as it is; anything else, the empty argument
// included, is enclosed in double quotes, with every double quote escaped
// and the backslashes before a double quote (or before the closing quote)
// doubled.
std::string quote_windows_arg(std::string_view arg);

// The quoted program, then one space and the quoted form of each argument.
std::string command_line(std::string_view program, const std::vector<std::string>& arguments);

// The inverse of command_line under the C runtime's rules (the first token
// by the program-name rule: quotes group, backslashes are literal).
std::vector<std::string> split_command_line(std::string_view line);

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The path process creation is given as application name, or none to let
// the system search for the command line's first token. A program with a
// slash or backslash is used as it is; "cmd"/"cmd.exe" (any case) resolve
// through ComSpec, else SystemRoot\System32\cmd.exe.
std::optional<std::string> application_name(std::string_view program, const EnvLookup& env);

// The environment block: `inherited` (NAME=VALUE pairs of the launching
// process) with the command's overrides applied, names compared with a-z
// upper-cased, entries in ascending order of those upper-cased names, each
// NUL-terminated, one more NUL at the end. None when nothing is left. The
// inherited-handle list override is never passed on.
std::optional<std::u16string> environment_block(const ChildCommand& command,
                                                const std::vector<std::pair<std::string, std::string>>& inherited);

}  // namespace vakri_sandbox::platform::windows
