#pragma once
// The browser bridge's server thread: started once by the set-up (the desktop's, the headless
// run's and the test host's), serving the bridge socket in the runtime folder until the
// application goes, when it is stopped and joined.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "browser_integration/clipboard.hpp"
#include "browser_integration/desktop.hpp"
#include "browser_integration/native_host.hpp"
#include "common/result.hpp"
#include "platform/bridge_socket.hpp"
#include "platform/protect.hpp"

namespace tessaryn::app {

struct App;

// Linux keeps 15 bytes of a thread's name.
inline constexpr const char* kBridgeThreadName = "tessaryn-bridge";

// Where the bridge listens and reads; each one left empty comes from the environment (the
// runtime folder, the data folder, the user key store).
struct BridgeThreadOptions {
  std::optional<std::filesystem::path> runtime_dir;
  std::optional<std::filesystem::path> data_dir;
  std::optional<platform::UserKeyStore> keys;
  // The window and clipboard of the desktop or the test host; empty when headless.
  browser_integration::BridgeDesktop desktop;
  // What the start-up refresh of an existing registration uses; empty: the running program's,
  // with the data folder above.
  std::optional<browser_integration::IntegrationContext> integration;
  // How long the thread waits after the runtime folder, the user key store or the listener
  // failed before it tries them again.
  std::chrono::milliseconds retry_every{1000};
};

class BridgeThread {
 public:
  BridgeThread() = default;
  BridgeThread(const BridgeThread&) = delete;
  BridgeThread& operator=(const BridgeThread&) = delete;
  // Stops accepting and waits for the client being served, whose waits are bounded; then the
  // clipboard clearer stops, leaving what it had not cleared yet.
  ~BridgeThread();

 private:
  friend Status start_bridge_thread(App& app, BridgeThreadOptions options);
  // Installs the listener the thread opened; false (the listener stopped) once quitting began.
  bool install(platform::BridgeListener listener);
  // Waits before the next try; false once quitting began.
  bool wait_to_retry(std::chrono::milliseconds delay);

  std::mutex mutex_;
  std::condition_variable stopping_changed_;
  bool stopping_ = false;
  platform::BridgeListener listener_;
  browser_integration::BridgeDesktop desktop_;
  // Before the thread, so the server is gone before the clearer it schedules on.
  std::unique_ptr<browser_integration::ClipboardClearer> clearer_;
  std::thread thread_;
};

// Refreshes an existing browser registration, then starts the thread, kept in app.bridge_thread,
// which prepares the runtime folder, reads the user key store and listens on the bridge socket,
// trying again every `retry_every` until it listens or the application goes. The callers go on
// without a bridge when this fails (no bridge state, no thread).
Status start_bridge_thread(App& app, BridgeThreadOptions options = {});

}  // namespace tessaryn::app
