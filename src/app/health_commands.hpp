#pragma once
// Registers the local health scan, its cancel, and the health settings and ignore-rule commands.
#include <functional>
#include <memory>

#include "app/dispatcher.hpp"
#include "common/events.hpp"
#include "password_health/account_breach.hpp"
#include "password_health/breach_range.hpp"
#include "password_health/exposure_settings.hpp"
#include "password_health/scan.hpp"
#include "password_health/scan_runtime.hpp"
#include "vault/store/store_context.hpp"

namespace tessaryn::app {

inline constexpr std::string_view kHealthScanStale = "health_scan_stale";
inline constexpr std::string_view kHealthStaleDaysInvalid = "health_stale_days_invalid";
inline constexpr std::string_view kHealthRecordMissing = "health_record_missing";

// The local scan: guards, a private copy, the scan on the blocking pool under a fresh token, then
// the scan time stamped into the vault when nothing changed meanwhile; the report as JSON. The
// clock and random source are the store context's; `before_record` is the scan's test hook.
Result<JsonText> run_local_password_health_scan(VaultState& state, health::HealthScanRuntime& runtime,
                                                ThreadPool& pool, const vault::StoreContext& ctx,
                                                const std::function<void(std::size_t)>& before_record = {});
void cancel_password_health_scan(health::HealthScanRuntime& runtime);
// One page of the password range check: guards and a private copy, the page on the blocking pool
// under a fresh scan token (progress through `events`), then the entries merged and committed when
// the vault did not change meanwhile. The clock is the store context's; `breach` gives the range
// provider and the sleeper. The answer is the page's six keys.
Result<JsonText> run_password_breach_scan(const health::BreachScanRequest& request, VaultState& state,
                                          health::HealthScanRuntime& runtime, ThreadPool& pool,
                                          const EventSlot& events, const vault::StoreContext& ctx,
                                          const health::BreachScanEnv& breach = {});
Status save_password_health_settings(std::uint32_t stale_password_days, VaultState& state,
                                     const vault::StoreContext& ctx);
Status ignore_password_health_issue(VaultState& state, const std::string& record_id, const std::string& field_key,
                                    const std::string& issue_type, const std::string& ignored_until,
                                    const std::string& reason, const vault::StoreContext& ctx);
Status restore_password_health_issue(VaultState& state, const std::string& record_id, const std::string& field_key,
                                     const std::string& issue_type, const vault::StoreContext& ctx);

// Whether the unlocked document holds a non-blank key for the public breach API; the guards'
// texts otherwise. Takes and releases the session lock.
Result<bool> has_stored_breach_api_key(VaultState& state);
// Validates every value in order (the stored key looked up only when the save relies on it), then
// writes them into the unlocked document and commits.
Status save_credential_exposure_settings(const health::CredentialExposureSettings& settings, VaultState& state,
                                         const vault::StoreContext& ctx);
// One page of the account breach check: guards and a private copy, the page on the blocking pool
// under a fresh scan token, then the results and descriptions merged and committed when the vault
// did not change meanwhile. The clock is the store context's; progress goes through `events`, the
// services named by `breach.env`. The answer is the page's six keys.
Result<JsonText> run_account_breach_scan(const health::AccountBreachScanRequest& request, VaultState& state,
                                         health::HealthScanRuntime& runtime, ThreadPool& pool,
                                         const EventSlot& events, const vault::StoreContext& ctx,
                                         health::AccountBreachEnv breach = {});

void register_health_commands(CommandRegistry& commands, std::shared_ptr<const vault::StoreContext> ctx,
                              std::function<void(std::size_t)> before_record = {},
                              health::BreachScanEnv breach = {}, health::AccountBreachEnv account_breach = {});

}  // namespace tessaryn::app
