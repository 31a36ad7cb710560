// Fuzz target for the control socket's message readers: requests, replies
// and patch files.
//
// Every input goes through all three readers. Whatever one of them accepts
// must be written out and read back to the same value, because the client
// and server exchange exactly those written forms.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "vakri_sandbox/control_message.h"

namespace {

using namespace vakri_sandbox;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "control_message_fuzz: %s\n", what);
  std::abort();
}

template <class T>
void round_trip(std::string_view text, const char* what) {
  auto first = T::from_json(text);
  if (!first) {
    if (first.error().empty()) fail(what);
    return;
  }
  auto second = T::from_json(first->to_json());
  if (!second || !(*second == *first)) fail(what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<ControlMessage>(text, "request does not round-trip");
  round_trip<ControlResponse>(text, "reply does not round-trip");

  auto patch = PolicyPatch::from_json(text);
  if (!patch) {
    if (patch.error().empty()) fail("patch error without text");
    return 0;
  }
  auto again = PolicyPatch::from_json(patch->to_pretty_json());
  if (!again || !(*again == *patch)) fail("patch file does not round-trip");
  // A patch file's content is also what a patch request carries.
  auto request = ControlMessage::from_json(ControlMessage{PatchRequest{*patch}}.to_json());
  if (!request || !(*request == ControlMessage{PatchRequest{*patch}})) fail("patch request does not round-trip");
  return 0;
}
