/*
 * Sends an encrypted vault file to the sync server and records the result. The two commands at the
 * end run upload_session under the session lock: it settles the file text, fetches the server's
 * copy, applies the overwrite guard, raises the generation when needed, sends, checks the returned
 * summary and then marks the document as synced. Sending goes down through upload_sync_vault and
 * post_under_rollout to post_upload. Refusal classes come back up as error codes, which
 * answer_refused_upload sorts into outcomes and errors. Text, digest and generation must describe
 * the same file, so the text and digest are taken again after the file is rewritten.
 */
#include "sync/upload.hpp"

#include "common/encoding.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "json/json_out.hpp"
#include "sync/device_state.hpp"
#include "sync/install.hpp"
#include "sync/merge_base.hpp"
#include "sync/record.hpp"
#include "vault/store/commit.hpp"
#include "vault/store/container.hpp"
#include "vault/store/replica_id.hpp"
#include "vault/store/session.hpp"
#include "vault/store/vault_file_io.hpp"

namespace tessaryn::sync {
namespace {

namespace status = vault::sync_status;

inline constexpr std::string_view kUploadedMessage = "已上传本地加密 vault.enc 到自有服务器";
inline constexpr std::string_view kUploadedFallbackMessage = "新同步协议等待放行；已继续使用兼容同步";
inline constexpr std::string_view kRemoteUploadedMessage = "远程临时会话已上传服务器，本地仍不保留下载副本";
inline constexpr std::string_view kRemoteUploadedFallbackMessage = "新同步协议等待放行；远程临时会话已继续使用兼容同步";

WipedString upload_body(const VaultUpload& upload, UploadTarget target, const vault::VaultFormatInfo& format,
                        std::string_view operation_id, std::uint32_t sync_schema) {
  json::JsonOut body;
  // Base64 needs four characters per started group of three bytes, and 512 more leave room for the
  // other fields: 1000 bytes of text give 334 * 4 + 512 = 1848.
  body.reserve((upload.text.size() + 2) / 3 * 4 + 512);
  body.begin_object();
  body.key("ciphertext_base64");
  body.base64_string(text_bytes(upload.text));
  body.key("sha256_hash");
  body.string(upload.digest);
  body.key("version_tag");
  body.string(upload.version_tag);
  body.key("format_version");
  body.u64(format.format_version);
  body.key("generation");
  // A file without a generation is announced as generation 0.
  body.u64(format.generation.value_or(0));
  if (target == UploadTarget::vault) {
    body.key("expected_previous_generation");
    // An absent value is sent as an explicit null, which keeps "no known generation" apart from
    // generation 0.
    if (upload.expected_previous_generation)
      body.u64(*upload.expected_previous_generation);
    else
      body.null();
  }
  body.key("sync_schema");
  body.u64(sync_schema);
  body.key("security_epoch");
  // An epoch of 0 is sent as 1. post_under_rollout applies the same clamp when it asks for the
  // operation id, so the id and the body agree on the epoch.
  body.u64(std::max<std::uint64_t>(upload.security_epoch, 1));
  body.key("operation_id");
  body.string(operation_id);
  body.key("rekey");
  body.boolean(upload.rekey);
  body.end_object();
  return body.take();
}

// One POST; its 2xx body, or the refusal class (failed when nothing readable came back).
tl::expected<WipedString, RefusalClass> post_upload(const SyncConnection& connection, UploadTarget target,
                                                    std::string_view totp_code, WipedString body,
                                                    const SyncCallEnv& call) {
  auto prepared = target == UploadTarget::vault
                      ? build_totp_sync_request(connection, kMethodPost, "", totp_code)
                      : build_sync_server_request(connection, kMethodPost, "backups", totp_code);
  if (!prepared) return tl::unexpected(RefusalClass::failed);
  attach_json(*prepared, std::move(body));
  SyncAnswer answer = send_sync_request(*prepared, call, call.small_answer_cap);
  if (!answer.answered) return tl::unexpected(RefusalClass::failed);
  const std::string_view text(answer.body.data(), answer.body.size());
  // The status is tested before the body's readability, so a refusal whose body could not be read
  // is still classified, from its status and an empty text.
  if (!answer.success()) return tl::unexpected(classify_upload_refusal(answer.status, answer.body_readable ? text : "").kind);
  // A success status without a readable body also counts as failed, because the summary the
  // callers must check is missing. It does not tell whether the server stored the file.
  if (!answer.body_readable) return tl::unexpected(RefusalClass::failed);
  return std::move(answer.body);
}

// The shared steps of both commands, with the session lock held.
Result<ServerSyncOutcome> upload_session(vault::VaultSession& session, bool force, std::string_view totp_code,
                                         const vault::StoreContext& ctx, const SyncEnv& env, bool remote) {
  const Clock& clock = *ctx.env.clock;
  vault::VaultData& doc = session.data;
  // A local session is committed first because take_text reads the bytes to send back from the
  // file on disk. A remote session skips this and is sent from the file held in memory.
  if (!remote)
    if (auto st = vault::commit_vault_change(session, ctx); !st) return fail(st.error());
  auto connection = resolve_sync_connection(doc, env.env);
  if (!connection) return fail(connection.error());
  doc.server_sync = *connection;

  std::string text;
  // Replaces the content of text: from session.file for a remote session, from the file at
  // session.path otherwise. It does not touch local_digest, so the digest must be computed again
  // after each call.
  auto take_text = [&]() -> Status {
    if (remote) {
      const WipedString t = vault::write_vault_file_text(session.file);
      if (t.size() == 0) return fail(Error(kRemoteSessionSerializeFailed));
      text.assign(t.data(), t.size());
      return ok();
    }
    auto bytes = vault::read_vault_file_bytes(session.path, ctx.env);
    if (!bytes) return fail(Error(kLocalVaultUnreadable));
    text.assign(bytes_text(*bytes));
    return ok();
  };
  if (auto st = take_text(); !st) return fail(st.error());
  std::string local_digest = vault::hex_digest32(text_bytes(text));

  // With force a failed fetch looks like an absent copy, so the upload goes on with no server
  // digest, file or generation to compare with.
  auto copy = fetch_server_copy(*connection, totp_code, force, env.call);
  if (!copy) return fail(copy.error());
  if (!force && !upload_guard_passes(*copy, local_digest, doc.server_sync.last_sync_hash)) {
    // A conflict is a successful result with its own status, not an error. Nothing has been sent
    // at this point, and a local session also notes the status in the device state.
    doc.server_sync.status = std::string(status::conflict);
    if (!remote)
      if (auto st = refresh_device_sync_state(env.store, doc); !st) return fail(st.error());
    return new_sync_outcome(status::conflict, remote ? kRemoteSessionConflictMessage : kUploadConflictMessage,
                            copy->version_tag, local_digest, copy->digest, clock);
  }
  // Taken before the generation may be raised below, because the schema upgrade confirmation after
  // a refusal is given the generation from before that step.
  const std::uint64_t generation_before = session.file.generation;
  // Kept to undo the stamps of record_kept_over if the commit that should store them fails.
  const vault::SyncMetadata metadata_before = doc.sync_metadata;
  bool kept_over = false;
  if (!remote && force && copy->present && !ascii_iequals(copy->digest, local_digest)) {
    // The user keeps this version over the server's: it is recorded as made after that one, or
    // a device whose upload it replaces would take it for a sibling and merge the discarded
    // content back. A copy that does not open with this key has no stamps to take.
    auto discarded = validate_server_vault_candidate(bytes_text(copy->file), session.file,
                                                     session.vault_key.span(), true, ctx);
    if (discarded) {
      if (auto st = record_kept_over(doc, discarded->data, ctx); !st) return fail(st.error());
      kept_over = true;
    }
  }
  // Equal generations also need a raise: with 7 on both sides the file is committed above 7, while
  // a server at 5 leaves a local 7 alone. kept_over is enough by itself, since the new stamps are
  // so far only in the document and must get into the file before it is sent.
  if (!remote && (kept_over || (copy->generation && *copy->generation >= session.file.generation))) {
    // Generations only grow: the version sent goes above the server's (a forced upload over
    // another device's newer copy), so no device takes it for an older one, and a later replay
    // of the server's copy reads as the rollback it is.
    if (auto st = vault::commit_vault_change_above(session, copy->generation.value_or(0), ctx); !st) {
      doc.sync_metadata = metadata_before;
      return fail(st.error());
    }
    doc.server_sync = *connection;
    if (auto st = take_text(); !st) return fail(st.error());
    local_digest = vault::hex_digest32(text_bytes(text));
  }

  VaultUpload upload;
  // The text and digest are views into local strings, which must stay unchanged until the upload
  // has returned.
  upload.text = text;
  upload.digest = local_digest;
  upload.version_tag = now_rfc3339(clock);
  upload.totp_code = totp_code;
  // This is the generation of the fetched copy, not the raised one: over a server copy at 9, the
  // file sent is above 9 and the expected value is 9.
  upload.expected_previous_generation = copy->generation;
  upload.sync_schema = doc.sync_metadata.schema_version;
  upload.security_epoch = doc.sync_metadata.security_epoch;
  // A pending re-key is sent as one, which also rules out the second try with schema 0 in
  // post_under_rollout.
  upload.rekey = doc.server_sync.status == status::rekey_pending;
  const auto load_replica = [&](std::string_view vault_id) { return vault::load_sync_replica_id(ctx, vault_id); };
  auto uploaded = upload_sync_vault(*connection, upload, load_replica, env.call, *ctx.env.random);
  if (!uploaded)
    return answer_refused_upload(session, *connection, uploaded.error(), totp_code, local_digest, copy->digest, ctx,
                                 env, generation_before);
  // Checked before any sync mark is made, so a summary that does not match the bytes sent never
  // becomes the last-synced state.
  if (auto st = check_upload_summary(uploaded->summary, text, local_digest); !st) return fail(st.error());

  const bool waiting = uploaded->schema_rollout_waiting;
  // Waiting for the rollout takes precedence over the remote status, so a remote session that fell
  // back is recorded as waiting too.
  const std::string_view recorded =
      waiting ? status::schema_rollout_waiting : (remote ? status::remote_ephemeral_synced : status::synced);
  mark_server_synced(doc.server_sync, uploaded->summary.version_tag, uploaded->summary.sha256_hash, local_digest,
                     recorded, clock);
  // The generation is read from the text that was sent. A text without one leaves the noted
  // generation as it was.
  if (auto format = vault::inspect_vault_format(text); format && format->generation)
    note_synced_generation(doc.server_sync, *format->generation);
  if (remote) {
    // The marks changed the document after the bytes were sent, so it is sealed again into the
    // in-memory file, from which the next remote upload takes its text.
    auto sealed = vault::seal_vault_data(session, ctx);
    if (!sealed) return fail(sealed.error());
    session.file = std::move(*sealed);
    session.dirty = false;
  } else {
    if (auto st = mirror_sync_settings_to_device_state(env.store, doc); !st) return fail(st.error());
    // Both sides now hold this document: it is the common base of the next merge.
    if (auto st = save_merge_base(env.store, session.file.vault_id, doc, session.vault_key.span()); !st) return fail(st.error());
  }
  const std::string_view message = remote ? (waiting ? kRemoteUploadedFallbackMessage : kRemoteUploadedMessage)
                                          : (waiting ? kUploadedFallbackMessage : kUploadedMessage);
  // The outcome says synced even after the fall-back; there only the message and the status
  // recorded in the document show the waiting.
  return new_sync_outcome(status::synced, message, uploaded->summary.version_tag, local_digest,
                          uploaded->summary.sha256_hash, clock);
}

}  // namespace

// The re-key flag matters only for a rollout refusal. The code it then gives is the one
// answer_refused_upload recognises to mark the re-key as pending.
std::string_view map_sync_upload_error(RefusalClass kind, bool rekey) {
  switch (kind) {
    case RefusalClass::rollout_not_enabled: return rekey ? kRolloutWaitingForRekey : kRolloutNotEnabled;
    case RefusalClass::upgrade_required: return kUpgradeRequired;
    case RefusalClass::conflict: return kServerSyncConflict;
    case RefusalClass::failed: break;
  }
  return kUploadFailed;
}

Result<RolloutAnswer> post_under_rollout(const SyncConnection& connection, const VaultUpload& upload,
                                         UploadTarget target, const vault::ReplicaIdLoader& load_replica_id,
                                         const SyncCallEnv& call, RandomSource& random) {
  // A format supplied by the caller is used as it stands and must belong to this text. Otherwise
  // the text is inspected here, and an unreadable one fails before anything is sent.
  auto format = upload.format ? Result<vault::VaultFormatInfo>(*upload.format) : vault::inspect_vault_format(upload.text);
  if (!format) return fail(format.error());
  auto operation_id = vault::sync_upload_operation_id(connection, std::max<std::uint64_t>(upload.security_epoch, 1),
                                                      upload.rekey, load_replica_id, random);
  if (!operation_id) return fail(operation_id.error());
  auto first = post_upload(connection, target, upload.totp_code,
                           upload_body(upload, target, *format, *operation_id, upload.sync_schema), call);
  if (first) return RolloutAnswer{std::move(*first), false};
  // With schema 1, epoch 1 and no re-key, a rollout refusal leads to the second POST; with epoch 2
  // the same refusal is returned as kRolloutNotEnabled.
  const bool fall_back = first.error() == RefusalClass::rollout_not_enabled && !upload.rekey &&
                         upload.security_epoch < 2 && upload.sync_schema != 0;
  if (!fall_back) return fail(Error(map_sync_upload_error(first.error(), upload.rekey)));
  // The first body was moved into its request, so it is built anew, differing only in the schema.
  // There is no third try: a refusal here is final.
  auto second = post_upload(connection, target, upload.totp_code,
                            upload_body(upload, target, *format, *operation_id, 0), call);
  if (second) return RolloutAnswer{std::move(*second), true};
  return fail(Error(map_sync_upload_error(second.error(), upload.rekey)));
}

Result<VaultUploadResult> upload_sync_vault(const SyncConnection& connection, const VaultUpload& upload,
                                            const vault::ReplicaIdLoader& load_replica_id, const SyncCallEnv& call,
                                            RandomSource& random) {
  auto answer = post_under_rollout(connection, upload, UploadTarget::vault, load_replica_id, call, random);
  if (!answer) return fail(answer.error());
  auto read = read_server_encrypted_vault_envelope(std::string_view(answer->body.data(), answer->body.size()));
  if (!read) return fail(Error(kUploadFailed));
  return VaultUploadResult{std::move(read->vault), answer->schema_rollout_waiting};
}

Result<ServerCopy> fetch_server_copy(const SyncConnection& connection, std::string_view totp_code, bool force,
                                     const SyncCallEnv& call) {
  auto download = fetch_current_copy(connection, totp_code, call);
  if (!download) {
    if (force || download.error() == kFetchNotFound) return ServerCopy{};
    return fail(download.error());
  }
  ServerCopy copy;
  copy.present = true;
  // The announced digest is taken without comparing it to the decoded bytes. If decoding fails,
  // the copy still counts as present, with its digest but no generation or file.
  copy.digest = download->sha256_hash;
  copy.version_tag = download->version_tag;
  auto decoded = base64_decode(trim_white_space(download->ciphertext_base64));
  if (decoded) {
    const std::string_view text = bytes_text(*decoded);
    auto format = vault::inspect_vault_format(text);
    // A first-format file leaves the generation empty, so it cannot cause a raise by itself and
    // the expected previous generation is sent as null.
    if (format && format->format_version >= 2) copy.generation = format->generation;
    copy.file.assign(decoded->begin(), decoded->end());
    std::fill(decoded->begin(), decoded->end(), std::uint8_t{0});
  }
  return copy;
}

bool upload_guard_passes(const ServerCopy& copy, std::string_view local_digest, std::string_view last_sync_hash) {
  if (!copy.present) return true;
  // An empty last-synced hash means there is no sync to compare with, and must not match an empty
  // announced digest. If the last sync and the server both have digest A, a local B may replace
  // it; a server at C is a conflict unless the local file is C as well.
  if (!last_sync_hash.empty() && copy.digest == last_sync_hash) return true;
  return copy.digest == local_digest;
}

Status check_upload_summary(const ServerEncryptedVaultSummary& summary, std::string_view text,
                            std::string_view digest) {
  // The sign is tested before the cast, which would turn -1 into a huge unsigned number. The size
  // is that of the file text, not of its longer base64 form.
  if (summary.size_bytes < 0 || static_cast<std::uint64_t>(summary.size_bytes) != text.size())
    return fail(Error(kUploadSizeMismatch));
  if (!ascii_iequals(summary.sha256_hash, digest)) return fail(Error(kUploadSummaryMismatch));
  return ok();
}

Result<ServerSyncOutcome> answer_refused_upload(vault::VaultSession& session, const SyncConnection& connection,
                                                std::string_view refusal, std::string_view totp_code,
                                                std::string_view local_digest, std::string_view remote_digest,
                                                const vault::StoreContext& ctx, const SyncEnv& env,
                                                std::uint64_t generation_before) {
  // Refusals are told apart by their code strings, so the codes from map_sync_upload_error must
  // reach this point unchanged.
  if (refusal == kUpgradeRequired) {
    auto confirmed = confirm_sync_schema_upgrade(session, connection, totp_code, env.call, ctx, generation_before);
    if (!confirmed) return fail(confirmed.error());
    if (!confirmed->confirmed) return fail(Error(kUpgradeConfirmationFailed));
    return confirmed->outcome;
  }
  if (refusal == kRolloutWaitingForRekey) {
    mark_rekey_pending(session.data);
    if (auto st = refresh_device_sync_state(env.store, session.data); !st) return fail(st.error());
    // The held-back re-key is answered as an outcome, not an error, with an empty version tag
    // because nothing was stored.
    return new_sync_outcome(status::rekey_pending, kRekeyWaitingMessage, "", local_digest, remote_digest,
                            *ctx.env.clock);
  }
  return fail(Error(refusal));
}

Result<ServerSyncOutcome> server_sync_upload(vault::VaultState& state, bool force, std::string_view totp_code,
                                             const vault::StoreContext& ctx, const SyncEnv& env) {
  return vault::require_unlocked_vault(state, [&](vault::VaultSession& session) {
    return upload_session(session, force, totp_code, ctx, env, false);
  });
}

Result<ServerSyncOutcome> server_sync_upload_remote_session(vault::VaultState& state, bool force,
                                                            std::string_view totp_code,
                                                            const vault::StoreContext& ctx, const SyncEnv& env) {
  return vault::require_unlocked_vault(state, [&](vault::VaultSession& session) -> Result<ServerSyncOutcome> {
    // Tested with the lock held and before any work, because the remote path skips the local
    // commit, the device state and the merge base that an ordinary session needs.
    if (!session.remote_ephemeral) return fail(Error(kNotRemoteSession));
    return upload_session(session, force, totp_code, ctx, env, true);
  });
}

}  // namespace tessaryn::sync
