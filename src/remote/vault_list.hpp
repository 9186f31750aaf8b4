#pragma once
// The vaults the sync service holds under an account, asked with a current authenticator code,
// so the user can choose one to restore.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "json/schema.hpp"
#include "sync/server_client.hpp"

namespace tessaryn::remote {

struct RemoteVaultSummary {
  std::string account_id;
  std::string vault_id;
  std::string sha256_hash;
  std::uint64_t size_bytes = 0;
  std::string version_tag;
  std::string updated_at;
};

struct RemoteVaultListEnvelope {
  std::vector<RemoteVaultSummary> vaults;
};

// GET {sync base}/v1/sync/accounts/{account, percent-encoded}/vaults with x-totp-code alone.
// "remote_account_required", "remote_totp_required" before anything is sent; then
// "remote_vault_list_unavailable" (no answer), "remote_vault_list_rejected" (not 2xx) or
// "remote_vault_list_invalid". The callers map the failure with normalize_remote_restore_error.
Result<std::vector<RemoteVaultSummary>> list_remote_server_vaults(std::string_view account_id,
                                                                  std::string_view totp_code,
                                                                  const sync::SyncCallEnv& call,
                                                                  const EnvLookup& settings);

}  // namespace tessaryn::remote

namespace tessaryn::json {

template <>
struct Schema<remote::RemoteVaultSummary> {
  using T = remote::RemoteVaultSummary;
  static constexpr std::string_view name = "RemoteVaultSummary";
  static constexpr auto fields =
      std::make_tuple(required("account_id", &T::account_id), required("vault_id", &T::vault_id),
                      required("sha256_hash", &T::sha256_hash), required("size_bytes", &T::size_bytes),
                      required("version_tag", &T::version_tag), required("updated_at", &T::updated_at));
  static T make_default() { return T{}; }
};

template <>
struct Schema<remote::RemoteVaultListEnvelope> {
  using T = remote::RemoteVaultListEnvelope;
  static constexpr std::string_view name = "RemoteVaultListEnvelope";
  static constexpr auto fields = std::make_tuple(required("vaults", &T::vaults));
  static T make_default() { return T{}; }
};

}  // namespace tessaryn::json
