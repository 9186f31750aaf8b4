#pragma once
// The set of vaults whose automatic sync or locked fast-forward is running. One set is shared by
// everything of one composition (the program keeps one for the whole process), so a second run of
// the same vault is refused at once instead of racing the first over the vault file.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "vault/model/vault_file.hpp"

namespace tessaryn::sync {

inline constexpr std::string_view kSyncAlreadyRunning = "automatic_sync_already_running";
inline constexpr std::string_view kSyncSingleFlightFailed = "automatic_sync_single_flight_failed";

class SyncFlights;

// What a vault file's text was found to hold: the envelope's identity (`envelope_identity`, which
// covers its ciphertexts) and every other field of it.
struct CheckedEnvelope {
  std::string identity;
  vault::VaultFile header;  // the envelope with its two ciphertexts left empty
  bool operator==(const CheckedEnvelope&) const = default;
};

// Holds one member of the set; the member leaves when the guard goes, whatever the run's result.
class SyncFlightGuard {
 public:
  SyncFlightGuard(SyncFlightGuard&& other) noexcept;
  SyncFlightGuard& operator=(SyncFlightGuard&&) = delete;
  SyncFlightGuard(const SyncFlightGuard&) = delete;
  ~SyncFlightGuard();

 private:
  friend class SyncFlights;
  SyncFlightGuard(std::shared_ptr<SyncFlights> flights, std::string key);
  std::shared_ptr<SyncFlights> flights_;
  std::string key_;
};

class SyncFlights : public std::enable_shared_from_this<SyncFlights> {
 public:
  static std::shared_ptr<SyncFlights> create() { return std::shared_ptr<SyncFlights>(new SyncFlights()); }
  // Membership is by exact text: the caller trims (or not) as its run asks.
  Result<SyncFlightGuard> enter(std::string_view key);
  // The same, waiting up to `wait` for a member of that key to leave first.
  Result<SyncFlightGuard> enter_within(std::string_view key, std::chrono::milliseconds wait);
  bool running(std::string_view key) const;
  // Whether any run of any vault is going.
  bool any() const;

  // The envelope (its identity) whose document an automatic round of the vault last stored as the
  // merge base: a later round that finds both sides at that same envelope needs not store it again.
  bool holds_base(std::string_view vault_id, std::string_view envelope) const;
  void base_stored(std::string_view vault_id, std::string envelope);
  void base_forgotten(std::string_view vault_id);

  // The digest (hex SHA-256) of the text an automatic round of the vault last read from the vault
  // file and parsed, and found to be `envelope` exactly: text of that digest is that envelope, so
  // a later round that reads it for the same envelope needs not parse it again. A fact about the
  // text, never made false by a later change; one per vault is kept.
  std::optional<std::string> checked_text_digest(std::string_view vault_id, const CheckedEnvelope& envelope) const;
  void text_checked(std::string_view vault_id, CheckedEnvelope envelope, std::string digest);

 private:
  SyncFlights() = default;
  friend class SyncFlightGuard;
  void leave(const std::string& key);
  mutable std::mutex mutex_;
  std::condition_variable left_;
  std::set<std::string, std::less<>> keys_;
  std::map<std::string, std::string, std::less<>> bases_;
  std::map<std::string, std::pair<CheckedEnvelope, std::string>, std::less<>> checked_texts_;
};

}  // namespace tessaryn::sync
