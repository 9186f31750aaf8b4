// The loopback test host: the real application (builder, states, catalogue, dispatcher) behind
// HTTP on 127.0.0.1, with fakes for the window, tray, clipboard and dialogs, so a browser can drive
// the real front end against the real back end. Never shipped. See README.md beside this file.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/setup.hpp"
#include "main/compose.hpp"
#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/process.hpp"
#include "common/random.hpp"
#include "json/parse_tree.hpp"
#include "platform/paths.hpp"
#include "release/signature.hpp"
#include "shell/asset_scan.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "support/queued_user_presence.hpp"
#include "vault/store/container.hpp"

namespace {

using namespace tessaryn;
using Json = nlohmann::json;

// Bounds only the backlog kept while no stream is open: with 256 frames waiting, the next event
// pushes out the oldest.
constexpr std::size_t kMaxQueuedEvents = 256;

// ---- events: server-sent events to every open stream ----

class EventHub final : public EventEmitter {
 public:
  // One open response's own queue. The hub's list and the response's callbacks share ownership, so
  // a stream taken off the list stays valid for a callback that is still using it. Its frames are
  // guarded by the hub's mutex.
  struct Stream {
    std::deque<std::string> frames;
  };

  // Builds the whole frame before taking the lock, then queues it for the open streams or the
  // backlog. Event "x" with payload "a\nb" becomes "event: x\ndata: a\ndata: b\n\n".
  Status emit(std::string_view event, std::string_view payload_json) override {
    std::string frame = "event: " + std::string(event) + "\n";
    // A data line per payload line, as the event-stream format wants.
    std::size_t start = 0;
    // The body runs at least once, so an empty payload still gets a data line. Where no newline is
    // left, the search result is cut to the payload's size, which puts start past the end and
    // stops the loop. A newline at the very end adds no extra data line.
    do {
      const std::size_t nl = std::min(payload_json.find('\n', start), payload_json.size());
      frame += "data: " + std::string(payload_json.substr(start, nl - start)) + "\n";
      start = nl + 1;
    } while (start < payload_json.size());
    // The blank line ends the event; a browser does not deliver it before reading this.
    frame += "\n";
    std::lock_guard lock(mutex_);
    if (streams_.empty()) {
      // Like the window before the page's bridge is ready: kept for the first stream.
      if (pending_.size() >= kMaxQueuedEvents) pending_.pop_front();
      pending_.push_back(std::move(frame));
    } else {
      // Each stream gets a copy, since each is drained at its own pace by its own response.
      for (auto& s : streams_) s->frames.push_back(frame);
    }
    // Every stream's thread waits on this one condition, so all are woken and each checks its own
    // queue.
    changed_.notify_all();
    return ok();
  }

  // Moves the backlog and registers the stream under one lock, so no event can fall between the
  // two or arrive twice. A stream opened while another is already there finds the backlog empty
  // and sees only later events.
  std::shared_ptr<Stream> open() {
    auto stream = std::make_shared<Stream>();
    std::lock_guard lock(mutex_);
    stream->frames.assign(pending_.begin(), pending_.end());
    pending_.clear();
    streams_.push_back(stream);
    return stream;
  }

  // Once the last stream is gone, emit goes back to filling the backlog, so a page that reloads
  // still gets what happened in between.
  void close(const std::shared_ptr<Stream>& stream) {
    std::lock_guard lock(mutex_);
    std::erase(streams_, stream);
  }

  // The next frame, a keep-alive comment after a quiet while, or nullopt once the host stops.
  std::optional<std::string> next(Stream& stream) {
    std::unique_lock lock(mutex_);
    // Blocks the calling server thread for up to ten seconds. The condition is checked under the
    // lock, so a frame queued just before the wait is not missed.
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return stopping_ || !stream.frames.empty(); });
    // Stopping comes before queued frames: whatever is still in the queue is not sent.
    if (stopping_) return std::nullopt;
    // A line that starts with a colon is ignored by the event-stream reader, but sending it gives
    // the response a regular chance to notice that the client has gone.
    if (stream.frames.empty()) return std::string(": keep-alive\n\n");
    std::string frame = std::move(stream.frames.front());
    stream.frames.pop_front();
    return frame;
  }

  // Wakes every thread blocked in next() at once instead of leaving it to its timeout. The flag is
  // set under the lock, so a thread about to wait cannot miss it.
  void stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }

 private:
  // Guards everything below, and the frames inside each open stream too.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Stream>> streams_;
  std::deque<std::string> pending_;
  bool stopping_ = false;
};

// ---- the fakes of the window, tray, clipboard and dialogs ----

class FakeShell final : public shell::ShellHost {
 public:
  // Records or answers one request of the page. The reply runs after the mutex is released in
  // every branch, because it may lead to code that calls back into this shell, and the mutex is
  // not recursive.
  void perform(shell::ShellRequest request, shell::ShellReply reply) override {
    std::unique_lock lock(mutex_);
    if (std::holds_alternative<shell::ClipboardRead>(request)) {
      // JSON null means no text at all, which stays distinct from an empty string. The value is a
      // copy, so it can be used after the unlock.
      const Json value = clipboard_ ? Json(*clipboard_) : Json(nullptr);
      lock.unlock();
      return reply(WipedString(value.dump()));
    }
    if (auto* write = std::get_if<shell::ClipboardWrite>(&request)) {
      clipboard_ = std::string(write->text.view());
    } else if (auto* dialog = std::get_if<shell::FileDialogRequest>(&request)) {
      Json filters = Json::array();
      for (const auto& f : dialog->filters) filters.push_back({{"name", f.name}, {"extensions", f.extensions}});
      const std::string kind = dialog->save ? "save" : "open";
      // Noted before it is answered, so a test can check what the application asked for even when
      // no answer was queued.
      dialogs_.push_back({{"kind", kind},
                          {"title", dialog->title},
                          {"defaultPath", dialog->default_path},
                          {"directory", dialog->directory},
                          {"multiple", dialog->multiple},
                          {"filters", filters}});
      // An unanswered dialog is a cancelled one.
      Json answer = nullptr;
      // Open and save dialogs have separate queues, each answered in the order queued, so a save
      // answer is never used up by an open dialog.
      auto& queue = dialog->save ? save_answers_ : open_answers_;
      if (!queue.empty()) {
        answer = std::move(queue.front());
        queue.pop_front();
      }
      lock.unlock();
      return reply(WipedString(answer.dump()));
    } else if (auto* open = std::get_if<shell::OpenUrl>(&request)) {
      opened_urls_.push_back(open->url);
    } else if (std::holds_alternative<shell::HideWindow>(request)) {
      // Changes only the visibility; the taskbar flag is set by close_request.
      visible_ = false;
    }
    lock.unlock();
    // Every request without an answer of its own ends here, so the caller gets a reply for each
    // request it makes.
    reply(WipedString("null"));
  }

  bool has_main_window() override { return true; }

  void request_quit() override {
    std::lock_guard lock(mutex_);
    quit_requested_ = true;
  }

  Status set_tooltip(const std::string& text) {
    std::lock_guard lock(mutex_);
    tooltip_ = text;
    return ok();
  }

  // The window's close button: hidden to the tray, or the page is asked.
  std::string close_request(const app::WindowBehaviorState& behaviour, EventEmitter& events) {
    // The mutex is held only while the window's fields change. In the other case nothing changes
    // here: the page receives the event and decides, and the event is sent without this shell's
    // lock.
    if (behaviour.close_to_tray.load()) {
      std::lock_guard lock(mutex_);
      visible_ = false;
      skip_taskbar_ = true;
      return "hidden";
    }
    (void)events.emit(shell::kCloseRequestedEvent, "null");
    return "close-requested";
  }

  Json window() {
    std::lock_guard lock(mutex_);
    return {{"visible", visible_}, {"skipTaskbar", skip_taskbar_}, {"quitRequested", quit_requested_},
            {"trayTooltip", tooltip_}};
  }
  Json clipboard() {
    std::lock_guard lock(mutex_);
    return {{"text", clipboard_ ? Json(*clipboard_) : Json(nullptr)}};
  }
  // The browser bridge's view of the window and the clipboard.
  browser_integration::BridgeDesktop browser_desktop() {
    // The callbacks keep a plain pointer to this shell, so it must outlive whoever holds them. The
    // first two take the mutex themselves; the third leaves that to set_clipboard, as locking
    // twice on one thread would deadlock.
    return {[this] {
              std::lock_guard lock(mutex_);
              visible_ = true;
              skip_taskbar_ = false;
            },
            [this]() -> Result<SecretString> {
              std::lock_guard lock(mutex_);
              if (!clipboard_) return fail("the clipboard holds no text");
              return SecretString(*clipboard_);
            },
            [this](std::string_view text) -> Status {
              set_clipboard(std::string(text));
              return ok();
            }};
  }
  // No value empties the clipboard, after which a read answers null.
  void set_clipboard(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    clipboard_ = std::move(text);
  }
  // The answer is kept as given and becomes the reply to the next dialog of that kind; a JSON null
  // plays a cancelled one.
  void queue_dialog_answer(bool save, Json answer) {
    std::lock_guard lock(mutex_);
    (save ? save_answers_ : open_answers_).push_back(std::move(answer));
  }
  Json dialogs() {
    std::lock_guard lock(mutex_);
    return dialogs_;
  }
  Json opened_urls() {
    std::lock_guard lock(mutex_);
    return opened_urls_;
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> clipboard_;
  std::deque<Json> open_answers_, save_answers_;
  Json dialogs_ = Json::array();
  Json opened_urls_ = Json::array();
  bool visible_ = true, skip_taskbar_ = false, quit_requested_ = false;
  std::string tooltip_ = shell::tray_tooltip(0, "");
};

// Passes the tooltip on to the shell, where window() reports it beside the window's state. It
// holds a reference, so the shell must live longer.
class FakeTray final : public app::TrayIcon {
 public:
  explicit FakeTray(FakeShell& shell) : shell_(shell) {}
  Status set_tooltip(const std::string& tooltip) override { return shell_.set_tooltip(tooltip); }

 private:
  FakeShell& shell_;
};

// ---- the process ----

struct Options {
  std::string data_root;
  // 0 lets the system choose a free port; the printed line tells which one it was.
  int port = 0;
  std::string assets;
  std::optional<std::string> extension_package_digest;
  std::optional<vault::KdfParams> new_vault_kdf;
  // Milliseconds added to the system clock; a negative number puts this host behind.
  std::int64_t clock_offset_ms = 0;
  // Plays a build for the package system (TESSARYN_PACKAGED), whatever this host was built as.
  bool packaged = false;
  // The key update files must be signed with, in place of the build's (a file holding its 64
  // hexadecimal characters): a portable copy of this host can then update itself.
  std::optional<Ed25519PublicKey> update_key;
};

// The system clock moved by a fixed offset: hosts of one suite whose device clocks disagree.
class OffsetClock final : public Clock {
 public:
  explicit OffsetClock(std::int64_t offset_ms) : offset_(offset_ms) {}
  std::chrono::system_clock::time_point now() const override {
    // Reads the system clock on each call, so time keeps running and only the distance is fixed.
    return system_clock().now() + std::chrono::milliseconds(offset_);
  }

 private:
  std::int64_t offset_;
};

// "MEMORY_KIB,TIME,LANES", within the format's rule.
std::optional<vault::KdfParams> parse_kdf(const std::string& text) {
  vault::KdfParams p;
  // Catches anything after the third number. "65536,3,1" fills three fields and goes on to the
  // range check; "65536,3,1x" fills four and "65536,3" only two, so both are refused.
  char end = 0;
  if (std::sscanf(text.c_str(), "%u,%u,%u%c", &p.memory_cost_kib, &p.time_cost, &p.parallelism, &end) != 3 ||
      !vault::kdf_params_valid(p))
    return std::nullopt;
  return p;
}

// Fills the options from left to right, so a repeated option takes its last value. An unknown
// name, a missing value or a value that does not parse gives false, and main then prints the
// usage.
bool parse_options(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Handled before the check for a following value, since this option takes none and may stand
    // last.
    if (a == "--packaged") {
      o.packaged = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    if (a == "--data-root") o.data_root = argv[++i];
    else if (a == "--port") o.port = std::atoi(argv[++i]);
    else if (a == "--assets") o.assets = argv[++i];
    else if (a == "--extension-package-digest") o.extension_package_digest = argv[++i];
    else if (a == "--clock-offset-ms") o.clock_offset_ms = std::strtoll(argv[++i], nullptr, 10);
    else if (a == "--update-public-key-file") {
      std::ifstream file(argv[++i]);
      std::string hex;
      // Reading by word skips white space, so a newline at the end of the key file does no harm.
      file >> hex;
      if (!(o.update_key = update::parse_update_key(hex))) return false;
    }
    else if (a == "--new-vault-kdf") {
      if (!(o.new_vault_kdf = parse_kdf(argv[++i]))) return false;
    } else return false;
  }
  // The data folder is the one option that must be given. Port 0 passes, as it asks for any free
  // port.
  return !o.data_root.empty() && o.port >= 0 && o.port <= 65535;
}

// Takes the same time wherever two tokens of equal length first differ, so the time of an answer
// does not tell how much of a guess was right.
bool same_token(std::string_view a, std::string_view b) { return constant_time_equal(text_bytes(a), text_bytes(b)); }

void answer_json(httplib::Response& res, const Json& value, int status = 200) {
  res.status = status;
  res.set_content(value.dump(), "application/json");
}

}  // namespace

// Composes the application, puts the fakes in its slots, serves it over HTTP and waits to be
// stopped. Exit status 2 means bad arguments, 1 a failed start and 0 a normal end. The routes and
// callbacks refer to locals of this function, so it must not return while the server runs.
int main(int argc, char** argv) {
  harden_process();
  tune_allocator();
  Options options;
  if (!parse_options(argc, argv, options)) {
    std::fputs("usage: tessaryn-test-host --data-root DIR [--port N] [--assets DIR] [--extension-package-digest HEX] [--new-vault-kdf KIB,TIME,LANES] [--clock-offset-ms N] [--packaged]\n", stderr);
    return 2;
  }
  // Must come before the data folder is resolved, and before this function starts threads:
  // changing the environment while another thread reads it is undefined.
  setenv("TESSARYN_DATA_ROOT", options.data_root.c_str(), 1);

  // Taken by the waiting thread below, in every thread (the mask is inherited).
  block_quit_signals();
  // A browser may drop its connection in the middle of a write. Without this the signal would end
  // the whole host; now the write just fails.
  signal(SIGPIPE, SIG_IGN);

  // The assets: the embedded table, or a build folder read now under the same rules.
  std::vector<shell::LoadedAsset> loaded;
  // The table's entries point into the bytes held by loaded, and assets points into this table, so
  // both must stay alive and unchanged while the server runs.
  std::vector<shell::Asset> loaded_table;
  std::span<const shell::Asset> assets = shell::embedded_assets();
  if (!options.assets.empty()) {
    std::string error;
    if (!shell::scan_asset_folder(options.assets, loaded, error)) {
      std::fprintf(stderr, "tessaryn-test-host: %s\n", error.c_str());
      return 1;
    }
    for (const auto& a : loaded)
      loaded_table.push_back(
          {a.key, a.content_type, {reinterpret_cast<const unsigned char*>(a.bytes.data()), a.bytes.size()}});
    // Taken only once the table is full, since adding an entry may move the whole table.
    assets = loaded_table;
  }

  // The user-presence check answers what the routes below queued.
  auto presence = std::make_shared<testing::QueuedUserPresence>();
  // The browser integration installs the real program (beside this host), never this host itself,
  // into a folder of this run's own home.
  browser_integration::IntegrationContext integration = browser_integration::integration_context_from_environment();
  // Only an absolute HOME is used; otherwise the folder from the integration context stays.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/')
    integration.host_dir = std::filesystem::path(home) / "browser-host";
  std::error_code made;
  std::filesystem::create_directories(integration.host_dir, made);
  // A packaged run points the browser panel at the package's folder, as a packaged build does.
  if (options.packaged) integration.extension_dir = browser_integration::unpacked_extension_folder(true);
  const OffsetClock clock(options.clock_offset_ms);
  composition::ComposeOptions compose{.presence = presence,
                                      .extension_package_digest = options.extension_package_digest,
                                      .integration = integration,
                                      .new_vault_kdf = options.new_vault_kdf};
  // The application gets a pointer, so the clock is declared before it and lives longer. With no
  // offset the option is left as it was.
  if (options.clock_offset_ms != 0) compose.clock = &clock;
  // Without either option the update settings stay unset. With --packaged alone the key is left at
  // its default; only a given key replaces it.
  if (options.packaged || options.update_key) {
    app::UpdateCommandsContext update;
    update.download.packaged = options.packaged;
    if (options.update_key) update.download.key = options.update_key;
    compose.update = std::move(update);
  }
  std::unique_ptr<app::App> app = composition::compose_app(compose);
  if (auto st = app::prepare_data_folder(platform::resolve_app_data_dir()); !st) {
    std::fprintf(stderr, "tessaryn-test-host: %s\n", st.error().c_str());
    return 1;
  }
  FakeShell fake;
  auto hub = std::make_shared<EventHub>();
  EventHub& events = *hub;
  app->events.fill(hub);
  // The bridge serves the socket in this host's own runtime folder, as the desktop's does.
  app::BridgeThreadOptions bridge_options;
  bridge_options.desktop = fake.browser_desktop();
  bridge_options.integration = integration;
  (void)app::start_bridge_thread(*app, std::move(bridge_options));
  shell::register_window_commands(app->commands, fake);
  app->quit.fill([&fake] { fake.request_quit(); });
  // Both steps may find nothing, and then no fake tray is put in.
  if (auto* tray = app->states.find<app::TrayState>())
    if (auto slot = tray->icon.lock()) **slot = std::make_shared<FakeTray>(fake);
  shell::PageBridge bridge(app->dispatcher, fake);

  // 32 random bytes give a token of 64 hexadecimal characters, new for each run and told to the
  // test through the line printed on standard output.
  std::uint8_t raw[32];
  if (!system_random().fill(raw)) {
    std::fputs("tessaryn-test-host: no random source\n", stderr);
    return 1;
  }
  const std::string token = hex_encode(raw);

  httplib::Server server;
  // An open event stream holds a worker for as long as it lasts, and an invoke holds one until its
  // answer comes. The pool is large enough that a few of them do not keep other requests waiting.
  // The server takes ownership of the pool.
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  // When the header is present it alone decides, so a wrong header is not rescued by a right query
  // token. The query is accepted only for the event stream, because a browser's EventSource cannot
  // set headers.
  auto authorised = [&](const httplib::Request& req, bool query_too) {
    if (req.has_header("X-Tessaryn-Test-Token")) return same_token(req.get_header_value("X-Tessaryn-Test-Token"), token);
    return query_too && req.has_param("token") && same_token(req.get_param_value("token"), token);
  };
  // Every test route wants the token; the page's files do not (the page carries it in its URL).
  server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    // The search is tied to position 0, so this tests for a prefix: "/__ipc/invoke" needs the
    // token, "/index.html" goes straight on to the routes.
    if (req.path.rfind("/__", 0) != 0) return httplib::Server::HandlerResponse::Unhandled;
    if (!authorised(req, req.path == "/__ipc/events")) {
      answer_json(res, {{"error", "forbidden"}}, 403);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server.Post("/__ipc/invoke", [&](const httplib::Request& req, httplib::Response& res) {
    // Turns the bridge's callback into one blocking HTTP answer, whether the reply comes at once
    // or later from another thread. The callback shares the promise, which therefore outlives
    // set_value even if this handler has already returned.
    auto promise = std::make_shared<std::promise<WipedString>>();
    auto answer = promise->get_future();
    bridge.handle(req.body, [promise](WipedString envelope) { promise->set_value(std::move(envelope)); });
    const WipedString envelope = answer.get();
    res.set_content(std::string(envelope.data(), envelope.size()), "application/json");
  });

  server.Get("/__ipc/events", [&](const httplib::Request&, httplib::Response& res) {
    // Opened before the response begins, so events emitted from here on wait in the stream's
    // queue.
    auto stream = events.open();
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [&events, stream](size_t, httplib::DataSink& sink) {
          auto frame = events.next(*stream);
          // Ends the response when the host stops or the client has gone. The release callback
          // below then closes the stream, so the hub stops queueing for it.
          if (!frame || !sink.is_writable()) {
            sink.done();
            return false;
          }
          return sink.write(frame->data(), frame->size());
        },
        [&events, stream](bool) { events.close(stream); });
  });

  // Gives the body as a JSON object, or nothing when it does not parse or is another kind of
  // value. An empty body counts as {}, so each route's own check for its fields gives the 400.
  auto body_of = [](const httplib::Request& req) -> std::optional<Json> {
    auto tree = json::parse_json_tree(req.body.empty() ? std::string_view("{}") : std::string_view(req.body));
    if (!tree || !tree->is_object()) return std::nullopt;
    return std::move(*tree);
  };

  server.Get("/__shell/clipboard", [&](const httplib::Request&, httplib::Response& res) { answer_json(res, fake.clipboard()); });
  server.Put("/__shell/clipboard", [&](const httplib::Request& req, httplib::Response& res) {
    auto body = body_of(req);
    // The field must be present: {"text": null} empties the clipboard, while {} is refused.
    if (!body || !body->contains("text") || !((*body)["text"].is_string() || (*body)["text"].is_null()))
      return answer_json(res, {{"error", "expected {text}"}}, 400);
    fake.set_clipboard((*body)["text"].is_null() ? std::nullopt
                                                  : std::optional<std::string>((*body)["text"].get<std::string>()));
    answer_json(res, {{"ok", true}});
  });
  server.Post("/__shell/dialog-answers", [&](const httplib::Request& req, httplib::Response& res) {
    auto body = body_of(req);
    if (!body || !body->contains("kind") || !body->contains("answer") ||
        ((*body)["kind"] != "open" && (*body)["kind"] != "save"))
      return answer_json(res, {{"error", "expected {kind: open|save, answer}"}}, 400);
    // The answer may be any JSON value. {"kind": "save", "answer": "/tmp/a"} makes the next save
    // dialog return that path as a JSON string.
    fake.queue_dialog_answer((*body)["kind"] == "save", (*body)["answer"]);
    answer_json(res, {{"ok", true}});
  });
  server.Get("/__shell/dialogs", [&](const httplib::Request&, httplib::Response& res) { answer_json(res, fake.dialogs()); });
  server.Get("/__shell/opened-urls",
             [&](const httplib::Request&, httplib::Response& res) { answer_json(res, fake.opened_urls()); });
  server.Get("/__shell/window", [&](const httplib::Request&, httplib::Response& res) { answer_json(res, fake.window()); });

  server.Post("/__test/emit", [&](const httplib::Request& req, httplib::Response& res) {
    auto body = body_of(req);
    if (!body || !body->contains("event") || !(*body)["event"].is_string())
      return answer_json(res, {{"error", "expected {event, payload}"}}, 400);
    // A missing payload is sent as null. The value is written out again without line breaks, so it
    // always fills a single data line.
    const Json payload = body->contains("payload") ? (*body)["payload"] : Json(nullptr);
    (void)events.emit((*body)["event"].get<std::string>(), payload.dump());
    answer_json(res, {{"ok", true}});
  });
  server.Post("/__test/focus", [&](const httplib::Request&, httplib::Response& res) {
    (void)events.emit(shell::kFocusChangedEvent, "true");
    answer_json(res, {{"ok", true}});
  });
  server.Post("/__test/blur", [&](const httplib::Request&, httplib::Response& res) {
    (void)events.emit(shell::kFocusChangedEvent, "false");
    answer_json(res, {{"ok", true}});
  });
  server.Post("/__test/close-request", [&](const httplib::Request&, httplib::Response& res) {
    auto* behaviour = app->states.find<app::WindowBehaviorState>();
    answer_json(res, {{"outcome", fake.close_request(*behaviour, events)}});
  });
  server.Post("/__test/emergency-lock", [&](const httplib::Request&, httplib::Response& res) {
    // Answered once the vault is dropped, so a test's next command sees it gone.
    auto dropped = std::make_shared<std::promise<void>>();
    app::emergency_lock(*app, [dropped] { dropped->set_value(); });
    dropped->get_future().wait();
    answer_json(res, {{"ok", true}});
  });

  server.Post("/__test/presence", [&](const httplib::Request& req, httplib::Response& res) {
    auto body = body_of(req);
    // A bad body, a missing field, a value that is not a string and an unknown word all end as no
    // answer, so one check covers them.
    const auto answer = body && body->contains("answer") && (*body)["answer"].is_string()
                            ? testing::QueuedUserPresence::parse((*body)["answer"].get<std::string>())
                            : std::nullopt;
    if (!answer) return answer_json(res, {{"error", "expected {answer: confirm|cancel|fail}"}}, 400);
    presence->queue(*answer);
    answer_json(res, {{"ok", true}});
  });
  server.Get("/__test/presence", [&](const httplib::Request&, httplib::Response& res) {
    Json queued = Json::array();
    for (const auto a : presence->queued()) queued.push_back(testing::QueuedUserPresence::name(a));
    answer_json(res, {{"queued", queued}, {"asked", presence->asked()}});
  });

  // The page's files, under the same policy as in the window.
  server.Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    // This pattern matches every path, and the server tries routes in the order they were added,
    // so it must stay the last GET route. An unknown path under "/__" gets a 404 here even if an
    // asset had that key.
    const shell::Asset* asset = shell::find_asset(assets, shell::asset_key_for_path(req.path));
    if (asset == nullptr || req.path.rfind("/__", 0) == 0) {
      res.status = 404;
      res.set_header("Content-Security-Policy", std::string(shell::kContentSecurityPolicy));
      res.set_content("not found", "text/plain; charset=utf-8");
      return;
    }
    for (const auto& [name, value] : shell::asset_response_headers(*asset))
      if (name != "Content-Type") res.set_header(name.c_str(), value);
    res.set_content(reinterpret_cast<const char*>(asset->bytes.data()), asset->bytes.size(),
                    std::string(asset->content_type).c_str());
  });

  // Binding comes before listening so that the real port is known for the printed line. Either way
  // of failing leaves the port below 1.
  int port = -1;
  if (options.port == 0) port = server.bind_to_any_port("127.0.0.1");
  else if (server.bind_to_port("127.0.0.1", options.port)) port = options.port;
  if (port <= 0) {
    std::fputs("tessaryn-test-host: unable to listen on 127.0.0.1\n", stderr);
    return 1;
  }
  // This call blocks until the server is stopped, so it needs a thread of its own.
  std::thread listener([&] { server.listen_after_bind(); });
  // Its loop must be running before anyone can ask it to stop: a stop() that comes first is
  // lost, and the join below would then wait for ever (a test that quits right after the start).
  while (!server.is_running()) std::this_thread::yield();

  // Printed only when the server is already running, so whoever reads it can connect at once.
  std::printf("TESSARYN_TEST_HOST url=http://127.0.0.1:%d/ token=%s\n", port, token.c_str());
  // Output to a pipe is buffered in full, so without the flush the reader could wait for this line
  // without end.
  std::fflush(stdout);

  // Ends at the end of standard input or on a quit signal, whichever comes first.
  std::promise<void> stop;
  std::once_flag stopped;
  // Both threads below may ask, and setting a promise twice throws; only the first request gets
  // through.
  auto request_stop = [&] { std::call_once(stopped, [&] { stop.set_value(); }); };
  std::thread([&] {
    char buf[256];
    while (true) {
      // What is read is thrown away; only the end matters. An interrupted read is tried again, and
      // any other error counts as the end. Whoever starts the host must keep its standard input
      // open: with /dev/null it would stop at once.
      const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    request_stop();
  }).detach();
  std::thread([&] {
    wait_for_quit_signal();
    request_stop();
  }).detach();
  stop.get_future().wait();

  // The hub goes first: workers waiting in next() would otherwise hold up the server's end until
  // their timeouts. The join then returns once the listening loop is over.
  events.stop();
  server.stop();
  listener.join();
  // The reader threads may still wait on stdin or a signal; they die with the process.
  std::fflush(stdout);
  // Leaves without running destructors, since the detached threads still refer to locals of this
  // function. It does not flush the standard streams either, hence the flush just before.
  _exit(0);
}
