// The store of parsed matches and its conversion into the command records.
//
// The parser (cli_parser.cpp) fills an ArgMatches per command level with
// typed values under the argument ids; the conversions here move the values
// out into records. Keeping the store separate from the parser lets the
// conversion be exercised on hand-made stores, including ones the parser
// would never produce.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "vakrictl/records.h"

namespace vakrictl::cli {

using ArgValue = std::variant<bool, std::string, Path, std::uint64_t, std::int32_t, Profile, OutputFormat,
                              IdentitySource, GitHubKeyType>;

// Ends the process: a value was stored under `id` with another kind than the
// one its record field reads.
[[noreturn]] void definition_mismatch(std::string_view id, std::string_view reason);

const char* kind_name(const ArgValue& v);

class ArgMatches {
 public:
  ArgMatches() = default;
  ArgMatches(ArgMatches&&) noexcept = default;
  ArgMatches& operator=(ArgMatches&&) noexcept = default;

  void add(const std::string& id, ArgValue value) { values_[id].push_back(std::move(value)); }
  void set_subcommand(std::string name, ArgMatches nested) {
    sub_name_ = std::move(name);
    sub_ = std::make_unique<ArgMatches>(std::move(nested));
  }
  bool contains(const std::string& id) const { return values_.count(id) != 0; }

  // Removes and returns the matched subcommand, if any.
  std::optional<std::pair<std::string, ArgMatches>> take_subcommand() {
    if (!sub_) return std::nullopt;
    auto out = std::make_pair(std::move(*sub_name_), std::move(*sub_));
    sub_.reset();
    sub_name_.reset();
    return out;
  }
  const std::optional<std::string>& subcommand_name() const { return sub_name_; }

  template <class T>
  std::optional<T> take_one(const std::string& id) {
    auto it = values_.find(id);
    if (it == values_.end() || it->second.empty()) return std::nullopt;
    ArgValue v = std::move(it->second.front());
    values_.erase(it);
    return extract<T>(id, std::move(v));
  }

  template <class T>
  std::optional<std::vector<T>> take_many(const std::string& id) {
    auto it = values_.find(id);
    if (it == values_.end()) return std::nullopt;
    std::vector<T> out;
    out.reserve(it->second.size());
    for (auto& v : it->second) out.push_back(extract<T>(id, std::move(v)));
    values_.erase(it);
    return out;
  }

 private:
  template <class T>
  static T extract(const std::string& id, ArgValue&& v) {
    if (auto* p = std::get_if<T>(&v)) return std::move(*p);
    definition_mismatch(id, std::string("the stored value is ") + kind_name(v) + ", the field reads " +
                                kind_name(ArgValue(T{})));
  }

  std::map<std::string, std::vector<ArgValue>> values_;
  std::optional<std::string> sub_name_;
  std::unique_ptr<ArgMatches> sub_;
};

enum class ParseErrorKind { MissingSubcommand, InvalidSubcommand, MissingRequiredArgument };

struct ParseError {
  ParseErrorKind kind;
  std::string message;
};

template <class T>
using Converted = tl::expected<T, ParseError>;

// True for exactly the 17 top-level subcommand names (byte-wise).
bool has_subcommand(std::string_view name);

// The root store: run options, then the subcommand when has_subcommand
// accepts its name, then the words after "--".
Converted<Cli> cli_from_arg_matches(ArgMatches& m);
// A store that must hold one of the top-level subcommands.
Converted<Commands> commands_from_arg_matches(ArgMatches& m);

}  // namespace vakrictl::cli
