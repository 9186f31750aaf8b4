#pragma once
// What a merge decided against one device: a field of a record that both devices changed since
// their common base, to different values, keeps one value only. The other is what a user typed;
// it is kept as an earlier version of the record in the recycle bin, and the device whose edit
// lost says so, naming the record and the field.
#include <string>
#include <vector>

#include "vault/model/constructors.hpp"
#include "vault/model/document.hpp"

namespace tessaryn::sync {

// Added to the title of the copy kept in the recycle bin.
inline constexpr std::string_view kKeptFromSyncSuffix = "（同步时保留的旧版本）";

// A record that both sides changed at one or more of the same places, differently: both sides'
// records as they were (the few records concerned are copied; the merge consumes the documents).
struct ContestedRecord {
  vault::Record local;
  vault::Record remote;
  std::vector<std::string> places;  // "title", "fields/<key>", or a member of the flat layout
};

// The records that hold the same place changed differently on both sides since the base; only
// records that are active on all three sides count (a deletion on one side is the merge's own
// decision, kept by its tombstones).
std::vector<ContestedRecord> contested_records(const vault::VaultData& base, const vault::VaultData& local,
                                               const vault::VaultData& remote);

// After the merge: for each contested record, the side whose value at a place did not survive has
// its record kept in the merged document's recycle bin (once, under an id derived from that
// record, so a repeated merge adds nothing). Answers the notices for the places this device lost.
std::vector<std::string> keep_overwritten_values(const std::vector<ContestedRecord>& contested,
                                                 vault::VaultData& merged, const vault::ModelEnv& model);

// After this device took another device's version: the places where this device's record lost a
// merge there, found by the kept copy the other device put in the recycle bin for it.
std::vector<std::string> overwritten_notices_after_install(const vault::VaultData& before,
                                                           const vault::VaultData& installed);

}  // namespace tessaryn::sync
