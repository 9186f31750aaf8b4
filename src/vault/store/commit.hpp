#pragma once
// The one road of every change to the unlocked vault: stamp it for sync, mark the on-change
// backups, mirror the sync settings into this device's state, seal a storable copy of the working
// document into a new envelope (generation + 1, fresh nonce), replace the vault file atomically
// with its rollback anchor and work database, then make a due automatic backup. The caller holds
// the session lock for the whole call.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "vault/model/document.hpp"
#include "vault/store/store_context.hpp"
#include "vault/store/vault_state.hpp"

namespace tessaryn::vault {

inline constexpr std::string_view kSaveVaultFailed = "保存保险库失败";

// Sets aside, while it lives, the members of a document that belong to this device alone and are
// never stored, synced or compared: the drafts, the sync bookkeeping texts of `server_sync`, and
// the remote backup target's last time and pending flag (`sync_token` is never written at all).
// They are blank meanwhile and go back when it goes.
class DeviceLocalParts {
 public:
  explicit DeviceLocalParts(VaultData& doc);
  ~DeviceLocalParts();
  DeviceLocalParts(const DeviceLocalParts&) = delete;
  DeviceLocalParts& operator=(const DeviceLocalParts&) = delete;
  // The parts go to another document when this one ends.
  void put_into(VaultData& other) { doc_ = &other; }

 private:
  static constexpr std::size_t kTexts = 7;
  static std::string* member(ServerSyncSettings& s, std::size_t i);
  VaultData* doc_;
  std::vector<VaultDraft> drafts_;
  std::string texts_[kTexts];
  std::string last_backup_at_;
  bool pending_;
};

// The compact text of the document as the file stores it: drafts, the sync credentials, this
// device's sync bookkeeping and the remote backup target's last time and pending flag removed.
// The document itself ends as it was.
WipedString storable_text(VaultData& document);
// The same with the records and recycle bin already written from this document.
WipedString storable_text(VaultData& document, const WrittenEntities& entities);

// Moves the parts a stored document never carries (drafts, the sync credentials and bookkeeping,
// the remote backup target's last time and pending flag) from one document into another, as
// when a document read from a file takes the place of the working one.
void move_device_local_parts(VaultData& from, VaultData& to);

// What a commit changed: vault content (records, categories, projects, templates, reminders,
// settings; captured logins and imports), or only password-health data (scan results, breach
// caches), which takes no on-change backup, local or remote: a scan must not fill the backups.
enum class CommitKind : std::uint8_t { content, health_only };

// Whether the local backup target asks for a backup after a commit of this kind.
bool automatic_backup_due(const BackupAutomationTarget& local, std::chrono::system_clock::time_point now,
                          CommitKind kind = CommitKind::content);

// A new sealed envelope of the working document; "保存保险库失败". The session is left as it was:
// the device-local parts are set aside while the text is written, not copied with the document.
// With `above_generation`, the new envelope's generation also exceeds that one.
Result<VaultFile> seal_vault_data(VaultSession& session, const StoreContext& ctx, std::uint64_t above_generation = 0);
// The same for the document's stored text as storable_text gave it, for a caller that keeps the
// text for another use.
Result<VaultFile> seal_vault_text(VaultSession& session, std::string_view text, const StoreContext& ctx,
                                  std::uint64_t above_generation = 0);

// File, then anchor, then the session takes the envelope, then the work database (a work copy:
// the file alone). Once the file
// is replaced the session holds the new envelope, even when the anchor or the work database then
// fails, so the next seal never reuses the generation on disk. With `identity`, the
// envelope_identity of `sealed` is put there once the file is written.
Status write_vault_to_disk(VaultSession& session, VaultFile sealed, const StoreContext& ctx,
                           std::string* identity = nullptr);

// The digest (BLAKE3) of what makes a sealed envelope the one it is (its generation, nonces and
// ciphertexts): equal for the envelope a commit sealed and nothing else.
std::string envelope_identity(const VaultFile& file);

// commit_vault_change without the backup steps (a write that is a side effect: an alignment at
// unlock, the master-password change, housekeeping).
Status persist_vault_now(VaultSession& session, const StoreContext& ctx);
Status commit_vault_change(VaultSession& session, const StoreContext& ctx, CommitKind kind = CommitKind::content);
// A content commit whose new generation is above `generation` as well as above the file's: what
// a forced upload or an adopted server copy writes, so generations only grow on every side.
Status commit_vault_change_above(VaultSession& session, std::uint64_t generation, const StoreContext& ctx);

}  // namespace tessaryn::vault
