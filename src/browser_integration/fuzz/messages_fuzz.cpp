// Any text through the bridge message readers. A request or an envelope that reads is written in
// the compact form, which reads back to what writes the same text again: the host and the
// desktop each compute the MAC over their own writing, so the form must not depend on how the
// extension wrote the message. Every envelope failure is the one schema text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "browser_integration/messages.hpp"

using namespace tessaryn;
using namespace tessaryn::browser_integration;

namespace {

std::string_view view(const WipedString& text) { return {text.data(), text.size()}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto request = read_browser_request(text)) {
    auto written = write_browser_request_json(*request);
    if (written) {
      auto again = read_browser_request(view(*written));
      if (!again) std::abort();
      auto rewritten = write_browser_request_json(*again);
      if (!rewritten || *rewritten != *written) std::abort();
      static const std::uint8_t token[32] = {1, 2, 3};
      auto mac = compute_bridge_mac(token, "chrome-extension://abc", *request, "nonce");
      auto mac_again = compute_bridge_mac(token, "chrome-extension://abc", *again, "nonce");
      if (mac.has_value() != mac_again.has_value() || (mac && *mac != *mac_again)) std::abort();
    } else if (written.error() != kMessageSchemaInvalid) {
      std::abort();
    }
  } else if (request.error().empty()) {
    std::abort();
  }

  auto envelope = read_bridge_envelope(text);
  if (!envelope) {
    if (envelope.error() != kMessageSchemaInvalid) std::abort();
    return 0;
  }
  auto written = write_bridge_envelope_json(*envelope);
  if (!written) {
    if (written.error() != kMessageSchemaInvalid) std::abort();
    return 0;
  }
  auto again = read_bridge_envelope(view(*written));
  if (!again) std::abort();
  auto rewritten = write_bridge_envelope_json(*again);
  if (!rewritten || *rewritten != *written) std::abort();
  return 0;
}
