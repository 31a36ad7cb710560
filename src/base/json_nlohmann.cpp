/*
 * Converts a parsed Value tree into an nlohmann value by recursion, and one template serves both
 * the sorted and the insertion-ordered JSON type. Non-negative integers become unsigned and
 * negative ones signed. Among repeated object keys the first one is kept, because each later one
 * is skipped once the key exists.
 */
#include "base/json_nlohmann.h"

namespace base::json {

namespace {

template <class J>
J convert(const Value& v) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::Null: return nullptr;
    case K::Bool: return v.as_bool();
    case K::Integer:
      if (v.is_negative()) return *v.as_i64();
      return *v.as_u64();
    case K::Float: return v.as_double();
    case K::String: return v.as_string();
    case K::Array: {
      J a = J::array();
      for (const auto& item : v.as_array()) a.push_back(convert<J>(item));
      return a;
    }
    case K::Object: {
      J o = J::object();
      for (const auto& m : v.as_object())
        if (!o.contains(m.key)) o[m.key] = convert<J>(m.value);
      return o;
    }
  }
  return nullptr;
}

}  // namespace

nlohmann::json to_nlohmann(const Value& value) { return convert<nlohmann::json>(value); }
nlohmann::ordered_json to_nlohmann_ordered(const Value& value) { return convert<nlohmann::ordered_json>(value); }

}  // namespace base::json
