/*
 * Cleans a typed server address, parses it only to judge scheme and host, and hands back the
 * cleaned text itself.
 */
#include "url/server_url.hpp"

#include "common/utf8.hpp"
#include "url/parser.hpp"

namespace tessaryn::url {

Result<std::string> validate_server_url(std::string_view text) {
  std::string_view cleaned = trim_white_space(text);
  while (!cleaned.empty() && cleaned.back() == '/') cleaned.remove_suffix(1);
  if (cleaned.empty()) return fail(Error(kServerUrlRequired));
  auto parsed = parse_url(cleaned);
  if (!parsed) return fail(Error(kServerUrlInvalid));
  if (parsed->scheme == "https") return std::string(cleaned);
  // The parser has lower-cased and normalised the host ("LOCALHOST", "[0:0::1]").
  const std::string& host = parsed->host;
  const bool loopback = host == "localhost" || host == "127.0.0.1" || host == "0.0.0.0" || host == "[::1]";
  if (parsed->scheme == "http" && loopback) return std::string(cleaned);
  return fail(Error(kServerUrlMustUseHttps));
}

}  // namespace tessaryn::url
