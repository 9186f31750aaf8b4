#pragma once
// What every import reader produces: one ImportRow per record of the source, the issues found on
// the way, and the file's column names. The file carries every secret in the clear, so every text
// taken from it is held in a wiping buffer.
#include <cstdint>
#include <string>
#include <vector>

#include "common/secret.hpp"
#include "import_export/fields.hpp"

namespace tessaryn::import_export {

// A remark about one record (`row` 1-based) or the whole file (`row` 0). A blocking issue keeps
// its row from being imported.
struct ImportIssue {
  std::string code;
  std::string message;
  std::uint64_t row = 0;
  bool blocking = false;
  bool operator==(const ImportIssue&) const = default;
};

// One record of the source, before anything is decided about the vault. Texts stand as read.
struct ImportRow {
  std::string source_label;
  WipedString source_id;
  WipedString item_type;
  WipedString title;
  WipedString username;
  WipedString password;
  WipedString url;
  WipedString notes;
  WipedString folder;
  WipedVector<WipedString> tags;
  WipedString totp;
  WipedString created;
  WipedString updated;
  ImportFields custom_fields;
  ImportFields raw_fields;
  bool favorite = false;
};

struct ParsedImport {
  WipedVector<ImportRow> rows;
  std::vector<ImportIssue> issues;
  WipedVector<WipedString> headers;
  WipedVector<WipedString> unknown_fields;
};

}  // namespace tessaryn::import_export
