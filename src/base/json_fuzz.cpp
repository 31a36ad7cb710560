// Fuzz target for the JSON reader.
//
// Besides "no crash, no hang", every input is checked against an
// independent parser: both must agree on whether the text is JSON (apart
// from the nesting limit and numbers beyond double range, which only this
// reader refuses) and on every value read. Positions are checked against
// the bytes they point at, and the record helpers run over whatever parsed.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace {

namespace json = base::json;

// Reports the broken invariant on stderr and aborts, which the fuzzing engine records as a crash
// for the current input. Being noreturn lets the checks below call it inside a condition and carry
// on without an else branch.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "json_fuzz: %s\n", what);
  std::abort();
}

struct Lines {
  std::vector<std::size_t> starts{0};
  explicit Lines(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\n') starts.push_back(i + 1);
  }
  // Line is 1-based and column is added as a byte count from the line start, so Position{2, 1} in
  // "a\nbc" gives 2 + 1 = 3. Only the line is range-checked here; callers compare the result with
  // the text size themselves.
  std::size_t offset(json::Position p) const {
    if (p.line < 1 || p.line > starts.size()) fail("position names a line that does not exist");
    return starts[p.line - 1] + p.column;
  }
};

// Equal values with equal sign bits, so 0.0 and -0.0 count as different and a reader that drops
// the sign of "-0.0" is caught.
bool same_double(double a, double b) { return a == b && std::signbit(a) == std::signbit(b); }

// Walks our tree and the reference tree side by side.
void compare(const json::Value& v, const nlohmann::json& ref, std::string_view text, const Lines& lines) {
  // Start is the offset of the value's first byte and end is one past its last byte, so the span
  // must be non-empty and lie inside the text.
  std::size_t start = lines.offset(v.start());
  std::size_t end = lines.offset(v.end());
  if (start >= end || end > text.size()) fail("value span out of order");
  // The first and last bytes of the span are checked per kind against the characters a value of
  // that kind must begin or end with.
  char first = text[start];
  char last = text[end - 1];
  switch (v.kind()) {
    case json::Value::Kind::Null:
      if (!ref.is_null() || first != 'n' || last != 'l') fail("null differs");
      break;
    case json::Value::Kind::Bool:
      if (!ref.is_boolean() || ref.get<bool>() != v.as_bool()) fail("boolean differs");
      // Both "true" and "false" end in 'e', so only the last byte is checked for booleans.
      if (last != 'e') fail("boolean span");
      break;
    case json::Value::Kind::Integer:
      // A value with as_u64 is a non-negative integer. The reference may hold such a number as
      // signed or unsigned, so the comparison goes through whichever form it has.
      if (v.as_u64()) {
        if (!ref.is_number_integer()) fail("integer kind differs");
        if (ref.is_number_unsigned() ? ref.get<std::uint64_t>() != *v.as_u64()
                                     : ref.get<std::int64_t>() != static_cast<std::int64_t>(*v.as_u64()))
          fail("unsigned integer differs");
      } else {
        // Otherwise the integer is negative and is read through as_i64.
        if (!ref.is_number_integer() || ref.get<std::int64_t>() != *v.as_i64()) fail("negative integer differs");
      }
      // A number's span must end in a digit; inputs such as "1." or "1e" are refused before any
      // value exists.
      if (last < '0' || last > '9') fail("integer span");
      break;
    case json::Value::Kind::Float:
      // same_double also requires the sign of a zero to match.
      if (!ref.is_number_float() || !same_double(ref.get<double>(), v.as_double())) fail("float differs");
      if (last < '0' || last > '9') fail("float span");
      break;
    case json::Value::Kind::String:
      if (!ref.is_string() || ref.get_ref<const std::string&>() != v.as_string()) fail("string differs");
      if (first != '"' || last != '"') fail("string span");
      break;
    case json::Value::Kind::Array: {
      const auto& items = v.as_array();
      if (!ref.is_array() || ref.size() != items.size()) fail("array differs");
      if (first != '[' || last != ']') fail("array span");
      // Each element is compared with the reference element at the same index, against the same
      // text and line table.
      for (std::size_t k = 0; k < items.size(); ++k) compare(items[k], ref[k], text, lines);
      break;
    }
    case json::Value::Kind::Object: {
      const auto& members = v.as_object();
      if (!ref.is_object() || first != '{' || last != '}') fail("object differs");
      // The reference keeps the last of repeated keys; this reader keeps all.
      std::size_t distinct = 0;
      for (std::size_t k = 0; k < members.size(); ++k) {
        bool repeated_later = false;
        for (std::size_t j = k + 1; j < members.size(); ++j)
          if (members[j].key == members[k].key) repeated_later = true;
        if (repeated_later) continue;
        ++distinct;
        auto it = ref.find(members[k].key);
        if (it == ref.end()) fail("object key missing in reference");
        std::size_t key_end = lines.offset(members[k].key_end);
        // The key's closing quote must be the byte just before key_end; the check is made only
        // when key_end lies within the object's span.
        if (key_end > start && key_end <= end && text[key_end - 1] != '"') fail("key span");
        compare(members[k].value, *it, text, lines);
      }
      // Counting distinct keys against the reference's size catches keys the reference holds but
      // this reader did not produce.
      if (distinct != ref.size()) fail("object size differs");
      break;
    }
  }
}

// Refusals of this reader that the reference accepts: nesting beyond the
// limit and numbers that overflow a double.
bool reference_only_accepts(const nlohmann::json& ref, std::size_t depth = 1) {
  // An infinite reference float comes from a number beyond double range, which this reader refuses
  // as out of range.
  if (ref.is_number_float() && std::isinf(ref.get<double>())) return true;
  if (ref.is_array() || ref.is_object()) {
    // The outermost container has depth 1, so depth 128 means 128 nested arrays or objects, the
    // first level the default limit refuses. Scalars never add depth.
    if (depth > 127) return true;
    for (const auto& item : ref) {
      if (reference_only_accepts(item, depth + 1)) return true;
    }
  }
  return false;
}

// Runs the decoding helpers over at most budget values of the tree. The walk is depth first with
// an explicit stack, so deep nesting costs no native recursion, and the budget bounds the time a
// wide document takes. Results are discarded. The only checks are that each record or tag error
// carries a message and a position.
void exercise_decoders(const json::Value& v, int budget = 1000) {
  static constexpr std::string_view FIELDS[] = {"type", "allow", "pid", "net_block", "add_read"};
  static constexpr std::string_view KINDS[] = {"query_policy", "patch", "terminate", "query_resources"};
  std::vector<const json::Value*> todo{&v};
  while (!todo.empty() && budget-- > 0) {
    const json::Value* cur = todo.back();
    todo.pop_back();
    (void)cur->describe();
    (void)json::get_u16(*cur);
    (void)json::get_u32(*cur);
    (void)json::get_i64(*cur);
    (void)json::get_f64(*cur);
    (void)json::get_string_list(*cur);
    (void)json::get_variant(*cur, KINDS);
    // A failed tag read must still give a message and say where it happened.
    if (auto tag = json::read_tag(*cur, {"internally tagged enum ControlMessage", KINDS}); !tag) {
      if (tag.error().message.empty() || !tag.error().position) fail("tag error without text or position");
    }
    // Each value is read as a record twice, once skipping and once refusing unknown keys, so both
    // paths see the same input.
    for (auto unknown : {json::UnknownFields::Skip, json::UnknownFields::Refuse}) {
      // Positions::Attach is expected to give every record error a position, which is checked
      // below. Required is 2, so objects lacking "type" or "allow" and arrays that are too short
      // produce errors as well.
      json::RecordSpec spec{"struct Fuzz", FIELDS, unknown, json::Positions::Attach, 2, true};
      // The callback decodes each present field by its index in FIELDS: "type" as one of KINDS,
      // "pid" as u32, "net_block" as an optional boolean, and "allow" and "add_read" as string
      // lists. map discards the decoded value so every branch yields expected<void, Error>.
      auto r = json::read_record(*cur, spec, [](std::size_t i, const json::Value& f) -> tl::expected<void, json::Error> {
        switch (i) {
          case 0: return json::get_variant(f, KINDS).map([](std::size_t) {});
          case 2: return json::get_u32(f).map([](std::uint32_t) {});
          case 3: if (f.is_null()) return {}; return json::get_bool(f).map([](bool) {});
          default: return json::get_string_list(f).map([](const std::vector<std::string>&) {});
        }
      });
      if (!r && (r.error().message.empty() || !r.error().position)) fail("record error without text or position");
      if (!r) (void)r.error().to_string();
    }
    // Children are queued only after the current value's checks. The pointers stay valid because
    // the tree is never modified during the walk.
    if (cur->is_array())
      for (const auto& item : cur->as_array()) todo.push_back(&item);
    if (cur->is_object())
      for (const auto& m : cur->as_object()) todo.push_back(&m.value);
  }
}

}  // namespace

// Parsing with the trailing check deferred, then doing it, must come to the
// same verdict as parsing strictly.
void check_deferred_end(std::string_view text, const tl::expected<json::Value, json::Error>& strict) {
  // The loose parse stops after the first complete value and leaves the rest of the text to
  // expect_end.
  json::ParseOptions later;
  later.allow_trailing = true;
  auto loose = json::parse(text, later);
  // A document the strict parse accepts must pass both steps of the deferred path.
  if (strict) {
    if (!loose || !json::expect_end(text, *loose)) fail("deferred end check refused a document");
    return;
  }
  // An error other than trailing text must come out of the loose parse too, with the same message
  // and position. This case is told apart from the trailing-text case by the exact message text.
  if (strict.error().message != "trailing characters") {
    if (loose) fail("deferred parse accepted a broken value");
    if (loose.error().to_string() != strict.error().to_string()) fail("deferred parse reported another error");
    return;
  }
  // When only trailing text was wrong, the loose parse must succeed and expect_end must then
  // report exactly the strict error.
  if (!loose) fail("deferred parse refused the value before trailing text");
  auto end = json::expect_end(text, *loose);
  if (end || end.error().to_string() != strict.error().to_string()) fail("deferred end check differs");
}

// Each input is parsed by this reader, cross-checked against the deferred trailing check, then
// parsed again by the reference.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ours = json::parse(text);
  check_deferred_end(text, ours);
  // With exceptions turned off, the reference signals a syntax error by returning a discarded
  // value; the null callback keeps every value.
  auto ref = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  bool ref_ok = !ref.is_discarded();
  // The reference stops reading at a NUL byte, so it accepts "{}\0x"; such
  // texts are judged by this reader alone.
  bool ref_reliable = text.find('\0') == std::string_view::npos;

  if (!ours) {
    const json::Error& e = ours.error();
    if (e.message.empty() || !e.position) fail("syntax error without text or position");
    Lines lines(text);
    // An offset equal to the text size is allowed, since an error at end of input points just past
    // the last byte, as "nul" failing at column 3 shows.
    if (lines.offset(*e.position) > text.size()) fail("error position beyond the text");
    // A refusal is a fault only if the reference accepted the text and the reference value hits
    // none of the divergences reference_only_accepts lists.
    if (ref_reliable && ref_ok && !reference_only_accepts(ref)) fail("refused a document the reference accepts");
    return 0;
  }
  // With a NUL byte in the text the reference verdict is ignored, but the decoders still run on
  // what this reader built.
  if (!ref_reliable) {
    exercise_decoders(*ours);
    return 0;
  }
  if (!ref_ok) fail("accepted a document the reference refuses");
  // Acceptance by both parsers is followed by a value-by-value comparison and then the decoder
  // run.
  compare(*ours, ref, text, Lines(text));
  exercise_decoders(*ours);
  return 0;
}
