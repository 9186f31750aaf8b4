#pragma once
// The device-local secure store: data of this device and user that never goes into the vault
// file (drafts, view counts, sync state, a pending authorisation, the device's signing identity).
// Each entry is one file {data}/config/device-security/{entry}-{sha256 hex of the vault id}.dpapi
// holding a blob protected for the current user (platform/protect.hpp); writes are atomic and
// read back before they replace anything. The device credentials live apart, in
// {data}/config/remote-unlock-devices.json, protected the same way.
//
// Entries needed only while the vault is open (the drafts, the merge base: anything holding the
// document's content) are sealed under the user key and a key derived from the vault key together
// (read_vault_sealed_blob and its writers), so neither a copy of the user's folders nor anyone
// holding the user key opens them without the master password. The rest (sync state and tokens,
// the replica id, a pending authorisation, the credentials, view counts) is needed while locked
// and stays under the user key alone.
//
// A plain (unprotected) credentials file, as older versions wrote it, is refused and left alone:
// anyone who can write the data folder could otherwise plant credentials.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/device.hpp"
#include "common/result.hpp"
#include "common/secret.hpp"
#include "json/schema.hpp"
#include "platform/atomic_file.hpp"
#include "platform/protect.hpp"
#include "vault/model/types.hpp"

namespace tessaryn::vault {

inline constexpr std::string_view kDeviceSecureStoreFailed = "device_secure_store_failed";
inline constexpr std::string_view kRecordUsageSecureStoreFailed = "record_usage_secure_store_failed";
inline constexpr std::string_view kLocalDraftsVaultIdRequired = "local_drafts_vault_id_required";
inline constexpr std::string_view kLocalDraftsSecureStoreFailed = "local_drafts_secure_store_failed";
inline constexpr std::string_view kAppDataDirCreateFailed = "无法创建应用数据目录";
inline constexpr std::string_view kDeviceCredentialsUnreadable = "无法读取本机设备凭据";
inline constexpr std::string_view kDeviceCredentialsUnusable = "本机设备凭据不可用";

// Entry names and their owners.
inline constexpr std::string_view kDraftsEntry = "drafts";             // this store
inline constexpr std::string_view kRecordUsageEntry = "record-usage";  // this store
inline constexpr std::string_view kSyncStateEntry = "sync-state";      // server sync
inline constexpr std::string_view kSyncCredentialEntry = "sync";       // server sync
inline constexpr std::string_view kSyncReplicaEntry = "sync-replica";  // server sync
inline constexpr std::string_view kSyncBaseEntry = "sync-base";        // server sync
inline constexpr std::string_view kPendingEntry = "pending";           // device authorisation

inline constexpr std::string_view kRemoteUnlockDevicesFileName = "remote-unlock-devices.json";

// How often each record was viewed on this device (entry record-usage).
struct LocalRecordUsageState {
  std::string vault_id;
  std::unordered_map<std::string, std::uint64_t> view_counts;
  bool operator==(const LocalRecordUsageState&) const = default;
};

// The device credentials of every remote-assisted vault on this device, by vault id.
struct LocalDeviceStore {
  std::map<std::string, LocalDeviceCredential> devices;
};

class DeviceStore {
 public:
  // `keys`: the user key store; none means the one of the process environment.
  explicit DeviceStore(std::filesystem::path data_dir, std::optional<platform::UserKeyStore> keys = std::nullopt);

  // ---- store primitives; every failure is kDeviceSecureStoreFailed ----

  // The entry's file; creates config/device-security first.
  Result<std::filesystem::path> device_secure_store_path(std::string_view entry, std::string_view vault_id) const;
  // None when nothing, or something other than a regular file (a folder, a link), is there.
  Result<std::optional<SecretBytes>> read_device_secure_blob(const std::filesystem::path& path) const;
  // Protects, writes a temporary sibling, reads it back and compares, then replaces the file,
  // keeping the old one as "{name}.previous".
  Status write_device_secure_blob(const std::filesystem::path& path, std::span<const std::uint8_t> plaintext) const;
  // The same up to the replacement, which install() of the result does (a staged blob that is
  // not installed is removed): for a large entry that may be written while the caller waits.
  Result<platform::StagedFile> stage_device_secure_blob(const std::filesystem::path& path,
                                                        std::span<const std::uint8_t> plaintext) const;
  // Deletes a regular file; anything else is left alone. The ".previous" file stays.
  Status remove_device_secure_blob(const std::filesystem::path& path) const;
  // The same for a secret (a credential): its ".previous" copy goes too.
  Status remove_device_secret(const std::filesystem::path& path) const;
  Result<SecretBytes> dpapi_unprotect(std::span<const std::uint8_t> blob) const;

  // ---- entries needed only while the vault is open; every failure is kDeviceSecureStoreFailed ----
  // `entry` and `vault_id` name what the blob is (bound into its associated data); `vault_key` is
  // the open session's. An empty key is refused, so no locked road can write or read one.
  struct SealedEntry {
    std::optional<SecretBytes> plaintext;  // none when nothing (or no regular file) is there
    // The entry was written under the user key alone, before such entries were sealed under the
    // vault key; `plaintext` then holds what it says, for the caller to migrate or drop.
    bool user_key_only = false;
    // The entry was sealed under another vault key (the vault's key was replaced since: a first-
    // generation file upgraded, remote-assisted unlock enabled); nothing was decrypted.
    bool other_vault_key = false;
  };
  Result<SealedEntry> read_vault_sealed_blob(const std::filesystem::path& path, std::string_view entry,
                                             std::string_view vault_id, std::span<const std::uint8_t> vault_key) const;
  // As write_device_secure_blob and stage_device_secure_blob, sealed once under both keys. No
  // previous copy is kept (nothing reads one), and one left by an older version goes.
  Status write_vault_sealed_blob(const std::filesystem::path& path, std::string_view entry, std::string_view vault_id,
                                 std::span<const std::uint8_t> vault_key, std::span<const std::uint8_t> plaintext) const;
  Result<platform::StagedFile> stage_vault_sealed_blob(const std::filesystem::path& path, std::string_view entry,
                                                       std::string_view vault_id,
                                                       std::span<const std::uint8_t> vault_key,
                                                       std::span<const std::uint8_t> plaintext) const;

  // ---- entries of the vault store ----

  // None for a blank vault id (without touching the disk) or when no entry exists.
  // Failures: kRecordUsageSecureStoreFailed (unreadable, or the counts of another vault) or a
  // store failure.
  Result<std::optional<LocalRecordUsageState>> load_record_usage(std::string_view vault_id) const;
  // Writes the list ("[]" for none), sealed under the vault key too. Failures:
  // kLocalDraftsVaultIdRequired or a store failure.
  Status save_local_drafts(std::string_view vault_id, const std::vector<VaultDraft>& drafts,
                           std::span<const std::uint8_t> vault_key) const;
  // Replaces the document's drafts with the stored ones. With no entry yet, `adopt` keeps (and
  // stores) the drafts the document carried; without it the document and the entry start empty.
  // An entry of an older version (under the user key alone) is taken and sealed anew at once: the
  // drafts are the user's unsaved work. An entry sealed under another vault key counts as none
  // (the roads that replace a vault key seal the drafts anew). On any failure the document is left
  // without drafts.
  Status load_local_drafts(VaultData& document, bool adopt, std::span<const std::uint8_t> vault_key) const;

  // ---- device credentials ----

  // {data}/config/remote-unlock-devices.json; creates config first (kAppDataDirCreateFailed).
  Result<std::filesystem::path> remote_unlock_devices_path() const;
  // An empty store when there is no file. Failures: kDeviceCredentialsUnreadable,
  // kDeviceCredentialsUnusable (not a blob for this user: a plain file of an older version is
  // refused too, never read or rewritten).
  Result<LocalDeviceStore> load_local_device_store() const;
  Status save_local_device_store(const LocalDeviceStore& store) const;
  Result<std::optional<LocalDeviceCredential>> find_local_device_credential(std::string_view vault_id) const;
  // As find, a store that cannot be read counting as none.
  std::optional<LocalDeviceCredential> try_local_device_credential(std::string_view vault_id) const;
  Status upsert_local_device_credential(std::string_view vault_id, LocalDeviceCredential credential) const;
  // Saves the store also when there was nothing to remove.
  Status remove_local_device_credential(std::string_view vault_id) const;

  // Removes the temporary files that interrupted writes of this vault's entries, or of the
  // credentials file, left behind (only the names write_device_secure_blob makes).
  void remove_leftover_temp_files(std::string_view vault_id) const;

  const std::filesystem::path& data_dir() const noexcept { return data_dir_; }

 private:
  Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> plaintext) const;
  Result<platform::UserKeyStore> key_store() const;
  Result<std::vector<std::uint8_t>> seal_for_open_vault(std::span<const std::uint8_t> plaintext, std::string_view entry,
                                                        std::string_view vault_id,
                                                        std::span<const std::uint8_t> vault_key) const;
  Result<SecretBytes> open_for_open_vault(std::span<const std::uint8_t> blob, std::string_view entry,
                                          std::string_view vault_id, std::span<const std::uint8_t> vault_key) const;

  std::filesystem::path data_dir_;
  std::optional<platform::UserKeyStore> keys_;
};

// The compact JSON of a credentials store (the plaintext of remote-unlock-devices.json) and its
// reader: `devices` is required and every credential needs all four fields.
WipedString write_local_device_store_json(const LocalDeviceStore& store);
Result<LocalDeviceStore> read_local_device_store_json(std::string_view text);

}  // namespace tessaryn::vault

namespace tessaryn::json {

template <>
struct Schema<vault::LocalRecordUsageState> {
  using T = vault::LocalRecordUsageState;
  static constexpr std::string_view name = "LocalRecordUsageState";
  static constexpr auto fields = std::make_tuple(field("vault_id", &T::vault_id), field("view_counts", &T::view_counts));
  static T make_default() { return T{}; }
};

}  // namespace tessaryn::json
