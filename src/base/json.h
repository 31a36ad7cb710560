// The one JSON reader of the program.
//
// parse() builds a document tree that remembers where each value ended, so
// typed decoding can report errors with the reader's position the way the
// rest of the program words them ("duplicate field `x` at line 1 column 12").
// Writing JSON is left to nlohmann::json.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace base::json {

// Line counts from 1; column counts the bytes from the start of that line to
// where the reader stopped.
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  bool operator==(const Position&) const = default;
};

struct Error {
  std::string message;
  std::optional<Position> position;

  // message, then " at line {} column {}" when a position is known.
  std::string to_string() const;
  // The same error without its position (for readers that report none).
  Error without_position() const { return Error{message, std::nullopt}; }
  // The same error at another position.
  Error at(Position p) const { return Error{message, p}; }
};

struct Member;
struct ParserAccess;

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Integer, Float, String, Array, Object };

  Value() = default;
  static Value null(Position end);
  static Value boolean(bool b, Position end);
  static Value integer_unsigned(std::uint64_t v, Position end);
  static Value integer_negative(std::int64_t v, Position end);
  static Value floating(double v, std::string text, Position end);
  static Value string(std::string s, Position end);
  static Value array(std::vector<Value> items, Position end);
  static Value object(std::vector<Member> members, Position end);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_integer() const { return kind_ == Kind::Integer; }
  bool is_number() const { return kind_ == Kind::Integer || kind_ == Kind::Float; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }

  bool as_bool() const;                     // requires is_bool()
  bool is_negative() const;                 // integers only
  std::optional<std::uint64_t> as_u64() const;  // non-negative integers
  std::optional<std::int64_t> as_i64() const;   // integers within i64
  double as_double() const;                 // any number
  const std::string& as_string() const;     // requires is_string()
  const std::vector<Value>& as_array() const;    // requires is_array()
  const std::vector<Member>& as_object() const;  // document order, repeated keys kept

  // First member with this key, or null.
  const Value* find(std::string_view key) const;

  // Where the reader stood right after this value.
  Position end() const { return end_; }
  // Where the reader stood right before this value's first byte.
  Position start() const { return start_; }

  // What was found, as error texts word it: string "x", integer `5`,
  // floating point `1.5`, boolean `true`, null, sequence, map.
  std::string describe() const;

 private:
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  bool negative_ = false;
  std::uint64_t uint_ = 0;
  std::int64_t int_ = 0;
  double double_ = 0;
  std::string text_;  // string value, or the literal text of a float
  std::vector<Value> items_;
  std::vector<Member> members_;
  Position end_;
  Position start_;
  friend struct ParserAccess;
};

struct Member {
  std::string key;
  Position key_end;  // where the reader stood after the key's closing quote
  Value value;
};

struct ParseOptions {
  // Arrays and objects nest at most this deep, the outermost counted. The
  // parser itself needs no stack per level, but copying and destroying a
  // tree recurse once per level, so keep it modest.
  std::size_t max_depth = 127;
  // Stop after the first value and leave what follows to expect_end(), for
  // readers that report a fault inside the value before trailing text.
  bool allow_trailing = false;
};

// Parses exactly one document; only whitespace may follow it unless
// options.allow_trailing defers that check to expect_end().
tl::expected<Value, Error> parse(std::string_view text, ParseOptions options = {});

// "trailing characters" (positioned) unless only whitespace follows the
// top-level value `doc` that parse() read from `text`.
tl::expected<void, Error> expect_end(std::string_view text, const Value& doc);

// ---- error builders, worded as everywhere in the program ----
Error invalid_type(const Value& found, std::string_view expected);      // "invalid type: {}, expected {}"
Error invalid_value(const Value& found, std::string_view expected);     // "invalid value: {}, expected {}"
Error invalid_length(std::size_t length, std::string_view expected);    // "invalid length {}, expected {}"
Error missing_field(std::string_view field);                            // "missing field `{}`"
Error duplicate_field(std::string_view field);                          // "duplicate field `{}`"
// The alternatives read "one of `a`, `b`, `c`" from three on, "`a` or `b`"
// for two and "`a`" for one; with none the text says there are none.
Error unknown_field(std::string_view field, std::span<const std::string_view> expected);  // "unknown field `{}`, expected {}"
// "unknown variant `{}`, expected one of `a`, `b`, `c`"
Error unknown_variant(std::string_view variant, std::span<const std::string_view> expected);
Error custom(std::string message);

// Where a reader that decodes while it parses would have stood on finding v
// unusable: before the opening bracket of an array or object (it looks at
// that byte only), after the value otherwise.
Position error_position(const Value& v);
// Where a reader that looked at v's first byte, and no further, stood: the
// place of "expected value" for a value that may not appear at all, or of
// "trailing characters" for one too many.
Position peek_position(const Value& v);
// e with error_position(v) unless e already has a position.
Error located(Error e, const Value& v);

// ---- typed decoding ----
// Each returns the value or an invalid-type / invalid-value error without a
// position; callers attach positions where their format reports them. The
// one exception is get_string_list: an element's error carries that element's
// position, which the list's own position would misreport.
tl::expected<std::string, Error> get_string(const Value& v);              // expected "a string"
tl::expected<bool, Error> get_bool(const Value& v);                       // expected "a boolean"
tl::expected<std::uint64_t, Error> get_u64(const Value& v);               // expected "u64"
tl::expected<std::uint32_t, Error> get_u32(const Value& v);               // expected "u32"
tl::expected<std::uint16_t, Error> get_u16(const Value& v);               // expected "u16"
tl::expected<std::int64_t, Error> get_i64(const Value& v);                // expected "i64"
tl::expected<double, Error> get_f64(const Value& v);                      // expected "f64"
tl::expected<std::vector<std::string>, Error> get_string_list(const Value& v);  // "a sequence" / "a string"

// The index of the name a string value holds. Another string fails with
// "unknown variant"; a value that is no string fails with an invalid-type
// error naming `expected_otherwise` ("string or map" where a one-key object
// form would also do).
tl::expected<std::size_t, Error> get_variant(const Value& v, std::span<const std::string_view> names,
                                             std::string_view expected_otherwise = "variant identifier");

enum class UnknownFields { Skip, Refuse };
enum class Positions { Attach, Omit };

struct RecordSpec {
  std::string_view expecting;  // e.g. "struct PolicyFile", used when v is not an object
  std::span<const std::string_view> fields;
  UnknownFields unknown = UnknownFields::Skip;
  Positions positions = Positions::Attach;
  // fields[0, required) must be present; the first one missing fails with
  // "missing field" at the end of the object (or array).
  std::size_t required = 0;
  // Also read the record from an array holding the field values in order:
  // fewer than `required` values fail with "invalid length {n}, expected
  // {expecting} with {fields.size()} elements", more than fields.size()
  // with "trailing characters".
  bool array_form = false;
};

// Walks an object's members in document order the way a record reader does:
// a known field seen twice fails with "duplicate field", an unknown one is
// skipped or refused, and on_field(index, value) decodes each known field.
// Errors from on_field that have no position get error_position(value) when
// positions attach; with Positions::Omit no error carries one. A value that
// is neither an object nor (with array_form) an array fails with "invalid
// type: {}, expected {expecting}". The result says which fields were
// present, for "missing field" checks beyond `required`.
using FieldVisitor = std::function<tl::expected<void, Error>(std::size_t index, const Value& value)>;
tl::expected<std::vector<bool>, Error> read_record(const Value& v, const RecordSpec& spec,
                                                   const FieldVisitor& on_field);

// Internally tagged records: one object whose `tag` member names the kind and
// whose other members are that kind's fields.
struct TaggedSpec {
  std::string_view expecting;  // e.g. "internally tagged enum ControlMessage"
  std::span<const std::string_view> variants;
  std::string_view tag = "type";
};

// The index of the kind v names. Errors carry positions: not an object,
// a second tag ("duplicate field"), a tag that is no string ("expected
// variant identifier") or names no kind ("unknown variant"), no tag at all
// ("missing field", at the object's end). The fields are then read with
// read_record, where the tag member is just another unknown key.
tl::expected<std::size_t, Error> read_tag(const Value& v, const TaggedSpec& spec);

}  // namespace base::json
