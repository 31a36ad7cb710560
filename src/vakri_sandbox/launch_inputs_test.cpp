#include "vakri_sandbox/launch_inputs.h"

#include <gtest/gtest.h>

namespace vakri_sandbox {
namespace {

TEST(ContainerName, SuffixAlwaysSurvivesAndBaseIsCutByCharacters) {
  struct Case {
    std::string base;
    std::string expected;
  };
  const std::string long_base(100, 'a');
  const std::string suffix = "_4312_0_0a1b2c3d";
  // "é" is two bytes: a cut by bytes would split it.
  const std::string accented = std::string(47, 'x') + "\xC3\xA9" + "tail";
  const Case cases[] = {
      {"vakri_sandbox", "vakri_sandbox" + suffix},
      {"", suffix},
      {long_base, std::string(64 - suffix.size(), 'a') + suffix},
      {accented, std::string(47, 'x') + "\xC3\xA9" + suffix},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(container_name_from(c.base, 4312, 0, 0x0a1b2c3d), c.expected);
  }
  // The longest possible suffix still leaves 23 characters of the base.
  std::string widest = container_name_from(long_base, 4294967295u, UINT64_MAX, 0xffffffffu);
  EXPECT_EQ(widest.size(), 64u);
  EXPECT_EQ(widest.substr(0, 23), std::string(23, 'a'));
}

TEST(ContainerName, SuccessiveLaunchesDiffer) {
  std::string a = container_name(), b = container_name();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind("vakri_sandbox_", 0), 0u);
}

TEST(InheritedHandles, ParsesTheOverride) {
  struct Case {
    std::optional<std::string> value;  // none: the override removes the variable
    std::vector<std::uint64_t> handles;
    std::string error;
  };
  const Case cases[] = {
      {"12,,34,", {12, 34}, ""},
      {"+7", {7}, ""},
      {"18446744073709551615", {UINT64_MAX}, ""},
      {"12, 34", {}, "invalid inherited handle value ' 34'"},
      {"-1", {}, "invalid inherited handle value '-1'"},
      {"18446744073709551616", {}, "invalid inherited handle value '18446744073709551616'"},
      {"+", {}, "invalid inherited handle value '+'"},
      {std::nullopt, {}, ""},
  };
  for (const auto& c : cases) {
    ChildCommand cmd;
    if (c.value) cmd.set_env("vakri_internal_trusted_secret_handles", *c.value);
    else cmd.remove_env(std::string(TRUSTED_SECRET_HANDLES_ENV));
    auto got = inherited_handles(cmd);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, c.handles);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(ChildEnvironment, OverridesApplyAndTheHandleListStaysBehind) {
  const char* base[] = {"PATH=/bin", "HOME=/home/u", "VAKRI_INTERNAL_TRUSTED_SECRET_HANDLES=5", "Path=x", nullptr};
  ChildCommand cmd;
  cmd.set_env("HOME", "/first");
  cmd.set_env("home", "/second");  // another variable: names are case-sensitive here
  cmd.set_env("HOME", "/third");   // replaces the earlier override of the same name
  cmd.remove_env("Path");
  cmd.set_env("Vakri_Internal_Trusted_Secret_Handles", "9");
  ASSERT_EQ(cmd.environment.size(), 4u);
  EXPECT_EQ(cmd.find_env("HOME")->value, "/third");
  EXPECT_EQ(cmd.find_env("home")->value, "/second");

  auto env = child_environment(cmd, base);
  // The inherited variable of our own environment passes; the override of
  // the handle list does not, whatever its case.
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=/bin", "VAKRI_INTERNAL_TRUSTED_SECRET_HANDLES=5", "home=/second",
                                           "HOME=/third"}));
}

}  // namespace
}  // namespace vakri_sandbox
