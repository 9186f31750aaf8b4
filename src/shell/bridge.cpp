/*
 * Carries one page message from its JSON text to one answer envelope. PageBridge::handle parses
 * the message and builds a reply closure; a name with the shell prefix is checked by
 * read_shell_request and goes to the host, other names go to the dispatcher, and both paths end in
 * that closure. Refusals leave the same way, so the observer hears of them too. The window
 * commands registered here are reached through the dispatcher and use the host and the shared tray
 * state.
 */
#include "shell/bridge.hpp"

#include <fmt/format.h>

#include "app/app.hpp"
#include "common/utf8.hpp"
#include "json/json_out.hpp"
#include "json/parse_tree.hpp"
#include "json/read.hpp"
#include "json/schema.hpp"

namespace tessaryn::json {
// Only due_count must be present; a missing next_at stays the empty string. The order of `fields`
// counts as well: the tests send the status as the array [0] and expect it to be read as due_count
// 0.
template <>
struct Schema<shell::TrayReminderStatusInput> {
  using T = shell::TrayReminderStatusInput;
  static constexpr std::string_view name = "TrayReminderStatusInput";
  static constexpr auto fields = std::make_tuple(required("due_count", &T::due_count), field("next_at", &T::next_at));
  static T make_default() { return T{}; }
};
}  // namespace tessaryn::json

namespace tessaryn::shell {

namespace {

WipedString envelope(bool ok, std::string_view json) {
  WipedString out;
  // The longer prefix has 20 characters and the closing brace makes 21, so 24 extra bytes hold
  // either form without growing the buffer.
  out.reserve(json.size() + 24);
  out += ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
  out += json;
  out += '}';
  return out;
}

std::string json_string(std::string_view text) {
  json::JsonOut out;
  out.string(text);
  auto taken = out.take();
  return std::string(taken.data(), taken.size());
}

// Argument readers of the shell operations; the texts follow the dispatcher's argument errors.
struct ArgReader {
  std::string_view operation;
  nlohmann::json& args;

  // An absent key, a null value and null args all come back as nullptr, so {"title":null} reads
  // like {}. The pointer leads into `args`, which lets the caller take the value out of it.
  nlohmann::json* find(std::string_view key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() || it->is_null() ? nullptr : &*it;
  }
  std::string error(std::string_view key, std::string_view reason) const {
    return app::invalid_args_error(key, operation, reason);
  }
  Status text(std::string_view key, std::string& out, bool required = false) {
    nlohmann::json* v = find(key);
    if (v == nullptr) return required ? fail(error(key, "missing required key")) : ok();
    if (!v->is_string()) return fail(error(key, "expected a string"));
    out = v->get<std::string>();
    return ok();
  }
  Status flag(std::string_view key, bool& out) {
    nlohmann::json* v = find(key);
    if (v == nullptr) return ok();
    if (!v->is_boolean()) return fail(error(key, "expected a boolean"));
    out = v->get<bool>();
    return ok();
  }
  Status filters(std::vector<DialogFilter>& out) {
    nlohmann::json* v = find("filters");
    if (v == nullptr) return ok();
    if (!v->is_array()) return fail(error("filters", "expected a list"));
    for (const auto& f : *v) {
      DialogFilter filter;
      if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("extensions") ||
          !f["extensions"].is_array())
        return fail(error("filters", "expected {name, extensions}"));
      filter.name = f["name"].get<std::string>();
      for (const auto& e : f["extensions"]) {
        // The file dialog turns an extension into the pattern "*." plus the text: "enc" becomes
        // "*.enc", while "*" would match far more than one type. is_string() comes first because
        // get_ref throws on another type.
        if (!e.is_string() || e.get_ref<const std::string&>().empty() ||
            e.get_ref<const std::string&>().find_first_of("/*?[]") != std::string::npos)
          return fail(error("filters", "an extension is a plain non-empty text"));
        filter.extensions.push_back(e.get<std::string>());
      }
      out.push_back(std::move(filter));
    }
    return ok();
  }
};

}  // namespace

WipedString value_envelope(std::string_view value_json) { return envelope(true, value_json); }

WipedString error_envelope(std::string_view error_text) { return envelope(false, json_string(error_text)); }

// A rejected answer carries JSON text as well, so it is not quoted again as error_envelope would
// do.
WipedString answer_envelope(const app::Answer& answer) {
  return envelope(answer.resolved, std::string_view(answer.json.data(), answer.json.size()));
}

bool is_openable_url(std::string_view url) {
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  // Something must follow the colon: "mailto:" has size 7 and its colon at 6, and 7 > 7 fails.
  if (ascii_istarts_with(url, "mailto:") || ascii_istarts_with(url, "tel:"))
    return url.size() > url.find(':') + 1;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (!ascii_istarts_with(url, scheme)) continue;
    const std::string_view rest = url.substr(scheme.size());
    const std::size_t host_end = rest.find_first_of("/?#");
    return !rest.substr(0, host_end).empty();
  }
  return false;
}

Result<ShellRequest> read_shell_request(std::string_view name, nlohmann::json& args) {
  if (!args.is_object() && !args.is_null()) return fail(std::string(kRequestInvalid));
  ArgReader r{name, args};
  if (name == "shell:clipboard_read_text") return ShellRequest{ClipboardRead{}};
  if (name == "shell:clipboard_write_text") {
    nlohmann::json* v = r.find("text");
    if (v == nullptr || !v->is_string()) return fail(r.error("text", "expected a string"));
    // Hands over the string inside the tree by reference; reading it with ArgReader::text would
    // make a further plain copy of what may be a password.
    return ShellRequest{ClipboardWrite{SecretString::take(v->get_ref<std::string&>())}};
  }
  if (name == "shell:open_dialog" || name == "shell:save_dialog") {
    FileDialogRequest d;
    d.save = name == "shell:save_dialog";
    if (auto st = r.text("title", d.title); !st) return fail(st.error());
    if (auto st = r.text("defaultPath", d.default_path); !st) return fail(st.error());
    // A save request does not look at these two keys, so even a wrongly typed value there is no
    // error.
    if (!d.save) {
      if (auto st = r.flag("directory", d.directory); !st) return fail(st.error());
      if (auto st = r.flag("multiple", d.multiple); !st) return fail(st.error());
    }
    if (auto st = r.filters(d.filters); !st) return fail(st.error());
    return ShellRequest{std::move(d)};
  }
  if (name == "shell:open_url") {
    OpenUrl o;
    if (auto st = r.text("url", o.url, true); !st) return fail(st.error());
    if (!is_openable_url(o.url)) return fail(std::string(kUrlNotAllowed));
    return ShellRequest{std::move(o)};
  }
  if (name == "shell:hide_window") return ShellRequest{HideWindow{}};
  return fail(app::command_not_found_error(name));
}

std::string tray_tooltip(std::uint32_t due_count, std::string_view next_at) {
  if (due_count > 0) return fmt::format("Tessaryn - {} 个提醒已到期", due_count);
  const auto first = next_at.find_first_not_of(" \t\r\n\f\v");
  if (first != std::string_view::npos) {
    // Some non-blank character exists here, so this cannot be npos. "  2026-03-01 " gives first 2
    // and last 11, hence 10 characters.
    const auto last = next_at.find_last_not_of(" \t\r\n\f\v");
    return fmt::format("Tessaryn - 下一个提醒 {}", next_at.substr(first, last - first + 1));
  }
  return "Tessaryn - 已锁定或暂无到期提醒";
}

void register_window_commands(app::CommandRegistry& commands, ShellHost& host) {
  using namespace app;
  commands.add_sync("set_window_capture_protection", params(arg<bool>("enabled")), [&host](bool enabled) -> Status {
    if (!host.has_main_window()) return fail(std::string("window_unavailable"));
    // X11 has no way to keep a window out of screenshots; claiming success would mislead the user.
    if (enabled) return fail(std::string("capture_protection_failed"));
    return ok();
  });
  // The quit drops everything a lock would (the bridge's grants, the running scan, the session)
  // before the loop ends.
  commands.add_lock("quit_tessaryn_app", params(state<VaultState>("state")), [&host](VaultState& vault) {
    // run_desktop calls this again after the loop, because the tray menu and the quit signals
    // reach request_quit without this command.
    app::drop_vault_for_quit(vault);
    host.request_quit();
  });
  commands.add_sync("update_tray_reminder_status",
                    params(state<TrayState>("state"), arg<TrayReminderStatusInput>("status")),
                    [](TrayState& tray, TrayReminderStatusInput status) -> Status {
                      const std::string tooltip = tray_tooltip(status.due_count, status.next_at);
                      // `icon` is the lock attempt, *icon the guard and **icon the shared pointer.
                      // A failed lock is an error, but an empty pointer only means that no tray
                      // icon is stored, and the update is then dropped with success.
                      auto icon = tray.icon.lock();
                      if (!icon) return fail(std::string("托盘状态不可用"));
                      if (!**icon) return ok();
                      // Waits for the main thread while the lock is held, as the set-up is the
                      // only other user of the lock.
                      if (!(**icon)->set_tooltip(tooltip)) return fail(std::string("托盘提醒更新失败"));
                      return ok();
                    });
}

void PageBridge::handle(std::string_view message_json, std::function<void(WipedString)> answer) {
  std::string name;
  auto tree = json::parse_json_tree(message_json);
  // Whatever is wrong up to here leaves `name` empty, so one check below refuses it; a non-empty
  // name also proves that `tree` holds an object, which the lookup of "args" relies on.
  if (tree && tree->is_object())
    if (auto cmd = tree->find("cmd"); cmd != tree->end() && cmd->is_string()) name = cmd->get<std::string>();
  // Holds its own copies of the name and the observer: `name` is moved away below, and the answer
  // may come on another thread after this method has returned.
  auto reply = [observer = observer_, answer = std::move(answer), name](WipedString envelope) {
    // The outcome is read off the envelope's opening text, so it must match what envelope()
    // writes. This has to run before the envelope is moved out.
    if (observer) observer(name, envelope.starts_with(R"({"ok":true)"));
    answer(std::move(envelope));
  };
  if (name.empty()) return reply(error_envelope(kRequestInvalid));
  nlohmann::json args = nlohmann::json::object();
  if (auto it = tree->find("args"); it != tree->end() && !it->is_null()) {
    if (!it->is_object()) return reply(error_envelope(kRequestInvalid));
    args = std::move(*it);
  }
  if (name.starts_with(kShellOperationPrefix)) {
    auto request = read_shell_request(name, args);
    if (!request) return reply(error_envelope(request.error()));
    host_.perform(std::move(*request), [reply = std::move(reply)](Result<WipedString> outcome) {
      if (outcome) reply(value_envelope(std::string_view(outcome->data(), outcome->size())));
      else reply(error_envelope(outcome.error()));
    });
    return;
  }
  dispatcher_.invoke(app::make_call(std::move(name), app::CallBody(std::move(args)),
                                    [reply = std::move(reply)](app::Answer a) { reply(answer_envelope(a)); }));
}

}  // namespace tessaryn::shell
