/*
 * Checks the launch inputs against exact expected strings. It covers the quoting forms, a round
 * trip from command_line through split_command_line over awkward arguments, application-name
 * resolution through a map-backed lookup, and the order, overrides and removals of the environment
 * block. The round trip fails if the quoting and the splitting rules drift apart.
 */
#include "vakri_sandbox/platform/windows/launch_inputs_windows.h"

#include <map>

#include <gtest/gtest.h>

namespace w = vakri_sandbox::platform::windows;

namespace {

// Each case pairs an input with its exact quoted text. The trailing backslash of "C:\dir with
// space\" is doubled before the closing quote, while "plain\path\" needs no quoting and stays
// unchanged.
TEST(WindowsQuoting, Forms) {
  struct Case {
    std::string arg, quoted;
  };
  const Case cases[] = {
      {"abc", "abc"},
      {"a b", "\"a b\""},
      {"a\"b", "\"a\\\"b\""},
      {"", "\"\""},
      {"a\tb", "\"a\tb\""},
      {"C:\\dir with space\\", "\"C:\\dir with space\\\\\""},
      {"back\\\\\"q", "\"back\\\\\\\\\\\"q\""},
      {"plain\\path\\", "plain\\path\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(w::quote_windows_arg(c.arg), c.quoted) << c.arg;
}

TEST(WindowsQuoting, AwkwardArgumentsSurviveTheRuntimeSplitter) {
  // Covers the empty argument, lone and paired quotes, trailing backslashes, tabs, a newline,
  // non-ASCII text and a leading double backslash.
  const std::vector<std::string> args = {"",          "a b",      "\"",       "\"\"",   "x\\",     "x \\",
                                         "x\\\\\"y",  "\t",       "tab\there", "\\\\",   "end\\\\", "a\"b c\"d",
                                         "\\\"",      "  lead",   "trail  ",  "é ✓",    "a\nb",    "\\\\server\\share"};
  // The space in the program path forces it into quotes under the program-name rule.
  const std::string program = "C:\\Program Files\\tool.exe";
  auto line = w::command_line(program, args);
  auto split = w::split_command_line(line);
  // ASSERT stops the test here, so the loop below never indexes past a shorter result.
  ASSERT_EQ(split.size(), args.size() + 1) << line;
  EXPECT_EQ(split[0], program);
  for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(split[i + 1], args[i]) << "argument " << i << ": " << line;
  EXPECT_EQ(w::command_line("prog", {"a", "b c"}), "prog a \"b c\"");
}

TEST(WindowsApplicationName, Resolution) {
  std::map<std::string, std::string> env = {{"ComSpec", "C:\\Windows\\system32\\cmd.exe"},
                                            {"SystemRoot", "D:\\Win"}};
  // The lambda captures the map by value, so it still works after the temporary map passed to with
  // is gone. A missing name gives none.
  auto with = [&](std::map<std::string, std::string> e) {
    return [e](std::string_view n) -> std::optional<std::string> {
      auto it = e.find(std::string(n));
      if (it == e.end()) return std::nullopt;
      return it->second;
    };
  };
  EXPECT_EQ(w::application_name("CMD", with(env)), "C:\\Windows\\system32\\cmd.exe");
  EXPECT_EQ(w::application_name("Cmd.Exe", with(env)), "C:\\Windows\\system32\\cmd.exe");
  // An empty ComSpec falls through to SystemRoot, which gets a backslash added.
  EXPECT_EQ(w::application_name("cmd", with({{"ComSpec", ""}, {"SystemRoot", "D:\\Win"}})),
            "D:\\Win\\System32\\cmd.exe");
  EXPECT_EQ(w::application_name("cmd", with({})), std::nullopt);
  // Only "cmd" and "cmd.exe" resolve; "cmd.com" is left for the system search.
  EXPECT_EQ(w::application_name("cmd.com", with(env)), std::nullopt);
  EXPECT_EQ(w::application_name("powershell", with(env)), std::nullopt);
  EXPECT_EQ(w::application_name("C:\\tools\\x.exe", with(env)), "C:\\tools\\x.exe");
  // A forward slash also counts as a path.
  EXPECT_EQ(w::application_name("bin/x.exe", with(env)), "bin/x.exe");
}

// Builds the expected block: each entry NUL-terminated, then one more NUL.
std::u16string block_of(std::initializer_list<std::u16string> entries) {
  std::u16string out;
  for (const auto& e : entries) out += e + std::u16string(1, u'\0');
  return out + std::u16string(1, u'\0');
}

TEST(WindowsEnvironmentBlock, OverridesOrderAndRemoval) {
  const std::vector<std::pair<std::string, std::string>> inherited = {
      {"Path", "C:\\bin"}, {"windir", "C:\\Windows"}, {"A_VAR", "1"}, {"VAKRI_INTERNAL_TRUSTED_SECRET_HANDLES", "9"}};
  vakri_sandbox::ChildCommand cmd;
  // "path" removes the inherited "Path" regardless of case. The lower-case handles override is
  // ignored, so the inherited value 9 stays. "windir" replaces the inherited value and keeps the
  // override's spelling.
  cmd.environment = {{"path", std::nullopt},
                     {"Zed", "z"},
                     {"vakri_internal_trusted_secret_handles", "12,34"},
                     {"VAKRI_SANDBOX_ACTIVE", "1"},
                     {"windir", "D:\\W"}};
  // Upper-cased names in order: A_VAR, VAKRI_INTERNAL..., VAKRI_SANDBOX_ACTIVE, WINDIR, ZED.
  EXPECT_EQ(w::environment_block(cmd, inherited),
            block_of({u"A_VAR=1", u"VAKRI_INTERNAL_TRUSTED_SECRET_HANDLES=9", u"VAKRI_SANDBOX_ACTIVE=1",
                      u"windir=D:\\W", u"Zed=z"}));

  vakri_sandbox::ChildCommand remove_all;
  remove_all.environment = {{"PATH", std::nullopt}, {"A_VAR", std::nullopt}};
  // Removing every entry gives none, not an empty block.
  EXPECT_EQ(w::environment_block(remove_all, {{"Path", "x"}, {"a_var", "y"}}), std::nullopt);
}

TEST(WindowsEnvironmentBlock, Utf16Encoding) {
  // The last character is above U+FFFF and must come out as a surrogate pair.
  EXPECT_EQ(w::to_utf16("é✓😀"), std::u16string(u"é✓😀"));
  // One invalid byte becomes one U+FFFD, and its neighbours survive.
  EXPECT_EQ(w::to_utf16("a\xff" "b"), std::u16string(u"a\uFFFDb"));
}

}  // namespace
