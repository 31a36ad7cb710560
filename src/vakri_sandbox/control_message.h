// The messages of the control socket: one compact JSON document per line,
// a request (ControlMessage) from the client and a reply (ControlResponse)
// from the session's server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace vakri_sandbox {

// An incremental change of a running session's policy. The same record
// without "type" is the patch document `policy patch --patch-file` reads.
struct PolicyPatch {
  std::vector<std::string> add_allow;
  std::vector<std::string> add_read;
  std::vector<std::string> add_write;
  std::vector<std::string> add_allow_command;
  std::vector<std::string> remove_allow_command;
  std::vector<std::string> add_block_command;
  std::vector<std::string> remove_block_command;
  std::vector<std::string> add_net_allow;
  std::vector<std::string> remove_net_allow;

  bool operator==(const PolicyPatch&) const = default;
  // A patch document: one object, any subset of the nine keys; errors carry
  // the position.
  static tl::expected<PolicyPatch, std::string> from_json(std::string_view text);
  std::string to_pretty_json() const;
};

enum class PatchAxisStatus : std::uint8_t { Applied, PendingRestart, Unchanged, Rejected };
std::string_view patch_axis_status_name(PatchAxisStatus s);  // "applied", "pending_restart", ...

struct PolicyPatchResponse {
  bool accepted = true;
  PatchAxisStatus filesystem = PatchAxisStatus::Unchanged;
  PatchAxisStatus commands = PatchAxisStatus::Unchanged;
  PatchAxisStatus network = PatchAxisStatus::Unchanged;
  std::string message;
  std::vector<std::string> pending_restart;

  bool operator==(const PolicyPatchResponse&) const = default;
  // Free-form object value: keys in ascending order wherever it is written.
  nlohmann::json to_json_value() const;
  std::string to_pretty_json() const;
};

// The child's figures; an unknown one is left out of the message.
struct ProcessResources {
  std::uint32_t pid = 0;
  std::optional<std::uint64_t> rss_bytes;
  std::optional<std::uint64_t> virtual_bytes;
  std::optional<std::uint64_t> cpu_user_ms;
  std::optional<std::uint64_t> cpu_system_ms;
  std::optional<std::uint32_t> thread_count;
  bool operator==(const ProcessResources&) const = default;
};

// ---- requests ----
struct QueryPolicyRequest {
  bool operator==(const QueryPolicyRequest&) const = default;
};
struct PatchRequest {
  PolicyPatch patch;
  bool operator==(const PatchRequest&) const = default;
};
struct TerminateRequest {
  bool operator==(const TerminateRequest&) const = default;
};
struct QueryResourcesRequest {
  bool operator==(const QueryResourcesRequest&) const = default;
};

struct ControlMessage {
  std::variant<QueryPolicyRequest, PatchRequest, TerminateRequest, QueryResourcesRequest> kind;
  bool operator==(const ControlMessage&) const = default;

  // Compact, "type" first, no line end.
  std::string to_json() const;
  static tl::expected<ControlMessage, std::string> from_json(std::string_view text);
};

// ---- replies ----
struct PolicyReply {
  nlohmann::json policy;
  bool operator==(const PolicyReply&) const = default;
};
struct PatchResultReply {
  PolicyPatchResponse result;
  bool operator==(const PatchResultReply&) const = default;
};
struct ResourcesReply {
  ProcessResources resources;
  bool operator==(const ResourcesReply&) const = default;
};
struct AckReply {
  std::string message;
  bool operator==(const AckReply&) const = default;
};
struct ErrorReply {
  std::string message;
  bool operator==(const ErrorReply&) const = default;
};

struct ControlResponse {
  std::variant<PolicyReply, PatchResultReply, ResourcesReply, AckReply, ErrorReply> kind;
  bool operator==(const ControlResponse&) const = default;

  std::string to_json() const;
  static tl::expected<ControlResponse, std::string> from_json(std::string_view text);
};

}  // namespace vakri_sandbox
