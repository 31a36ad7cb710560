// Carries connections accepted on a listening socket inside the child's
// network namespace to the real proxy on the host's loopback interface.
#pragma once

#include <cstdint>
#include <memory>

namespace vakri_sandbox::platform::linux_sandbox {

class ProxyRelay {
 public:
  // Takes ownership of `listener`. Each accepted connection is joined to a
  // fresh connection to 127.0.0.1:`port` in our own namespace.
  ProxyRelay(int listener, std::uint16_t port);
  ~ProxyRelay();  // stops accepting, closes every relayed connection, joins
  ProxyRelay(const ProxyRelay&) = delete;
  ProxyRelay& operator=(const ProxyRelay&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vakri_sandbox::platform::linux_sandbox
