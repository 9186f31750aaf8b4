/*
 * Takes a vault file downloaded from the sync service through its checks and puts it in place of
 * the local one. A download is first compared with the size and digest the service gave, then
 * opened with the session's key and measured against the current file, and only then written.
 * Installing keeps the original bytes in memory, so that a failure to write the rollback anchor
 * can be undone. The same fetch and checks also serve to confirm that the service's copy has a
 * newer schema stage, which turns the session read-only for sync instead of installing anything.
 */
#include "sync/install.hpp"

#include <algorithm>
#include <filesystem>
#include <future>

#include "common/encoding.hpp"
#include "common/utf8.hpp"
#include "sync/device_state.hpp"
#include "vault/codec/readers.hpp"
#include "vault/model/normalize.hpp"
#include "vault/store/anchors.hpp"
#include "vault/store/container.hpp"
#include "vault/store/key_header.hpp"
#include "vault/store/vault_file_io.hpp"

namespace tessaryn::sync {
namespace {

// Shared by both public install functions, which differ in allow_older. A caller that has already
// validated the bytes passes the candidate and saves one decryption; the check on the written
// bytes is made either way. On success the candidate is handed back for the session to use.
Result<CheckedCandidate> install_candidate(const std::string& path, std::span<const std::uint8_t> bytes,
                                           const vault::VaultFile& current, std::span<const std::uint8_t> key,
                                           bool allow_older, InstallTarget target, const vault::StoreContext& ctx,
                                           std::optional<CheckedCandidate> candidate = std::nullopt) {
  // Read before anything is written, since these bytes are the only means of undoing the install.
  // If they cannot be read, nothing is replaced.
  auto original = vault::read_vault_file_bytes(path, ctx.env);
  if (!original) return fail(Error(kOriginalReadFailed));
  std::string refusal;
  if (!candidate)
    candidate = validate_server_vault_candidate(bytes_text(bytes), current, key, allow_older, ctx, &refusal);
  // The refusal text is filled in only when the key header check says no. Other causes leave it
  // empty and get the general error.
  if (!candidate) return fail(refusal.empty() ? Error(kCandidateRejected) : Error(std::move(refusal)));
  // The bytes read back from the temporary file pass the same check before they replace the file.
  auto check = [&](std::string_view back) -> vault::VaultStatus {
    // Run without a refusal string: the caller gets the install error in any case.
    if (validate_server_vault_candidate(back, current, key, allow_older, ctx)) return {};
    return vault::vault_error(vault::VaultFileErrorKind::InvalidFormat, "candidate");
  };
  // A failure here returns before the anchor is touched, so the anchor goes on describing the
  // original file.
  if (!vault::install_file_checked(path, bytes, check, ctx.env)) return fail(Error(kAtomicInstallFailed));
  // A work copy has no anchor of its own: the live file's is written when the copy is committed.
  if (target == InstallTarget::work_copy) return std::move(*candidate);
  // The anchor is written after the file, with the digest of the very bytes installed. If it came
  // first, a failed install would leave an anchor for a file that is not there.
  if (vault::write_rollback_anchor(path, candidate->file, vault::hex_digest32(bytes), ctx.env)) return std::move(*candidate);
  // The anchor must describe the file left in place: put the original back under its own anchor.
  const auto original_file = vault::read_vault_file(bytes_text(*original));
  // The anchor needs the parsed header as well as the bytes, so an original that does not parse
  // cannot be put back by this path.
  if (!original_file) return fail(Error(kRestoreOriginalFailed));
  if (auto st = restore_original_after_failed_install(path, *original, *original_file, ctx); !st)
    return fail(st.error());
  // Reached when the original was put back successfully. The install as a whole still failed, and
  // the caller must not take over the candidate.
  return fail(Error(kAnchorUpdateFailed));
}

}  // namespace

// A code of nothing but white space counts as no code and takes the plain fetch.
Result<ServerEncryptedVaultDownload> fetch_current_copy(const SyncConnection& connection, std::string_view totp_code,
                                                        const SyncCallEnv& call) {
  return trim_white_space(totp_code).empty() ? fetch_server_vault(connection, call)
                                             : fetch_server_vault_for_connection(connection, totp_code, call);
}

// Decodes the download and holds it to the size and digest stated next to it. This shows that the
// transfer is whole; whether the content belongs to this vault is left to
// validate_server_vault_candidate. `beside` can do other work on the bytes while they are being
// hashed, but it sees them before the digest is confirmed, so its result must be dropped if this
// function fails.
Result<VerifiedCiphertext> verify_server_ciphertext(const ServerEncryptedVaultDownload& download,
                                                    const std::function<void(std::span<const std::uint8_t>)>& beside) {
  auto decoded = base64_decode(trim_white_space(download.ciphertext_base64));
  if (!decoded) return fail(Error(kCiphertextNotBase64));
  VerifiedCiphertext out;
  out.bytes.assign(decoded->begin(), decoded->end());
  // Clears the decoder's buffer once its bytes are copied, so that only out.bytes still holds
  // them.
  std::fill(decoded->begin(), decoded->end(), std::uint8_t{0});
  // The sign is tested before the cast: a size of -1 would otherwise turn into the largest
  // unsigned value.
  if (download.size_bytes < 0 || static_cast<std::uint64_t>(download.size_bytes) != out.bytes.size())
    return fail(Error(kCiphertextSizeMismatch));
  std::future<void> side;
  // The launch policy allows a thread but does not promise one: a deferred call runs inside get()
  // below.
  if (beside) side = std::async(std::launch::async | std::launch::deferred, [&] { beside(out.bytes); });
  out.digest = vault::hex_digest32(out.bytes);
  // Must finish before the function returns, because the task works on out.bytes by reference.
  // get() also passes on an exception thrown by `beside`.
  if (side.valid()) side.get();
  // Compared without regard to case, so a digest in upper-case hex is accepted.
  if (!ascii_iequals(out.digest, download.sha256_hash)) return fail(Error(kCiphertextHashMismatch));
  return out;
}

// Decides whether the bytes may stand in for `current`: same vault, same key mode, supported
// versions, a generation that is not lower, and content that opens with the key. The cheap header
// comparisons come before the decryption. An empty result means refused. The result owns the
// parsed file and the normalised document, so a caller need not open the bytes again.
std::optional<CheckedCandidate> validate_server_vault_candidate(std::string_view bytes, const vault::VaultFile& current,
                                                                std::span<const std::uint8_t> vault_key,
                                                                bool allow_older, const vault::StoreContext& ctx,
                                                                std::string* refusal, bool one_below_allowed) {
  auto file = vault::read_vault_file(bytes);
  if (!file || !vault::check_vault_envelope(*file)) return std::nullopt;
  if (current.version != 2 || file->version != 2 || file->format_version != 2) return std::nullopt;
  if (file->vault_id != current.vault_id || file->key_mode != current.key_mode) return std::nullopt;
  // With the current file at generation 7, a copy at 7 passes and one at 6 is refused, unless
  // allow_older is set, as it is for install_server_vault.
  if (!allow_older && file->generation < current.generation) return std::nullopt;
  auto text = vault::open_vault_with_key(*file, vault_key);
  if (!text) return std::nullopt;
  auto data = vault::read_vault_data_a(text->view());
  if (!data) return std::nullopt;
  // Checked before anything of the document goes on: a header wrapped under a replaced password
  // still opens with this key, and must not be installed or merged.
  if (auto st = vault::check_key_header(ctx.device_store(ctx.locations()), *file, data->sync_metadata.security_epoch,
                                        vault::kOlderKeyHeaderFromServer, one_below_allowed);
      !st) {
    // The only refusal that comes with a reason; for the others the string is left as the caller
    // passed it.
    if (refusal != nullptr) *refusal = st.error();
    return std::nullopt;
  }
  // Read before normalising, which works on the document in place, so this is the version as
  // stored in the file. confirm_sync_schema_upgrade depends on that value.
  const std::uint32_t stored_schema = data->sync_metadata.schema_version;
  vault::normalize_vault_data(*data, ctx.model);
  return CheckedCandidate{std::move(*file), std::move(*data), stored_schema};
}

// Refuses a generation lower than the current file's. `checked`, if given, must be the result for
// these same bytes, as it is returned without being compared with them.
Result<CheckedCandidate> install_current_server_vault(const std::string& path, std::span<const std::uint8_t> bytes,
                                                      const vault::VaultFile& current,
                                                      std::span<const std::uint8_t> vault_key,
                                                      InstallTarget target, const vault::StoreContext& ctx,
                                                      std::optional<CheckedCandidate> checked) {
  return install_candidate(path, bytes, current, vault_key, false, target, ctx, std::move(checked));
}

// Accepts a lower generation, which restoring an older version needs. The bytes are validated
// here, as there is no candidate to pass in.
Result<CheckedCandidate> install_server_vault(const std::string& path, std::span<const std::uint8_t> bytes,
                                              const vault::VaultFile& current,
                                              std::span<const std::uint8_t> vault_key,
                                              InstallTarget target, const vault::StoreContext& ctx) {
  return install_candidate(path, bytes, current, vault_key, true, target, ctx);
}

// The returned check keeps a reference to `expected`, not a copy, so that object must live until
// the check has run.
vault::ReadBackCheck envelope_read_back_equal_to(const vault::VaultFile& expected) {
  return [&expected](std::string_view back) -> vault::VaultStatus {
    auto file = vault::read_vault_file(back);
    if (!file) return vault::vault_error(vault::VaultFileErrorKind::Json);
    if (auto st = vault::check_vault_envelope(*file); !st) return st;
    if (!vault::vault_file_equals(*file, expected))
      return vault::vault_error(vault::VaultFileErrorKind::InvalidFormat, "envelope");
    return {};
  };
}

// Puts the file back first and its anchor second, the same order as an install. The two errors
// tell how far it got: after kRestoreAnchorFailed the original file is back, but its anchor was
// not written.
Status restore_original_after_failed_install(const std::string& path, std::span<const std::uint8_t> original,
                                             const vault::VaultFile& original_file, const vault::StoreContext& ctx) {
  if (!vault::install_file_checked(path, original, envelope_read_back_equal_to(original_file), ctx.env))
    return fail(Error(kRestoreOriginalFailed));
  if (!vault::write_rollback_anchor(path, original_file, vault::hex_digest32(original), ctx.env))
    return fail(Error(kRestoreAnchorFailed));
  return ok();
}

Status keep_local_copy_before_replace(const vault::VaultSession& session, std::string_view backup_dir,
                                      std::string_view local_digest, const vault::StoreContext& ctx) {
  std::error_code ec;
  // A work copy holds the live file's bytes under a temporary name: the copy is of the live file.
  const std::string& vault_file = session.is_work_copy() ? session.work_copy_of : session.path;
  // With no backup hook or no regular file there is nothing to copy, and this is not an error. An
  // error from the file test lands in `ec` and counts as no file.
  if (!ctx.hooks.backups.create_versioned_backup || !std::filesystem::is_regular_file(vault_file, ec)) return ok();
  auto copied = ctx.hooks.backups.create_versioned_backup(vault_file, std::string(backup_dir),
                                                          session.data.backup_settings.local.keep_latest);
  // A failed copy is tolerated when the local file still has the digest of the last sync, as it
  // then holds no change made since. Otherwise the error stops the caller from replacing changes
  // that have no copy.
  if (copied || ascii_iequals(local_digest, session.data.server_sync.last_sync_hash)) return ok();
  return fail(copied.error());
}

// Confirms from the service's actual copy, fetched and validated afresh, that its document has a
// stored schema version other than 0. If so, the session is set read-only for sync and an outcome
// describing both sides is returned; if not, the session is left as it was.
Result<SchemaUpgradeCheck> confirm_sync_schema_upgrade(vault::VaultSession& session, const SyncConnection& connection,
                                                       std::string_view totp_code, const SyncCallEnv& call,
                                                       const vault::StoreContext& ctx,
                                                       std::uint64_t generation_before) {
  auto download = fetch_current_copy(connection, totp_code, call);
  if (!download) return fail(download.error());
  auto verified = verify_server_ciphertext(*download);
  if (!verified) return fail(verified.error());
  vault::VaultFile reference = session.file;
  // Lowers the bar to the generation from before the caller's own change. With the session at 12
  // and generation_before 10, a server copy at 10 or 11 still passes; 0 means no such bound. Only
  // the copy in `reference` is altered.
  if (generation_before != 0) reference.generation = std::min(reference.generation, generation_before);
  auto candidate = validate_server_vault_candidate(bytes_text(verified->bytes), reference,
                                                   session.vault_key.span(), false, ctx);
  if (!candidate) return fail(Error(kRemoteValidationFailed));
  if (candidate->stored_schema_version == 0) return SchemaUpgradeCheck{};

  std::string local_text;
  std::string local_digest;
  // Such a session is described by writing out the file it holds in memory, without reading its
  // path. Otherwise both digest and text come from the file on disk.
  if (session.remote_ephemeral) {
    const WipedString text = vault::write_vault_file_text(session.file);
    local_text.assign(text.data(), text.size());
    local_digest = vault::hex_digest32(text_bytes(local_text));
  } else {
    auto digest = vault::read_vault_file_with_hash(session.path, ctx.env);
    if (!digest) return fail(digest.error());
    local_digest = std::move(*digest);
    auto bytes = vault::read_vault_file_bytes(session.path, ctx.env);
    if (!bytes) return fail(Error(kLocalReadFailed));
    local_text.assign(bytes_text(*bytes));
  }
  const auto local_format = vault::inspect_vault_format(local_text);
  const auto remote_format = vault::inspect_vault_format(bytes_text(verified->bytes));

  vault::VaultData& doc = session.data;
  doc.server_sync.status = std::string(vault::sync_status::sync_schema_read_only);
  // Nothing may be uploaded in this state, so the pending mark is dropped. The document is changed
  // in the session only; the device state is refreshed right after, so that it records the new
  // status.
  doc.backup_settings.remote.pending = false;
  if (auto st = refresh_device_sync_state(ctx.device_store(ctx.locations()), doc); !st) return fail(st.error());

  SchemaUpgradeCheck out;
  out.confirmed = true;
  out.outcome = build_sync_outcome(vault::sync_status::sync_schema_read_only, kSchemaReadOnlyMessage,
                                   download->version_tag, local_digest, verified->digest, download->updated_at,
                                   *ctx.env.clock);
  // A header that cannot be inspected, or one without a generation, is reported as 0.
  out.outcome.local_generation = local_format && local_format->generation ? *local_format->generation : 0;
  out.outcome.remote_generation = remote_format && remote_format->generation ? *remote_format->generation : 0;
  return out;
}

}  // namespace tessaryn::sync
