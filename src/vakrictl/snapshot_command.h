// Read-only views over the snapshot artifacts that sandbox runs leave
// behind and over the JSON-lines trace file of the telemetry layer: the
// `trace` command and the shell's /snapshot and /trace views.
//
// The views work on parsed JSON, not on the artifact record, so that older
// or partial artifacts still show: a member that is missing or of the wrong
// type falls back to a placeholder. Every operation only reads files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "vakrictl/records.h"

namespace base::json {
class Value;
}

namespace vakrictl {

namespace snapshot_command {

using Path = std::filesystem::path;

// $VAKRI_TMP_DIR (or ./.tmp) joined with "git-snapshots".
Path default_snapshot_dir();

// The artifact table of `dir` (or the default directory), newest first.
void list_snapshots(const std::optional<Path>& dir);
void list_snapshots(const std::optional<Path>& dir, std::ostream& out, std::ostream& err);

// One artifact by identifier, or "latest" for latest.json.
void show_snapshot(const std::string& id, const std::optional<Path>& dir);
void show_snapshot(const std::string& id, const std::optional<Path>& dir, std::ostream& out, std::ostream& err);

// One line per non-zero change kind of a change summary.
void print_change_kinds(const base::json::Value& summary, const std::string& indent);
void print_change_kinds(const base::json::Value& summary, const std::string& indent, std::ostream& out);

// "1023 B", "1.0 KB", "1.0 MB", "1.00 GB" (units of 1,024).
std::string format_byte_size(std::uint64_t bytes);

}  // namespace snapshot_command

namespace trace_command {

using Path = std::filesystem::path;

// The given path, else $VAKRI_OTEL_FILE when it holds more than white
// space, else ".vakri/traces.jsonl".
Path default_trace_file(const std::optional<Path>& file);

// The last `limit` lines of the file, oldest first, without their line
// ends. A regular file is read backwards from its end, so only the lines
// kept are ever read; other files (pipes) are read through once.
tl::expected<std::vector<std::string>, std::string> read_trace_lines(const Path& path, std::uint64_t limit);

// The innermost span's name of a trace record, else the first named entry
// of its span list.
std::optional<std::string> span_name(const base::json::Value& record);

// Prints the lines among the last `limit` that pass every filter given;
// lines that are not JSON pass always.
tl::expected<void, std::string> read_trace_entries(const Path& path, std::uint64_t limit,
                                                   const std::optional<std::string>& name,
                                                   const std::optional<std::string>& command,
                                                   std::optional<std::int32_t> exit_code);
tl::expected<void, std::string> read_trace_entries(const Path& path, std::uint64_t limit,
                                                   const std::optional<std::string>& name,
                                                   const std::optional<std::string>& command,
                                                   std::optional<std::int32_t> exit_code, std::ostream& out);

// "count\tname" per span name among the last `limit` lines, in byte order
// of the names.
tl::expected<void, std::string> summarize_traces(const Path& path, std::uint64_t limit);
tl::expected<void, std::string> summarize_traces(const Path& path, std::uint64_t limit, std::ostream& out);

// True on failure (the message has been printed on standard error).
bool run_trace_command(TraceCli cli);

}  // namespace trace_command

}  // namespace vakrictl
