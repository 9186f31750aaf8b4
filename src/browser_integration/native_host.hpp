#pragma once
// The native-messaging host on this system: the program copied as `tessaryn-browser-host`, one
// manifest per browser in `browser-integration`, and a browser's key, which here is a link named
// `com.tessaryn.browser.json` in its NativeMessagingHosts folders pointing at that manifest. Also
// the registration status, the four integration commands and the start-up refresh.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser_integration/registration.hpp"
#include "browser_integration/state.hpp"
#include "common/result.hpp"
#include "common/secret.hpp"

namespace tessaryn::browser_integration {

inline constexpr std::string_view kNativeHostName = "com.tessaryn.browser";
inline constexpr std::string_view kHostExecutableName = "tessaryn-browser-host";
inline constexpr std::string_view kCloseBrowserFirst = "请关闭浏览器后重新注册连接";

// Where the integration reads and writes. The running program fills it from the environment;
// tests and the test host point every member at their own folders.
struct IntegrationContext {
  std::filesystem::path data_dir;     // the application data folder
  std::filesystem::path config_home;  // $XDG_CONFIG_HOME: the browsers' folders and the user key
  std::filesystem::path executable;   // what is installed as the host (the running program)
  std::filesystem::path host_dir;     // where the host lies (the running program's folder)
  // The unpacked extension the browser panel tells the user to load ("加载已解压的扩展程序").
  std::filesystem::path extension_dir;
  // Renames over an existing file; 0 or -1 with errno, as rename(2).
  std::function<int(const char* from, const char* to)> replace = [](const char* from, const char* to) {
    return std::rename(from, to);
  };
};

// The running program's own paths and the environment's folders.
IntegrationContext integration_context_from_environment();
// Where the host copy lies: beside the running program, or, in a build for the distribution's
// package system (whose programs' folder belongs to the package system and is not the user's to
// write), the data folder's `browser-integration`.
std::filesystem::path browser_host_folder(const std::filesystem::path& running_dir,
                                          const std::filesystem::path& data_dir, bool packaged);

// Where this build keeps the unpacked extension: the package's folder in a build for the
// distribution's package system, the extension/dist of the checkout it was built from otherwise.
std::filesystem::path unpacked_extension_folder(bool packaged);

bool is_valid_extension_id(std::string_view id);
// The built-in default id first, then the configured one when valid and different.
std::vector<std::string> allowed_extension_ids(std::string_view configured);

Result<std::filesystem::path> browser_host_exe_path(const IntegrationContext& ctx);
// A copy beside the host, renamed over it in one step. "请关闭浏览器后重新注册连接" only when an
// old host is there and cannot be replaced; the old copy is then as it was and no ".new" is left.
Result<std::filesystem::path> install_browser_host_exe(const IntegrationContext& ctx);

std::filesystem::path native_host_manifest_path(const IntegrationContext& ctx, std::string_view browser);
Result<std::filesystem::path> write_native_host_manifest(const IntegrationContext& ctx, std::string_view browser,
                                                         const std::vector<std::string>& ids,
                                                         const std::filesystem::path& host);
// The links of a browser: google-chrome and chromium for "chrome", microsoft-edge otherwise.
std::vector<std::filesystem::path> native_host_key_paths(const IntegrationContext& ctx, std::string_view browser);
Status write_native_host_registry_key(const IntegrationContext& ctx, std::string_view browser,
                                      const std::filesystem::path& manifest);
Status remove_native_host_registry_key(const IntegrationContext& ctx, std::string_view browser);
bool native_host_registry_key_exists(const IntegrationContext& ctx, std::string_view browser);

struct BrowserRegistrationStatus {
  bool chrome_registered = false;
  bool edge_registered = false;
  std::string host_path;
  std::string manifest_path;
  std::string chrome_extension_id;
  std::string edge_extension_id;
  bool path_valid = false;
  BrowserPreferences preferences;
};
BrowserRegistrationStatus read_browser_registration_status(const IntegrationContext& ctx);
// Compact, members in their order, the preferences last.
WipedString write_browser_registration_status(const BrowserRegistrationStatus& status);

// The commands' bodies; each answers the status text.
Result<WipedString> register_browser_integration(const IntegrationContext& ctx, std::string_view chrome_id,
                                                 std::string_view edge_id);
Result<WipedString> remove_browser_integration(const IntegrationContext& ctx);
WipedString browser_integration_status(const IntegrationContext& ctx, BrowserBridgeState* state);
Result<WipedString> save_browser_integration_preferences(const IntegrationContext& ctx, const BrowserPreferences& prefs);

// At start-up: points an existing registration at the current host; never makes a first one and
// gives up quietly at the first failure.
void refresh_browser_registration(const IntegrationContext& ctx);

}  // namespace tessaryn::browser_integration
