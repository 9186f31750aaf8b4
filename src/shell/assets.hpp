#pragma once
// The embedded front end: the asset table compiled into the program, sorted by key, and how a
// request path finds its entry. Both the desktop window's scheme and the test host serve it with
// the same headers.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaryn::shell {

struct Asset {
  std::string_view key;           // URL path, e.g. "/index.html"
  std::string_view content_type;  // media type with charset for text
  std::span<const unsigned char> bytes;
};

// The table generated from the front end's build output (tessaryn_assets).
std::span<const Asset> embedded_assets();

// The page's content security policy, one for the window and the test host.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; connect-src 'self'; img-src 'self' data: blob:; "
    "style-src 'self' 'unsafe-inline'; font-src 'self' data:; object-src 'none'; base-uri 'none'; "
    "form-action 'none'; frame-src 'none'; frame-ancestors 'none'";

// The key a request path names: "/" is the page; anything with a dot segment, a backslash or a
// NUL names nothing (empty), so no path can reach outside the table's own keys.
std::string asset_key_for_path(std::string_view path);

// The entry of `key` in a table sorted by key, or nullptr.
const Asset* find_asset(std::span<const Asset> table, std::string_view key);

// Every header an asset answer carries. The media type is among them: WebKit takes it from the
// header set once one is given, and refuses a script or style sheet without it (nosniff).
std::vector<std::pair<std::string, std::string>> asset_response_headers(const Asset& asset);

}  // namespace tessaryn::shell
