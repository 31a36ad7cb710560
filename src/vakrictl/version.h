/*
 * Defines the program's version string once, as an inline compile-time constant.
 */
#pragma once

namespace vakrictl {
inline constexpr const char* VERSION = "0.1.0";
}
