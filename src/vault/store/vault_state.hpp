#pragma once
// The vault's in-memory state for the life of the process: the session and the two retry
// throttles, each behind its own poisoning lock, and the state the features keep beside them.
// Lock order: an attempt gate, then the session, then a throttle; a feature's own state (the
// import session) is taken and released before the session by the locks, and whoever holds a
// throttle or a feature's state never takes the session.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "common/guarded.hpp"
#include "common/runtime.hpp"
#include "common/secret.hpp"
#include "vault/model/types.hpp"
#include "vault/model/vault_file.hpp"

namespace tessaryn::vault {

// What the change recording keeps from one commit to the next in place of the document it last
// sealed: digests and sealed copies, never the plain document. The sync library gives it its
// form; once made it never changes, so the session's copies share it.
struct RecordingBaseline {
  virtual ~RecordingBaseline() = default;
};

// The unlocked vault. Dropping it wipes the vault key (SecretBytes zeroes its storage).
struct RecordTexts;

struct VaultSession {
  std::string path;        // the resolved vault file path as text (invalid UTF-8 replaced)
  VaultData data;          // the working document, with the device-local parts sealing strips
  VaultFile file;          // the envelope as last written (or, remote-ephemeral, as last sealed)
  SecretKey vault_key;     // 32 bytes, in locked pages of its own
  bool remote_ephemeral = false;  // opened from the sync server; there is no vault file on disk
  bool dirty = false;             // remote-ephemeral changes the server has not received yet
  bool interface_locked = false;  // the application lock is engaged
  // Set on a copy whose `path` names a private work copy of this vault file (a background sync):
  // the live file's rollback anchor and work database belong to the live file alone, so writes
  // of the copy touch neither, and versioned backups name the live file.
  std::string work_copy_of;
  bool is_work_copy() const noexcept { return !work_copy_of.empty(); }
  // The recording's baseline and the envelope it describes (envelope_identity): empty until the
  // commit that made it has sealed its document into `file`. Any other change of `file` leaves
  // them naming another envelope, so the recording then reads the file instead.
  std::shared_ptr<const RecordingBaseline> recording_baseline;
  std::string recording_baseline_envelope;
  // The key header and epoch this session last recorded as the device's (record_session_key_header).
  std::string recorded_key_header;
  // The records' texts the last commit wrote, for the next one to keep those of unchanged records
  // (vault/model/document.hpp). This session's alone: a copy starts without them.
  std::shared_ptr<RecordTexts> record_texts;
};

// A whole copy for work away from the lock (a background sync); the key goes into a buffer of its
// own, wiped when that copy goes, so the copy may outlive or replace the live session.
inline VaultSession clone_session(const VaultSession& session) {
  VaultSession copy;
  copy.path = session.path;
  copy.data = session.data;
  copy.file = session.file;
  copy.vault_key = session.vault_key.clone();
  copy.remote_ephemeral = session.remote_ephemeral;
  copy.dirty = session.dirty;
  copy.interface_locked = session.interface_locked;
  copy.work_copy_of = session.work_copy_of;
  copy.recording_baseline = session.recording_baseline;
  copy.recording_baseline_envelope = session.recording_baseline_envelope;
  copy.recorded_key_header = session.recorded_key_header;
  return copy;
}

// Wipes the key before the rest of the session goes; an empty slot stays empty.
inline void discard_session(std::optional<VaultSession>& slot) noexcept {
  if (!slot) return;
  slot->vault_key.clear();
  slot.reset();
}

// A remote-ephemeral session with changes the server has not received: they exist nowhere else,
// so no unlock, creation, opening or restore replaces it.
inline constexpr std::string_view kRemoteEphemeralUnsynced = "remote_ephemeral_unsynced";
// An unlock while the locked fast-forward replaces the same vault file.
inline constexpr std::string_view kVaultFileBeingSynced = "云端同步正在更新此保险库文件，请稍后再解锁";
inline bool holds_unsynced_remote_session(const std::optional<VaultSession>& slot) noexcept {
  return slot && slot->remote_ephemeral && slot->dirty;
}

// Failures counted toward the next wait, and the moment at or before which no attempt is allowed.
struct RetryThrottle {
  std::uint32_t failures = 0;
  std::optional<std::chrono::system_clock::time_point> retry_at;
};

// Counts one failure (saturating) and, from the fifth on, sets the wait: 5-9 → 30 s,
// 10-19 → 300 s, 20 and more → 3600 s. Fewer than five leave retry_at as it is.
void record_failure(RetryThrottle& throttle, std::chrono::system_clock::time_point now);
// Whole seconds until an attempt is accepted: 0 when none is waiting, else at least 1 up to and
// including the instant of retry_at. Reading changes nothing.
std::uint64_t remaining_seconds(const RetryThrottle& throttle, std::chrono::system_clock::time_point now);
void reset(RetryThrottle& throttle) noexcept;

// What a feature keeps for the life of the process beside the vault (the import preview, the
// running health scan, the browser bridge's grants and proposals): the store holds it without
// knowing its type, and runs the feature's drop callback whenever the unlocked vault is dropped.
// Everything is installed while the application is built, before any command runs, and never
// changes afterwards, so lookups need no lock.
enum class FeatureSlot : std::uint8_t { import_session, health_scan, browser_bridge };
inline constexpr std::size_t kFeatureSlotCount = 3;

// When a drop callback runs: ahead of the session (the import session, which the lock order takes
// first) or after it.
enum class DropStage : std::uint8_t { before_session, after_session };

class FeatureStates {
 public:
  // One state per slot; installing a second is a wiring fault that ends the process.
  template <typename T>
  T& install(FeatureSlot slot, std::shared_ptr<T> state) {
    T& ref = *state;
    put(slot, std::type_index(typeid(T)), std::shared_ptr<void>(std::move(state)));
    return ref;
  }
  // The state of the slot when it holds a T; nullptr when the feature is not part of this build.
  template <typename T>
  T* find(FeatureSlot slot) const {
    const Entry& e = slots_[static_cast<std::size_t>(slot)];
    return e.state && e.type == std::type_index(typeid(T)) ? static_cast<T*>(e.state.get()) : nullptr;
  }

  // A callback must not throw and must not wait on the network: it runs while a lock is taken.
  void on_drop(DropStage stage, std::function<void()> callback);
  void run_drop(DropStage stage) const noexcept;

 private:
  struct Entry {
    std::type_index type = std::type_index(typeid(void));
    std::shared_ptr<void> state;
  };
  void put(FeatureSlot slot, std::type_index type, std::shared_ptr<void> state);
  Entry slots_[kFeatureSlotCount];
  std::vector<std::function<void()>> drops_[2];
};

struct VaultState {
  Guarded<std::optional<VaultSession>> session;
  Guarded<RetryThrottle> unlock_throttle;
  Guarded<RetryThrottle> app_lock_throttle;
  // One attempt at a time per throttle, from its wait check to its count, so each attempt sees
  // the failure of the one before it. Taken before the session.
  std::mutex unlock_attempts;
  std::mutex app_lock_attempts;
  // The tokens of the service calls made for the session (taken with the session lock held); a lock
  // cancels them before it waits for that lock, so no network wait holds a lock up.
  CancelScope session_calls;
  FeatureStates features;
};

}  // namespace tessaryn::vault
