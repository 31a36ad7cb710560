/*
 * Checks the exact wording of os_error and call_error for fixed errno values.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

TEST(OsError, WordsTheMessageWithItsCode) {
  EXPECT_EQ(base::os_error(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(base::call_error("openat2", EACCES), "openat2 failed (errno=13)");
}
