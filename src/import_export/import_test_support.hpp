#pragma once
// Shared by the import tests: bytes from text, the JSON form of parsed rows (fields as ordered
// lists of [name, value] pairs, so their order is compared too), and the fixture folder.
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "import_export/rows.hpp"
#include "support/files.hpp"

namespace tessaryn::import_export::testing {

inline WipedBytes bytes_of(std::string_view text) { return WipedBytes(text.begin(), text.end()); }

inline std::string plain(std::string_view text) { return std::string(text); }

using Pairs = std::vector<std::pair<std::string, std::string>>;
using Strings = std::vector<std::string>;

// A map's entries in its iteration order.
inline Pairs pairs(const ImportFields& fields) {
  Pairs out;
  for (const auto& [name, value] : fields) out.emplace_back(name, value);
  return out;
}

inline Strings texts(const WipedVector<WipedString>& list) {
  Strings out;
  for (const auto& text : list) out.emplace_back(text);
  return out;
}

// `piece` `times` times over, with `separator` between the copies.
inline std::string repeat(std::string_view piece, std::size_t times, std::string_view separator = "") {
  std::string out;
  out.reserve((piece.size() + separator.size()) * times);
  for (std::size_t i = 0; i < times; ++i) {
    if (i != 0) out += separator;
    out += piece;
  }
  return out;
}

// The failure text, or a marker that no failure came.
template <typename T>
std::string error_of(const Result<T>& result) {
  return result ? std::string("(no failure)") : result.error();
}

inline nlohmann::json fields_json(const ImportFields& fields) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [name, value] : fields) out.push_back({plain(name), plain(value)});
  return out;
}

inline nlohmann::json row_json(const ImportRow& row) {
  nlohmann::json tags = nlohmann::json::array();
  for (const auto& tag : row.tags) tags.push_back(plain(tag));
  return {{"source_label", row.source_label}, {"source_id", plain(row.source_id)},
          {"item_type", plain(row.item_type)}, {"title", plain(row.title)},
          {"username", plain(row.username)},   {"password", plain(row.password)},
          {"url", plain(row.url)},             {"notes", plain(row.notes)},
          {"folder", plain(row.folder)},       {"tags", tags},
          {"totp", plain(row.totp)},           {"created", plain(row.created)},
          {"updated", plain(row.updated)},     {"custom_fields", fields_json(row.custom_fields)},
          {"raw_fields", fields_json(row.raw_fields)}, {"favorite", row.favorite}};
}

inline nlohmann::json issue_json(const ImportIssue& issue) {
  return {{"row", issue.row}, {"code", issue.code}, {"message", issue.message}, {"blocking", issue.blocking}};
}

inline nlohmann::json texts_json(const WipedVector<WipedString>& texts) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& text : texts) out.push_back(plain(text));
  return out;
}

inline nlohmann::json parsed_json(const ParsedImport& parsed) {
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& row : parsed.rows) rows.push_back(row_json(row));
  nlohmann::json issues = nlohmann::json::array();
  for (const auto& issue : parsed.issues) issues.push_back(issue_json(issue));
  return {{"rows", rows}, {"issues", issues}, {"headers", texts_json(parsed.headers)},
          {"unknown_fields", texts_json(parsed.unknown_fields)}};
}

// tests/fixtures/import/ of the source tree (ctest sets TESSARYN_SOURCE_DIR).
inline std::string fixture_path(std::string_view name) {
  const char* root = std::getenv("TESSARYN_SOURCE_DIR");
  return std::string(root != nullptr ? root : ".") + "/tests/fixtures/import/" + std::string(name);
}

using tessaryn::testing::read_file_text;

}  // namespace tessaryn::import_export::testing

// The helpers by their short names in every test of the folder.
namespace tessaryn::import_export {

using testing::Pairs;
using testing::Strings;
using testing::pairs;
using testing::texts;
using testing::plain;
using testing::repeat;

}  // namespace tessaryn::import_export
