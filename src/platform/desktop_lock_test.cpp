#include "platform/desktop_lock.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessaryn::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A folder of the test's own.
class BusFolder {
 public:
  BusFolder() {
    // mkdtemp writes the final name over the X characters in place, hence a mutable string. If it
    // fails, path_ stays empty.
    std::string pattern = (fs::temp_directory_path() / "tessaryn-bus-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~BusFolder() {
    std::error_code ignored;
    // The error_code overload is used because an exception must not leave a destructor.
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A private message bus of the test: dbus-daemon with a configuration of its own, listening in
// the test's folder. The address is read from its first line of output, once it is ready.
class PrivateBus {
 public:
  explicit PrivateBus(const fs::path& folder) {
    fs::create_directories(folder);
    const fs::path config = folder / "bus.conf";
    // With unix:dir= the daemon picks the socket's name inside the folder itself, so the address
    // cannot be computed here and has to be read back from the daemon.
    std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" << folder.string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    int out[2];
    // A failure here leaves pid_ at -1 and the address empty; the tests check for the empty
    // address, since a constructor cannot run a fatal assertion.
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      const std::string config_arg = "--config-file=" + config.string();
      ::execlp("dbus-daemon", "dbus-daemon", config_arg.c_str(), "--nofork", "--nopidfile", "--print-address=1",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // Blocks until the daemon has printed its address. If the exec fails, the child exits and the
    // read reports end of file, leaving the address empty; that works only because the parent has
    // closed its own write end first.
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(out[0]);
  }
  ~PrivateBus() {
    // The guard matters: kill with a pid of -1 would signal every process this user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // Waiting reaps the child and makes sure the daemon is gone before the fixture deletes its
      // folder.
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// Every lookup is answered with this path, so a Lock signal belongs to the watch's session only
// when it is emitted from here.
constexpr const char* kSessionPath = "/org/freedesktop/login1/session/_37";
// GDBus checks incoming calls against this description, so the argument types matter: a session id
// is a string, a pid an unsigned 32-bit number.
constexpr const char* kManagerXml = R"(<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="GetSession"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
    <method name="GetSessionByPID"><arg type="u" direction="in"/><arg type="o" direction="out"/></method>
  </interface>
</node>)";

// Stands in for logind or a screen saver on a private bus: owns the service's names, answers
// logind's session lookups with kSessionPath (recording the lookups), and emits signals.
class StandIn {
 public:
  StandIn(const std::string& address, const std::vector<std::string>& names) {
    // Objects registered while context_ is the thread default have their calls dispatched in
    // context_, and so on thread_ later. The context has to be popped again before thread_ can
    // take it over.
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_clear_error(&error);
    if (connection_ != nullptr) {
      for (const std::string& name : names) {
        // The call is synchronous, so the bus has handled the request for each name before the
        // constructor returns and a watch can look for it.
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (reply != nullptr) g_variant_unref(reply);
      }
      // The node owns interfaces[0]; registration takes its own reference, which is why the node
      // can be released right after.
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kManagerXml, nullptr);
      static const GDBusInterfaceVTable vtable = {&StandIn::on_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(connection_, "/org/freedesktop/login1", node->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      g_dbus_node_info_unref(node);
    }
    g_main_context_pop_thread_default(context_);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }
  ~StandIn() {
    // The quit is queued as a source instead of being called directly. Were g_main_loop_quit to
    // run before thread_ had entered g_main_loop_run, it would have no effect and the join would
    // hang; a queued source waits for the loop.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(quit, context_);
    g_source_unref(quit);
    thread_.join();
    if (connection_ != nullptr) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    // Dispatches what closing the connection left in the context, without blocking. This thread
    // may do so because thread_ has ended.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  bool connected() const { return connection_ != nullptr; }

  // A null `args` sends a signal without arguments. A floating GVariant from g_variant_new is
  // consumed by the call, so callers don't free it.
  void emit(const char* path, const char* interface, const char* member, GVariant* args) {
    g_dbus_connection_emit_signal(connection_, nullptr, path, interface, member, args, nullptr);
    // Flushing puts the signal on the socket before returning.
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  }
  std::vector<std::string> lookups() {
    std::lock_guard lock(mutex_);
    return lookups_;
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StandIn*>(data);
    // Printed without type annotations, so the string 37 shows as ('37',) and the number 37 as
    // (37,), the forms the tests compare with.
    gchar* shown = g_variant_print(parameters, FALSE);
    {
      // Recorded before the reply is sent: once the watch has its answer the entry is already in
      // the list, so tests can read lookups() straight after start().
      std::lock_guard lock(self->mutex_);
      self->lookups_.push_back(std::string(method) + " " + shown);
    }
    g_free(shown);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kSessionPath));
  }

  // Members are initialised in declaration order, and loop_ needs context_.
  GMainContext* context_ = g_main_context_new();
  GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> lookups_;
};

// What the watch reported, in order.
class LockReports {
 public:
  // The handler keeps a pointer to this object, so the reports must outlive the watch; the tests
  // declare them first.
  DesktopLockWatch::Handler handler() {
    return [this](DesktopLockReason reason) {
      std::lock_guard lock(mutex_);
      seen_.push_back(reason);
      cv_.notify_all();
    };
  }
  // Waits for `count` reports (the bound only keeps a broken watch from hanging the suite).
  std::vector<DesktopLockReason> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 60s, [&] { return seen_.size() >= count; });
    // On a timeout the list is returned as it stands, and surplus reports are returned too, so
    // either case fails the caller's comparison.
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<DesktopLockReason> seen_;
};

// The map moves into the returned function and lives as long as it does. A name not in the map
// reads as unset.
EnvLookup bus_env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
}

// The order of the members counts: the folder is made before the daemons that listen in it and
// removed after both have stopped.
class DesktopLockTest : public ::testing::Test {
 protected:
  BusFolder dir_;
  PrivateBus session_{dir_.path() / "session"};
  PrivateBus system_{dir_.path() / "system"};
};

TEST_F(DesktopLockTest, SleepTheOwnSessionsLockAndAScreenSaverStartingAreReportedAndNothingElse) {
  ASSERT_FALSE(session_.address().empty()) << "dbus-daemon did not start";
  ASSERT_FALSE(system_.address().empty()) << "dbus-daemon did not start";
  StandIn logind(system_.address(), {"org.freedesktop.login1"});
  StandIn saver(session_.address(), {"org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver"});
  ASSERT_TRUE(logind.connected());
  ASSERT_TRUE(saver.connected());

  LockReports reports;
  auto watch = DesktopLockWatch::start(reports.handler(), bus_env_of({{"DBUS_SESSION_BUS_ADDRESS", session_.address()},
                                                                  {"DBUS_SYSTEM_BUS_ADDRESS", system_.address()},
                                                                  {"XDG_SESSION_ID", "37"}}));
  ASSERT_TRUE(watch->listening());
  // With XDG_SESSION_ID set, the session is looked up by that id, exactly once and without asking
  // by pid.
  EXPECT_EQ(logind.lookups(), std::vector<std::string>{"GetSession ('37',)"});

  // On each bus the ends (false) and another session's lock come first and count for nothing;
  // the signals of one sender arrive in the order sent.
  logind.emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", g_variant_new("(b)", FALSE));
  logind.emit("/org/freedesktop/login1/session/_2", "org.freedesktop.login1.Session", "Lock", nullptr);
  logind.emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", g_variant_new("(b)", TRUE));
  // The ignored signals were sent first, so had the watch reported one of them, it would stand
  // ahead of sleep and break this comparison.
  EXPECT_EQ(reports.wait_for(1), std::vector<DesktopLockReason>{DesktopLockReason::sleep});
  logind.emit(kSessionPath, "org.freedesktop.login1.Session", "Lock", nullptr);
  EXPECT_EQ(reports.wait_for(2), (std::vector<DesktopLockReason>{DesktopLockReason::sleep, DesktopLockReason::session_locked}));

  // The saver sends over another connection and bus, with no order guaranteed against logind's
  // signals. Having waited for the first two reports above fixes the order of all four.
  saver.emit("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged", g_variant_new("(b)", FALSE));
  saver.emit("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged", g_variant_new("(b)", TRUE));
  saver.emit("/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "ActiveChanged", g_variant_new("(b)", FALSE));
  saver.emit("/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "ActiveChanged", g_variant_new("(b)", TRUE));
  // Both screen saver services count, and their two starts give two reports; they are not merged.
  EXPECT_EQ(reports.wait_for(4),
            (std::vector<DesktopLockReason>{DesktopLockReason::sleep, DesktopLockReason::session_locked,
                                            DesktopLockReason::screen_saver, DesktopLockReason::screen_saver}));
}

TEST_F(DesktopLockTest, WithoutASessionIdTheSessionIsFoundByThisProcess) {
  ASSERT_FALSE(system_.address().empty()) << "dbus-daemon did not start";
  StandIn logind(system_.address(), {"org.freedesktop.login1"});
  LockReports reports;
  // Neither a session id nor a session bus is given, so this also shows that one reachable bus is
  // enough to be listening.
  auto watch = DesktopLockWatch::start(reports.handler(), bus_env_of({{"DBUS_SYSTEM_BUS_ADDRESS", system_.address()}}));
  ASSERT_TRUE(watch->listening());
  EXPECT_EQ(logind.lookups(), std::vector<std::string>{"GetSessionByPID (" + std::to_string(::getpid()) + ",)"});
  logind.emit(kSessionPath, "org.freedesktop.login1.Session", "Lock", nullptr);
  EXPECT_EQ(reports.wait_for(1), std::vector<DesktopLockReason>{DesktopLockReason::session_locked});
}

TEST(DesktopLockWatch, WithoutAnyBusItListensToNothing) {
  BusFolder dir;
  // A well-formed address with no socket behind it, so connecting fails.
  const std::string absent = "unix:path=" + (dir.path() / "no-bus").string();
  LockReports reports;
  // The system bus is named explicitly because leaving it unset would fall back to the machine's
  // real one.
  auto watch = DesktopLockWatch::start(reports.handler(), bus_env_of({{"DBUS_SYSTEM_BUS_ADDRESS", absent}}));
  EXPECT_FALSE(watch->listening());
  auto both = DesktopLockWatch::start(reports.handler(),
                                      bus_env_of({{"DBUS_SESSION_BUS_ADDRESS", absent}, {"DBUS_SYSTEM_BUS_ADDRESS", absent}}));
  EXPECT_FALSE(both->listening());
}

TEST(DesktopLockReasons, HaveTheirNames) {
  EXPECT_EQ(desktop_lock_reason_name(DesktopLockReason::sleep), "sleep");
  EXPECT_EQ(desktop_lock_reason_name(DesktopLockReason::session_locked), "session_locked");
  EXPECT_EQ(desktop_lock_reason_name(DesktopLockReason::screen_saver), "screen_saver");
}

}  // namespace
}  // namespace tessaryn::platform
