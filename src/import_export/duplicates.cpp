/*
 * Decides whether an imported row matches a record already in the vault, and by which rule.
 * judge_pair names the first rule that holds for one row and one record, Best keeps the strongest
 * kind and the earliest record on a tie, and describe turns the winner into the reported duplicate
 * with its conflict flags. find_import_duplicate judges the row against every record, while
 * ImportDuplicateIndex hashes the records' keys once and then looks only at records chained under
 * the row's own keys. A change to a rule must therefore be checked against the chains in find()
 * too.
 */
#include "import_export/duplicates.hpp"

#include <array>
#include <limits>
#include <utility>

#include "common/utf8.hpp"
#include "import_export/text.hpp"

namespace tessaryn::import_export {
namespace {

using vault::Record;

constexpr std::size_t kHostChars = 120;

// The field names, made once: a lookup in the fields map then allocates nothing.
const std::string kUrl = "url", kHost = "host", kPanelUrl = "panel_url", kUsername = "username",
                  kAccountEmail = "account_email", kPassword = "password", kLoginPassword = "login_password",
                  kApiSecret = "api_secret", kNotes = "notes", kTotp = "totp", kOtp = "otp",
                  kImportSource = "import_source", kImportSourceId = "import_source_id",
                  kImportFileHash = "import_file_hash";

// Null means the field is absent; a field that is present but empty gives a pointer to an empty
// string. The pointer leads into the record and lasts no longer than the field does.
const std::string* field_if_present(const Record& record, const std::string& key) {
  const auto it = record.fields.find(key);
  return it == record.fields.end() ? nullptr : &it->second;
}

// Presence decides, not content: a record with an empty url and a filled host yields the empty
// url.
std::string_view first_present(const Record& record, std::initializer_list<const std::string*> keys) {
  for (const std::string* key : keys)
    if (const std::string* value = field_if_present(record, *key)) return *value;
  return {};
}

// What a row brings to every comparison, worked out once.
struct RowKeys {
  // Both are views into the buffer given to row_keys, not copies.
  std::string_view url_key;
  std::string_view domain_key;
};

// The first rule that holds for the pair, or nothing. `url_key` and `domain_key` are the record's.
std::optional<std::string_view> judge_pair(const ImportRow& row, const RowKeys& keys, const Record& record,
                                           std::string_view url_key, std::string_view domain_key,
                                           std::string_view file_hash) {
  const std::string_view source_id = row.source_id;
  if (!source_id.empty()) {
    const std::string* record_source_id = field_if_present(record, kImportSourceId);
    const std::string* record_source = field_if_present(record, kImportSource);
    // The id alone is not enough, since two sources may number their entries alike: the source
    // label must match as well. The file hash then only separates a repeated import of the same
    // file from another file of that source.
    if (record_source_id && *record_source_id == source_id && record_source && *record_source == row.source_label) {
      const std::string* hash = field_if_present(record, kImportFileHash);
      return hash && *hash == file_hash ? "same_file" : "source_id";
    }
    if (source_id == record.id) return "uuid";
  }
  const std::string_view username = import_record_username(record);
  const std::string_view password = import_record_password(record);
  // TOTP and custom fields are not compared here, so a pair judged "exact" can still carry those
  // conflict flags from describe().
  if (std::string_view(row.title) == record.title && std::string_view(row.username) == username &&
      std::string_view(row.url) == import_record_url(record) && std::string_view(row.password) == password &&
      std::string_view(row.notes) == first_present(record, {&kNotes}))
    return "exact";
  const bool same_username = std::string_view(row.username) == username;
  if (!row.url.empty() && !row.username.empty() && same_username) {
    if (keys.url_key == url_key) return "url_username";
    if (keys.domain_key == domain_key) return "domain_username";
  }
  // Reached when neither URL rule held. With equal titles, a shared user name settles it;
  // otherwise differing passwords make a conflict, and equal passwords fall through to the weaker
  // rules below.
  if (!row.title.empty() && std::string_view(row.title) == record.title) {
    if (!row.username.empty() && same_username) return "title_username";
    if (std::string_view(row.password) != password) return "title_password_conflict";
  }
  if (!row.url.empty() && keys.url_key == url_key) return "url_other_username";
  if (!row.username.empty() && same_username) return "username_other_site";
  return std::nullopt;
}

bool custom_field_conflict(const ImportRow& row, const Record& record) {
  // A conflict needs a field that the record already fills with another value. Names the record
  // lacks or holds empty do not count, as nothing there disagrees.
  for (const auto& [name, value] : row.custom_fields) {
    const auto it = record.fields.find(std::string(name));
    const std::string* held = it == record.fields.end() ? nullptr : &it->second;
    if (held && !held->empty() && *held != value) return true;
  }
  return false;
}

ImportDuplicate describe(std::uint64_t index, const ImportRow& row, const Record& record, std::string_view kind) {
  ImportDuplicate d;
  d.existing_record_id = record.id;
  d.kind = std::string(kind);
  d.imported_title = row.title;
  d.existing_title = record.title;
  d.import_index = index;
  const std::string_view password = import_record_password(record);
  // Both sides must have a password: one missing on either side is no conflict.
  d.password_conflict = !row.password.empty() && !password.empty() && std::string_view(row.password) != password;
  const std::string* totp = field_if_present(record, kTotp);
  // otp is consulted only when totp is absent; an empty totp hides it and gives no conflict.
  if (!totp) totp = field_if_present(record, kOtp);
  d.totp_conflict = totp && !totp->empty() && !row.totp.empty() && *totp != std::string_view(row.totp);
  d.custom_field_conflict = custom_field_conflict(row, record);
  return d;
}

// The best pair so far: the lowest rank, then the earliest position.
struct Best {
  std::size_t position = std::numeric_limits<std::size_t>::max();
  int rank = std::numeric_limits<int>::max();
  std::string_view kind;

  bool found() const { return position != std::numeric_limits<std::size_t>::max(); }
  // The outcome does not depend on the order of the offers: rank decides, then position. This lets
  // the index go through its chains in any order of records and still settle on the earliest of
  // equals.
  void offer(std::size_t at, std::string_view candidate) {
    const int r = duplicate_kind_rank(candidate);
    if (r < rank || (r == rank && at < position)) {
      position = at;
      rank = r;
      kind = candidate;
    }
  }
};

std::uint64_t key_hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

// Two keys as one; a collision only costs a comparison, so a plain mix is enough.
std::uint64_t key_hash(std::string_view a, std::string_view b) {
  // Only the first hash is mixed before the XOR. Without that, (a, b) and (b, a) would share a
  // value and any pair of equal keys would cancel to zero.
  std::uint64_t h = key_hash(a) * 0x9E3779B97F4A7C15ull;
  h ^= h >> 29;
  return h ^ key_hash(b);
}

}  // namespace

// Lower is stronger, and a kind that is not listed ranks with the weakest. Ranks compare different
// records, while the order of the rules in judge_pair picks the kind for one record: a pair that
// matches by source id and in all its content is "source_id" with rank 1, and loses to another
// record that is "exact" with rank 0.
int duplicate_kind_rank(std::string_view kind) {
  static constexpr std::array<std::pair<std::string_view, int>, 10> kRanks = {{
      {"exact", 0}, {"same_file", 0}, {"source_id", 1}, {"uuid", 1}, {"url_username", 2},
      {"domain_username", 3}, {"title_username", 4}, {"title_password_conflict", 5}, {"url_other_username", 6},
      {"username_other_site", 7},
  }};
  for (const auto& [name, rank] : kRanks)
    if (name == kind) return rank;
  return 7;
}

std::string_view import_record_url(const Record& record) { return first_present(record, {&kUrl, &kHost, &kPanelUrl}); }
std::string_view import_record_username(const Record& record) {
  return first_present(record, {&kUsername, &kAccountEmail});
}
std::string_view import_record_password(const Record& record) {
  return first_present(record, {&kPassword, &kLoginPassword, &kApiSecret});
}

namespace {

std::string_view url_host_view(std::string_view url) {
  std::string_view rest = trim_import_text(url);
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
  // The text is valid UTF-8 (it was decoded on import, and the vault holds only UTF-8).
  return utf8_prefix(rest, kHostChars);
}

void append_lowered(std::string& out, std::string_view text) {
  // Bytes outside A to Z pass unchanged, so multi-byte UTF-8 characters stay whole.
  for (const char c : text) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
}

// The keys written onto the end of `out`, so the index keeps every record's keys in one buffer.
void append_url_key(std::string& out, std::string_view url) {
  std::string_view rest = trim_import_text(url);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  append_lowered(out, rest);
}

void append_domain_key(std::string& out, std::string_view url) {
  std::string_view h = url_host_view(url);
  const auto last = h.rfind('.');
  if (last != std::string_view::npos) {
    // Finds the dot before the last one, so that the last two labels remain:
    // "login.example.com:8443" gives "example.com:8443". A host with fewer than two dots is kept
    // whole. When the only dot is the first character, last - 1 would wrap around, hence the
    // separate case and the test for last != 0 below.
    const auto second = h.rfind('.', last == 0 ? std::string_view::npos : last - 1);
    if (last != 0 && second != std::string_view::npos) h.remove_prefix(second + 1);
  }
  append_lowered(out, h);
}

// The row's keys written into `buffer`, which must outlive them and stay untouched meanwhile.
RowKeys row_keys(std::string& buffer, const ImportRow& row) {
  buffer.clear();
  append_url_key(buffer, row.url);
  const std::size_t url_end = buffer.size();
  append_domain_key(buffer, row.url);
  // The views are taken only after both appends, since an append may move the buffer's storage.
  const std::string_view text = buffer;
  return {text.substr(0, url_end), text.substr(url_end)};
}

}  // namespace

std::string import_url_host(std::string_view url) { return std::string(url_host_view(url)); }

std::string import_url_key(std::string_view url) {
  std::string key;
  append_url_key(key, url);
  return key;
}

std::string import_domain_key(std::string_view url) {
  std::string key;
  append_domain_key(key, url);
  return key;
}

std::optional<ImportDuplicate> find_import_duplicate(std::uint64_t index, const ImportRow& row,
                                                     const std::vector<Record>& records, std::string_view file_hash) {
  std::string key_text;
  const RowKeys keys = row_keys(key_text, row);
  Best best;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string_view url = import_record_url(records[i]);
    // The key strings built here are temporaries that end with the initialization. The kind
    // outlives them because judge_pair returns views of string literals, not of its arguments.
    if (auto kind = judge_pair(row, keys, records[i], import_url_key(url), import_domain_key(url), file_hash))
      best.offer(i, *kind);
  }
  if (!best.found()) return std::nullopt;
  return describe(index, row, records[best.position], best.kind);
}

void ImportDuplicateIndex::Chains::reset(std::size_t records) {
  // A power of two, so that slot_of can wrap with a mask: 100 records give 256 slots. As a chain
  // set takes each record at most once, free slots always remain and a probe for an unknown hash
  // comes to an end.
  std::size_t capacity = 16;
  while (capacity < 2 * records) capacity <<= 1;  // at most half full: short probes
  slots_.assign(capacity, Slot{});
  next_.assign(records, kEnd);
}

std::size_t ImportDuplicateIndex::Chains::slot_of(std::uint64_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  // Folds the upper half of the hash into the lower, since the mask keeps only low bits. The probe
  // then moves on one slot at a time until it meets this hash or a free slot, which serves both
  // lookup and insertion.
  std::size_t at = static_cast<std::size_t>(hash ^ (hash >> 32)) & mask;
  while (slots_[at].head != kEnd && slots_[at].hash != hash) at = (at + 1) & mask;
  return at;
}

// Appends at the tail, so a chain lists its records in the order they were added. The constructor
// adds them by rising position, and find() relies on that when it stops at the first fitting
// record. A position may enter a chain set only once, because next_ has a single link for it.
void ImportDuplicateIndex::Chains::add(std::uint64_t hash, std::uint32_t position) {
  Slot& slot = slots_[slot_of(hash)];
  if (slot.head == kEnd) {
    slot.hash = hash;
    slot.head = position;
  } else {
    next_[slot.tail] = position;
  }
  slot.tail = position;
}

std::string_view ImportDuplicateIndex::url_key_of(std::uint32_t i) const {
  const std::uint32_t begin = i == 0 ? 0 : key_ends_[2 * i - 1];
  return std::string_view(key_text_).substr(begin, key_ends_[2 * i] - begin);
}

std::string_view ImportDuplicateIndex::domain_key_of(std::uint32_t i) const {
  const std::uint32_t begin = key_ends_[2 * i];
  return std::string_view(key_text_).substr(begin, key_ends_[2 * i + 1] - begin);
}

std::uint32_t ImportDuplicateIndex::Chains::first(std::uint64_t hash) const { return slots_[slot_of(hash)].head; }

ImportDuplicateIndex::ImportDuplicateIndex(const std::vector<Record>& records)
    : records_(records), seen_(records.size(), 0) {
  key_ends_.reserve(2 * records.size());
  for (Chains* chains : {&by_source_id_, &by_id_, &by_title_, &by_username_, &by_url_key_, &by_url_key_username_,
                         &by_domain_username_})
    chains->reset(records.size());
  for (std::uint32_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    const std::string_view url = import_record_url(r);
    const std::string_view username = import_record_username(r);
    append_url_key(key_text_, url);
    key_ends_.push_back(static_cast<std::uint32_t>(key_text_.size()));
    append_domain_key(key_text_, url);
    key_ends_.push_back(static_cast<std::uint32_t>(key_text_.size()));
    // Views into key_text_ live only until the next append.
    const std::string_view url_key = url_key_of(i);
    // A record without this field enters no source chain. One with an empty value does, but find()
    // never looks up an empty source id.
    if (const std::string* source_id = field_if_present(r, kImportSourceId)) by_source_id_.add(key_hash(*source_id), i);
    by_id_.add(key_hash(r.id), i);
    by_title_.add(key_hash(r.title), i);
    by_username_.add(key_hash(username), i);
    by_url_key_.add(key_hash(url_key), i);
    by_url_key_username_.add(key_hash(url_key, username), i);
    by_domain_username_.add(key_hash(domain_key_of(i), username), i);
  }
}

std::optional<ImportDuplicate> ImportDuplicateIndex::find(std::uint64_t index, const ImportRow& row,
                                                          std::string_view file_hash) {
  // The keys view row_key_text_, which the next call overwrites. Together with query_ and seen_
  // this makes find() change the index, so calls on one index must not overlap.
  const RowKeys keys = row_keys(row_key_text_, row);
  // Each call has its own number, and a record counts as judged when its mark equals it, which
  // saves clearing seen_ for every row. Zero is the mark of a record never judged, so the counter
  // must not stay there after wrapping.
  if (++query_ == 0) {  // wrapped: forget every mark
    std::fill(seen_.begin(), seen_.end(), 0);
    query_ = 1;
  }
  Best best;
  // Judging a record of a colliding key is harmless: the rules decide, as in the pairwise loop.
  auto judge_all = [&](const Chains& chains, std::uint64_t hash) {
    for (std::uint32_t i = chains.first(hash); i != Chains::kEnd; i = chains.next(i)) {
      // A record may sit in several of the chains; one judgement is enough, as judge_pair already
      // tries all the rules.
      if (seen_[i] == query_) continue;
      seen_[i] = query_;
      if (auto kind = judge_pair(row, keys, records_[i], url_key_of(i), domain_key_of(i), file_hash)) best.offer(i, *kind);
    }
  };
  // The rules down to "url_username" are judged on every record that shares their key with the
  // row. Every record sharing the domain and user name is at least a "domain_username" match, every
  // one sharing the URL key at least "url_other_username", every one sharing the user name at least
  // "username_other_site"; one that matched more strongly shares a key judged above, or one of these
  // with a stronger floor. So of each of these chains only the earliest record not judged and truly
  // under the key counts, with the chain's own kind: no chain of many records for one domain or one
  // user is walked.
  const std::string_view source_id = row.source_id;
  if (!source_id.empty()) {
    judge_all(by_source_id_, key_hash(source_id));
    judge_all(by_id_, key_hash(source_id));
  }
  // Looked up even when the title is empty: "exact" requires equal titles but not filled ones, so
  // this chain is what finds such a pair.
  judge_all(by_title_, key_hash(row.title));
  const std::string_view username = row.username;
  const bool url_and_username = !row.url.empty() && !username.empty();
  if (url_and_username) judge_all(by_url_key_username_, key_hash(keys.url_key, username));
  auto earliest_unjudged = [&](const Chains& chains, std::uint64_t hash, std::string_view kind, auto&& same_key) {
    // Strictly smaller, because a chain of equal rank can still offer an earlier record. After a
    // "title_username" match of rank 4, the domain chain with rank 3 is still searched, while the
    // URL chain with rank 6 is skipped.
    if (best.rank < duplicate_kind_rank(kind)) return;
    for (std::uint32_t i = chains.first(hash); i != Chains::kEnd; i = chains.next(i)) {
      // Judged records have already offered their own kind. The key itself is compared because
      // this path bypasses judge_pair, so a hash collision would otherwise be reported as a match.
      if (seen_[i] == query_ || !same_key(i)) continue;
      best.offer(i, kind);
      return;
    }
  };
  auto same_username = [&](std::uint32_t i) { return import_record_username(records_[i]) == username; };
  if (url_and_username)
    earliest_unjudged(by_domain_username_, key_hash(keys.domain_key, username), "domain_username",
                      [&](std::uint32_t i) { return domain_key_of(i) == keys.domain_key && same_username(i); });
  if (!row.url.empty())
    earliest_unjudged(by_url_key_, key_hash(keys.url_key), "url_other_username",
                      [&](std::uint32_t i) { return url_key_of(i) == keys.url_key; });
  if (!username.empty()) earliest_unjudged(by_username_, key_hash(username), "username_other_site", same_username);
  if (!best.found()) return std::nullopt;
  return describe(index, row, records_[best.position], best.kind);
}

}  // namespace tessaryn::import_export
