/*
 * Binds the browser-integration command names to the functions that carry them out. A registration
 * pairs a name with the parameters to read and a lambda that receives them. Commands over the
 * integration context turn their result into JSON with as_json, while those over capture proposals
 * and fill confirmations first look up the bridge state through the vault state. Without a bridge,
 * the two listings answer an empty array and the two decisions fail.
 */
#include "app/browser_integration_commands.hpp"

#include "app/managed_states.hpp"
#include "browser_integration/capture.hpp"
#include "browser_integration/fill_decisions.hpp"

namespace tessaryn::app {

namespace {

namespace bi = browser_integration;

}  // namespace

// The lambdas capture the shared pointers by value, so the contexts stay alive as long as the
// registered bodies do, even after the caller drops its own copies.
void register_browser_integration_commands(CommandRegistry& commands,
                                           std::shared_ptr<const bi::IntegrationContext> integration,
                                           std::shared_ptr<const vault::StoreContext> store) {
  commands.add_sync("register_browser_integration",
                    params(arg<std::string>("chromeExtensionId"), arg<std::string>("edgeExtensionId")),
                    [integration](const std::string& chrome, const std::string& edge) {
                      return as_json(bi::register_browser_integration(*integration, chrome, edge));
                    });
  commands.add_sync("remove_browser_integration",
                    [integration] { return as_json(bi::remove_browser_integration(*integration)); });
  commands.add_sync("browser_integration_status", params(state<VaultState>("state")), [integration](VaultState& v) {
    // The lookup result is passed on without a null test, so the status function has to cope with
    // a missing bridge itself.
    return JsonText{bi::browser_integration_status(*integration, find_bridge_state(v))};
  });
  commands.add_sync("save_browser_integration_preferences", params(arg<bi::BrowserPreferences>("preferences")),
                    [integration](const bi::BrowserPreferences& prefs) {
                      return as_json(bi::save_browser_integration_preferences(*integration, prefs));
                    });
  commands.add_sync("list_browser_capture_proposals", params(state<VaultState>("state")), [](VaultState& v) {
    bi::BrowserBridgeState* bridge = find_bridge_state(v);
    // A missing bridge reads as no proposals: the caller gets the valid JSON text [] and needs no
    // error path for it.
    return JsonText{bridge != nullptr ? bi::list_browser_capture_proposals(*bridge) : WipedString("[]")};
  });
  commands.add_sync("decide_browser_capture",
                    params(state<VaultState>("state"), arg<std::string>("captureId"), arg<bool>("approve")),
                    [integration, store](VaultState& v, const std::string& id, bool approve) -> Status {
                      bi::BrowserBridgeState* bridge = find_bridge_state(v);
                      // Unlike a listing, a decision cannot be carried out without a bridge, so
                      // the caller is told instead of being given a silent success.
                      if (bridge == nullptr) return fail(Error(bi::kBridgeStateUnavailable));
                      return bi::decide_browser_capture({&v, bridge, store.get(), integration->data_dir}, id, approve);
                    });
  commands.add_sync("list_browser_fill_confirmations", params(state<VaultState>("state")), [](VaultState& v) {
    bi::BrowserBridgeState* bridge = find_bridge_state(v);
    return JsonText{bridge != nullptr ? bi::list_browser_fill_confirmations(*bridge) : WipedString("[]")};
  });
  commands.add_sync("decide_browser_fill",
                    params(state<VaultState>("state"), arg<std::string>("confirmationId"), arg<std::string>("decision")),
                    [store](VaultState& v, const std::string& id, const std::string& decision) -> Status {
                      bi::BrowserBridgeState* bridge = find_bridge_state(v);
                      if (bridge == nullptr) return fail(Error(bi::kBridgeStateUnavailable));
                      return bi::decide_browser_fill({&v, bridge, store.get()}, id, decision);
                    });
}

}  // namespace tessaryn::app
