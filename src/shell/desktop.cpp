#include "shell/desktop.hpp"

#include <gtk/gtk.h>
#include <keybinder.h>
#include <libsoup/soup.h>
#include <pthread.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/roles.hpp"
#include "app/setup.hpp"
#include "common/posted_call.hpp"
#include "common/process.hpp"
#include "common/secret.hpp"
#include "json/json_out.hpp"
#include "platform/desktop_lock.hpp"
#include "platform/paths.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/clipboard.hpp"
#include "shell/presence_prompt.hpp"
#include "shell/web_environment.hpp"

namespace tessaryn::shell {

namespace {

constexpr const char* kScheme = "tessaryn";
constexpr const char* kOrigin = "tessaryn://app";
constexpr const char* kPageUri = "tessaryn://app/index.html";
constexpr const char* kShortcut = "<Control><Shift>l";
// The brand mark the front end ships; the icon theme's copy (installed by the package) comes first.
constexpr const char* kAppIconKey = "/brand/tessaryn-mark.svg";
// The desktop entry's id, which is also the window's class (StartupWMClass) and the icon's name,
// so docks and task bars group the window under the entry and its icon.
constexpr const char* kAppId = "com.tessaryn.Tessaryn";
constexpr std::size_t kMaxQueuedEvents = 256;
constexpr auto kMainThreadWait = std::chrono::seconds(10);

bool tracing() {
  static const bool on = [] {
    const char* v = std::getenv("TESSARYN_SHELL_TRACE");
    return v != nullptr && std::strcmp(v, "1") == 0;
  }();
  return on;
}

// Diagnostics for the GUI tests: names and states only, never values.
void trace(const std::string& line) {
  if (!tracing()) return;
  std::fprintf(stderr, "tessaryn-shell: %s\n", line.c_str());
  std::fflush(stderr);
}

// Runs `fn` on the main loop's thread.
void run_on_main(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool starts_with(const char* text, const char* prefix) {
  return text != nullptr && std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Our own origin's pages, and nothing that merely starts like it (tessaryn://app.evil/).
bool is_own_page(const char* uri) {
  return starts_with(uri, kOrigin) && (uri[std::strlen(kOrigin)] == '/' || uri[std::strlen(kOrigin)] == '\0');
}

std::string json_text(const std::string& text) {
  json::JsonOut out;
  out.string(text);
  auto t = out.take();
  return std::string(t.data(), t.size());
}

// The embedded mark drawn at `size` pixels square (it is a vector image).
GdkPixbuf* embedded_icon(int size) {
  const Asset* icon = find_asset(embedded_assets(), kAppIconKey);
  if (icon == nullptr) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  g_signal_connect(loader, "size-prepared", G_CALLBACK(+[](GdkPixbufLoader* l, gint, gint, gpointer data) {
                     const int want = GPOINTER_TO_INT(data);
                     gdk_pixbuf_loader_set_size(l, want, want);
                   }),
                   GINT_TO_POINTER(size));
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, icon->bytes.data(), icon->bytes.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf != nullptr) g_object_ref(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

// Whether the icon theme holds the installed icon (a packaged program; a build folder has none).
bool theme_has_app_icon() { return gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), kAppId); }

// The tray needs some image to be clickable; without the embedded icon, a square in the brand colour.
GdkPixbuf* tray_pixbuf() {
  if (GdkPixbuf* icon = embedded_icon(64)) return icon;
  GdkPixbuf* square = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 64, 64);
  gdk_pixbuf_fill(square, 0x4f6df5ff);
  return square;
}

// How long a bridge thread waits for the main thread to reach the clipboard.
constexpr std::chrono::seconds kBridgeClipboardWait{2};

class Desktop final : public ShellHost, public EventEmitter {
 public:
  Desktop(app::App& app, platform::PamUserPresence* presence)
      : app_(app), presence_(presence), bridge_(app.dispatcher, *this) {
    bridge_.set_observer([](std::string_view name, bool ok) {
      trace("command " + std::string(name) + (ok ? " ok" : " error"));
    });
  }

  // ---- set-up, on the main thread ----

  Status set_up() {
    const auto data_dir = platform::resolve_app_data_dir();
    if (auto st = app::prepare_data_folder(data_dir); !st) return st;
    // Without a bridge the desktop still runs: the browser then finds no desktop.
    app::BridgeThreadOptions bridge;
    bridge.desktop = browser_desktop();
    (void)app::start_bridge_thread(app_, std::move(bridge));
    if (auto st = create_main_window(data_dir); !st) return st;
    // The confirmation's prompt is ours before the page can ask for anything: the loop that
    // serves the page has not started yet.
    prompt_ = std::make_unique<PresencePrompt>(GTK_WINDOW(window_));
    if (presence_ != nullptr) presence_->set_prompt(prompt_->as_prompt());
    if (auto st = create_tray(); !st) return st;
    if (auto st = bind_shortcut(); !st) return st;
    show_main_window();
    return ok();
  }

  void on_loop_started() { loop_running_ = true; }

  // What the browser bridge reaches of the window and the clipboard, from its own threads: the
  // work is posted to the main thread. A clipboard call waits a bounded time for it, so a bridge
  // thread is never held by a main loop that has ended.
  browser_integration::BridgeDesktop browser_desktop() {
    return {
        [this] { run_on_main([this] { show_main_window(); }); },
        []() -> Result<SecretString> {
          auto answer = std::make_shared<std::promise<std::optional<SecretString>>>();
          auto future = answer->get_future();
          run_on_main([answer] {
            gtk_clipboard_request_text(
                gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
                [](GtkClipboard*, const gchar* text, gpointer data) {
                  std::unique_ptr<std::shared_ptr<std::promise<std::optional<SecretString>>>> held(
                      static_cast<std::shared_ptr<std::promise<std::optional<SecretString>>>*>(data));
                  (*held)->set_value(text == nullptr ? std::nullopt : std::optional<SecretString>(SecretString(text)));
                },
                new std::shared_ptr<std::promise<std::optional<SecretString>>>(answer));
          });
          if (future.wait_for(kBridgeClipboardWait) != std::future_status::ready) return fail("clipboard read timed out");
          auto text = future.get();
          if (!text) return fail("the clipboard holds no text");
          return std::move(*text);
        },
        [](std::string_view text) -> Status {
          // A write given up on must not land later: nothing would clear the password it puts there.
          auto call = std::make_shared<PostedCall>();
          run_on_main([call, copy = std::make_shared<SecretString>(text)] {
            if (!call->begin()) return;
            copy_to_clipboard(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), copy->view());
            call->finish();
          });
          if (!call->wait_or_give_up(kBridgeClipboardWait)) return fail("clipboard write timed out");
          return ok();
        }};
  }

  // Brings the window to the front: shown, un-minimised, back on the taskbar, focused, and not
  // left always-on-top.
  void show_main_window() {
    if (window_ == nullptr) return;
    GtkWindow* w = GTK_WINDOW(window_);
    gtk_widget_show(window_);
    gtk_window_deiconify(w);
    gtk_window_set_skip_taskbar_hint(w, FALSE);
    gtk_window_set_keep_above(w, TRUE);
    gtk_window_present_with_time(w, GDK_CURRENT_TIME);
    gtk_window_set_keep_above(w, FALSE);
    trace("window shown");
  }
  void on_loop_ended() {
    loop_running_ = false;
    if (prompt_) prompt_->close();
    keybinder_unbind_all(kShortcut);
  }

  // ---- ShellHost ----

  void perform(ShellRequest request, ShellReply reply) override {
    std::visit([&](auto& r) { perform_one(r, std::move(reply)); }, request);
  }

  bool has_main_window() override { return window_exists_.load(); }

  void request_quit() override {
    run_on_main([this] {
      if (!loop_running_) return;
      quitting_ = true;
      if (prompt_) prompt_->close();
      trace("quit");
      gtk_main_quit();
    });
  }

  // ---- EventEmitter: any thread ----

  Status emit(std::string_view event, std::string_view payload_json) override {
    run_on_main([this, e = std::string(event), p = std::string(payload_json)]() mutable {
      if (!page_ready_) {
        // Lost otherwise: the page cannot take events before its bridge has loaded.
        if (queued_.size() >= kMaxQueuedEvents) queued_.pop_front();
        queued_.emplace_back(std::move(e), std::move(p));
        return;
      }
      deliver(e, p);
    });
    return ok();
  }

 private:
  // ---- window ----

  Status create_main_window(const std::filesystem::path& data_dir) {
    // main() removed them; a start that skipped that would list the unlocked page for anyone
    // on this machine to inspect.
    if (!developer_tools_built() && inspector_environment_present())
      return fail(std::string("the web inspector is switched on in the environment"));
    const std::string webview_dir = (data_dir / "webview").string();
    const std::string cache_dir = (data_dir / "webview" / "cache").string();
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", webview_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context, kScheme, &Desktop::on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "tessaryn", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::tessaryn", G_CALLBACK(&Desktop::on_command),
                     this);
    webkit_user_content_manager_register_script_message_handler(content, "tessarynReady");
    g_signal_connect(content, "script-message-received::tessarynReady", G_CALLBACK(&Desktop::on_page_ready), this);

    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_object_unref(context);
    g_object_unref(content);
    if (view_ == nullptr) return fail(std::string("unable to create the web view"));

    WebKitSettings* settings = webkit_web_view_get_settings(view_);
#ifdef TESSARYN_DEVTOOLS
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#else
    webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_modal_dialogs(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    // The page is plain boxes and text, which the engine paints on the CPU at least as fast. Its
    // accelerated path first sets up GL and compiles a shader for every kind of box it draws:
    // with a software GL (no GPU, a virtual display) that cost more than half a second before
    // the first screen, and it buys this page nothing later.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    g_signal_connect(view_, "decide-policy", G_CALLBACK(&Desktop::on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(&Desktop::on_create_web_view), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&Desktop::on_load_changed), this);
#ifndef TESSARYN_DEVTOOLS
    g_signal_connect(view_, "context-menu", G_CALLBACK(&Desktop::on_context_menu), this);
#endif

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), "Tessaryn");
    gtk_window_set_role(GTK_WINDOW(window_), "main");
    gtk_window_set_default_size(GTK_WINDOW(window_), 1200, 760);
    GdkGeometry hints{};
    hints.min_width = 920;
    hints.min_height = 640;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
    if (theme_has_app_icon()) {
      gtk_window_set_icon_name(GTK_WINDOW(window_), kAppId);
    } else if (GdkPixbuf* icon = embedded_icon(256)) {
      gtk_window_set_icon(GTK_WINDOW(window_), icon);
      g_object_unref(icon);
    }
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(&Desktop::on_delete_event), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(&Desktop::on_focus_in), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(&Desktop::on_focus_out), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&Desktop::on_destroy), this);
    gtk_widget_show_all(window_);
    window_exists_ = true;

    webkit_web_view_load_uri(view_, kPageUri);
    trace("window created");
    return ok();
  }

  void hide_main_window() {
    if (window_ == nullptr) return;
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), TRUE);
    gtk_widget_hide(window_);
    trace("window hidden");
  }

  // ---- tray ----

  Status create_tray() {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (theme_has_app_icon()) {
      tray_ = gtk_status_icon_new_from_icon_name(kAppId);
    } else {
      GdkPixbuf* image = tray_pixbuf();
      tray_ = gtk_status_icon_new_from_pixbuf(image);
      g_object_unref(image);
    }
    if (tray_ == nullptr) return fail(std::string("unable to create the tray icon"));
    gtk_status_icon_set_name(tray_, "main-tray");
    gtk_status_icon_set_title(tray_, "Tessaryn");
    gtk_status_icon_set_tooltip_text(tray_, tray_tooltip(0, "").c_str());
    gtk_status_icon_set_visible(tray_, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_signal_connect(tray_, "activate", G_CALLBACK(&Desktop::on_tray_activate), this);
    g_signal_connect(tray_, "popup-menu", G_CALLBACK(&Desktop::on_tray_popup), this);

    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    GtkWidget* show = gtk_menu_item_new_with_label("显示保险库");
    GtkWidget* quit = gtk_menu_item_new_with_label("退出");
    g_signal_connect(show, "activate", G_CALLBACK(&Desktop::on_menu_show), this);
    g_signal_connect(quit, "activate", G_CALLBACK(&Desktop::on_menu_quit), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), show);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), quit);
    gtk_widget_show_all(menu_);

    auto* tray_state = app_.states.find<app::TrayState>();
    if (tray_state == nullptr) return ok();
    // A poisoned lock drops the handle; update_tray_reminder_status then answers its error.
    if (auto slot = tray_state->icon.lock()) **slot = std::make_shared<Tray>(*this);
    return ok();
  }

  class Tray final : public app::TrayIcon {
   public:
    explicit Tray(Desktop& desktop) : desktop_(desktop) {}
    Status set_tooltip(const std::string& tooltip) override { return desktop_.set_tooltip_on_main(tooltip); }

   private:
    Desktop& desktop_;
  };

  // Called from the command thread; waits for the main thread's outcome.
  Status set_tooltip_on_main(const std::string& tooltip) {
    if (!loop_running_) return fail(std::string("the event loop is not running"));
    auto done = std::make_shared<std::promise<bool>>();
    auto outcome = done->get_future();
    run_on_main([this, tooltip, done] {
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      if (tray_ != nullptr) gtk_status_icon_set_tooltip_text(tray_, tooltip.c_str());
      G_GNUC_END_IGNORE_DEPRECATIONS
      trace("tooltip set");
      done->set_value(tray_ != nullptr);
    });
    if (outcome.wait_for(kMainThreadWait) != std::future_status::ready || !outcome.get())
      return fail(std::string("tooltip not set"));
    return ok();
  }

  // ---- shortcut ----

  Status bind_shortcut() {
    keybinder_init();
    // Cooked accelerators would take Shift as part of the key and never match Ctrl+Shift+L.
    keybinder_set_use_cooked_accelerators(FALSE);
    if (!keybinder_bind_full(kShortcut, &Desktop::on_shortcut, this, nullptr))
      return fail(std::string("register Tessaryn emergency lock shortcut: Ctrl+Shift+L is taken by another program"));
    return ok();
  }

  static void on_shortcut(const char* keystring, void* self_ptr) {
    auto* self = static_cast<Desktop*>(self_ptr);
    // keybinder grabs exactly these modifiers (lock keys aside) and reports presses only.
    if (keystring == nullptr || std::strcmp(keystring, kShortcut) != 0) return;
    trace("emergency shortcut");
    // An open confirmation answers canceled: whatever asked for it is locked out anyway.
    if (self->prompt_) self->prompt_->cancel();
    // Never waits here: the page is told at once and the vault is dropped on the lock thread.
    app::emergency_lock(self->app_);
  }

  // ---- events to the page ----

  void deliver(const std::string& event, const std::string& payload) {
    if (view_ == nullptr) return;
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "name", "s", event.c_str());
    g_variant_dict_insert(&args, "payload", "s", payload.c_str());
    // Fixed script; the event's name and payload are arguments, never script text.
    static constexpr const char* kBody = "window.__tessarynEmit(name, JSON.parse(payload)); return true;";
    auto* name = new std::string(event);
    webkit_web_view_call_async_javascript_function(
        view_, kBody, -1, g_variant_dict_end(&args), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::string> event_name(static_cast<std::string*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value != nullptr) g_object_unref(value);
          if (error != nullptr) {
            trace("event " + *event_name + " failed");
            g_error_free(error);
            return;
          }
          trace("event " + *event_name + " delivered");
        },
        name);
  }

  static void on_page_ready(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self_ptr) {
    auto* self = static_cast<Desktop*>(self_ptr);
    if (self->view_ == nullptr || !is_own_page(webkit_web_view_get_uri(self->view_))) return;
    self->page_ready_ = true;
    trace("page ready");
    while (!self->queued_.empty()) {
      auto [e, p] = std::move(self->queued_.front());
      self->queued_.pop_front();
      self->deliver(e, p);
    }
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self_ptr) {
    // A new document has no bridge until it says so again.
    if (event == WEBKIT_LOAD_STARTED) static_cast<Desktop*>(self_ptr)->page_ready_ = false;
    if (event == WEBKIT_LOAD_COMMITTED) trace("page committed");
    if (event == WEBKIT_LOAD_FINISHED) trace("page loaded");
  }

  // ---- commands from the page ----

  struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
  };

  static gboolean on_command(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self_ptr) {
    auto* self = static_cast<Desktop*>(self_ptr);
    auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                     JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
    auto answer = [pending](WipedString envelope) {
      run_on_main([pending, envelope = std::move(envelope)] {
        JSCValue* text = jsc_value_new_string(pending->context, envelope.c_str());
        webkit_script_message_reply_return_value(pending->reply, text);
        g_object_unref(text);
        webkit_script_message_reply_unref(pending->reply);
        g_object_unref(pending->context);
        delete pending;
      });
    };
    // Only a document of our own scheme may command; navigation elsewhere is refused anyway.
    if (self->view_ == nullptr || !is_own_page(webkit_web_view_get_uri(self->view_))) {
      answer(error_envelope("bridge_origin_refused"));
      return TRUE;
    }
    char* message = jsc_value_to_json(value, 0);
    if (message == nullptr) {
      answer(error_envelope(kRequestInvalid));
      return TRUE;
    }
    const std::size_t length = std::strlen(message);
    // The message can hold a master password: copy it into a wiping buffer, wipe the original.
    WipedString text(message, length);
    secure_wipe(message, length);
    g_free(message);
    self->bridge_.handle(text, std::move(answer));
    return TRUE;
  }

  // ---- navigation ----

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (is_own_page(uri)) {
          webkit_policy_decision_use(decision);
        } else {
          trace("navigation refused");
          webkit_policy_decision_ignore(decision);
        }
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        trace("new window refused");
        webkit_policy_decision_ignore(decision);
        return TRUE;
      default:
        return FALSE;
    }
  }

  static GtkWidget* on_create_web_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;  // no reload, inspector or "open in new window" entries in release builds
  }

  // ---- asset scheme ----

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    const Asset* asset = nullptr;
    if (is_own_page(uri) && (method == nullptr || std::strcmp(method, "GET") == 0)) {
      const char* path = webkit_uri_scheme_request_get_path(request);
      asset = find_asset(embedded_assets(), asset_key_for_path(path != nullptr ? path : ""));
    }
    if (asset == nullptr) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // The table is static: the stream reads it in place.
    GInputStream* stream = g_memory_input_stream_new_from_data(asset->bytes.data(),
                                                                static_cast<gssize>(asset->bytes.size()), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    const std::string type(asset->content_type);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : asset_response_headers(*asset))
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // ---- window events ----

  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer self_ptr) {
    auto* self = static_cast<Desktop*>(self_ptr);
    auto* behaviour = self->app_.states.find<app::WindowBehaviorState>();
    if (behaviour != nullptr && behaviour->close_to_tray.load()) {
      self->hide_main_window();
      return TRUE;
    }
    if (self->page_ready_ && !self->quitting_) {
      // The page decides: it asks about unsaved content, then calls quit_tessaryn_app.
      trace("close requested");
      (void)self->emit(kCloseRequestedEvent, "null");
      return TRUE;
    }
    self->request_quit();
    return TRUE;
  }

  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self_ptr) {
    (void)static_cast<Desktop*>(self_ptr)->emit(kFocusChangedEvent, "true");
    return FALSE;
  }
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self_ptr) {
    (void)static_cast<Desktop*>(self_ptr)->emit(kFocusChangedEvent, "false");
    return FALSE;
  }
  static void on_destroy(GtkWidget*, gpointer self_ptr) {
    auto* self = static_cast<Desktop*>(self_ptr);
    self->window_ = nullptr;
    self->view_ = nullptr;
    self->window_exists_ = false;
    self->request_quit();
  }

  static void on_tray_activate(GtkStatusIcon*, gpointer self_ptr) { static_cast<Desktop*>(self_ptr)->show_main_window(); }
  static void on_tray_popup(GtkStatusIcon* icon, guint button, guint time, gpointer self_ptr) {
    auto* self = static_cast<Desktop*>(self_ptr);
    trace("tray menu");
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_menu_popup(GTK_MENU(self->menu_), nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  static void on_menu_show(GtkMenuItem*, gpointer self_ptr) { static_cast<Desktop*>(self_ptr)->show_main_window(); }
  static void on_menu_quit(GtkMenuItem*, gpointer self_ptr) { static_cast<Desktop*>(self_ptr)->request_quit(); }

  // ---- shell operations, on the main thread ----

  void perform_one(ClipboardRead&, ShellReply reply) {
    auto* boxed = new ShellReply(std::move(reply));
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        [](GtkClipboard*, const gchar* text, gpointer data) {
          std::unique_ptr<ShellReply> reply(static_cast<ShellReply*>(data));
          if (text == nullptr) return (*reply)(WipedString("null"));
          json::JsonOut out;
          out.string(text);
          (*reply)(out.take());
        },
        boxed);
  }

  void perform_one(ClipboardWrite& write, ShellReply reply) {
    copy_to_clipboard(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), write.text.view());
    reply(WipedString("null"));
  }

  void perform_one(FileDialogRequest& request, ShellReply reply) {
    const GtkFileChooserAction action = request.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        request.title.empty() ? nullptr : request.title.c_str(), window_ != nullptr ? GTK_WINDOW(window_) : nullptr,
        action, request.save ? "保存" : "打开", "取消");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_file_chooser_set_select_multiple(chooser, request.multiple && !request.save);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, request.save);
    for (const auto& f : request.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions) {
        gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
        std::string upper = ext;
        for (char& c : upper) c = static_cast<char>(g_ascii_toupper(c));
        if (upper != ext) gtk_file_filter_add_pattern(filter, ("*." + upper).c_str());
      }
      gtk_file_chooser_add_filter(chooser, filter);
    }
    if (!request.default_path.empty()) {
      const std::filesystem::path p(request.default_path);
      if (std::filesystem::is_directory(p)) {
        gtk_file_chooser_set_current_folder(chooser, p.c_str());
      } else if (request.save) {
        if (p.has_parent_path() && std::filesystem::is_directory(p.parent_path()))
          gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
        gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
      } else if (std::filesystem::exists(p)) {
        gtk_file_chooser_set_filename(chooser, p.c_str());
      }
    }
    struct Pending {
      ShellReply reply;
      bool multiple;
    };
    auto* pending = new Pending{std::move(reply), request.multiple && !request.save};
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                       std::unique_ptr<Pending> p(static_cast<Pending*>(data));
                       GtkFileChooser* c = GTK_FILE_CHOOSER(d);
                       std::vector<std::string> chosen;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         GSList* files = gtk_file_chooser_get_filenames(c);
                         for (GSList* it = files; it != nullptr; it = it->next)
                           chosen.push_back(json_text(static_cast<const char*>(it->data)));
                         g_slist_free_full(files, g_free);
                       }
                       std::string answer = "null";
                       if (p->multiple && !chosen.empty()) {
                         answer = "[";
                         for (std::size_t i = 0; i < chosen.size(); ++i) answer += (i ? "," : "") + chosen[i];
                         answer += "]";
                       } else if (!chosen.empty()) {
                         answer = chosen.front();
                       }
                       p->reply(WipedString(answer));
                       g_object_unref(d);
                     }),
                     pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

  void perform_one(OpenUrl& open, ShellReply reply) {
    GError* error = nullptr;
    // Checked already (http, https, mailto, tel); the desktop's handler opens it.
    if (!gtk_show_uri_on_window(window_ != nullptr ? GTK_WINDOW(window_) : nullptr, open.url.c_str(),
                                GDK_CURRENT_TIME, &error)) {
      std::string text = "open_url_failed";
      if (error != nullptr) g_error_free(error);
      return reply(fail(text));
    }
    reply(WipedString("null"));
  }

  void perform_one(HideWindow&, ShellReply reply) {
    if (window_ != nullptr) gtk_widget_hide(window_);
    trace("window hidden");
    reply(WipedString("null"));
  }

  app::App& app_;
  platform::PamUserPresence* presence_ = nullptr;
  PageBridge bridge_;
  std::unique_ptr<PresencePrompt> prompt_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkStatusIcon* tray_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::atomic<bool> window_exists_{false};
  std::atomic<bool> loop_running_{false};
  bool page_ready_ = false;
  bool quitting_ = false;
  std::deque<std::pair<std::string, std::string>> queued_;
};

// The quit signals are blocked in every thread (run_app blocks them first); this thread takes them.
void watch_quit_signals(Desktop& desktop) {
  std::thread([&desktop] {
    block_quit_signals();
    wait_for_quit_signal();
    desktop.request_quit();
  }).detach();
}

}  // namespace

// The window's class (WM_CLASS, both halves) is the desktop entry's id, which the entry names as
// StartupWMClass. The name is set before the toolkit starts; the class after, since starting it
// sets the class to the name with a capital first letter.
static void set_program_identity() {
  g_set_prgname(kAppId);
  g_set_application_name("Tessaryn");
}

void show_start_failure_dialog(const std::string& message) {
  gdk_set_allowed_backends("x11");
  set_program_identity();
  if (!gtk_init_check(nullptr, nullptr)) return;
  gdk_set_program_class(kAppId);
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", "Tessaryn 无法启动");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Tessaryn");
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

int run_desktop(app::App& app, platform::ActivationServer& activation, platform::PamUserPresence* presence) {
  trace("desktop started");
  // The application context: the embedded front end, produced once on its own 8 MiB thread.
  bool context_ok = false;
  if (!app::run_on_context_thread([&] { context_ok = find_asset(embedded_assets(), "/index.html") != nullptr; })) {
    std::fputs("tessaryn: unable to create thread with 8MiB stack\n", stderr);
    return app::kExitStartFailed;
  }
  if (!context_ok) {
    std::fputs("tessaryn: creating the generated application context failed\n", stderr);
    return app::kExitContextFailed;
  }

  // The global shortcut and the tray need X11; under a Wayland session XWayland serves us.
  gdk_set_allowed_backends("x11");
  set_program_identity();
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("tessaryn: error while running the application: unable to open the X display\n", stderr);
    return app::kExitStartFailed;
  }
  gdk_set_program_class(kAppId);
  trace("toolkit ready");

  // Lives until the process ends: late answers and main-loop callbacks may still reach it.
  static Desktop* desktop = new Desktop(app, presence);
  register_window_commands(app.commands, *desktop);
  // Filled before the page exists; the desktop is never destroyed, so the slot does not own it.
  app.events.fill(std::shared_ptr<EventEmitter>(std::shared_ptr<void>(), desktop));
  app.quit.fill([] { desktop->request_quit(); });

  if (auto st = desktop->set_up(); !st) {
    std::fprintf(stderr, "tessaryn: error while running the application: %s\n", st.error().c_str());
    show_start_failure_dialog("Tessaryn 的窗口、托盘或数据文件夹未能准备好，本次启动已停止。\n\n详细信息：" + st.error());
    return app::kExitStartFailed;
  }
  trace("set-up done");
  watch_quit_signals(*desktop);
  // Ended before the application: its reports go through the desktop's event queue.
  const std::unique_ptr<platform::DesktopLockWatch> lock_watch =
      platform::DesktopLockWatch::start([](platform::DesktopLockReason reason) {
        // The names are plain ASCII words: quoted, they are the JSON text.
        (void)desktop->emit(kDesktopLockedEvent, "\"" + std::string(platform::desktop_lock_reason_name(reason)) + "\"");
      });
  // "ready" before serving: a second start that connected early waits in the backlog until
  // start(), so its "activated" can never come first.
  std::fputs("tessaryn: ready\n", stdout);
  std::fflush(stdout);
  activation.start([] {
    std::fputs("tessaryn: activated\n", stdout);
    std::fflush(stdout);
    run_on_main([] { desktop->show_main_window(); });
  });

  desktop->on_loop_started();
  gtk_main();
  desktop->on_loop_ended();
  activation.stop();
  if (auto* vault = app.states.find<app::VaultState>()) app::drop_vault_for_quit(*vault);
  return app::kExitOk;
}

}  // namespace tessaryn::shell
