/*
 * Tests exporters_from_env, trace_file_location and otlp_traces_url against tables of inputs and
 * expected results. Env clears all four telemetry variables, sets only those a case names, and
 * clears them again when it goes out of scope. No case therefore sees values left by another case
 * or by the surrounding environment. setenv and unsetenv change process-wide state, so each table
 * is run one case at a time inside its test.
 */
#include "vakri_telemetry/config.h"

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace vakri_telemetry {
namespace {

const char* const VARIABLES[] = {"OTEL_EXPORTER_OTLP_ENDPOINT", "OTEL_SERVICE_NAME",
                                 "VAKRI_OTEL_CONSOLE", "VAKRI_OTEL_FILE"};

// Sets exactly the given telemetry variables for one case.
class Env {
 public:
  // Clearing first means every variable not in vars is truly unset. setenv with overwrite 1
  // replaces any value that remains.
  explicit Env(const std::map<std::string, std::string>& vars) {
    for (const char* name : VARIABLES) ::unsetenv(name);
    for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~Env() {
    for (const char* name : VARIABLES) ::unsetenv(name);
  }
};

TEST(ExportersFromEnv, NothingSetChoosesNothing) {
  Env env(std::map<std::string, std::string>{});
  TelemetryConfig c = exporters_from_env("vakri-core");
  EXPECT_EQ(c.otlp_endpoint, "");
  EXPECT_FALSE(c.console);
  EXPECT_FALSE(c.file.has_value());
  EXPECT_EQ(c.service_name, "vakri-core");
}

// Only 1, yes and true turn the console on, after trimming and ignoring ASCII case. Words such as
// on or enabled, and an empty value, leave it off.
TEST(ExportersFromEnv, ConsoleWords) {
  struct Case {
    const char* value;
    bool on;
  } cases[] = {
      {"1", true},       {"yes", true},     {" YES ", true},    {"\tTrue\n", true},
      {"\u00a0yes\u3000", true},  // Unicode white space is trimmed too
      {"on", false},     {"enabled", false}, {"0", false},      {"", false},
      {"y es", false},   {"\xff", false},   // not UTF-8: counts as unset
  };
  for (const Case& c : cases) {
    // A fresh Env per case; the previous iteration's destructor has already cleared every
    // variable.
    Env env(std::map<std::string, std::string>{{"VAKRI_OTEL_CONSOLE", c.value}});
    EXPECT_EQ(exporters_from_env("x").console, c.on) << '"' << c.value << '"';
  }
}

TEST(ExportersFromEnv, FileAndEndpointAndServiceName) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::optional<std::string> file;
    std::string endpoint;
    std::string service;
  } cases[] = {
      {{{"VAKRI_OTEL_FILE", "  /tmp/t.jsonl \n"}}, "/tmp/t.jsonl", "", "vakri-core"},
      {{{"VAKRI_OTEL_FILE", " \t "}}, std::nullopt, "", "vakri-core"},
      {{{"VAKRI_OTEL_FILE", "/tmp/\xfe.jsonl"}}, std::nullopt, "", "vakri-core"},
      // The endpoint is taken as it is, white space and all.
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", " http://h:1/ "}}, std::nullopt, " http://h:1/ ", "vakri-core"},
      {{{"OTEL_SERVICE_NAME", "   "}}, std::nullopt, "", "vakri-core"},
      {{{"OTEL_SERVICE_NAME", " svc "}}, std::nullopt, "", " svc "},
  };
  for (const Case& c : cases) {
    Env env(c.vars);
    TelemetryConfig got = exporters_from_env("vakri-core");
    EXPECT_EQ(got.file, c.file);
    EXPECT_EQ(got.otlp_endpoint, c.endpoint);
    EXPECT_EQ(got.service_name, c.service);
  }
}

// The root alone has no parts, so it yields "." rather than "/". A trailing "..", a lone ".", or a
// name that is not UTF-8 keeps the directory but falls back to traces.jsonl.
TEST(TraceFileLocation, SplitsPaths) {
  struct Case {
    const char* path;
    const char* dir;
    const char* file;
  } cases[] = {
      {"/var/log/t.jsonl", "/var/log", "t.jsonl"},
      {"t.jsonl", ".", "t.jsonl"},
      {"./t.jsonl", ".", "t.jsonl"},
      {"/t.jsonl", "/", "t.jsonl"},
      {"a/b/c.jsonl", "a/b", "c.jsonl"},
      {"a//b/", "a", "b"},
      {"a/./b", "a", "b"},
      {"/", ".", "traces.jsonl"},
      {"a/b/..", "a/b", "traces.jsonl"},
      {"..", ".", "traces.jsonl"},
      {".", ".", "traces.jsonl"},
      {"a/\xff\xfe", "a", "traces.jsonl"},
  };
  for (const Case& c : cases) {
    TraceFileLocation loc = trace_file_location(c.path);
    EXPECT_EQ(loc.directory, std::filesystem::path(c.dir)) << c.path;
    EXPECT_EQ(loc.file_name, c.file) << c.path;
  }
}

// A backslash is not a slash, so it is not trimmed and the suffix is appended after it. An
// endpoint made only of slashes trims to nothing.
TEST(OtlpTracesUrl, AppendsThePathOnce) {
  struct Case {
    const char* endpoint;
    const char* url;
  } cases[] = {
      {"http://127.0.0.1:4318", "http://127.0.0.1:4318/v1/traces"},
      {"http://127.0.0.1:4318///", "http://127.0.0.1:4318/v1/traces"},
      {"http://h/v1/traces", "http://h/v1/traces"},
      {"http://h/v1/traces//", "http://h/v1/traces"},
      {"http://h/base\\", "http://h/base\\/v1/traces"},
      {"///", "/v1/traces"},
  };
  for (const Case& c : cases) EXPECT_EQ(otlp_traces_url(c.endpoint), c.url) << c.endpoint;
}

}  // namespace
}  // namespace vakri_telemetry
