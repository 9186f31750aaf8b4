/*
 * Admits one run per vault key at a time and remembers, per vault, the last stored merge base and
 * the last checked text. Entering inserts the key and hands out a guard; the guard's destructor
 * calls leave, which removes the key and wakes the waiters. One mutex covers the key set and both
 * maps, and those two records outlast the runs that made them.
 */
#include "sync/single_flight.hpp"

#include <new>
#include <utility>

namespace tessaryn::sync {

SyncFlightGuard::SyncFlightGuard(std::shared_ptr<SyncFlights> flights, std::string key)
    : flights_(std::move(flights)), key_(std::move(key)) {}

// Moving empties other.flights_, and that null is what keeps the moved-from guard's destructor
// from removing the key.
SyncFlightGuard::SyncFlightGuard(SyncFlightGuard&& other) noexcept
    : flights_(std::move(other.flights_)), key_(std::move(other.key_)) {}

SyncFlightGuard::~SyncFlightGuard() {
  if (flights_) flights_->leave(key_);
}

Result<SyncFlightGuard> SyncFlights::enter(std::string_view key) { return enter_within(key, {}); }

Result<SyncFlightGuard> SyncFlights::enter_within(std::string_view key, std::chrono::milliseconds wait) {
  try {
    std::string member(key);
    {
      std::unique_lock lock(mutex_);
      // With a wait of zero, as enter passes, the condition is tested without a real wait, so a
      // held key is refused at once.
      if (!left_.wait_for(lock, wait, [&] { return keys_.count(member) == 0; })) return fail(Error(kSyncAlreadyRunning));
      keys_.insert(member);
    }
    // The guard shares ownership of the set, so leave still has a live object to work on.
    return SyncFlightGuard(shared_from_this(), std::move(member));
  } catch (const std::exception&) {
    // A lock or an allocation that fails leaves the run out rather than unguarded.
    return fail(Error(kSyncSingleFlightFailed));
  }
}

bool SyncFlights::running(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return keys_.find(key) != keys_.end();
}

bool SyncFlights::any() const {
  std::lock_guard lock(mutex_);
  return !keys_.empty();
}

void SyncFlights::leave(const std::string& key) {
  {
    std::lock_guard lock(mutex_);
    keys_.erase(key);
  }
  // Waiters for different keys share this condition variable; waking just one could pick a waiter
  // whose key is still held.
  left_.notify_all();
}

bool SyncFlights::holds_base(std::string_view vault_id, std::string_view envelope) const {
  std::lock_guard lock(mutex_);
  auto it = bases_.find(vault_id);
  // An empty envelope matches nothing, even if an empty one was stored.
  return it != bases_.end() && !envelope.empty() && it->second == envelope;
}

void SyncFlights::base_stored(std::string_view vault_id, std::string envelope) {
  std::lock_guard lock(mutex_);
  bases_.insert_or_assign(std::string(vault_id), std::move(envelope));
}

void SyncFlights::base_forgotten(std::string_view vault_id) {
  std::lock_guard lock(mutex_);
  if (auto it = bases_.find(vault_id); it != bases_.end()) bases_.erase(it);
}

std::optional<std::string> SyncFlights::checked_text_digest(std::string_view vault_id,
                                                            const CheckedEnvelope& envelope) const {
  std::lock_guard lock(mutex_);
  auto it = checked_texts_.find(vault_id);
  if (it == checked_texts_.end() || envelope.identity.empty() || !(it->second.first == envelope)) return std::nullopt;
  return it->second.second;
}

void SyncFlights::text_checked(std::string_view vault_id, CheckedEnvelope envelope, std::string digest) {
  std::lock_guard lock(mutex_);
  checked_texts_.insert_or_assign(std::string(vault_id), std::pair(std::move(envelope), std::move(digest)));
}

}  // namespace tessaryn::sync
