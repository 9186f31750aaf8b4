#include "common/http.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/services.hpp"
#include "fakes/fake_services.hpp"

namespace tessaryn::http {
namespace {

using namespace std::chrono_literals;
using fakes::FakeAnswer;
using fakes::FakeServices;

std::optional<std::string> no_env(const char*) { return std::nullopt; }

Client make_client(ClientOptions options = {}) {
  Result<Client> client = Client::create(std::move(options), no_env);
  EXPECT_TRUE(client) << client.error();
  return std::move(*client);
}

Request get(const std::string& url) {
  Request request;
  request.url = SecretString(url);
  return request;
}

std::string text(const WipedString& s) { return std::string(s.data(), s.size()); }

TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsTheWholeAnswer) {
  FakeServices fakes;
  const std::string url = fakes.probe_url() + "/record";
  const std::string bytes("\x00\x01\xff{}", 5);
  struct Case {
    std::string method;
    std::string body;
    bool json;
    std::string content_type;
  };
  const Case cases[] = {
      {"GET", "", false, ""},
      {"POST", R"({"a":"ü"})", true, "application/json"},
      {"PUT", bytes, false, "application/octet-stream"},
      {"PATCH", "", false, ""},
      {"DELETE", "", false, ""},
  };
  const Client client = make_client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    fakes.probe().record.script({201, "answer body", "text/x-test"});
    Request request = c.json ? json_post(SecretString(url), c.body) : get(url);
    request.method = c.method;
    if (!c.json) request.body.assign(c.body.data(), c.body.size());
    request.headers.push_back({"X-Probe", WipedString("probe value")});
    Result<Response> answer = client.send(request);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 201);
    EXPECT_EQ(text(answer->body), "answer body");
    EXPECT_EQ(answer->header("content-type").value_or(""), "text/x-test");
    EXPECT_TRUE(answer->success());

    const auto seen = fakes.probe().record.requests().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.header("X-Probe"), "probe value");
    EXPECT_EQ(seen.header("Content-Type"), c.content_type);
    EXPECT_EQ(seen.header("Cookie"), "");
  }
}

TEST(HttpClient, AnyStatusIsAnAnswerAndRedirectsAreNotFollowed) {
  FakeServices fakes;
  const Client client = make_client();
  fakes.probe().record.script({503, R"({"error":"busy"})"});
  Result<Response> busy = client.send(get(fakes.probe_url() + "/record"));
  ASSERT_TRUE(busy) << busy.error();
  EXPECT_EQ(busy->status, 503);
  EXPECT_FALSE(busy->success());
  EXPECT_EQ(text(busy->body), R"({"error":"busy"})");

  Result<Response> moved = client.send(get(fakes.probe_url() + "/redirect"));
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(moved->header("Location").value_or(""), "/probe/record");
  EXPECT_EQ(fakes.probe().record.requests().size(), 1u);  // only the first request reached it
}

TEST(HttpClient, TimesTheWaitForHeadersAndEachWaitForBodyData) {
  FakeServices fakes;
  ClientOptions quick;
  quick.header_timeout = 300ms;
  quick.body_timeout = 300ms;
  const Client client = make_client(quick);

  Result<Response> no_headers = client.send(get(fakes.probe_url() + "/stall-headers"));
  ASSERT_FALSE(no_headers);
  EXPECT_EQ(no_headers.error(), kTimedOut);

  Result<Response> stalled_body = client.send(get(fakes.probe_url() + "/stall-body"));
  ASSERT_FALSE(stalled_body);
  EXPECT_EQ(stalled_body.error(), kTimedOut);

  // Eight chunks 100 ms apart take longer than either limit; the transfer keeps moving, so it
  // is not cut off.
  Result<Response> slow = client.send(get(fakes.probe_url() + "/slow-body?chunks=8&gap_ms=100"));
  ASSERT_TRUE(slow) << slow.error();
  EXPECT_EQ(slow->status, 200);
  EXPECT_EQ(slow->body.size(), 8u * 6u);
}

TEST(HttpClient, AWholeRequestLimitCutsAMovingTransfer) {
  FakeServices fakes;
  ClientOptions options;
  options.total_timeout = 300ms;
  Result<Response> slow = make_client(options).send(get(fakes.probe_url() + "/slow-body?chunks=20&gap_ms=100"));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), kTimedOut);
}

TEST(HttpClient, VerifiesTlsAgainstTheChosenCa) {
  FakeServices fakes(FakeServices::Scheme::https);
  const std::string url = fakes.probe_url() + "/record";
  fakes::TestTls stranger;

  ClientOptions trusted;
  trusted.ca_file = fakes.ca_file();
  Result<Response> ok_answer = make_client(trusted).send(get(url));
  ASSERT_TRUE(ok_answer) << ok_answer.error();
  EXPECT_EQ(ok_answer->status, 200);

  // The same through TESSARYN_CA_FILE.
  const std::string ca = fakes.ca_file();
  Result<Client> from_env = Client::create({}, [&](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "TESSARYN_CA_FILE") return ca;
    return std::nullopt;
  });
  ASSERT_TRUE(from_env);
  EXPECT_TRUE(from_env->send(get(url)));

  ClientOptions other_ca;
  other_ca.ca_file = stranger.ca_file();
  Result<Response> refused = make_client(other_ca).send(get(url));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kTlsFailure);

  // The system roots do not know the test CA either.
  Result<Response> system_roots = make_client().send(get(url));
  ASSERT_FALSE(system_roots);
  EXPECT_EQ(system_roots.error(), kTlsFailure);
  EXPECT_TRUE(fakes.probe().record.requests().size() == 2u);
}

TEST(HttpClient, AnUnreadableCaBundleRefusesTheClient) {
  ClientOptions options;
  options.ca_file = "/nonexistent/tessaryn-ca.pem";
  Result<Client> client = Client::create(options, no_env);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error(), kCaBundleUnavailable);
}

TEST(HttpClient, ErrorsNameTheFailureButNeverTheAddress) {
  const int closed = fakes::closed_loopback_port();
  const std::string secret = "123456:secret-token";
  struct Case {
    std::string url;
    std::string_view error;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(closed) + "/bot" + secret + "/x", kConnectionRefused},
      {"http://[::1/bot" + secret, kInvalidAddress},
      {"file:///etc/passwd?" + secret, kInvalidAddress},
      {"ftp://127.0.0.1:" + std::to_string(closed) + "/" + secret, kInvalidAddress},
  };
  const Client client = make_client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Result<Response> answer = client.send(get(c.url));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
    EXPECT_EQ(answer.error().find("secret"), std::string::npos);
    EXPECT_EQ(answer.error().find("127.0.0.1"), std::string::npos);
  }
}

TEST(HttpClient, IgnoresProxiesFromTheEnvironment) {
  FakeServices fakes;
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(fakes::closed_loopback_port());
  const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  for (const char* name : names) ::setenv(name, dead_proxy.c_str(), 1);
  Result<Response> answer = make_client().send(get(fakes.probe_url() + "/record"));
  for (const char* name : names) ::unsetenv(name);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 200);
}

TEST(HttpClient, TheDownloadClientTimesWaitsNotTheTransfer) {
  const Client client = build_http_client();
  EXPECT_EQ(client.options().header_timeout, 30s);
  EXPECT_EQ(client.options().body_timeout, 30s);
  EXPECT_EQ(client.options().total_timeout, 0ms);
}

TEST(HttpClientDeathTest, TheDownloadClientEndsTheProcessWhenItCannotBeBuilt) {
  EXPECT_DEATH(
      {
        ::setenv("TESSARYN_CA_FILE", "/nonexistent/tessaryn-ca.pem", 1);
        build_http_client();
      },
      "cannot build the download HTTP client");
}

TEST(ServiceAddresses, DefaultsUnderInvalidAndEnvironmentOverrides) {
  using Lookup = std::string (*)(const EnvLookup&);
  struct Case {
    Lookup lookup;
    const char* variable;
    const char* fallback;
  };
  const Case cases[] = {
      {services::telegram_api_url, "TESSARYN_TELEGRAM_URL", "https://telegram.tessaryn.invalid"},
      {services::key_service_url, "TESSARYN_KEY_SERVICE_URL", "https://keys.tessaryn.invalid/api"},
      {services::sync_service_url, "TESSARYN_SYNC_URL", "https://sync.tessaryn.invalid/api"},
      {services::range_service_url, "TESSARYN_RANGE_URL", "https://range.tessaryn.invalid"},
      {services::breach_api_url, "TESSARYN_BREACH_URL", "https://breach.tessaryn.invalid/api"},
      {services::update_host_url, "TESSARYN_UPDATE_URL", "https://updates.tessaryn.invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    auto env_with = [&](std::optional<std::string> value) {
      return [&c, value](const char* name) { return std::string_view(name) == c.variable ? value : std::nullopt; };
    };
    EXPECT_EQ(c.lookup(env_with(std::nullopt)), c.fallback);
    EXPECT_EQ(c.lookup(env_with(" ")), c.fallback);
    EXPECT_EQ(c.lookup(env_with("http://127.0.0.1:8080/base//")), "http://127.0.0.1:8080/base");
  }
}

}  // namespace
}  // namespace tessaryn::http
