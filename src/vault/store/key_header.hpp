#pragma once
// The key header this device holds for each vault (entry "key-header" of the device store): the
// security epoch it last saw and a digest of the fields that wrap the vault key (key mode, key
// derivation, salt, wrapping, server share version), with the digests of headers it has seen
// replaced. A master-password change re-wraps the same vault key, so a header wrapped under a
// replaced password still unwraps it: no road may take such a header back over a newer file.
//
// The rule: a copy at a lower security epoch is older; at the same epoch, a header other than the
// held one is older; a header this device has seen replaced is older at any epoch. Readable on
// locked roads (it is protected for the user, not under the vault key).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "json/schema.hpp"
#include "vault/model/types.hpp"
#include "vault/model/vault_file.hpp"
#include "vault/store/device_store.hpp"

namespace tessaryn::vault {

struct VaultSession;
struct StoreContext;

inline constexpr std::string_view kKeyHeaderEntry = "key-header";

// Every refusal carries this fragment, so the pages can tell it from a wrong password.
inline constexpr std::string_view kOlderKeyHeaderFragment = "密钥头比本机已知的旧";
inline constexpr std::string_view kOlderKeyHeaderAtUnlock =
    "保险库文件的密钥头比本机已知的旧（来自主密码更改之前），已拒绝打开，文件未改动。"
    "请从主密码更改之后的备份恢复保险库，或在已更改主密码的设备上同步后再试。";
inline constexpr std::string_view kOlderKeyHeaderFromServer =
    "云端副本的密钥头比本机已知的旧（来自主密码更改之前），已拒绝下载和合并，本机保险库未改动。"
    "请在使用新主密码的设备上重新上传当前版本后再同步。";
inline constexpr std::string_view kOlderKeyHeaderInBackup =
    "备份文件的密钥头比本机已知的旧（来自主密码更改之前），已拒绝恢复，本机保险库未改动。"
    "请选择主密码更改之后的备份。";

// How many replaced headers an entry remembers.
inline constexpr std::size_t kReplacedKeyHeadersKept = 32;

struct HeldKeyHeader {
  std::string vault_id;
  std::uint64_t security_epoch = 1;
  std::string header_digest;
  std::vector<std::string> replaced;
  bool operator==(const HeldKeyHeader&) const = default;
};

// SHA-256 (hex) over the fields that wrap the vault key, each length-prefixed.
std::string key_header_digest(const VaultFile& file);

// A stored epoch of 0 counts as 1, as the document reader lifts it.
inline std::uint64_t effective_epoch(std::uint64_t epoch) { return epoch == 0 ? 1 : epoch; }

// None when this device holds nothing for the vault. An entry that cannot be read is a store
// failure: a header check never passes on an entry it could not read.
Result<std::optional<HeldKeyHeader>> load_held_key_header(const DeviceStore& store, std::string_view vault_id);

enum class KeyHeaderFit {
  none_held,  // nothing held for the vault yet
  held,       // the very header this device holds, at its epoch
  newer,      // a higher epoch under a header not seen replaced
  older,
};
KeyHeaderFit fit_key_header(const std::optional<HeldKeyHeader>& held, const VaultFile& file, std::uint64_t epoch);

// Only second-generation envelopes carry a wrapped key; the first generation passes. Fails with
// `refusal` for an older header, with the store's text when the entry cannot be read.
// `one_below_allowed`: this device's own re-key waits for the server, and a copy one epoch below
// (another device's, made before the re-key reached it, so under the header the re-key replaced)
// may still be merged under this device's header; the copy's header is never kept.
Status check_key_header(const DeviceStore& store, const VaultFile& file, std::uint64_t epoch,
                        std::string_view refusal, bool one_below_allowed = false);

// Without the key (a locked run): only the held header itself, or any header when none is held.
// A header seen replaced fails with `older`, any other one with `other` (it may be a newer one,
// which only a check after decryption can tell).
Status check_unopened_key_header(const DeviceStore& store, const VaultFile& file, std::string_view older,
                                 std::string_view other);

// Records the header (second generation only) as the one this device holds. Never lowers the
// epoch; a different header at the same or a higher epoch puts the held one on the replaced list.
Status record_key_header(const DeviceStore& store, const VaultFile& file, std::uint64_t epoch);

// The session's envelope and document epoch, recorded unless the session already recorded them
// (work copies record nothing: their envelope reaches the live file through a live commit).
Status record_session_key_header(VaultSession& session, const StoreContext& ctx);

}  // namespace tessaryn::vault

namespace tessaryn::json {

template <>
struct Schema<vault::HeldKeyHeader> {
  using T = vault::HeldKeyHeader;
  static constexpr std::string_view name = "HeldKeyHeader";
  static constexpr auto fields =
      std::make_tuple(required("vault_id", &T::vault_id), required("security_epoch", &T::security_epoch),
                      required("header_digest", &T::header_digest), field("replaced", &T::replaced));
  static T make_default() { return T{}; }
};

}  // namespace tessaryn::json
