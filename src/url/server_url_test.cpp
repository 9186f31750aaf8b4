/*
 * Runs a table of typed addresses through validate_server_url and compares each answer with the
 * expected text or error code. The rows cover trimming, the hosts allowed over http, and each of
 * the three errors.
 */
#include "url/server_url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessaryn::url {
namespace {

struct ServerUrlCase {
  std::string input;
  std::string expected;  // the cleaned text, or the error code
  bool passes;
};

TEST(ValidateServerUrl, CleansChecksAndKeepsTheTextAsTyped) {
  const ServerUrlCase cases[] = {
      {"  https://Sync.Example.com:8443/API//  ", "https://Sync.Example.com:8443/API", true},
      {"\u3000https://sync.example.com/a%20b/\t", "https://sync.example.com/a%20b", true},
      {"http://localhost:8080/", "http://localhost:8080", true},
      {"http://LOCALHOST", "http://LOCALHOST", true},
      {"http://127.0.0.1:9/api", "http://127.0.0.1:9/api", true},
      {"http://0.0.0.0", "http://0.0.0.0", true},
      {"http://[::1]:80/x", "http://[::1]:80/x", true},
      {"", std::string(kServerUrlRequired), false},
      {" \t\n ", std::string(kServerUrlRequired), false},
      {"///", std::string(kServerUrlRequired), false},
      {"sync.example.com", std::string(kServerUrlInvalid), false},
      {"https://", std::string(kServerUrlInvalid), false},
      {"http://sync.example.com", std::string(kServerUrlMustUseHttps), false},
      {"http://127.0.0.2", std::string(kServerUrlMustUseHttps), false},
      {"http://localhost.example.com", std::string(kServerUrlMustUseHttps), false},
      {"ftp://localhost", std::string(kServerUrlMustUseHttps), false},
      {"mailto:someone@example.com", std::string(kServerUrlMustUseHttps), false},
  };
  for (const ServerUrlCase& c : cases) {
    auto got = validate_server_url(c.input);
    // Ends the test on a mismatch, so the next line never reads a value from a failed result.
    ASSERT_EQ(got.has_value(), c.passes) << c.input;
    EXPECT_EQ(c.passes ? *got : got.error(), c.expected) << c.input;
  }
}

}  // namespace
}  // namespace tessaryn::url
