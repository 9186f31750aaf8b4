// The browser bridge as the application wires it: its state in the vault's feature slot, cleared
// by every drop of the vault, and its thread serving the socket until the application goes.
#include "app/bridge_thread.hpp"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "browser_integration/messages.hpp"
#include "browser_integration/native_host.hpp"
#include "browser_integration/registration.hpp"
#include "browser_integration/token.hpp"
#include "vault/store/session.hpp"
#include "vault/store/session_commands.hpp"
#include "vault/store/store_test_support.hpp"
#include "support/files.hpp"

namespace tessaryn::app {
namespace {

using tessaryn::testing::read_file_text;

namespace bi = browser_integration;

// Puts the same state through three ways of dropping the vault, and checks both what must vanish
// and what must survive.
TEST(BridgeState, EveryLockEmptiesGrantsAndProposalsAndKeepsTheRest) {
  auto app = build_app();
  VaultState& vault = *app->states.find<VaultState>();
  bi::BrowserBridgeState* bridge = find_bridge_state(vault);
  ASSERT_NE(bridge, nullptr);
  EXPECT_EQ(**bridge->last_connected_at.lock(), std::nullopt);

  // The results of the calls are discarded; each case is judged by the state it leaves behind.
  const std::pair<const char*, std::function<void()>> locks[] = {
      {"lock_vault", [&] { (void)vault::lock_vault(vault); }},
      {"lock_vault_session", [&] { (void)vault::lock_vault_session(vault); }},
      {"quit", [&] { drop_vault_for_quit(vault); }},
  };
  for (const auto& [name, lock] : locks) {
    SCOPED_TRACE(name);
    // Every pass needs a fresh session, grant and proposal, since the previous one removed them.
    // The surviving entries pile up instead: by the third pass there are three recent events,
    // while the nonce and rate keys are already present and their emplace changes nothing.
    vault::VaultSession session;
    session.vault_key = SecretBytes(32);
    **vault.session.lock() = std::move(session);
    (*bridge->grants.lock())->emplace("g", bi::BridgeGrant{});
    (*bridge->capture_proposals.lock())->emplace("c", bi::BrowserCaptureProposal{});
    (*bridge->replay_nonces.lock())->emplace("ext:n", 5);
    (*bridge->rate_windows.lock())->emplace("ext:1:d", std::deque<std::int64_t>{5});
    **bridge->last_connected_at.lock() = "then";
    (*bridge->recent_events.lock())->push_front(bi::BridgeEvent{});
    lock();
    EXPECT_FALSE((*vault.session.lock())->has_value());
    EXPECT_TRUE((*bridge->grants.lock())->empty());
    EXPECT_TRUE((*bridge->capture_proposals.lock())->empty());
    // From here on, the entries that must outlive the vault session.
    EXPECT_FALSE((*bridge->replay_nonces.lock())->empty());
    EXPECT_FALSE((*bridge->rate_windows.lock())->empty());
    EXPECT_TRUE(bridge->last_connected_at.lock()->operator*().has_value());
    EXPECT_FALSE((*bridge->recent_events.lock())->empty());
  }
}

TEST(BridgeThread, ServesTheSocketUntilTheApplicationGoes) {
  vault::testing::TempDir dir;
  // Made before the start, so the very first attempt can listen and the test may connect straight
  // away without polling.
  const std::filesystem::path run = dir / "run";
  ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
  platform::UserKeyStore keys(dir / "config");
  const std::filesystem::path data = dir / "data";
  // The token is stored under the same data folder and key store that the bridge is given below,
  // so both sides compute the MAC with the same key.
  ASSERT_TRUE(bi::create_bridge_token(bi::BridgeTokenFile{bi::bridge_token_path(data), &keys}));

  auto app = build_app();
  // The empty braces are the desktop, so this runs headless. The integration is left out and
  // therefore comes from the environment, with its data folder replaced by the test's.
  ASSERT_TRUE(start_bridge_thread(*app, {run, data, keys, {}}));

  bi::BridgeEnvelope e;
  e.origin = "chrome-extension://" + std::string(bi::kDefaultExtensionId) + "/";
  e.request.protocol_version = 1;
  e.request.message_type = "status";
  e.request.request_id = "r-1";
  e.request.extension_id = std::string(bi::kDefaultExtensionId);
  e.request.normalized_url = "https://example.com/";
  // Taken from the system clock, as the request is valid for just 20 seconds from its issue time.
  e.request.issued_at = bi::unix_now_secs(system_clock());
  e.request.expires_at = e.request.issued_at + 20;
  e.request.nonce = std::string(32, 'n');
  e.bridge_nonce = std::string(32, 'b');
  auto token = bi::read_bridge_token(bi::BridgeTokenFile{bi::bridge_token_path(data), &keys});
  ASSERT_TRUE(token);
  // Computed after the origin, request and nonce are final, because it covers all three; changing
  // one of them later would make the MAC wrong.
  e.bridge_mac = *bi::compute_bridge_mac(token->span(), e.origin, e.request, e.bridge_nonce);
  auto text = bi::write_bridge_envelope_json(e);

  auto peer = platform::connect_bridge(run);
  ASSERT_TRUE(peer) << peer.error();
  // One deadline for both the write and the read, so a server that does not answer fails the test
  // after 30 seconds instead of hanging it.
  const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  ASSERT_TRUE(bi::write_bridge_frame(*peer, {reinterpret_cast<const std::uint8_t*>(text->data()), text->size()}, by));
  auto body = bi::read_bridge_frame(*peer, by);
  ASSERT_TRUE(body);
  const auto answer = nlohmann::json::parse(std::string(reinterpret_cast<const char*>(body->data()), body->size()));
  // No session was ever set, so the vault counts as locked, yet the answer still carries its
  // payload.
  EXPECT_EQ(answer["status"], "vault_locked");
  EXPECT_EQ(answer["payload"], (nlohmann::json{{"hostVersion", "0.1.85"}}));
  // The single request left exactly one entry in the bridge's event list.
  EXPECT_EQ((*find_bridge_state(*app->states.find<VaultState>())->recent_events.lock())->size(), 1u);

  app.reset();  // stops and joins the thread
  EXPECT_FALSE(platform::connect_bridge(run)) << "nobody listens any more";
}

// A bridge that cannot listen at start (no runtime folder yet) still refreshes the browser
// registration, keeps trying on its own thread and serves once the folder is there.
TEST(BridgeThread, RetriesTheListenerAndRefreshesTheRegistrationMeanwhile) {
  vault::testing::TempDir dir;
  // Only named here, not created, which is what makes the first attempts fail.
  const std::filesystem::path run = dir / "run";
  platform::UserKeyStore keys(dir / "config");
  const std::filesystem::path data = dir / "data";
  bi::IntegrationContext integration;
  integration.data_dir = data;
  integration.config_home = dir / "config";
  integration.host_dir = dir / "bin";
  integration.executable = dir / "program";
  std::filesystem::create_directories(integration.host_dir);
  std::ofstream(integration.executable) << "program v1";
  // Registers while the program reads "program v1"; the rewrite that follows makes the installed
  // host out of date, so a refresh has something to replace.
  ASSERT_TRUE(bi::register_browser_integration(integration, bi::kDefaultExtensionId, ""));
  std::ofstream(integration.executable) << "program v2";
  const std::filesystem::path host = integration.host_dir / std::string(bi::kHostExecutableName);

  auto app = build_app();
  BridgeThreadOptions options{run, data, keys, {}, integration};
  // Short, so the thread notices the new folder soon after it appears; the default would be one
  // second.
  options.retry_every = std::chrono::milliseconds(50);
  ASSERT_TRUE(start_bridge_thread(*app, std::move(options)));
  // No waiting is needed: the refresh runs on the calling thread before start_bridge_thread
  // returns.
  EXPECT_EQ(read_file_text(host), "program v2") << "the refresh ran though the bridge could not listen";
  EXPECT_FALSE(platform::connect_bridge(run));

  ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
  bool served = false;
  // At most 600 tries with 50 ms between them, about 30 seconds, ending at the first connection
  // that succeeds.
  for (int i = 0; i < 600 && !served; ++i) {
    // Only success counts; the connection is dropped at once without sending a request.
    served = static_cast<bool>(platform::connect_bridge(run));
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(served);
  app.reset();
  // The application has joined its thread by now, so a listener that was opened by a retry must be
  // gone as well.
  EXPECT_FALSE(platform::connect_bridge(run));
}

// Quitting while the bridge waits to try again ends the thread at once.
TEST(BridgeThread, QuittingEndsTheRetries) {
  vault::testing::TempDir dir;
  platform::UserKeyStore keys(dir / "config");
  auto app = build_app();
  // The test does not create this runtime folder, so the thread has no listener and goes to its
  // wait.
  BridgeThreadOptions options{dir / "never", dir / "data", keys, {}};
  // Long enough that a reset which returns promptly can only mean the wait was cut short. It also
  // holds if the thread has not begun waiting yet, since the stop flag is checked first.
  options.retry_every = std::chrono::hours(1);
  ASSERT_TRUE(start_bridge_thread(*app, std::move(options)));
  app.reset();  // would wait an hour if the wait were not cancelled
}

}  // namespace
}  // namespace tessaryn::app
