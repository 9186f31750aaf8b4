#pragma once
// A bridge request as the dispatcher gets it once the server admitted it, for the handler tests.
#include <cstdint>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "browser_integration/messages.hpp"
#include "browser_integration/registration.hpp"

namespace tessaryn::browser_integration::testing {

// From the published extension, in the top frame of tab 7 on the login page unless told otherwise.
inline BrowserRequest request(std::string type, nlohmann::json payload = nlohmann::json::object(),
                              std::string url = "https://www.example.com/login", std::int64_t tab = 7,
                              std::int64_t frame = 0) {
  BrowserRequest r;
  r.protocol_version = 1;
  r.message_type = std::move(type);
  r.request_id = "req";
  r.extension_id = std::string(kDefaultExtensionId);
  r.tab_id = tab;
  r.frame_id = frame;
  r.normalized_url = std::move(url);
  r.payload = std::move(payload);
  return r;
}

}  // namespace tessaryn::browser_integration::testing

// The helpers by their short names in every test of the folder.
namespace tessaryn::browser_integration {

using testing::request;

}  // namespace tessaryn::browser_integration
