/*
 * Passes whenever the vakrictl binary can be started at all, whatever else --version returns.
 */
#include <gtest/gtest.h>

#include "e2e/support.h"

TEST(Binary, Starts) {
  auto r = e2e::run_vakrictl({"--version"});
  EXPECT_NE(r.exit_code, 127) << r.err;
}
