#pragma once
// The check every service base URL typed or configured for sync and remote unlock goes through.
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tessaryn::url {

inline constexpr std::string_view kServerUrlRequired = "remote_unlock_server_url_required";
inline constexpr std::string_view kServerUrlInvalid = "remote_unlock_server_url_invalid";
inline constexpr std::string_view kServerUrlMustUseHttps = "remote_unlock_server_url_must_use_https";

// Trims Unicode White_Space at both ends, then drops every trailing "/". Empty: kServerUrlRequired;
// not an absolute URL: kServerUrlInvalid; https passes, http only for the hosts localhost,
// 127.0.0.1, 0.0.0.0 and [::1], anything else is kServerUrlMustUseHttps. The answer is the cleaned
// text as typed (letter case, port and path kept), never a re-serialised URL. No network access.
Result<std::string> validate_server_url(std::string_view text);

}  // namespace tessaryn::url
