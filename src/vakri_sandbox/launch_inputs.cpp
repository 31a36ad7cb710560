/*
 * Builds the plain inputs of a launch from a ChildCommand: environment overrides, a unique launch
 * name, the inherited descriptor list and the child's environment block. set_env and remove_env
 * both go through put_override, which keeps one entry per exact name. inherited_handles and
 * child_environment then read that list. The first extracts the handle-list variable and the
 * second withholds it. container_name takes a value from a process-wide atomic counter, so
 * successive names differ within one process.
 */
#include "vakri_sandbox/launch_inputs.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <map>
#include <random>

#include <fmt/format.h>

#include "base/utf8.h"

extern char** environ;

namespace vakri_sandbox {
namespace {

std::atomic<std::uint64_t> container_name_counter{0};

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds ASCII letters only, so the bytes of UTF-8 multibyte characters compare as they are.
    auto up = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
    if (up(a[i]) != up(b[i])) return false;
  }
  return true;
}

// Variable names are case-sensitive on this platform: http_proxy and
// HTTP_PROXY are two variables, and programs read one or the other.
bool same_env_name(std::string_view a, std::string_view b) { return a == b; }

void put_override(std::vector<EnvOverride>& list, EnvOverride entry) {
  // Erasing the old entry before appending keeps a single entry per name and moves a replaced name
  // to the end of the list.
  std::erase_if(list, [&](const EnvOverride& e) { return same_env_name(e.name, entry.name); });
  list.push_back(std::move(entry));
}

// Byte length of the first `chars` UTF-8 characters of valid text.
std::size_t utf8_prefix_bytes(std::string_view text, std::size_t chars) {
  std::size_t i = 0;
  while (i < text.size() && chars > 0) {
    // Steps over the lead byte, then over continuation bytes of the form 10xxxxxx. For "é" (C3 A9)
    // with chars = 1, i goes 0 → 1 → 2 and the result is 2.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    --chars;
  }
  return i;
}

}  // namespace

void ChildCommand::set_env(std::string name, std::string value) {
  put_override(environment, EnvOverride{std::move(name), std::move(value)});
}

void ChildCommand::remove_env(std::string name) {
  put_override(environment, EnvOverride{std::move(name), std::nullopt});
}

const EnvOverride* ChildCommand::find_env(std::string_view name) const {
  for (const auto& e : environment)
    if (same_env_name(e.name, name)) return &e;
  return nullptr;
}

std::string container_name_from(std::string_view base, std::uint32_t pid, std::uint64_t counter,
                                 std::uint32_t random) {
  std::string suffix = fmt::format("_{}_{}_{:08x}", pid, counter, random);
  // The limit counts characters. The suffix is ASCII, so its byte size equals its character count.
  // For "_4312_0_0a1b2c3d" (16 bytes), 48 characters of the base are kept.
  std::size_t keep = suffix.size() > CONTAINER_NAME_LIMIT ? 0 : CONTAINER_NAME_LIMIT - suffix.size();
  std::string name(base.substr(0, utf8_prefix_bytes(base, keep)));
  return name + suffix;
}

std::string container_name() {
  std::string_view base = DEFAULT_CONTAINER_NAME_BASE;
  // An unset variable or one that is not valid UTF-8 keeps the default base. utf8_prefix_bytes
  // relies on valid text.
  if (const char* env = std::getenv(std::string(CONTAINER_NAME_ENV).c_str()); env && base::is_valid_utf8(env))
    base = env;
  // Each thread has its own generator, seeded once, so concurrent calls share no generator state.
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uint64_t counter = container_name_counter.fetch_add(1);
  return container_name_from(base, static_cast<std::uint32_t>(::getpid()), counter,
                             static_cast<std::uint32_t>(rng()));
}

tl::expected<std::vector<std::uint64_t>, std::string> inherited_handles(const ChildCommand& command) {
  std::vector<std::uint64_t> handles;
  for (const auto& e : command.environment) {
    // Removal entries carry no value and are skipped. Every entry whose name matches in any ASCII
    // case contributes, in list order.
    if (!e.value || !ascii_iequal(e.name, TRUSTED_SECRET_HANDLES_ENV)) continue;
    std::string_view rest = *e.value;
    while (true) {
      auto comma = rest.find(',');
      std::string_view piece = rest.substr(0, comma);
      // Empty pieces from doubled or trailing commas are skipped, so "12,,34," yields 12 and 34.
      if (!piece.empty()) {
        std::string_view digits = piece;
        if (digits.front() == '+') digits.remove_prefix(1);
        std::uint64_t value = 0;
        // Only plain digits pass after one optional '+'. A value above UINT64_MAX, such as
        // 18446744073709551616, makes from_chars report out of range. Either failure rejects the
        // whole list.
        bool all_digits = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                                         [](char c) { return c >= '0' && c <= '9'; });
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (!all_digits || ec != std::errc() || ptr != digits.data() + digits.size())
          return tl::unexpected(fmt::format("invalid inherited handle value '{}'", piece));
        handles.push_back(value);
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return handles;
}

std::vector<std::string> child_environment(const ChildCommand& command, const char* const* base) {
  if (base == nullptr) base = environ;
  // Keep our own order for inherited entries; overrides replace in place or
  // are appended.
  std::vector<std::string> env;
  for (const char* const* p = base; p && *p; ++p) env.emplace_back(*p);
  auto name_of = [](const std::string& entry) { return std::string_view(entry).substr(0, entry.find('=')); };
  for (const auto& o : command.environment) {
    // The handle-list override is withheld in any letter case. An entry of that name already
    // present in base is left in place.
    if (ascii_iequal(o.name, TRUSTED_SECRET_HANDLES_ENV)) continue;
    // Names are compared exactly on the part before '='. Because a set value is appended, an
    // overridden variable moves to the end.
    std::erase_if(env, [&](const std::string& entry) { return name_of(entry) == o.name; });
    if (o.value) env.push_back(o.name + "=" + *o.value);
  }
  return env;
}

}  // namespace vakri_sandbox
