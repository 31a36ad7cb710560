// The network allow list as the running loopback proxy sees it: one ordered
// list behind a reader-writer lock, shared between the proxy's threads and
// the control-socket state. The proxy holds the read lock for its whole
// allow check; a live patch replaces the entries under the write lock.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

namespace vakri_sandbox {

struct SharedNetAllow {
  mutable std::shared_mutex lock;
  std::vector<std::string> entries;

  std::vector<std::string> snapshot() const {
    std::shared_lock guard(lock);
    return entries;
  }
  void replace(std::vector<std::string> next) {
    std::unique_lock guard(lock);
    entries = std::move(next);
  }
};

using SharedNetAllowRef = std::shared_ptr<SharedNetAllow>;

}  // namespace vakri_sandbox
