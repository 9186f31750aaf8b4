#pragma once
// The three-way merge of vault documents, place by place, over value trees: which side's value
// survives is decided by equality with the base and by the version stamps and tombstones each
// side's metadata holds. Pure and reentrant; it changes no metadata and cannot fail.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "sync_merge/recording.hpp"

namespace tessaryn::sync {

// How the remote side stands to the base: a later version of it, or a sibling that an upload put
// on the server beside it without having seen it (the upload route does not check what it
// replaces), so "unchanged since the base" says nothing about what the remote knows.
enum class RemoteLineage : std::uint8_t { descends, sibling };

// The stamp indexes of the three sides of one merge, built once for all of its sections.
// Keeps pointers into the metadata, which must outlive it.
struct MergeEvidence {
  MergeEvidence(const SyncMetadata& base, const SyncMetadata& local, const SyncMetadata& remote,
                RemoteLineage lineage = RemoteLineage::descends)
      : base(base), local(local), remote(remote), lineage(lineage) {}
  StampIndex base;
  StampIndex local;
  StampIndex remote;
  RemoteLineage lineage;
};

// The merged value at `path` of the base, local and remote values there (null where missing); a
// null result means the place is absent from the merged document.
//
// Where only one side changed, stamps newer than the base's on both sides can give the place to
// the unchanged side; when that side is equal to the base and all three values are objects (or
// arrays merged by id), the merge descends instead of copying the base's whole value, so a change
// made and undone on one side does not wipe the other side's changes around it.
//
// With a sibling remote no side is taken whole for being equal to the base: the merge goes down
// through objects and id-keyed arrays whatever shape the base has there, an element one side lacks
// goes by the other side's stamps against its tombstone (kept when it has none), and leaves by
// their stamps.
nlohmann::json merge_sync_values(const nlohmann::json& base, const nlohmann::json& local,
                                 const nlohmann::json& remote, const std::string& path,
                                 const MergeEvidence& evidence);

// The two decisions of the merge that do not look at values, for a merge over another form of
// the same values (the sync run's typed records): where only one side changed a place since the
// base (`local_unchanged` says which did not), whether both changed below it since the base and
// the unchanged side's newest stamp is strictly newer, which gives the place to it;
bool unchanged_side_wins(const MergeEvidence& evidence, const std::string& path, bool local_unchanged);
// and where one side holds an element at `path` of an id-keyed array and the other does not,
// whether the remote side's holding or lacking it wins: the newest evidence under the element
// decides (the holder's newest stamp against the other's tombstone), the local side on a tie, and
// with no evidence at all an element no base had stays with the side that holds it.
bool remote_wins_one_sided(const MergeEvidence& evidence, const std::string& path, bool base_holds, bool local_holds);

// The merged document's metadata from the local and remote metadata: the remote's maps, with every
// local entry added that is missing there or strictly newer; the larger security epoch (with the
// local operation id when the local epoch is larger), the larger counter, schema 1.
SyncMetadata merge_sync_metadata(const SyncMetadata& local, const SyncMetadata& remote);

}  // namespace tessaryn::sync
