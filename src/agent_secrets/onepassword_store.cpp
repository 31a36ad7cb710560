/*
 * Keeps secrets as 1Password items by running the op command-line tool, with every call passing
 * through run_op. run_op appends the vault and optional account, requires UTF-8 output, and maps
 * the tool's stderr phrases to NotFound, Unauthorized or Storage. A value is base64-encoded into
 * the notesPlain field of a Secure Note tagged vakri, and is handed to the tool through a
 * short-lived template file. put probes with item get to choose between edit and create. get
 * parses the item JSON and decodes the field, and list returns the titles of the tagged items.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "agent_secrets/secret_store.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "base/process.h"
#include "base/utf8.h"

namespace agent_secrets {

namespace {

namespace json = base::json;

// Unset or non-UTF-8 values count as absent, so callers fall back to their defaults.
std::optional<std::string> unicode_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !base::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

void warn(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// Lowercases ASCII only, which is enough for the English phrase matching in run_op.
std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        else out.push_back(c);
    }
  }
  return out + "\"";
}

// The value travels to the tool in an item template file, never on its
// command line, where every process listing would show it.
class TemplateFile {
 public:
  // The directory from mkdtemp holds item.json, opened with O_EXCL and mode 0600, and short writes
  // and EINTR are retried. t is built before the file is written, so each failure return destroys
  // t, and its destructor removes whatever was created.
  static tl::expected<TemplateFile, SecretStoreError> create(const std::string& encoded_value) {
    std::string base = (std::filesystem::temp_directory_path() / "vakri-op-XXXXXX").string();
    if (::mkdtemp(base.data()) == nullptr) {
      warn(fmt::format("failed to create op template: {}", base::os_error(errno)));
      return tl::unexpected(SecretStoreError::Storage);
    }
    TemplateFile t;
    t.dir_ = base;
    t.path_ = base + "/item.json";
    base::SecretString body(
        "{\"fields\":[{\"id\":\"notesPlain\",\"type\":\"STRING\",\"purpose\":\"NOTES\",\"label\":\"notesPlain\","
        "\"value\":" + json_string(encoded_value) + "}]}");
    int fd = ::open(t.path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      warn(fmt::format("failed to create op template: {}", base::os_error(errno)));
      return tl::unexpected(SecretStoreError::Storage);
    }
    const std::string& data = body.expose();
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        int e = errno;
        ::close(fd);
        warn(fmt::format("failed to write op template: {}", base::os_error(e)));
        return tl::unexpected(SecretStoreError::Storage);
      }
      off += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return t;
  }
  // Clearing the source's dir_ leaves wiping and deleting to the new owner alone.
  TemplateFile(TemplateFile&& o) noexcept : dir_(std::move(o.dir_)), path_(std::move(o.path_)) { o.dir_.clear(); }
  TemplateFile(const TemplateFile&) = delete;
  ~TemplateFile() {
    if (dir_.empty()) return;
    // Overwrite before unlinking so the value does not linger on disk.
    int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      struct stat st {};
      // Writes as many zero bytes as the file holds. An empty file is only unlinked.
      if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        std::string zeros(static_cast<std::size_t>(st.st_size), '\0');
        (void)!::write(fd, zeros.data(), zeros.size());
        ::fsync(fd);
      }
      ::close(fd);
    }
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  TemplateFile() = default;
  std::string dir_;
  std::string path_;
};

// Field names in position order. read_record's callback gets the index into these lists, and its
// returned seen flags follow the same order.
constexpr std::string_view FIELD_ENTRY[] = {"id", "value"};
constexpr std::string_view ITEM_DETAIL[] = {"fields"};
constexpr std::string_view ITEM[] = {"id", "title"};

struct FieldEntry {
  std::string id;
  std::optional<std::string> value;
};

// id must be present. A null or absent value leaves value empty, which get reports as NotFound.
tl::expected<FieldEntry, json::Error> read_field_entry(const json::Value& v) {
  FieldEntry e;
  auto seen = json::read_record(v, {"struct OpFieldEntry", FIELD_ENTRY}, [&](std::size_t i, const json::Value& f)
                                    -> tl::expected<void, json::Error> {
    if (i == 1 && f.is_null()) return {};
    auto s = json::get_string(f);
    if (!s) return tl::unexpected(s.error());
    (i == 0 ? e.id : e.value.emplace()) = std::move(*s);
    return {};
  });
  if (!seen) return tl::unexpected(seen.error());
  if (!(*seen)[0]) return tl::unexpected(json::missing_field("id"));
  return e;
}

// A null or absent fields entry yields an empty vector, not an error.
tl::expected<std::vector<FieldEntry>, json::Error> read_item_detail(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return tl::unexpected(doc.error());
  std::vector<FieldEntry> fields;
  auto seen = json::read_record(*doc, {"struct OpItemDetail", ITEM_DETAIL}, [&](std::size_t, const json::Value& f)
                                    -> tl::expected<void, json::Error> {
    if (f.is_null()) return {};
    if (!f.is_array()) return tl::unexpected(json::invalid_type(f, "a sequence"));
    for (const auto& item : f.as_array()) {
      auto e = read_field_entry(item);
      if (!e) return tl::unexpected(e.error());
      fields.push_back(std::move(*e));
    }
    return {};
  });
  if (!seen) return tl::unexpected(seen.error());
  return fields;
}

// The top level must be an array, and each item needs string id and title fields. Only the titles
// are returned, in the tool's order.
tl::expected<std::vector<std::string>, json::Error> read_item_list(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return tl::unexpected(doc.error());
  if (!doc->is_array()) return tl::unexpected(json::invalid_type(*doc, "a sequence"));
  std::vector<std::string> titles;
  for (const auto& item : doc->as_array()) {
    std::optional<std::string> title;
    auto seen = json::read_record(item, {"struct OpItem", ITEM}, [&](std::size_t i, const json::Value& f)
                                      -> tl::expected<void, json::Error> {
      auto s = json::get_string(f);
      if (!s) return tl::unexpected(s.error());
      if (i == 1) title = std::move(*s);
      return {};
    });
    if (!seen) return tl::unexpected(seen.error());
    if (!(*seen)[0]) return tl::unexpected(json::missing_field("id"));
    if (!(*seen)[1]) return tl::unexpected(json::missing_field("title"));
    titles.push_back(std::move(*title));
  }
  return titles;
}

}  // namespace

// Explicit arguments override the environment. The tool defaults to "op" and the vault to "vakri".
// With no account from either source, run_op omits --account.
OnePasswordStore OnePasswordStore::from_env(std::optional<std::string> vault, std::optional<std::string> account) {
  OnePasswordStore s;
  s.tool_ = unicode_env("VAKRI_OP_BINARY").value_or("op");
  s.vault_ = vault ? *vault : unicode_env("VAKRI_OP_VAULT").value_or("vakri");
  s.account_ = account ? account : unicode_env("VAKRI_OP_ACCOUNT");
  return s;
}

Result<std::string> OnePasswordStore::run_op(std::vector<std::string> args) const {
  base::process::Command cmd;
  cmd.argv.reserve(args.size() + 5);
  cmd.argv.push_back(tool_);
  for (auto& a : args) cmd.argv.push_back(std::move(a));
  cmd.argv.push_back("--vault");
  cmd.argv.push_back(vault_);
  if (account_) {
    cmd.argv.push_back("--account");
    cmd.argv.push_back(*account_);
  }
  cmd.inherit_stdin = true;  // the tool may ask the user to sign in
  auto r = base::process::run(cmd);
  // A tool that cannot be started maps to Unsupported, kept apart from errors the tool itself
  // reports.
  if (!r) {
    int e = r.error().errnum;
    warn(fmt::format("failed to spawn `op`: {}", e != 0 ? base::os_error(e) : r.error().message));
    return tl::unexpected(SecretStoreError::Unsupported);
  }
  if (!base::is_valid_utf8(r->stdout_data)) {
    warn("failed to read `op` stdout: stream did not contain valid UTF-8");
    return tl::unexpected(SecretStoreError::Storage);
  }
  if (!base::is_valid_utf8(r->stderr_data)) {
    warn("failed to read `op` stderr: stream did not contain valid UTF-8");
    return tl::unexpected(SecretStoreError::Storage);
  }
  // On success only stdout is returned, and any stderr text is ignored.
  if (r->success()) return std::move(r->stdout_data);

  // Order matters here. "vault not found" contains "not found", but the container check keeps it
  // from becoming NotFound, so it falls through to the sign-in phrases and then to Storage.
  std::string err = lower(r->stderr_data);
  auto has = [&](std::initializer_list<std::string_view> phrases) {
    return std::any_of(phrases.begin(), phrases.end(),
                       [&](std::string_view p) { return err.find(p) != std::string::npos; });
  };
  // A missing vault or account is a configuration fault, not an absent
  // secret: a mistyped vault name must not look like an empty vault.
  bool about_container = has({"isn't a vault", "vault not found", "no vault", "isn't an account", "account not found"});
  if (!about_container && has({"not found", "no item found", "isn't an item"}))
    return tl::unexpected(SecretStoreError::NotFound);
  if (has({"not currently signed in", "authentication required", "unauthorized", "session expired"}))
    return tl::unexpected(SecretStoreError::Unauthorized);
  // Any unrecognised failure is logged with its trimmed stderr and reported as Storage.
  warn(fmt::format("op error: {}", trim(r->stderr_data)));
  return tl::unexpected(SecretStoreError::Storage);
}

// Finds the field whose id is notesPlain and base64-decodes its value. The raw JSON is held in a
// SecretString, and the encoded value is zeroed right after decoding. A missing field or value
// gives NotFound, and a bad encoding gives Storage.
Result<base::SecretBytes> OnePasswordStore::get(std::string_view key) const {
  auto out = run_op({"item", "get", std::string(key), "--format", "json"});
  if (!out) return tl::unexpected(out.error());
  base::SecretString text(std::move(*out));
  auto fields = read_item_detail(text.expose());
  if (!fields) {
    warn(fmt::format("failed to parse op item get JSON: {}", fields.error().to_string()));
    return tl::unexpected(SecretStoreError::Storage);
  }
  auto it = std::find_if(fields->begin(), fields->end(), [](const FieldEntry& f) { return f.id == "notesPlain"; });
  if (it == fields->end() || !it->value) return tl::unexpected(SecretStoreError::NotFound);
  auto decoded = base::encoding::base64_decode(*it->value);
  base::secure_zero(it->value->data(), it->value->size());
  if (!decoded) {
    warn(fmt::format("failed to decode base64 from 1Password item: {}", decoded.error()));
    return tl::unexpected(SecretStoreError::Storage);
  }
  return base::SecretBytes(std::move(*decoded));
}

Result<void> OnePasswordStore::put(std::string_view key, std::span<const std::uint8_t> value) const {
  base::SecretString encoded(base::encoding::base64_encode(value));
  // The probe's output holds the current secret and is zeroed at once. Any error other than
  // NotFound, such as Unauthorized, returns before a template is written.
  auto probe = run_op({"item", "get", std::string(key), "--format", "json"});
  if (probe) base::secure_zero(probe->data(), probe->size());
  if (!probe && probe.error() != SecretStoreError::NotFound) return tl::unexpected(probe.error());
  auto tmpl = TemplateFile::create(encoded.expose());
  if (!tmpl) return tl::unexpected(tmpl.error());
  // tmpl lives until the function returns, so the file is wiped and removed only after op has read
  // it. Create sets the title to key and adds the vakri tag that list filters on.
  Result<std::string> r =
      probe ? run_op({"item", "edit", std::string(key), "--template", tmpl->path()})
            : run_op({"item", "create", "--category", "Secure Note", "--title", std::string(key), "--tags", "vakri",
                      "--template", tmpl->path()});
  if (!r) return tl::unexpected(r.error());
  return {};
}

// Every error from the tool passes through unchanged, including NotFound for an absent item.
Result<void> OnePasswordStore::remove(std::string_view key) const {
  auto r = run_op({"item", "delete", std::string(key)});
  if (!r) return tl::unexpected(r.error());
  return {};
}

// Only items tagged vakri are listed. Blank output becomes an empty list without parsing, and JSON
// that fails to parse becomes Storage.
Result<std::vector<std::string>> OnePasswordStore::list() const {
  auto out = run_op({"item", "list", "--tags", "vakri", "--format", "json"});
  if (!out) return tl::unexpected(out.error());
  if (trim(*out).empty()) return std::vector<std::string>{};
  auto titles = read_item_list(*out);
  if (!titles) {
    warn(fmt::format("failed to parse op item list JSON: {}", titles.error().to_string()));
    return tl::unexpected(SecretStoreError::Storage);
  }
  return std::move(*titles);
}

}  // namespace agent_secrets
