/*
 * Checks the outbound client against a small httplib server on loopback, in plain HTTP or under a
 * certificate authority made for the test. Peer runs that server on its own thread from
 * construction to destruction, and the tests build their URLs from its port. They cover what is
 * passed through, what is refused before or during the exchange, and which certificates are
 * accepted.
 */
#include "server/http/outbound_client.hpp"

#include <httplib.h>

#include <thread>

#include <gtest/gtest.h>

#include "fakes/fake_services.hpp"
#include "fakes/test_tls.hpp"

namespace tessaryn::server::http {
namespace {

// A loopback server with a few answers, plain or under a throw-away CA.
class Peer {
 public:
  explicit Peer(bool tls) {
    if (tls) {
      tls_ = std::make_unique<fakes::TestTls>();
      server_ = std::make_unique<httplib::SSLServer>(tls_->cert_file().c_str(), tls_->key_file().c_str());
    } else {
      server_ = std::make_unique<httplib::Server>();
    }
    server_->Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      // Sends back what arrived: the key in a header, the body and content type joined by a bar,
      // so one answer shows all three. The 201 tells it apart from a default status.
      res.status = 201;
      res.set_header("X-Seen-Key", req.get_header_value("x-api-key"));
      res.set_content(req.body + "|" + req.get_header_value("Content-Type"), "text/plain");
    });
    server_->Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo"); });
    server_->Get("/large", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(4096, 'x'), "text/plain");
    });
    server_->Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content(R"({"error":"not here"})", "application/json");
    });
    // Binding comes before the thread starts, so port_ is settled when url() is first used.
    port_ = server_->bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks until the server is stopped, hence the thread. The constructor then
    // waits until the server runs, so a test's first request does not come too early.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::yield();
  }
  ~Peer() {
    // Stopping first makes the blocked listen call return; joining before that would wait forever.
    server_->stop();
    thread_.join();
  }
  // The scheme follows the argument, not the kind of server, so a test with a TLS peer has to pass
  // true.
  std::string url(std::string_view path, bool tls = false) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Only for a peer built with TLS; a plain one has no tls_ to ask.
  std::string ca_file() const { return tls_->ca_file(); }

 private:
  std::unique_ptr<fakes::TestTls> tls_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

TEST(OutboundClient, SendsTheRequestAndAnswersWhateverStatusCameWithoutFollowingRedirects) {
  Peer peer(false);
  auto client = make_outbound_client();
  OutboundRequest post{"POST", peer.url("/echo"), {{"x-api-key", "k-1"}}, "hello", "application/json"};
  auto echoed = client->send(post);
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ(echoed->status, 201);
  EXPECT_EQ(echoed->body, "hello|application/json");
  EXPECT_EQ(echoed->header("x-seen-key").value_or(""), "k-1");

  auto moved = client->send({"GET", peer.url("/moved")});
  ASSERT_TRUE(moved);
  // The 302 itself comes back. Had the client gone on to /echo, another status would be here.
  EXPECT_EQ(moved->status, 302);
  auto missing = client->send({"GET", peer.url("/missing")});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, R"({"error":"not here"})");
}

TEST(OutboundClient, RefusesWhatItCannotSendSafely) {
  Peer peer(false);
  OutboundSettings small;
  small.answer_cap = 1024;
  // The peer answers 4096 bytes against a cap of 1024, and the result is an error, not a shortened
  // body.
  auto capped = make_outbound_client(small)->send({"GET", peer.url("/large")});
  EXPECT_FALSE(capped);
  // In turn: another scheme, user info before the host, a port of five digits above 65535, an
  // empty host, and no scheme at all.
  for (const std::string url : {"ftp://127.0.0.1/x", "http://user:pw@127.0.0.1/x", "http://127.0.0.1:99999/x",
                                "http:///x", "127.0.0.1/x"}) {
    auto sent = make_outbound_client()->send({"GET", url});
    ASSERT_FALSE(sent) << url;
    // The second URL carries a password, and the error must not repeat it.
    EXPECT_EQ(sent.error().find("pw"), std::string::npos);
  }
  // Nothing listens there: an error, not a status.
  const std::string closed = "http://127.0.0.1:" + std::to_string(fakes::closed_loopback_port()) + "/x";
  EXPECT_FALSE(make_outbound_client()->send({"GET", closed}));
}

TEST(OutboundClient, ChecksTheCertificateAgainstTheTrustedAuthority) {
  Peer peer(true);
  OutboundSettings trusting;
  trusting.ca_file = peer.ca_file();
  auto trusted = make_outbound_client(trusting)->send({"GET", peer.url("/missing", true)});
  ASSERT_TRUE(trusted) << trusted.error();
  // Even a 404 proves the point: it can only arrive after the certificate was accepted.
  EXPECT_EQ(trusted->status, 404);
  // The system's store does not know the test authority.
  EXPECT_FALSE(make_outbound_client()->send({"GET", peer.url("/missing", true)}));
}

}  // namespace
}  // namespace tessaryn::server::http
