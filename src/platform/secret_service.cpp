#include "platform/secret_service.hpp"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace tessaryn::platform {
namespace {

constexpr const char* kKeyIdAttribute = "key-id";
constexpr const char* kConfigRootAttribute = "config-root";

const SecretSchema* user_key_schema() {
  // Matched by name too, so another program's items with the same attribute names never count.
  static const SecretSchema schema = {
      "com.tessaryn.UserKey",
      SECRET_SCHEMA_NONE,
      {
          {kKeyIdAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
          {kConfigRootAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
  };
  return &schema;
}

// Cancels `cancellable` when the call it guards takes longer than kSecretServiceWait: an unlock
// prompt nobody answers (or a service that hangs) must not hold the command thread.
class Deadline {
 public:
  explicit Deadline(GCancellable* cancellable)
      : watcher_([this, cancellable] {
          std::unique_lock lock(mutex_);
          if (!done_cv_.wait_for(lock, kSecretServiceWait, [this] { return done_; })) g_cancellable_cancel(cancellable);
        }) {}
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    watcher_.join();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread watcher_;
};

// The keys this process has read or stored, by item id: after the first look the key folder's id
// file alone is read, so the device store costs no bus call per entry, and a child forked after
// the first look (whose copy of the bus connection has no worker thread) still has the key. An
// item removed from the keyring meanwhile is noticed at the next start.
struct KeyCache {
  std::mutex mutex;
  std::map<std::string, SecretBytes, std::less<>> keys;
  pid_t bus_user = 0;  // the process whose bus connection libsecret holds
};

KeyCache& key_cache() {
  static KeyCache* cache = new KeyCache;  // never destroyed: threads may look keys up at exit
  return *cache;
}

// The bus connection belongs to the process that made it: a forked child must not use it.
bool bus_usable_here() {
  KeyCache& cache = key_cache();
  std::lock_guard lock(cache.mutex);
  const pid_t self = ::getpid();
  if (cache.bus_user == 0) cache.bus_user = self;
  return cache.bus_user == self;
}

struct Cancellable {
  GCancellable* ptr = g_cancellable_new();
  ~Cancellable() { g_object_unref(ptr); }
};

struct ErrorSlot {
  GError* error = nullptr;
  ~ErrorSlot() {
    if (error) g_error_free(error);
  }
};

bool socket_at(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

}  // namespace

bool bus_address_may_answer(std::string_view address) {
  // Each of the ';'-separated addresses is "transport:key=value,…". Only a plain unix:path= one
  // can be seen to lead nowhere without connecting: asking GLib would start its bus worker thread
  // for nothing (and a process that forks afterwards is then a threaded one).
  while (!address.empty()) {
    const std::size_t end = address.find(';');
    const std::string_view one = address.substr(0, end);
    address = end == std::string_view::npos ? std::string_view() : address.substr(end + 1);
    if (one.empty()) continue;
    constexpr std::string_view kUnixPath = "unix:path=";
    if (!one.starts_with(kUnixPath)) return true;
    std::string_view path = one.substr(kUnixPath.size());
    if (path.find('%') != std::string_view::npos) return true;  // escaped: let GLib read it
    path = path.substr(0, path.find(','));
    if (socket_at(std::string(path))) return true;
  }
  return false;
}

bool session_bus_present(const EnvLookup& env) {
  if (auto address = env("DBUS_SESSION_BUS_ADDRESS"); address && !address->empty())
    return bus_address_may_answer(*address);
  // GDBus falls back to the runtime folder's socket (as systemd user sessions provide); without
  // it GLib would try to autolaunch a bus, which we never want.
  if (auto runtime = env("XDG_RUNTIME_DIR"); runtime && !runtime->empty() && runtime->front() == '/')
    return socket_at(*runtime + "/bus");
  return false;
}

SecretServiceLookup secret_service_lookup(std::string_view key_id) {
  SecretServiceLookup out;
  {
    KeyCache& cache = key_cache();
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.keys.find(key_id); it != cache.keys.end()) {
      out.answer = SecretServiceAnswer::found;
      out.secret = it->second.clone();
      return out;
    }
  }
  if (!session_bus_present() || !bus_usable_here()) return out;
  const std::string id(key_id);
  Cancellable cancellable;
  ErrorSlot error;
  SecretValue* value = nullptr;
  {
    Deadline deadline(cancellable.ptr);
    value = secret_password_lookup_binary_sync(user_key_schema(), cancellable.ptr, &error.error, kKeyIdAttribute,
                                               id.c_str(), nullptr);
  }
  if (error.error) return out;  // no service, no bus, a locked keyring left locked, cancelled
  if (!value) {
    out.answer = SecretServiceAnswer::absent;
    return out;
  }
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  out.secret = SecretBytes(reinterpret_cast<const std::uint8_t*>(bytes), length);
  secret_value_unref(value);  // libsecret keeps secret values in its own wiped memory
  out.answer = SecretServiceAnswer::found;
  KeyCache& cache = key_cache();
  std::lock_guard lock(cache.mutex);
  cache.keys.insert_or_assign(id, out.secret.clone());
  return out;
}

bool secret_service_answers() {
  // An id no item has (ids are random hex): only whether the service answers at all.
  return secret_service_lookup("none").answer != SecretServiceAnswer::unavailable;
}

bool secret_service_store(std::string_view key_id, const std::filesystem::path& config_root,
                          std::span<const std::uint8_t> secret) {
  if (!session_bus_present() || !bus_usable_here()) return false;
  const std::string id(key_id);
  const std::string root = config_root.string();
  const std::string label = "Tessaryn 本机密钥（" + root + "）";
  SecretValue* value =
      secret_value_new(reinterpret_cast<const gchar*>(secret.data()), static_cast<gssize>(secret.size()),
                       "application/octet-stream");
  Cancellable cancellable;
  ErrorSlot error;
  gboolean stored = FALSE;
  {
    Deadline deadline(cancellable.ptr);
    stored = secret_password_store_binary_sync(user_key_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                               cancellable.ptr, &error.error, kKeyIdAttribute, id.c_str(),
                                               kConfigRootAttribute, root.c_str(), nullptr);
  }
  secret_value_unref(value);
  // Not cached: the caller reads the item back through the service before trusting it.
  return stored && !error.error;
}

void secret_service_clear(std::string_view key_id) {
  {
    KeyCache& cache = key_cache();
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.keys.find(key_id); it != cache.keys.end()) cache.keys.erase(it);
  }
  if (!session_bus_present() || !bus_usable_here()) return;
  const std::string id(key_id);
  Cancellable cancellable;
  ErrorSlot error;
  Deadline deadline(cancellable.ptr);
  (void)secret_password_clear_sync(user_key_schema(), cancellable.ptr, &error.error, kKeyIdAttribute, id.c_str(),
                                   nullptr);
}

}  // namespace tessaryn::platform
