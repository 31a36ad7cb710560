/*
 * Reads policy file JSON into a PolicyFile through base::json. parse_policy_file parses the text
 * with a nesting limit, then calls json::read_record with a RecordSpec. The callback it passes
 * receives each field's index in the spec's name array together with the field's value. Each
 * callback switches on that index and hands the value to a typed helper, and rule lists repeat the
 * same pattern one level down for each record. Any helper error ends the read, and that error is
 * what the caller gets.
 */
#include "vakri_sandbox/policy_file.h"

#include <array>

namespace vakri_sandbox {
namespace {

namespace json = base::json;
using Result = tl::expected<void, json::Error>;

// The position of a name is both the index the callback switches on and the value's place in the
// array form. So "[["/a"],[],[],[],true]" sets allow and net_block. Reordering this array without
// changing the switch below would fill the wrong fields.
constexpr std::array<std::string_view, 12> POLICY_FIELDS = {
    "allow",     "read",          "write",         "deny",       "net_block",
    "net_allow", "allow_command", "block_command", "env_remove", "process_inject_keychain",
    "process_trusted_secret", "process_secret_policy"};
constexpr std::array<std::string_view, 3> INJECT_FIELDS = {"program", "key", "env"};
constexpr std::array<std::string_view, 5> TRUSTED_FIELDS = {"program", "key", "name", "fd_env", "exec_sha256"};
constexpr std::array<std::string_view, 7> SECRET_POLICY_FIELDS = {"program", "secret", "actions", "children",
                                                                  "name",    "fd_env", "child_sha256"};
// The order matches the SecretAction enumerators, so an index casts straight to the enum (0 to
// Disclose, 2 to DelegateToChild). Both orders must change together.
constexpr std::array<std::string_view, 3> ACTION_NAMES = {"disclose", "use", "delegate-to-child"};

constexpr std::string_view EXPECTED_VALUE = "expected value";

// Assigns only after the whole list has converted, so a failed list leaves out as it was.
Result string_list(const json::Value& v, std::vector<std::string>& out) {
  auto r = json::get_string_list(v);
  if (!r) return tl::unexpected(r.error());
  out = std::move(*r);
  return {};
}

Result string_field(const json::Value& v, std::string& out) {
  auto r = json::get_string(v);
  if (!r) return tl::unexpected(r.error());
  out = std::move(*r);
  return {};
}

// An explicit null resets the field, so null and a missing key both leave the optional empty.
Result optional_string_field(const json::Value& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  auto r = json::get_string(v);
  if (!r) return tl::unexpected(r.error());
  out = std::move(*r);
  return {};
}

// An action is its name as a string, or the one-member object {"name": null}.
tl::expected<SecretAction, json::Error> read_action(const json::Value& v) {
  if (v.is_string()) {
    auto idx = json::get_variant(v, ACTION_NAMES);
    // Name matching is exact; the test's "Use" is refused as an unknown variant.
    if (!idx) return tl::unexpected(json::located(idx.error(), v));
    return static_cast<SecretAction>(*idx);
  }
  if (v.is_object()) {
    const auto& members = v.as_object();
    if (members.size() != 1) {
      // The reader stops at the second member (or at the empty object's end).
      json::Position p = members.empty() ? v.end() : members[0].value.end();
      if (!members.empty()) p.column += 1;
      return tl::unexpected(json::custom(std::string(EXPECTED_VALUE)).at(p));
    }
    const auto& m = members[0];
    // idx stays at ACTION_NAMES.size() as the "no match" marker; the names are distinct, so at
    // most one k can match.
    std::size_t idx = ACTION_NAMES.size();
    for (std::size_t k = 0; k < ACTION_NAMES.size(); ++k) {
      if (ACTION_NAMES[k] == m.key) idx = k;
    }
    if (idx == ACTION_NAMES.size()) {
      return tl::unexpected(json::unknown_variant(m.key, ACTION_NAMES).at(m.key_end));
    }
    // The one member's value must be null. For {"use":1} the error reads "invalid type: integer
    // `1`, expected unit" and is placed at the 1.
    if (!m.value.is_null()) return tl::unexpected(json::located(json::invalid_type(m.value, "unit"), m.value));
    return static_cast<SecretAction>(idx);
  }
  // Numbers, booleans, arrays and null land here. For the test's "actions":[1], this reports
  // column 66.
  json::Position p = v.start();
  p.column += 1;
  return tl::unexpected(json::custom(std::string(EXPECTED_VALUE)).at(p));
}

Result action_list(const json::Value& v, std::vector<SecretAction>& out) {
  // A lone string such as "use" is refused here; it is not taken as a one-action list.
  if (!v.is_array()) return tl::unexpected(json::invalid_type(v, "a sequence"));
  std::vector<SecretAction> actions;
  // The first bad action stops the read. Repeated actions are kept, so ["use","use"] gives two
  // entries.
  for (const auto& item : v.as_array()) {
    auto a = read_action(item);
    if (!a) return tl::unexpected(a.error());
    actions.push_back(*a);
  }
  out = std::move(actions);
  return {};
}

tl::expected<ProcessInjectKeychainRule, json::Error> read_inject_rule(const json::Value& v) {
  // The 3 is how many leading fields must be present. A two-value array is refused with "invalid
  // length 2 ... with 3 elements", and unknown keys are skipped.
  static const json::RecordSpec spec{"struct ProcessInjectKeychainRule", INJECT_FIELDS, json::UnknownFields::Skip,
                                     json::Positions::Attach, 3, true};
  ProcessInjectKeychainRule rule;
  // The index counts into INJECT_FIELDS; default covers index 2, "env".
  auto r = json::read_record(v, spec, [&](std::size_t i, const json::Value& f) -> Result {
    switch (i) {
      case 0:
        return string_field(f, rule.program);
      case 1:
        return string_field(f, rule.key);
      default:
        return string_field(f, rule.env);
    }
  });
  if (!r) return tl::unexpected(r.error());
  return rule;
}

tl::expected<ProcessTrustedSecretRule, json::Error> read_trusted_rule(const json::Value& v) {
  static const json::RecordSpec spec{"struct ProcessTrustedSecretRule", TRUSTED_FIELDS, json::UnknownFields::Skip,
                                     json::Positions::Attach, 4, true};
  ProcessTrustedSecretRule rule;
  auto r = json::read_record(v, spec, [&](std::size_t i, const json::Value& f) -> Result {
    switch (i) {
      case 0:
        return string_field(f, rule.program);
      case 1:
        return string_field(f, rule.key);
      case 2:
        return string_field(f, rule.name);
      case 3:
        return string_field(f, rule.fd_env);
      default:
        return optional_string_field(f, rule.exec_sha256);
    }
  });
  if (!r) return tl::unexpected(r.error());
  return rule;
}

tl::expected<ProcessSecretPolicyRule, json::Error> read_secret_policy_rule(const json::Value& v) {
  static const json::RecordSpec spec{"struct ProcessSecretPolicyRule", SECRET_POLICY_FIELDS,
                                     json::UnknownFields::Skip, json::Positions::Attach, 2, true};
  ProcessSecretPolicyRule rule;
  auto r = json::read_record(v, spec, [&](std::size_t i, const json::Value& f) -> Result {
    switch (i) {
      case 0:
        return string_field(f, rule.program);
      case 1:
        return string_field(f, rule.secret);
      case 2:
        return action_list(f, rule.actions);
      case 3:
        return string_list(f, rule.children);
      case 4:
        return optional_string_field(f, rule.name);
      case 5:
        return optional_string_field(f, rule.fd_env);
      default:
        return string_list(f, rule.child_sha256);
    }
  });
  if (!r) return tl::unexpected(r.error());
  return rule;
}

template <typename T, typename Reader>
Result rule_list(const json::Value& v, std::vector<T>& out, Reader read) {
  // Each element's error is returned unchanged, so it keeps the position the record reader gave
  // it.
  if (!v.is_array()) return tl::unexpected(json::invalid_type(v, "a sequence"));
  std::vector<T> rules;
  for (const auto& item : v.as_array()) {
    auto rule = read(item);
    if (!rule) return tl::unexpected(rule.error());
    rules.push_back(std::move(*rule));
  }
  out = std::move(rules);
  return {};
}

}  // namespace

tl::expected<PolicyFile, base::json::Error> parse_policy_file(std::string_view text) {
  // 127 levels read, the 128th refused, also inside skipped values.
  auto doc = json::parse(text, json::ParseOptions{127});
  if (!doc) return tl::unexpected(doc.error());

  static const json::RecordSpec spec{"struct PolicyFile", POLICY_FIELDS, json::UnknownFields::Skip,
                                     json::Positions::Attach, 0, true};
  PolicyFile file;
  auto r = json::read_record(*doc, spec, [&](std::size_t i, const json::Value& v) -> Result {
    switch (i) {
      case 0:
        return string_list(v, file.allow);
      case 1:
        return string_list(v, file.read);
      case 2:
        return string_list(v, file.write);
      case 3:
        return string_list(v, file.deny);
      case 4:
        // An explicit null is treated like a missing key: net_block stays unset.
        if (v.is_null()) {
          file.net_block.reset();
          return {};
        } else {
          auto b = json::get_bool(v);
          if (!b) return tl::unexpected(b.error());
          file.net_block = *b;
          return {};
        }
      case 5:
        return string_list(v, file.net_allow);
      case 6:
        return string_list(v, file.allow_command);
      case 7:
        return string_list(v, file.block_command);
      case 8:
        return string_list(v, file.env_remove);
      case 9:
        return rule_list(v, file.process_inject_keychain, read_inject_rule);
      case 10:
        return rule_list(v, file.process_trusted_secret, read_trusted_rule);
      // Index 11, "process_secret_policy".
      default:
        return rule_list(v, file.process_secret_policy, read_secret_policy_rule);
    }
  });
  // The partly filled file is dropped, so a caller never sees a partial record.
  if (!r) return tl::unexpected(r.error());
  return file;
}

}  // namespace vakri_sandbox
