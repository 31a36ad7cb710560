/*
 * Converts control requests and replies to and from single JSON documents whose "type" member
 * names the variant alternative. Writing builds ordered objects so members come out in the order
 * of the name tables, then dumps them compactly or with two-space indentation. Reading parses the
 * text once and reads the tag to choose an alternative. It then walks the same document as a
 * record, where a callback receives each known member by its index in the matching name table. So
 * each name table must keep the order of the variant alternatives, enum values or patch_list slots
 * it is indexed against.
 */
#include "vakri_sandbox/control_message.h"

#include <array>

#include "base/json.h"

namespace vakri_sandbox {
namespace {

namespace json = base::json;
using Result = tl::expected<void, json::Error>;

// The order must match the slots in patch_list, since a member's position in this table is the
// index that picks its list when reading and writing.
constexpr std::array<std::string_view, 9> PATCH_FIELDS = {
    "add_allow",         "add_read",          "add_write",
    "add_allow_command", "remove_allow_command", "add_block_command",
    "remove_block_command", "add_net_allow",  "remove_net_allow"};
// Indexed by ControlMessage::kind.index() when writing and by the read tag when decoding, so this
// follows the order of the request alternatives.
constexpr std::array<std::string_view, 4> REQUEST_KINDS = {"query_policy", "patch", "terminate", "query_resources"};
// The same holds for ControlResponse: policy 0, patch_result 1, resources 2, ack 3, error 4,
// matching the cases in from_json.
constexpr std::array<std::string_view, 5> REPLY_KINDS = {"policy", "patch_result", "resources", "ack", "error"};
// Position equals the PatchAxisStatus value both ways, through patch_axis_status_name and
// read_axis.
constexpr std::array<std::string_view, 4> AXIS_STATUS_NAMES = {"applied", "pending_restart", "unchanged", "rejected"};
constexpr std::array<std::string_view, 6> PATCH_RESULT_FIELDS = {"accepted", "filesystem", "commands",
                                                                 "network",  "message",    "pending_restart"};
constexpr std::array<std::string_view, 6> RESOURCE_FIELDS = {"pid",         "rss_bytes",     "virtual_bytes",
                                                             "cpu_user_ms", "cpu_system_ms", "thread_count"};
constexpr std::array<std::string_view, 1> MESSAGE_FIELD = {"message"};
constexpr std::array<std::string_view, 1> POLICY_FIELD = {"policy"};

// Compact text that never throws: a string that is not UTF-8 (only possible
// for a path from the command line) is written with replacement characters.
template <typename Json>
std::string compact(const Json& j) {
  // Indent -1 gives the one-line form, ensure_ascii false keeps non-ASCII text as UTF-8, and
  // replace substitutes invalid bytes instead of throwing.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

template <typename Json>
std::string pretty(const Json& j) {
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Maps a PATCH_FIELDS index to the list it fills; i must be below nine.
std::vector<std::string>* patch_list(PolicyPatch& p, std::size_t i) {
  std::vector<std::string>* lists[] = {&p.add_allow,         &p.add_read,          &p.add_write,
                                       &p.add_allow_command, &p.remove_allow_command, &p.add_block_command,
                                       &p.remove_block_command, &p.add_net_allow,  &p.remove_net_allow};
  return lists[i];
}

const std::vector<std::string>& patch_list(const PolicyPatch& p, std::size_t i) {
  // The read-only overload reuses the same table and only hands back a const reference.
  return *patch_list(const_cast<PolicyPatch&>(p), i);
}

tl::expected<PolicyPatch, json::Error> read_patch_fields(const json::Value& v, const json::RecordSpec& spec) {
  PolicyPatch patch;
  // Each known member replaces its list with the decoded strings; the first member that is not a
  // string list stops the read with that error.
  auto r = json::read_record(v, spec, [&](std::size_t i, const json::Value& f) -> Result {
    auto list = json::get_string_list(f);
    if (!list) return tl::unexpected(list.error());
    *patch_list(patch, i) = std::move(*list);
    return {};
  });
  if (!r) return tl::unexpected(r.error());
  return patch;
}

nlohmann::ordered_json patch_fields(const PolicyPatch& p) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // All nine lists are written even when empty, so the output carries every member in table order.
  for (std::size_t i = 0; i < PATCH_FIELDS.size(); ++i) out[std::string(PATCH_FIELDS[i])] = patch_list(p, i);
  return out;
}

tl::expected<PatchAxisStatus, json::Error> read_axis(const json::Value& v) {
  // The index of the matching name becomes the enum value; the third argument is the expectation
  // text used when the value matches none.
  auto idx = json::get_variant(v, AXIS_STATUS_NAMES, "string or map");
  if (!idx) return tl::unexpected(idx.error());
  return static_cast<PatchAxisStatus>(*idx);
}

// The "policy" payload is free-form; it becomes a value whose objects sort
// their keys (the first of repeated keys wins).
nlohmann::json to_value(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::Null:
      return nullptr;
    case json::Value::Kind::Bool:
      return v.as_bool();
    case json::Value::Kind::Integer:
      // Negative integers go through int64 and the rest through uint64, so positives above the
      // int64 range keep their value.
      if (v.is_negative()) return *v.as_i64();
      return *v.as_u64();
    case json::Value::Kind::Float:
      return v.as_double();
    case json::Value::Kind::String:
      return v.as_string();
    case json::Value::Kind::Array: {
      auto out = nlohmann::json::array();
      for (const auto& item : v.as_array()) out.push_back(to_value(item));
      return out;
    }
    case json::Value::Kind::Object: {
      // A nlohmann::json object keeps its keys in a sorted map, which is where the sorted key
      // order comes from.
      auto out = nlohmann::json::object();
      for (const auto& m : v.as_object()) {
        // Skipping keys already present keeps the first of repeated members.
        if (!out.contains(m.key)) out[m.key] = to_value(m.value);
      }
      return out;
    }
  }
  return nullptr;
}

template <typename T>
Result set_opt(std::optional<T>& out, const json::Value& v, tl::expected<T, json::Error> (*get)(const json::Value&)) {
  // An explicit null clears the field, so null and an absent member both leave a default-empty
  // optional empty.
  if (v.is_null()) {
    out.reset();
    return {};
  }
  auto r = get(v);
  if (!r) return tl::unexpected(r.error());
  out = *r;
  return {};
}

// Fields of a tagged record carry no position: the reader that finds them
// faulty has already buffered the whole object.
json::RecordSpec fields_spec(std::string_view expecting, std::span<const std::string_view> fields,
                             std::size_t required) {
  // Unknown members, the "type" tag among them, are skipped, and error positions are left out.
  return json::RecordSpec{expecting, fields, json::UnknownFields::Skip, json::Positions::Omit, required, false};
}

tl::expected<json::Value, std::string> parse_document(std::string_view text) {
  auto doc = json::parse(text, json::ParseOptions{127});
  // A parse failure is returned as its text, the error form every from_json uses.
  if (!doc) return tl::unexpected(doc.error().to_string());
  return std::move(*doc);
}

}  // namespace

// s must be one of the four PatchAxisStatus values; its number indexes the name table.
std::string_view patch_axis_status_name(PatchAxisStatus s) { return AXIS_STATUS_NAMES[static_cast<std::size_t>(s)]; }

tl::expected<PolicyPatch, std::string> PolicyPatch::from_json(std::string_view text) {
  auto doc = parse_document(text);
  if (!doc) return tl::unexpected(doc.error());
  // Built once. A stand-alone patch document reports error positions, unlike a patch read from
  // inside a tagged request.
  static const json::RecordSpec spec{"struct PolicyPatch", PATCH_FIELDS, json::UnknownFields::Skip,
                                     json::Positions::Attach, 0, false};
  auto patch = read_patch_fields(*doc, spec);
  if (!patch) return tl::unexpected(patch.error().to_string());
  return std::move(*patch);
}

std::string PolicyPatch::to_pretty_json() const { return pretty(patch_fields(*this)); }

nlohmann::json PolicyPatchResponse::to_json_value() const {
  // Built as a nlohmann::json object, so keys come out sorted, unlike the table order of
  // to_pretty_json.
  return {{"accepted", accepted},
          {"filesystem", std::string(patch_axis_status_name(filesystem))},
          {"commands", std::string(patch_axis_status_name(commands))},
          {"network", std::string(patch_axis_status_name(network))},
          {"message", message},
          {"pending_restart", pending_restart}};
}

namespace {
// Member order follows PATCH_RESULT_FIELDS; ControlResponse::to_json reuses this when flattening a
// patch result behind its tag.
nlohmann::ordered_json patch_result_fields(const PolicyPatchResponse& r) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["accepted"] = r.accepted;
  out["filesystem"] = std::string(patch_axis_status_name(r.filesystem));
  out["commands"] = std::string(patch_axis_status_name(r.commands));
  out["network"] = std::string(patch_axis_status_name(r.network));
  out["message"] = r.message;
  out["pending_restart"] = r.pending_restart;
  return out;
}
}  // namespace

std::string PolicyPatchResponse::to_pretty_json() const { return pretty(patch_result_fields(*this)); }

std::string ControlMessage::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // The tag is inserted first, so it leads the line.
  out["type"] = std::string(REQUEST_KINDS[kind.index()]);
  if (const auto* p = std::get_if<PatchRequest>(&kind)) {
    const auto fields = patch_fields(p->patch);
    // Patch lists are flattened beside the tag instead of nested, as in
    // {"type":"patch","add_allow":[],...}; other requests carry only the tag.
    for (const auto& [k, v] : fields.items()) out[k] = v;
  }
  return compact(out);
}

tl::expected<ControlMessage, std::string> ControlMessage::from_json(std::string_view text) {
  auto doc = parse_document(text);
  if (!doc) return tl::unexpected(doc.error());
  // Built once; the tag names the alternative by its position in REQUEST_KINDS.
  static const json::TaggedSpec tagged{"internally tagged enum ControlMessage", REQUEST_KINDS, "type"};
  auto idx = json::read_tag(*doc, tagged);
  if (!idx) return tl::unexpected(idx.error().to_string());
  ControlMessage msg;
  switch (*idx) {
    case 0:
      msg.kind = QueryPolicyRequest{};
      break;
    case 1: {
      // The patch members are read from the same top-level object that carried the tag.
      auto patch = read_patch_fields(*doc, fields_spec("struct PolicyPatch", PATCH_FIELDS, 0));
      if (!patch) return tl::unexpected(patch.error().to_string());
      msg.kind = PatchRequest{std::move(*patch)};
      break;
    }
    case 2:
      msg.kind = TerminateRequest{};
      break;
    // Covers index 3, query_resources, the last request kind.
    default:
      msg.kind = QueryResourcesRequest{};
      break;
  }
  return msg;
}

std::string ControlResponse::to_json() const {
  if (const auto* p = std::get_if<PolicyReply>(&kind)) {
    // The payload keeps its own (sorted) key order behind the tag.
    return std::string(R"({"type":"policy","policy":)") + compact(p->policy) + "}";
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // The reply tag comes from the variant's position in REPLY_KINDS.
  out["type"] = std::string(REPLY_KINDS[kind.index()]);
  if (const auto* r = std::get_if<PatchResultReply>(&kind)) {
    const auto fields = patch_result_fields(r->result);
    for (const auto& [k, v] : fields.items()) out[k] = v;
  } else if (const auto* res = std::get_if<ResourcesReply>(&kind)) {
    const auto& f = res->resources;
    out["pid"] = f.pid;
    // Empty optionals are left out; reading treats a missing member and a null the same way.
    if (f.rss_bytes) out["rss_bytes"] = *f.rss_bytes;
    if (f.virtual_bytes) out["virtual_bytes"] = *f.virtual_bytes;
    if (f.cpu_user_ms) out["cpu_user_ms"] = *f.cpu_user_ms;
    if (f.cpu_system_ms) out["cpu_system_ms"] = *f.cpu_system_ms;
    if (f.thread_count) out["thread_count"] = *f.thread_count;
  } else if (const auto* a = std::get_if<AckReply>(&kind)) {
    out["message"] = a->message;
  } else if (const auto* e = std::get_if<ErrorReply>(&kind)) {
    out["message"] = e->message;
  }
  return compact(out);
}

tl::expected<ControlResponse, std::string> ControlResponse::from_json(std::string_view text) {
  auto doc = parse_document(text);
  if (!doc) return tl::unexpected(doc.error());
  static const json::TaggedSpec tagged{"internally tagged enum ControlResponse", REPLY_KINDS, "type"};
  auto idx = json::read_tag(*doc, tagged);
  if (!idx) return tl::unexpected(idx.error().to_string());
  ControlResponse out;
  // Holds the record reader's result from whichever case ran. It is checked only after the switch,
  // so a failed read throws away the partly filled out.
  tl::expected<std::vector<bool>, json::Error> r;
  switch (*idx) {
    case 0: {
      PolicyReply reply;
      r = json::read_record(*doc, fields_spec("struct PolicyReply", POLICY_FIELD, 1),
                            [&](std::size_t, const json::Value& v) -> Result {
                              reply.policy = to_value(v);
                              return {};
                            });
      out.kind = std::move(reply);
      break;
    }
    case 1: {
      PolicyPatchResponse res;
      r = json::read_record(*doc, fields_spec("struct PolicyPatchResponse", PATCH_RESULT_FIELDS, 4),
                            [&](std::size_t i, const json::Value& v) -> Result {
                              switch (i) {
                                case 0: {
                                  auto b = json::get_bool(v);
                                  if (!b) return tl::unexpected(b.error());
                                  res.accepted = *b;
                                  return {};
                                }
                                case 1:
                                case 2:
                                case 3: {
                                  auto s = read_axis(v);
                                  if (!s) return tl::unexpected(s.error());
                                  (i == 1 ? res.filesystem : i == 2 ? res.commands : res.network) = *s;
                                  return {};
                                }
                                case 4: {
                                  auto s = json::get_string(v);
                                  if (!s) return tl::unexpected(s.error());
                                  res.message = std::move(*s);
                                  return {};
                                }
                                // Index 5, pending_restart, is a list of strings.
                                default: {
                                  auto l = json::get_string_list(v);
                                  if (!l) return tl::unexpected(l.error());
                                  res.pending_restart = std::move(*l);
                                  return {};
                                }
                              }
                            });
      out.kind = PatchResultReply{std::move(res)};
      break;
    }
    case 2: {
      ProcessResources f;
      r = json::read_record(*doc, fields_spec("struct ProcessResources", RESOURCE_FIELDS, 1),
                            [&](std::size_t i, const json::Value& v) -> Result {
                              switch (i) {
                                case 0: {
                                  // pid is read as an unsigned 32-bit number; the other members
                                  // are optional, 64-bit except thread_count, which is 32-bit.
                                  auto p = json::get_u32(v);
                                  if (!p) return tl::unexpected(p.error());
                                  f.pid = *p;
                                  return {};
                                }
                                case 1:
                                  return set_opt(f.rss_bytes, v, &json::get_u64);
                                case 2:
                                  return set_opt(f.virtual_bytes, v, &json::get_u64);
                                case 3:
                                  return set_opt(f.cpu_user_ms, v, &json::get_u64);
                                case 4:
                                  return set_opt(f.cpu_system_ms, v, &json::get_u64);
                                default:
                                  return set_opt(f.thread_count, v, &json::get_u32);
                              }
                            });
      out.kind = ResourcesReply{f};
      break;
    }
    default: {
      std::string message;
      r = json::read_record(*doc, fields_spec("struct message", MESSAGE_FIELD, 1),
                            [&](std::size_t, const json::Value& v) -> Result {
                              auto s = json::get_string(v);
                              if (!s) return tl::unexpected(s.error());
                              message = std::move(*s);
                              return {};
                            });
      // Ack and error share the single message member and differ only by tag: 3 is ack, and any
      // other index reaching here is error.
      if (*idx == 3)
        out.kind = AckReply{std::move(message)};
      else
        out.kind = ErrorReply{std::move(message)};
      break;
    }
  }
  if (!r) return tl::unexpected(r.error().to_string());
  return out;
}

}  // namespace vakri_sandbox
