#pragma once
// The browser bridge's server thread: started once by the set-up (the desktop's, the headless
// run's and the test host's), serving the bridge socket in the runtime folder until the
// application goes, when it is stopped and joined.
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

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
};

class BridgeThread {
 public:
  BridgeThread() = default;
  BridgeThread(const BridgeThread&) = delete;
  BridgeThread& operator=(const BridgeThread&) = delete;
  // Stops accepting and waits for the client being served, whose waits are bounded.
  ~BridgeThread();

 private:
  friend Status start_bridge_thread(App& app, BridgeThreadOptions options);
  platform::BridgeListener listener_;
  std::thread thread_;
};

// Listens on the bridge socket and starts the thread, kept in app.bridge_thread. The callers go on
// without a bridge when this fails (no runtime folder, no socket, no thread).
Status start_bridge_thread(App& app, BridgeThreadOptions options = {});

}  // namespace tessaryn::app
