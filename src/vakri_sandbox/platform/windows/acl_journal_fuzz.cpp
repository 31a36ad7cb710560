// Fuzz target for the ACL rollback journal readers (current and legacy
// entries). Journal files sit in a shared temporary directory, so their
// content is outside input. A current entry that was read must be written
// back byte-stable: the writer's output is what the next launch reads.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "vakri_sandbox/platform/windows/acl_grants.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "acl_journal_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto legacy = vakri_sandbox::parse_legacy_journal_entry(text); !legacy) {
    if (legacy.error().message.empty()) fail("legacy error without text");
  }
  auto entry = vakri_sandbox::parse_journal_entry(text);
  if (!entry) {
    if (entry.error().message.empty()) fail("error without text");
    return 0;
  }
  std::string written = vakri_sandbox::serialize_journal_entry(*entry);
  auto again = vakri_sandbox::parse_journal_entry(written);
  if (!again) fail("written entry does not read back");
  if (again->path != entry->path || again->sid != entry->sid || again->profile != entry->profile ||
      again->owner_pid != entry->owner_pid || again->hmac != entry->hmac)
    fail("written entry reads back different");
  if (vakri_sandbox::serialize_journal_entry(*again) != written) fail("writer is not stable");
  return 0;
}
