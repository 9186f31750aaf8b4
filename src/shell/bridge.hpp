#pragma once
// The page's side of the desktop shell, without any toolkit: the answer envelope, the page's
// messages, the shell operations it may ask for, and the window commands. The GTK window and the
// loopback test host both sit on this, so they answer the page alike.
//
// A page message is {"cmd": name, "args": {...}}. Names starting with "shell:" are shell
// operations (below); every other name goes to the command dispatcher. Every message is answered
// once with {"ok":true,"value":...} or {"ok":false,"error":"..."}.
//
// Shell operations and their arguments (camelCase, like commands):
//   shell:clipboard_read_text   {}                        → text, or null when there is none
//   shell:clipboard_write_text  {text}                    → null
//   shell:open_dialog           {title?, defaultPath?, directory?, multiple?, filters?} → path, list, or null
//   shell:save_dialog           {title?, defaultPath?, filters?}                        → path or null
//                               filters: [{name, extensions: ["enc", ...]}]
//   shell:open_url              {url}  http, https, mailto and tel only → null
//   shell:hide_window           {}                        → null
// Window notifications pushed as events: "tessaryn://close-requested" (null) and
// "tessaryn://focus-changed" (true or false).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "common/result.hpp"
#include "common/secret.hpp"

namespace tessaryn::shell {

inline constexpr std::string_view kShellOperationPrefix = "shell:";
inline constexpr std::string_view kCloseRequestedEvent = "tessaryn://close-requested";
inline constexpr std::string_view kFocusChangedEvent = "tessaryn://focus-changed";
// The desktop says the user is away (sleep, session lock, screen saver); the payload is the
// reason's name. The page locks as its idle lock does.
inline constexpr std::string_view kDesktopLockedEvent = "tessaryn://desktop-locked";
inline constexpr std::string_view kRequestInvalid = "bridge_request_invalid";
inline constexpr std::string_view kUrlNotAllowed = "url_not_allowed";

// ---- envelope ----
WipedString value_envelope(std::string_view value_json);
WipedString error_envelope(std::string_view error_text);
WipedString answer_envelope(const app::Answer& answer);

// ---- shell operations ----
struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;
};
struct FileDialogRequest {
  bool save = false;
  std::string title;
  std::string default_path;
  bool directory = false;
  bool multiple = false;
  std::vector<DialogFilter> filters;
};
struct ClipboardRead {};
struct ClipboardWrite {
  SecretString text;
};
struct OpenUrl {
  std::string url;
};
struct HideWindow {};
using ShellRequest = std::variant<ClipboardRead, ClipboardWrite, FileDialogRequest, OpenUrl, HideWindow>;

// The operation a "shell:" message names, its arguments checked (an open_url whose address is
// not allowed is refused here, before any host sees it). The error is the page's rejection text.
Result<ShellRequest> read_shell_request(std::string_view name, nlohmann::json& args);

// http(s) with a host, mailto: or tel:, and no white space or control characters anywhere.
bool is_openable_url(std::string_view url);

// A shell operation's outcome: the JSON text of its value, or an error text.
using ShellReply = std::function<void(Result<WipedString>)>;

// What the page's shell and the window commands need of the host (window or test fakes).
class ShellHost {
 public:
  virtual ~ShellHost() = default;
  // Runs a shell operation and replies once, on any thread.
  virtual void perform(ShellRequest request, ShellReply reply) = 0;
  // Whether the main window exists; called from the command thread.
  virtual bool has_main_window() = 0;
  // Asks the event loop to end with exit code 0; returns at once; called from any thread.
  virtual void request_quit() = 0;
};

// ---- window commands ----
std::string tray_tooltip(std::uint32_t due_count, std::string_view next_at);

struct TrayReminderStatusInput {
  std::uint32_t due_count = 0;
  std::string next_at;
};

// Registers set_window_capture_protection, quit_tessaryn_app and update_tray_reminder_status.
// `host` outlives the registry.
void register_window_commands(app::CommandRegistry& commands, ShellHost& host);

// ---- messages ----
class PageBridge {
 public:
  PageBridge(app::Dispatcher& dispatcher, ShellHost& host) : dispatcher_(dispatcher), host_(host) {}
  // `message_json` is the message's JSON text; `reply` gets the envelope exactly once, possibly on
  // another thread and possibly before this returns.
  void handle(std::string_view message_json, std::function<void(WipedString)> reply);

  // Told the name and outcome of every answered message (names only: never arguments or
  // values), on the answering thread; for diagnostics. Set before the first message.
  using Observer = std::function<void(std::string_view name, bool ok)>;
  void set_observer(Observer observer) { observer_ = std::move(observer); }

 private:
  app::Dispatcher& dispatcher_;
  ShellHost& host_;
  Observer observer_;
};

}  // namespace tessaryn::shell
