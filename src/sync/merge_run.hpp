#pragma once
// The merge run: when both the local vault and the server copy changed since the version they
// last agreed on, the three documents (the stored merge base, the session's, the server's) are
// merged place by place, written as the next local version, uploaded under the newer sync schema
// and checked against the server's answer.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/result.hpp"
#include "sync/credentials.hpp"
#include "sync/install.hpp"
#include "sync/outcome.hpp"
#include "sync/server_answers.hpp"
#include "sync_merge/merge.hpp"
#include "vault/model/types.hpp"
#include "vault/store/store_context.hpp"
#include "vault/store/vault_state.hpp"

namespace tessaryn::sync {

inline constexpr std::string_view kMergeValidationFailed = "remote_vault_merge_validation_failed";
inline constexpr std::string_view kSecurityEpochConflict = "security_epoch_conflict";
inline constexpr std::string_view kMergeLocalWriteFailed = "vault_merge_local_write_failed";
inline constexpr std::string_view kMergeGenerationNotAdvanced = "vault_merge_generation_not_advanced";
inline constexpr std::string_view kMergeDigestMissing = "vault_merge_current_digest_missing";
inline constexpr std::string_view kMergeDigestMismatch = "vault_merge_current_digest_mismatch";

// Whether the two sides' security epochs allow a merge: equal epochs with at most one operation
// id or the same one, the server one re-key ahead, or this device one re-key ahead while its
// re-key waits for the server.
bool security_epochs_mergeable(const vault::SyncMetadata& local, const vault::SyncMetadata& remote,
                               bool rekey_pending);

// The key header the merged file is sealed under: the server's after a re-key made elsewhere
// (its epoch is higher), this device's while its own re-key waits or when it is the newer one;
// on equal epochs the envelope of the higher generation. Its generation is raised to the larger
// of both, so the seal lands above both sides. Only the header: the seal writes the ciphertext.
bool merge_takes_remote_envelope(const vault::VaultFile& local, const vault::VaultFile& remote,
                                 const vault::SyncMetadata& local_meta, const vault::SyncMetadata& remote_meta,
                                 bool rekey_pending);
vault::VaultFile merged_envelope(const vault::VaultFile& local, const vault::VaultFile& remote,
                                 const vault::SyncMetadata& local_meta, const vault::SyncMetadata& remote_meta,
                                 bool rekey_pending);

// The merged document of the three: the remote document with each tracked section and the
// record entities merged place by place, and the merge of the local and remote metadata; the
// members this device keeps of its own are the caller's to set. `remote` may be consumed (its
// metadata stays). kMergeFormatInvalid on a shape the merge cannot take.
Result<vault::VaultData> merge_documents(vault::VaultData& base, vault::VaultData& local, vault::VaultData& remote,
                                         RemoteLineage lineage);

// The caller holds the session exclusively (a sync run). Keeps this device's sign-in history and
// health findings, as a download does. The server copy is merged as a sibling when it does not
// descend from the base, or when the caller already knows it is one (`sibling`). `base` is
// consumed by the merge. `candidate` is the server copy as validate_server_vault_candidate read
// it (older generations allowed; empty when it failed), so the caller can read it beside the base.
Result<ServerSyncOutcome> sync_schema_upgrade_merge(vault::VaultSession& session, const SyncConnection& connection,
                                                    vault::VaultData& base,
                                                    const ServerEncryptedVaultDownload& download,
                                                    std::optional<CheckedCandidate> candidate,
                                                    std::uint64_t local_generation, std::uint64_t remote_generation,
                                                    bool save_merge_base, const vault::StoreContext& ctx,
                                                    const SyncEnv& env, bool sibling = false);

}  // namespace tessaryn::sync
