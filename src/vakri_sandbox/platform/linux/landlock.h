// Landlock's user-space interface, declared here because the distribution's
// kernel headers stop at an older ABI. Values are the kernel's uapi ones.
#pragma once

#include <cstdint>

namespace vakri_sandbox::platform::linux_sandbox::landlock {

inline constexpr long SYS_CREATE_RULESET = 444;
inline constexpr long SYS_ADD_RULE = 445;
inline constexpr long SYS_RESTRICT_SELF = 446;

inline constexpr std::uint32_t CREATE_RULESET_VERSION = 1U << 0;

inline constexpr int RULE_PATH_BENEATH = 1;
inline constexpr int RULE_NET_PORT = 2;

// Filesystem rights, with the ABI that introduced them.
inline constexpr std::uint64_t FS_EXECUTE = 1ULL << 0;       // 1
inline constexpr std::uint64_t FS_WRITE_FILE = 1ULL << 1;    // 1
inline constexpr std::uint64_t FS_READ_FILE = 1ULL << 2;     // 1
inline constexpr std::uint64_t FS_READ_DIR = 1ULL << 3;      // 1
inline constexpr std::uint64_t FS_REMOVE_DIR = 1ULL << 4;    // 1
inline constexpr std::uint64_t FS_REMOVE_FILE = 1ULL << 5;   // 1
inline constexpr std::uint64_t FS_MAKE_CHAR = 1ULL << 6;     // 1
inline constexpr std::uint64_t FS_MAKE_DIR = 1ULL << 7;      // 1
inline constexpr std::uint64_t FS_MAKE_REG = 1ULL << 8;      // 1
inline constexpr std::uint64_t FS_MAKE_SOCK = 1ULL << 9;     // 1
inline constexpr std::uint64_t FS_MAKE_FIFO = 1ULL << 10;    // 1
inline constexpr std::uint64_t FS_MAKE_BLOCK = 1ULL << 11;   // 1
inline constexpr std::uint64_t FS_MAKE_SYM = 1ULL << 12;     // 1
inline constexpr std::uint64_t FS_REFER = 1ULL << 13;        // 2
inline constexpr std::uint64_t FS_TRUNCATE = 1ULL << 14;     // 3
inline constexpr std::uint64_t FS_IOCTL_DEV = 1ULL << 15;    // 5

inline constexpr std::uint64_t NET_BIND_TCP = 1ULL << 0;     // 4
inline constexpr std::uint64_t NET_CONNECT_TCP = 1ULL << 1;  // 4

inline constexpr std::uint64_t SCOPE_ABSTRACT_UNIX_SOCKET = 1ULL << 0;  // 6
inline constexpr std::uint64_t SCOPE_SIGNAL = 1ULL << 1;                // 6

// Rights that only mean something on a directory: the kernel refuses a rule
// carrying them for a file.
inline constexpr std::uint64_t FS_DIR_ONLY = FS_READ_DIR | FS_REMOVE_DIR | FS_REMOVE_FILE | FS_MAKE_CHAR |
                                             FS_MAKE_DIR | FS_MAKE_REG | FS_MAKE_SOCK | FS_MAKE_FIFO |
                                             FS_MAKE_BLOCK | FS_MAKE_SYM | FS_REFER;

struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;  // ABI 4
  std::uint64_t scoped;              // ABI 6
};

struct __attribute__((packed)) PathBeneathAttr {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
};

struct NetPortAttr {
  std::uint64_t allowed_access;
  std::uint64_t port;
};

// Every filesystem right the given ABI knows: all of them are handled, so
// anything no rule grants is refused.
constexpr std::uint64_t handled_fs(int abi) {
  std::uint64_t all = (FS_MAKE_SYM << 1) - 1;
  if (abi >= 2) all |= FS_REFER;
  if (abi >= 3) all |= FS_TRUNCATE;
  if (abi >= 5) all |= FS_IOCTL_DEV;
  return all;
}

// Size of the ruleset attribute the ABI understands (older kernels refuse
// unknown trailing fields that are non-zero, so pass only what they know).
constexpr std::size_t ruleset_attr_size(int abi) {
  if (abi >= 6) return sizeof(RulesetAttr);
  if (abi >= 4) return 2 * sizeof(std::uint64_t);
  return sizeof(std::uint64_t);
}

// The running kernel's ABI version, or 0 without Landlock.
int abi_version();

}  // namespace vakri_sandbox::platform::linux_sandbox::landlock
