// The memory vault: an agent's notes in an encrypted SQLite database.
//
// Every put adds a row, so a key keeps its whole history; reads return the
// newest rows first. One store owns one connection, serialised by its lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace vakri_memory {

struct MemoryEntry {
  std::int64_t id = 0;
  std::string scope;
  std::string entry_key;
  std::string payload;
  std::string created_at;

  bool operator==(const MemoryEntry&) const = default;
};

struct MemoryError {
  enum class Kind { Database, TimeFormat, LockPoisoned };
  Kind kind;
  std::string message;  // the carried cause; empty for LockPoisoned

  // "database error: {}", "time formatting error: {}",
  // "database connection lock poisoned".
  std::string to_string() const;
};

template <class T>
using Result = tl::expected<T, MemoryError>;

using Clock = std::function<std::chrono::system_clock::time_point()>;

// RFC 3339 in UTC: seconds, then "." and the nanoseconds without trailing
// zeros when they are not zero, then "Z". Fails outside the years 0000-9999.
Result<std::string> format_created_at(std::chrono::system_clock::time_point t);

// The JSON form of entries: members id, scope, entry_key, payload,
// created_at in that order; two-space indentation.
std::string to_json_pretty(const MemoryEntry& entry);
std::string to_json_pretty(const std::vector<MemoryEntry>& entries);

class MemoryStore {
 public:
  // Opens (creating when missing) the vault at path with the passphrase key.
  // The clock stamps created_at; tests inject their own.
  static Result<MemoryStore> open(const std::filesystem::path& path, std::string_view key, Clock clock = {});

  MemoryStore(MemoryStore&&) noexcept;
  MemoryStore& operator=(MemoryStore&&) noexcept;
  ~MemoryStore();

  Result<std::int64_t> put(const std::string& scope, const std::string& entry_key, const std::string& payload) const;
  Result<std::optional<MemoryEntry>> get_latest(const std::string& scope, const std::string& entry_key) const;
  // A negative limit means no limit.
  Result<std::vector<MemoryEntry>> list(const std::optional<std::string>& scope, std::int64_t limit) const;
  // Entries whose key or payload contains query, with LIKE's "%" and "_"
  // keeping their meaning and ASCII letters compared without case.
  Result<std::vector<MemoryEntry>> search(const std::optional<std::string>& scope, const std::string& query,
                                          std::int64_t limit) const;
  // Removes every version of the key; returns how many rows went.
  Result<std::uint64_t> delete_entries(const std::string& scope, const std::string& entry_key) const;

 private:
  struct Impl;
  explicit MemoryStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vakri_memory
