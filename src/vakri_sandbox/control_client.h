// Where a session's control socket lives, and the client side of one
// exchange: one request line out, one reply line back, per connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "vakri_sandbox/control_message.h"

namespace vakri_sandbox::control {

// A line is at most this many bytes, its line feed included.
inline constexpr std::size_t MAX_LINE_BYTES = 65536;
inline constexpr std::string_view LINE_TOO_LONG = "control line exceeds {} bytes";

// The private directory that holds control sockets. A sandboxed child must
// never reach (or replace) its session's socket, so this is never the
// working directory: TEMP itself when it is ours and writable by nobody
// else, otherwise a 0700 directory "vakri-<uid>" inside TEMP,
// XDG_RUNTIME_DIR or /tmp, created on demand and checked before use.
tl::expected<std::filesystem::path, std::string> socket_dir();

// Keeps ASCII letters, digits, "_" and "-"; every other character becomes
// one "-"; leading and trailing "-" are trimmed; at most 48 characters.
std::string sanitize_session_name(std::string_view name);
tl::expected<std::filesystem::path, std::string> socket_path_for_name(std::string_view name);
tl::expected<std::filesystem::path, std::string> socket_path_for_pid(std::uint32_t pid);
// "vakri-ctl-{}.sock"
std::string socket_file_name(std::string_view label);

// One round trip. Reading the reply is bounded in time so that a peer that
// accepts and never answers cannot hang the caller forever.
tl::expected<ControlResponse, std::string> send_request(const std::filesystem::path& socket,
                                                        const ControlMessage& message);

tl::expected<nlohmann::json, std::string> query_policy(const std::filesystem::path& socket);
tl::expected<PolicyPatchResponse, std::string> send_patch(const std::filesystem::path& socket,
                                                          const PolicyPatch& patch);
tl::expected<std::string, std::string> terminate(const std::filesystem::path& socket);
tl::expected<ProcessResources, std::string> query_resources(const std::filesystem::path& socket);

// ---- line framing shared with the server ----
enum class LineRead { Line, End, TooLong, Failed };
struct LineResult {
  LineRead status = LineRead::End;
  std::string error;  // for Failed: the OS error or the UTF-8 complaint
};
// Reads up to and including the first LF (or to the end of the stream),
// refusing more than MAX_LINE_BYTES. `buffer` carries bytes read past the
// line over to the next call.
LineResult read_line(int fd, std::string& buffer, std::string& line);
// Writes every byte, retrying partial writes.
tl::expected<void, std::string> write_all(int fd, std::string_view data);

}  // namespace vakri_sandbox::control
