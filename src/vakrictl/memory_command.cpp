/*
 * Carries out the memory subcommands against a vault opened with a key from the command line or
 * the secret store. run_memory_command resolves the key, opens the MemoryStore, replaces its own
 * copy of the key with an empty one, then visits the subcommand with Runner inside a single
 * telemetry span. Each Runner overload records its command and arguments on the span, calls one
 * store operation, and returns either the JSON text to print or an error message. Failures print
 * one stderr line and give exit code 1; success prints the result with a trailing line feed and
 * gives 0.
 */
#include "vakrictl/memory_command.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <variant>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "agent_secrets/secret_store.h"
#include "base/error.h"
#include "base/secret.h"
#include "base/utf8.h"
#include "vakri_memory/memory_store.h"
#include "vakri_telemetry/lib.h"
#include "vakrictl/handlers.h"

namespace vakrictl::memory_command {

namespace {

namespace tel = vakri_telemetry;
using vakri_memory::MemoryStore;
using Outcome = tl::expected<std::string, std::string>;

constexpr char TARGET[] = "vakrictl::memory_command";
constexpr char SPAN_NAME[] = "vakri.memory.command";
constexpr char KEY_EMPTY[] = "VAKRI_MEMORY_KEY is empty";
constexpr char STORED_KEY_EMPTY[] = "VAKRI memory key is empty";
constexpr char KEY_NOT_UTF8[] = "VAKRI memory key is not utf-8";
constexpr char MISSING_KEY[] = "missing VAKRI key: {}";
constexpr char BOTH_PAYLOADS[] = "use either payload or payload-file";
constexpr char NO_PAYLOAD[] = "payload or payload-file must be provided";
constexpr char PAYLOAD_FILE_FAILED[] = "failed to read payload file: {}";
constexpr char NOT_UTF8_STREAM[] = "stream did not contain valid UTF-8";

// An explicit key must not be empty; otherwise the entry named key_name is read from the default
// store. A not-found entry gives "missing VAKRI key: <name>" alone, and any other store error
// appends its text after a colon.
tl::expected<base::SecretString, std::string> resolve_key(const MemoryCli& cli) {
  if (cli.key) {
    if (cli.key->empty()) return tl::unexpected(std::string(KEY_EMPTY));
    return base::SecretString(*cli.key);
  }
  auto store = agent_secrets::open_default_store();
  auto value = store->get(cli.key_name);
  // The store is released as soon as the value is read, before the value is checked.
  store.reset();
  if (!value) {
    std::string message = fmt::format(MISSING_KEY, cli.key_name);
    if (value.error() != agent_secrets::SecretStoreError::NotFound)
      message += ": " + std::string(agent_secrets::to_string(value.error()));
    return tl::unexpected(message);
  }
  // The SecretBytes zero themselves when they go, valid or not.
  const auto& bytes = value->expose();
  // The bytes are only viewed until both checks pass; just one copy is then made, into a
  // SecretString.
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!base::is_valid_utf8(text)) return tl::unexpected(std::string(KEY_NOT_UTF8));
  // An empty key would open the vault unencrypted; refuse it here, before
  // the file is touched.
  if (text.empty()) return tl::unexpected(std::string(STORED_KEY_EMPTY));
  return base::SecretString(std::string(text));
}

// Reads the file whole in binary mode; open and read failures report the errno text, and non-UTF-8
// content is rejected, all under the "failed to read payload file" prefix.
tl::expected<std::string, std::string> read_payload_file(const Path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return tl::unexpected(fmt::format(PAYLOAD_FILE_FAILED, base::os_error(errno)));
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return tl::unexpected(fmt::format(PAYLOAD_FILE_FAILED, base::os_error(errno)));
  if (!base::is_valid_utf8(content)) return tl::unexpected(fmt::format(PAYLOAD_FILE_FAILED, NOT_UTF8_STREAM));
  return content;
}

// Holds references only, so it must not outlive the store and span it is built from in
// run_memory_command.
struct Runner {
  const MemoryStore& store;
  tel::Span& span;

  Outcome operator()(const MemoryInitArgs&) {
    span.record("memory.command", "init");
    return std::string("ok");
  }

  Outcome operator()(const MemoryPutArgs& a) {
    span.record("memory.command", "put");
    span.record("memory.scope", a.scope);
    span.record("memory.entry_key", a.entry_key);
    std::string payload;
    // The two payload sources exclude each other and one is required; the check comes before any
    // file is read.
    if (a.payload && a.payload_file) return tl::unexpected(std::string(BOTH_PAYLOADS));
    if (a.payload) {
      payload = *a.payload;
    } else if (a.payload_file) {
      auto content = read_payload_file(*a.payload_file);
      if (!content) return tl::unexpected(content.error());
      payload = std::move(*content);
    } else {
      return tl::unexpected(std::string(NO_PAYLOAD));
    }
    auto id = store.put(a.scope, a.entry_key, payload);
    if (!id) return tl::unexpected(id.error().to_string());
    // Compact JSON built by hand, where the doubled braces are fmt escapes; id 7 gives
    // {"id":7,"status":"saved"}.
    return fmt::format("{{\"id\":{},\"status\":\"saved\"}}", *id);
  }

  Outcome operator()(const MemoryGetArgs& a) {
    span.record("memory.command", "get");
    span.record("memory.scope", a.scope);
    span.record("memory.entry_key", a.entry_key);
    auto entry = store.get_latest(a.scope, a.entry_key);
    if (!entry) return tl::unexpected(entry.error().to_string());
    // An empty optional means no entry matched, which is reported as found false rather than as an
    // error.
    if (!*entry) return std::string("{\"found\":false}");
    return vakri_memory::to_json_pretty(**entry);
  }

  Outcome operator()(const MemorySearchArgs& a) {
    span.record("memory.command", "search");
    if (a.scope) span.record("memory.scope", *a.scope);
    span.record("memory.query", a.query);
    // The limit keeps its bits: values above the signed range become
    // negative, which the vault reads as no limit.
    auto limit = static_cast<std::int64_t>(a.limit);
    span.record("memory.limit", limit);
    auto entries = store.search(a.scope, a.query, limit);
    if (!entries) return tl::unexpected(entries.error().to_string());
    return vakri_memory::to_json_pretty(*entries);
  }

  Outcome operator()(const MemoryListArgs& a) {
    span.record("memory.command", "list");
    if (a.scope) span.record("memory.scope", *a.scope);
    // Converted like the search limit, keeping its bits.
    auto limit = static_cast<std::int64_t>(a.limit);
    span.record("memory.limit", limit);
    auto entries = store.list(a.scope, limit);
    if (!entries) return tl::unexpected(entries.error().to_string());
    return vakri_memory::to_json_pretty(*entries);
  }

  Outcome operator()(const MemoryDeleteArgs& a) {
    span.record("memory.command", "delete");
    span.record("memory.scope", a.scope);
    span.record("memory.entry_key", a.entry_key);
    auto removed = store.delete_entries(a.scope, a.entry_key);
    if (!removed) return tl::unexpected(removed.error().to_string());
    // Reports the count the store returns, e.g. 2 removed entries give {"deleted":2}.
    return fmt::format("{{\"deleted\":{}}}", *removed);
  }
};

// Prints the message as one stderr line and returns 1, the exit code of every memory failure.
int fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

}  // namespace

int run_memory_command(const MemoryCli& cli) {
  auto key = resolve_key(cli);
  if (!key) return fail(key.error());
  // The key is exposed only for the open call and replaced right after, whether or not the open
  // succeeded.
  auto store = MemoryStore::open(cli.db, key->expose());
  key = base::SecretString();
  if (!store) return fail(store.error().to_string());

  Outcome outcome;
  {
    // The span has its own block, so it ends once the subcommand returns and before the result is
    // printed.
    tel::Span span(tel::Level::Info, TARGET, SPAN_NAME);
    outcome = std::visit(Runner{*store, span}, cli.command);
  }
  if (!outcome) return fail(outcome.error());
  std::fprintf(stdout, "%s\n", outcome->c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace vakrictl::memory_command
