#pragma once
// Matching import rows against the vault's records: the record values the rules read, the three
// reductions of URLs, the ranked duplicate kinds and the best match of one row.
//
// find_import_duplicate judges every record; ImportDuplicateIndex gives the same answers for many
// rows against one record list by looking candidates up under the rules' keys, so 10,000 rows
// against 10,000 records cost a few lookups a row instead of 10^8 judgements.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "import_export/rows.hpp"
#include "vault/model/types.hpp"

namespace tessaryn::import_export {

inline constexpr std::string_view kDuplicateActionSkip = "skip";

struct ImportDuplicate {
  std::string existing_record_id;
  std::string kind;
  WipedString imported_title;
  std::string existing_title;
  std::uint64_t import_index = 0;
  bool password_conflict = false;
  bool totp_conflict = false;
  bool custom_field_conflict = false;
  std::string suggested_action = std::string(kDuplicateActionSkip);
  bool operator==(const ImportDuplicate&) const = default;
};

// 0 for the strongest kinds ("exact", "same_file") up to 7; any other text ranks 7.
int duplicate_kind_rank(std::string_view kind);

// The record's value under the first of its keys that is present (even when empty), else "".
std::string_view import_record_url(const vault::Record& record);       // url, host, panel_url
std::string_view import_record_username(const vault::Record& record);  // username, account_email
std::string_view import_record_password(const vault::Record& record);  // password, login_password, api_secret

// The host part of a URL as text rules cut it: trimmed, the scheme up to "://" dropped, cut at the
// first "/", "?" or "#", at most 120 characters; nothing lower-cased.
std::string import_url_host(std::string_view url);
// Trimmed, trailing "/" removed, ASCII letters lower-cased.
std::string import_url_key(std::string_view url);
// The last two dot-separated labels of import_url_host, ASCII letters lower-cased; no public-suffix
// knowledge, so two sites under one country's second-level suffix share a key.
std::string import_domain_key(std::string_view url);

// The best match of the row (0-based `index`) over `records` in vault order: the lowest rank, the
// earlier record on a tie; nothing when no record matches.
std::optional<ImportDuplicate> find_import_duplicate(std::uint64_t index, const ImportRow& row,
                                                     const std::vector<vault::Record>& records,
                                                     std::string_view file_hash);

// find_import_duplicate for many rows against one record list, which must outlive the index and
// stay unchanged while it is used. One caller at a time: a lookup marks the records it judged.
class ImportDuplicateIndex {
 public:
  explicit ImportDuplicateIndex(const std::vector<vault::Record>& records);
  std::optional<ImportDuplicate> find(std::uint64_t index, const ImportRow& row, std::string_view file_hash);

 private:
  // Record positions chained under the hash of one key, in vault order. Keys are not kept: a chain
  // can hold records of another key with the same hash, so every reader compares the key itself.
  // One flat table and one link array, so building it allocates twice however many records.
  class Chains {
   public:
    static constexpr std::uint32_t kEnd = 0xFFFFFFFFu;
    void reset(std::size_t records);
    void add(std::uint64_t hash, std::uint32_t position);  // positions ascending
    std::uint32_t first(std::uint64_t hash) const;
    std::uint32_t next(std::uint32_t position) const { return next_[position]; }

   private:
    struct Slot {
      std::uint64_t hash = 0;
      std::uint32_t head = kEnd, tail = kEnd;
    };
    std::size_t slot_of(std::uint64_t hash) const;
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> next_;
  };

  const std::vector<vault::Record>& records_;
  Chains by_source_id_;          // the `import_source_id` field, where present
  Chains by_id_;
  Chains by_title_;
  Chains by_username_;           // import_record_username
  Chains by_url_key_;            // import_url_key of import_record_url
  Chains by_url_key_username_;   // both
  Chains by_domain_username_;    // import_domain_key and user name
  std::string_view url_key_of(std::uint32_t position) const;
  std::string_view domain_key_of(std::uint32_t position) const;
  std::string key_text_;                // every record's URL key, then its domain key
  std::vector<std::uint32_t> key_ends_;  // the end of each in key_text_, two per record
  std::string row_key_text_;             // the current row's keys, reused by every lookup
  std::vector<std::uint32_t> seen_;  // the lookup that last judged each record
  std::uint32_t query_ = 0;
};

}  // namespace tessaryn::import_export
