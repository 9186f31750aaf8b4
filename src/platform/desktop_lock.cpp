#include "platform/desktop_lock.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tessaryn::platform {
namespace {

constexpr const char* kSystemBusDefault = "unix:path=/var/run/dbus/system_bus_socket";
constexpr const char* kLogin1 = "org.freedesktop.login1";
constexpr const char* kLogin1Path = "/org/freedesktop/login1";
constexpr const char* kLogin1Manager = "org.freedesktop.login1.Manager";
constexpr const char* kLogin1Session = "org.freedesktop.login1.Session";
// Calls made while starting; the answers are local, so this only bounds a bus that hangs.
constexpr int kCallTimeoutMs = 5000;

GDBusConnection* connect_bus(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr) {
    g_clear_error(&error);
    return nullptr;
  }
  // A bus going away ends our listening, never the program.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return connection;
}

GVariant* call(GDBusConnection* connection, const char* destination, const char* path, const char* interface,
               const char* method, GVariant* args, const char* reply_type) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection, destination, path, interface, method, args,
                                                G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                kCallTimeoutMs, nullptr, &error);
  g_clear_error(&error);
  return reply;
}

// The object path of this process's logind session: XDG_SESSION_ID's, else the one holding our
// process.
std::optional<std::string> own_session_path(GDBusConnection* system, const EnvLookup& env) {
  const std::optional<std::string> id = env("XDG_SESSION_ID");
  GVariant* reply = id && !id->empty()
                        ? call(system, kLogin1, kLogin1Path, kLogin1Manager, "GetSession",
                               g_variant_new("(s)", id->c_str()), "(o)")
                        : call(system, kLogin1, kLogin1Path, kLogin1Manager, "GetSessionByPID",
                               g_variant_new("(u)", static_cast<guint32>(::getpid())), "(o)");
  if (reply == nullptr) return std::nullopt;
  const gchar* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  std::string answer(path);
  g_variant_unref(reply);
  return answer;
}

}  // namespace

std::string_view desktop_lock_reason_name(DesktopLockReason reason) {
  switch (reason) {
    case DesktopLockReason::sleep: return "sleep";
    case DesktopLockReason::session_locked: return "session_locked";
    case DesktopLockReason::screen_saver: return "screen_saver";
  }
  return "session_locked";
}

struct DesktopLockWatch::State {
  Handler handler;
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::vector<GDBusConnection*> connections;
  std::vector<std::pair<GDBusConnection*, guint>> subscriptions;
  std::thread thread;

  ~State() {
    if (thread.joinable()) {
      // Quit from inside the loop: a quit before the loop runs would be forgotten by its start.
      GSource* quit = g_idle_source_new();
      g_source_set_callback(
          quit,
          [](gpointer running) {
            g_main_loop_quit(static_cast<GMainLoop*>(running));
            return G_SOURCE_REMOVE;
          },
          loop, nullptr);
      g_source_attach(quit, context);
      g_source_unref(quit);
      thread.join();
    }
    for (const auto& [connection, id] : subscriptions) g_dbus_connection_signal_unsubscribe(connection, id);
    for (GDBusConnection* connection : connections) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    // What the unsubscriptions left to run in the context, before it goes.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                        GVariant* parameters, gpointer data) {
    auto* self = static_cast<State*>(data);
    const std::string_view name(member);
    if (name == "Lock") {
      self->handler(DesktopLockReason::session_locked);
      return;
    }
    // PrepareForSleep and ActiveChanged carry one boolean: only its start counts.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean starting = FALSE;
    g_variant_get(parameters, "(b)", &starting);
    if (!starting) return;
    self->handler(name == "PrepareForSleep" ? DesktopLockReason::sleep : DesktopLockReason::screen_saver);
  }

  void subscribe(GDBusConnection* connection, const char* interface, const char* member, const char* path) {
    // Any sender: a forged signal can only lock the vault, and a well-known sender name would
    // make the first signals depend on an owner lookup still under way.
    const guint id = g_dbus_connection_signal_subscribe(connection, nullptr, interface, member, path, nullptr,
                                                        G_DBUS_SIGNAL_FLAGS_NONE, &State::on_signal, this, nullptr);
    subscriptions.emplace_back(connection, id);
  }

  // A round trip after the subscriptions: the bus handles a connection's messages in order, so
  // once it answers, every match rule sent before is in force.
  static void settle(GDBusConnection* connection) {
    GVariant* reply = call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetId", nullptr, "(s)");
    if (reply != nullptr) g_variant_unref(reply);
  }
};

std::unique_ptr<DesktopLockWatch> DesktopLockWatch::start(Handler handler, const EnvLookup& env) {
  auto state = std::make_unique<State>();
  state->handler = std::move(handler);
  // The subscriptions' callbacks run in the context that is the thread default while subscribing.
  g_main_context_push_thread_default(state->context);

  const std::optional<std::string> session_address = env("DBUS_SESSION_BUS_ADDRESS");
  if (session_address && !session_address->empty()) {
    if (GDBusConnection* session = connect_bus(*session_address)) {
      state->connections.push_back(session);
      state->subscribe(session, "org.freedesktop.ScreenSaver", "ActiveChanged", nullptr);
      state->subscribe(session, "org.gnome.ScreenSaver", "ActiveChanged", nullptr);
      State::settle(session);
    }
  }
  const std::optional<std::string> system_address = env("DBUS_SYSTEM_BUS_ADDRESS");
  if (GDBusConnection* system =
          connect_bus(system_address && !system_address->empty() ? *system_address : kSystemBusDefault)) {
    state->connections.push_back(system);
    state->subscribe(system, kLogin1Manager, "PrepareForSleep", kLogin1Path);
    if (const std::optional<std::string> session = own_session_path(system, env))
      state->subscribe(system, kLogin1Session, "Lock", session->c_str());
    State::settle(system);
  }

  g_main_context_pop_thread_default(state->context);
  if (!state->connections.empty())
    state->thread = std::thread([context = state->context, loop = state->loop] {
      g_main_context_push_thread_default(context);
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(context);
    });
  return std::unique_ptr<DesktopLockWatch>(new DesktopLockWatch(std::move(state)));
}

DesktopLockWatch::DesktopLockWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}
DesktopLockWatch::~DesktopLockWatch() = default;

bool DesktopLockWatch::listening() const { return !state_->connections.empty(); }

}  // namespace tessaryn::platform
