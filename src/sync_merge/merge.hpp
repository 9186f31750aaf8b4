#pragma once
// The three-way merge of vault documents, place by place, over value trees: which side's value
// survives is decided by equality with the base and by the version stamps and tombstones each
// side's metadata holds. Pure and reentrant; it changes no metadata and cannot fail.
#include <string>

#include <nlohmann/json.hpp>

#include "sync_merge/recording.hpp"

namespace tessaryn::sync {

// The stamp indexes of the three sides of one merge, built once for all of its sections.
// Keeps pointers into the metadata, which must outlive it.
struct MergeEvidence {
  MergeEvidence(const SyncMetadata& base, const SyncMetadata& local, const SyncMetadata& remote)
      : base(base), local(local), remote(remote) {}
  StampIndex base;
  StampIndex local;
  StampIndex remote;
};

// The merged value at `path` of the base, local and remote values there (null where missing); a
// null result means the place is absent from the merged document.
//
// Where only one side changed, stamps newer than the base's on both sides can give the place to
// the unchanged side; when that side is equal to the base and all three values are objects (or
// arrays merged by id), the merge descends instead of copying the base's whole value, so a change
// made and undone on one side does not wipe the other side's changes around it.
nlohmann::json merge_sync_values(const nlohmann::json& base, const nlohmann::json& local,
                                 const nlohmann::json& remote, const std::string& path,
                                 const MergeEvidence& evidence);

// The merged document's metadata from the local and remote metadata: the remote's maps, with every
// local entry added that is missing there or strictly newer; the larger security epoch (with the
// local operation id when the local epoch is larger), the larger counter, schema 1.
SyncMetadata merge_sync_metadata(const SyncMetadata& local, const SyncMetadata& remote);

}  // namespace tessaryn::sync
