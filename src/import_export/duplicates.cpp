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

const std::string* field_if_present(const Record& record, const std::string& key) {
  const auto it = record.fields.find(key);
  return it == record.fields.end() ? nullptr : &it->second;
}

std::string_view first_present(const Record& record, std::initializer_list<const std::string*> keys) {
  for (const std::string* key : keys)
    if (const std::string* value = field_if_present(record, *key)) return *value;
  return {};
}

std::string lowered(std::string_view text) { return tessaryn::ascii_lower(text); }

// What a row brings to every comparison, worked out once.
struct RowKeys {
  std::string url_key;
  std::string domain_key;
};

RowKeys row_keys(const ImportRow& row) { return {import_url_key(row.url), import_domain_key(row.url)}; }

// The first rule that holds for the pair, or nothing. `url_key` and `domain_key` are the record's.
std::optional<std::string_view> judge_pair(const ImportRow& row, const RowKeys& keys, const Record& record,
                                           std::string_view url_key, std::string_view domain_key,
                                           std::string_view file_hash) {
  const std::string_view source_id = row.source_id;
  if (!source_id.empty()) {
    const std::string* record_source_id = field_if_present(record, kImportSourceId);
    const std::string* record_source = field_if_present(record, kImportSource);
    if (record_source_id && *record_source_id == source_id && record_source && *record_source == row.source_label) {
      const std::string* hash = field_if_present(record, kImportFileHash);
      return hash && *hash == file_hash ? "same_file" : "source_id";
    }
    if (source_id == record.id) return "uuid";
  }
  const std::string_view username = import_record_username(record);
  const std::string_view password = import_record_password(record);
  if (std::string_view(row.title) == record.title && std::string_view(row.username) == username &&
      std::string_view(row.url) == import_record_url(record) && std::string_view(row.password) == password &&
      std::string_view(row.notes) == first_present(record, {&kNotes}))
    return "exact";
  const bool same_username = std::string_view(row.username) == username;
  if (!row.url.empty() && !row.username.empty() && same_username) {
    if (keys.url_key == url_key) return "url_username";
    if (keys.domain_key == domain_key) return "domain_username";
  }
  if (!row.title.empty() && std::string_view(row.title) == record.title) {
    if (!row.username.empty() && same_username) return "title_username";
    if (std::string_view(row.password) != password) return "title_password_conflict";
  }
  if (!row.url.empty() && keys.url_key == url_key) return "url_other_username";
  if (!row.username.empty() && same_username) return "username_other_site";
  return std::nullopt;
}

bool custom_field_conflict(const ImportRow& row, const Record& record) {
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
  d.password_conflict = !row.password.empty() && !password.empty() && std::string_view(row.password) != password;
  const std::string* totp = field_if_present(record, kTotp);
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
  void offer(std::size_t at, std::string_view candidate) {
    const int r = duplicate_kind_rank(candidate);
    if (r < rank || (r == rank && at < position)) {
      position = at;
      rank = r;
      kind = candidate;
    }
  }
};

std::string joined(std::string_view a, std::string_view b) {
  std::string key;
  key.reserve(a.size() + 1 + b.size());
  key.append(a).push_back('\0');
  key.append(b);
  return key;
}

}  // namespace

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

std::string import_url_host(std::string_view url) {
  std::string_view rest = trim_import_text(url);
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
  // The text is valid UTF-8 (it was decoded on import, and the vault holds only UTF-8).
  return std::string(utf8_prefix(rest, kHostChars));
}

std::string import_url_key(std::string_view url) {
  std::string_view rest = trim_import_text(url);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  return lowered(rest);
}

std::string import_domain_key(std::string_view url) {
  const std::string host = import_url_host(url);
  std::string_view h = host;
  const auto last = h.rfind('.');
  if (last != std::string_view::npos) {
    const auto second = h.rfind('.', last == 0 ? std::string_view::npos : last - 1);
    if (last != 0 && second != std::string_view::npos) h.remove_prefix(second + 1);
  }
  return lowered(h);
}

std::optional<ImportDuplicate> find_import_duplicate(std::uint64_t index, const ImportRow& row,
                                                     const std::vector<Record>& records, std::string_view file_hash) {
  const RowKeys keys = row_keys(row);
  Best best;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string_view url = import_record_url(records[i]);
    if (auto kind = judge_pair(row, keys, records[i], import_url_key(url), import_domain_key(url), file_hash))
      best.offer(i, *kind);
  }
  if (!best.found()) return std::nullopt;
  return describe(index, row, records[best.position], best.kind);
}

ImportDuplicateIndex::ImportDuplicateIndex(const std::vector<Record>& records)
    : records_(records), seen_(records.size(), 0) {
  url_keys_.reserve(records.size());
  domain_keys_.reserve(records.size());
  for (Index* index : {&by_source_id_, &by_id_, &by_title_, &by_username_, &by_url_key_, &by_url_key_username_,
                       &by_domain_username_})
    index->reserve(records.size());
  for (std::uint32_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    const std::string_view url = import_record_url(r);
    const std::string_view username = import_record_username(r);
    url_keys_.push_back(import_url_key(url));
    domain_keys_.push_back(import_domain_key(url));
    if (const std::string* source_id = field_if_present(r, kImportSourceId)) by_source_id_[*source_id].push_back(i);
    by_id_[r.id].push_back(i);
    by_title_[r.title].push_back(i);
    by_username_[std::string(username)].push_back(i);
    by_url_key_[url_keys_.back()].push_back(i);
    by_url_key_username_[joined(url_keys_.back(), username)].push_back(i);
    by_domain_username_[joined(domain_keys_.back(), username)].push_back(i);
  }
}

std::optional<ImportDuplicate> ImportDuplicateIndex::find(std::uint64_t index, const ImportRow& row,
                                                          std::string_view file_hash) {
  const RowKeys keys = row_keys(row);
  if (++query_ == 0) {  // wrapped: forget every mark
    std::fill(seen_.begin(), seen_.end(), 0);
    query_ = 1;
  }
  Best best;
  auto judge_all = [&](const Index& index_of, const std::string& key) {
    const auto it = index_of.find(key);
    if (it == index_of.end()) return;
    for (const std::uint32_t i : it->second) {
      if (seen_[i] == query_) continue;
      seen_[i] = query_;
      if (auto kind = judge_pair(row, keys, records_[i], url_keys_[i], domain_keys_[i], file_hash)) best.offer(i, *kind);
    }
  };
  // The rules down to "url_username" are judged on every record that shares their key with the
  // row. Every record sharing the domain and user name is at least a "domain_username" match, every
  // one sharing the URL key at least "url_other_username", every one sharing the user name at least
  // "username_other_site"; one that matched more strongly shares a key judged above, or one of these
  // with a stronger floor. So of each of these lists only the earliest record not judged counts,
  // with the list's own kind: no list of many records for one domain or one user is walked.
  const std::string_view source_id = row.source_id;
  if (!source_id.empty()) {
    judge_all(by_source_id_, std::string(source_id));
    judge_all(by_id_, std::string(source_id));
  }
  judge_all(by_title_, std::string(row.title));
  const bool url_and_username = !row.url.empty() && !row.username.empty();
  if (url_and_username) judge_all(by_url_key_username_, joined(keys.url_key, row.username));
  auto earliest_unjudged = [&](const Index& index_of, const std::string& key, std::string_view kind) {
    if (best.rank < duplicate_kind_rank(kind)) return;
    const auto it = index_of.find(key);
    if (it == index_of.end()) return;
    for (const std::uint32_t i : it->second) {
      if (seen_[i] == query_) continue;
      best.offer(i, kind);
      return;
    }
  };
  if (url_and_username) earliest_unjudged(by_domain_username_, joined(keys.domain_key, row.username), "domain_username");
  if (!row.url.empty()) earliest_unjudged(by_url_key_, keys.url_key, "url_other_username");
  if (!row.username.empty()) earliest_unjudged(by_username_, std::string(row.username), "username_other_site");
  if (!best.found()) return std::nullopt;
  return describe(index, row, records_[best.position], best.kind);
}

}  // namespace tessaryn::import_export
