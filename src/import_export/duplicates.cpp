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

std::string_view first_present(const Record& record, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const auto it = record.fields.find(std::string(key));
    if (it != record.fields.end()) return it->second;
  }
  return {};
}

std::string_view field_or_empty(const Record& record, std::string_view key) { return first_present(record, {key}); }

const std::string* field_if_present(const Record& record, std::string_view key) {
  const auto it = record.fields.find(std::string(key));
  return it == record.fields.end() ? nullptr : &it->second;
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
    const std::string* record_source_id = field_if_present(record, "import_source_id");
    const std::string* record_source = field_if_present(record, "import_source");
    if (record_source_id && *record_source_id == source_id && record_source && *record_source == row.source_label) {
      const std::string* hash = field_if_present(record, "import_file_hash");
      return hash && *hash == file_hash ? "same_file" : "source_id";
    }
    if (source_id == record.id) return "uuid";
  }
  const std::string_view username = import_record_username(record);
  const std::string_view password = import_record_password(record);
  if (std::string_view(row.title) == record.title && std::string_view(row.username) == username &&
      std::string_view(row.url) == import_record_url(record) && std::string_view(row.password) == password &&
      std::string_view(row.notes) == field_or_empty(record, "notes"))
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
    const std::string* held = field_if_present(record, name);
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
  const std::string* totp = field_if_present(record, "totp");
  if (!totp) totp = field_if_present(record, "otp");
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

std::string_view import_record_url(const Record& record) { return first_present(record, {"url", "host", "panel_url"}); }
std::string_view import_record_username(const Record& record) {
  return first_present(record, {"username", "account_email"});
}
std::string_view import_record_password(const Record& record) {
  return first_present(record, {"password", "login_password", "api_secret"});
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
  for (std::uint32_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    const std::string_view url = import_record_url(r);
    const std::string_view username = import_record_username(r);
    url_keys_.push_back(import_url_key(url));
    domain_keys_.push_back(import_domain_key(url));
    if (const std::string* source_id = field_if_present(r, "import_source_id")) by_source_id_[*source_id].push_back(i);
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
  // Every rule but the last needs one of these keys to be shared, so a record that holds no key of
  // the row can only be a "username_other_site" match.
  const std::string_view source_id = row.source_id;
  if (!source_id.empty()) {
    judge_all(by_source_id_, std::string(source_id));
    judge_all(by_id_, std::string(source_id));
  }
  judge_all(by_title_, std::string(row.title));
  if (!row.url.empty()) {
    judge_all(by_url_key_, keys.url_key);
    if (!row.username.empty()) {
      judge_all(by_url_key_username_, joined(keys.url_key, row.username));
      judge_all(by_domain_username_, joined(keys.domain_key, row.username));
    }
  }
  // The weakest rule: the earliest record of the same user name is its best, and any record of
  // that name which matched a stronger rule was judged above. The others rank last.
  if (!row.username.empty() && best.rank >= duplicate_kind_rank("username_other_site")) {
    if (const auto it = by_username_.find(std::string(row.username)); it != by_username_.end()) {
      const std::uint32_t first = it->second.front();
      if (seen_[first] != query_) best.offer(first, "username_other_site");
    }
  }
  if (!best.found()) return std::nullopt;
  return describe(index, row, records_[best.position], best.kind);
}

}  // namespace tessaryn::import_export
