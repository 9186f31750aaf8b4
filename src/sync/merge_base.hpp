#pragma once
// The merge base: the document as it stood when this device last finished a sync, kept per vault
// in the device store's "sync-base" entry (sealed under the user key and the vault key together, so
// it opens only while the vault is open; never in the vault file) with
// its device-local parts blanked and its sync metadata whole. The three-way merge takes it as the
// common ancestor of the local and the server's document.
#include <filesystem>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/result.hpp"
#include "vault/model/types.hpp"
#include "vault/store/device_store.hpp"

namespace tessaryn::sync {

inline constexpr std::string_view kMergeBaseVaultIdRequired = "sync_merge_base_vault_id_required";
inline constexpr std::string_view kMergeBaseStoreFailed = "sync_merge_base_store_failed";

// Stores the document, blanked, under the trimmed vault id. The document ends as it was; the
// plain text is wiped whether or not the write succeeds. Failures: kMergeBaseVaultIdRequired or
// the store's text, with the stored base unchanged.
// `vault_key` is the open session's.
Status save_merge_base(const vault::DeviceStore& store, std::string_view vault_id, vault::VaultData& document,
                       std::span<const std::uint8_t> vault_key);
// The same for a document's stored text as vault::storable_text gave it.
Status save_merge_base_text(const vault::DeviceStore& store, std::string_view vault_id, std::string_view text,
                            std::span<const std::uint8_t> vault_key);
// The same written but not yet in place: install() of the result replaces the stored base, and
// a staged base that is not installed is removed. For a base that may only be stored once the
// server has taken the document, written while the upload waits.
Result<platform::StagedFile> stage_merge_base_text(const vault::DeviceStore& store, std::string_view vault_id,
                                                   std::string_view text, std::span<const std::uint8_t> vault_key);

// The base stored under the vault id as given, or nothing. Without a file of its own, the newest
// other base file whose document belongs to this vault (its vault_id and its server_sync.vault_id,
// both trimmed, equal the trimmed vault id) stands in; unreadable ones are skipped. Failures: the
// store's text, or kMergeBaseStoreFailed for a damaged file of its own or an unlistable folder.
// A base an older version stored under the user key alone counts as none (the merge then runs as
// a first sync, and the next finished sync stores a base again).
Result<std::optional<vault::VaultData>> load_merge_base(const vault::DeviceStore& store, std::string_view vault_id,
                                                        std::span<const std::uint8_t> vault_key);

// One merge-base file of the vault (trimmed id): nothing when there is none (or it is of the older
// form), the store's text when it does not decrypt, kMergeBaseStoreFailed when it is not one
// document. Not normalised.
Result<std::optional<vault::VaultData>> read_merge_base_file(const vault::DeviceStore& store,
                                                             const std::filesystem::path& path,
                                                             std::string_view vault_id,
                                                             std::span<const std::uint8_t> vault_key);

}  // namespace tessaryn::sync
