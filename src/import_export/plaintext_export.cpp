/*
 * Turns the records of an unlocked vault into one CSV file and checks that file before reporting
 * success. export_plaintext_csv runs the guards first, then builds the whole text in memory with
 * format_plaintext_export, verifies it, and hands it to the atomic writer with the same
 * verification as its check. Each cell is first escaped against spreadsheet formulas and then
 * quoted for CSV. The refusals carry fixed error codes, apart from a failed password check, whose
 * own error is passed on.
 */
#include "import_export/plaintext_export.hpp"

#include <algorithm>
#include <vector>

#include "common/time.hpp"
#include "common/utf8.hpp"
#include "import_export/csv.hpp"
#include "import_export/duplicates.hpp"
#include "json/json_out.hpp"
#include "platform/atomic_file.hpp"
#include "vault/store/master_password.hpp"
#include "vault/store/paths.hpp"
#include "vault/store/session.hpp"

namespace tessaryn::import_export {
namespace {

// The order must match the columns array in format_plaintext_export. That array has ten entries
// against eleven here, because the version cell is written separately.
constexpr std::string_view kHeader[] = {"formula_escape_version", "title", "url",     "username", "password",
                                        "notes",                  "tags",  "category", "template", "project",
                                        "custom_fields_json"};

// Quotes are added only when the value holds a comma, a quote, CR or LF, and inner quotes are
// doubled: a, "b" becomes "a, ""b""".
void append_csv_field(WipedString& out, std::string_view value) {
  if (value.find_first_of(",\"\r\n") == std::string_view::npos) {
    out.append(value);
    return;
  }
  out.push_back('"');
  for (const char c : value) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

template <typename Named>
std::string_view name_of(const std::vector<Named>& items, std::string_view id) {
  // An id that matches nothing, such as one of a deleted category, gives an empty cell rather than
  // an error. The result points into items and must not outlive it.
  const auto it = std::find_if(items.begin(), items.end(), [&](const Named& item) { return item.id == id; });
  return it == items.end() ? std::string_view() : std::string_view(it->name);
}

// Every field as one compact JSON object, keys in byte order so the same record exports alike.
WipedString fields_json(const vault::Record& record) {
  // Sorting pointers leaves the field values where they are, with no extra copies of secrets. They
  // stay valid because the record is not changed meanwhile.
  std::vector<const std::pair<const std::string, std::string>*> entries;
  entries.reserve(record.fields.size());
  for (const auto& entry : record.fields) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  json::JsonOut out;
  out.begin_object();
  for (const auto* entry : entries) {
    out.key(entry->first);
    out.string(entry->second);
  }
  out.end_object();
  return out.take();
}

std::string_view bytes_as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

WipedString apostrophe_escape(std::string_view value) {
  WipedString out;
  // The empty check has to come first, as front() on an empty view is undefined. Only the first
  // character matters: "-5" becomes "'-5", while " =x" stays as it is.
  if (!value.empty() && std::string_view("=+-@").find(value.front()) != std::string_view::npos) out.push_back('\'');
  out.append(value);
  return out;
}

Result<WipedString> format_plaintext_export(const vault::VaultData& doc) {
  WipedString out;
  auto end_record = [&] { out.append("\r\n"); };
  for (std::size_t i = 0; i < std::size(kHeader); ++i) {
    if (i > 0) out.push_back(',');
    out.append(kHeader[i]);
  }
  end_record();
  for (const vault::Record& record : doc.records) {
    // Joined with commas into one cell, so a record with two or more tags gets a quoted cell:
    // "x,y".
    WipedString tags;
    for (std::size_t i = 0; i < record.tags.size(); ++i) {
      if (i > 0) tags.push_back(',');
      tags.append(record.tags[i]);
    }
    auto notes = record.fields.find("notes");
    const WipedString custom = fields_json(record);
    // These are views, so tags and custom must be named locals that live until the row is written;
    // a view of a temporary would dangle.
    const std::string_view columns[] = {
        record.title,
        import_record_url(record),
        import_record_username(record),
        import_record_password(record),
        notes == record.fields.end() ? std::string_view() : std::string_view(notes->second),
        tags,
        name_of(doc.categories, record.category_id),
        name_of(doc.templates, record.template_id),
        name_of(doc.projects, record.project_id),
        custom,
    };
    out.append(kFormulaEscapeVersion);
    for (const std::string_view value : columns) {
      out.push_back(',');
      // Escaping must come before quoting: =a,b becomes '=a,b and then "'=a,b". The other way
      // round, the opening quote would hide the "=" from the check.
      append_csv_field(out, apostrophe_escape(value));
    }
    end_record();
  }
  return out;
}

Status verify_plaintext_export(std::span<const std::uint8_t> bytes, std::uint64_t expected_records) {
  const std::string_view text = bytes_as_text(bytes);
  if (!is_valid_utf8(text)) return fail(Error(kExportVerifyFailed));
  auto table = read_import_csv(text);
  // The header does not count as a record, so an empty vault verifies with 0. The cells themselves
  // are not compared.
  if (!table || table->records.size() != expected_records) return fail(Error(kExportVerifyFailed));
  return ok();
}

Result<PlaintextExportResult> export_plaintext_csv(vault::VaultState& state, const std::string& export_path,
                                                   const SecretString& current_password,
                                                   std::string_view remote_totp_code, bool confirm_export_all,
                                                   const vault::StoreContext& ctx) {
  return vault::require_unlocked_vault(state, [&](vault::VaultSession& s) -> Result<PlaintextExportResult> {
    // Comes before the password check, so an unconfirmed call ends without the password being
    // looked at.
    if (!confirm_export_all) return fail(Error(kExportConfirmationRequired));
    if (auto st = vault::verify_current_master_password(s, current_password.view(), remote_totp_code, ctx); !st)
      return fail(st.error());
    // Trimming serves only this test; the file is written to the path as given.
    if (trim_white_space(export_path).empty()) return fail(Error(kExportPathRequired));
    platform::FileOps& files = *ctx.env.files;
    // A path cut short at a NUL byte would name another file.
    if (vault::holds_nul(export_path)) return fail(Error(kExportStorageFailed));
    // Refuses early, before folders are made or secrets formatted. A file that appears after this
    // point is caught by no_replace in the write below.
    if (files.exists(export_path)) return fail(Error(kExportTargetExists));
    const std::string parent = platform::parent_folder(export_path);
    if (!parent.empty() && !files.make_folders(parent)) return fail(Error(kExportStorageFailed));

    auto text = format_plaintext_export(s.data);
    if (!text) return fail(Error(kExportFailed));
    const std::uint64_t records = s.data.records.size();
    // A view into text, which must stay alive and unchanged until the write is done.
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
    if (!verify_plaintext_export(bytes, records)) return fail(Error(kExportVerifyFailed));

    platform::AtomicWriteOptions options;
    options.fallback_name = kExportFallbackName;
    options.temp_tag = kExportTempTag;
    options.no_replace = true;
    options.unnamed_temp = true;
    options.ops = ctx.env.files;
    options.random = ctx.env.random;
    // Repeats on the bytes read back the check made above on the text in memory. The count is
    // captured by value, so the callback does not depend on a local.
    options.check = [records](std::span<const std::uint8_t> back) { return verify_plaintext_export(back, records); };
    if (auto written = platform::write_file_atomic(export_path, bytes, options); !written) {
      // The two specific causes are told apart first; whatever else went wrong in the write is
      // reported as a storage failure.
      if (written.error().target_exists) return fail(Error(kExportTargetExists));
      if (written.error().check_failed) return fail(Error(kExportVerifyFailed));
      return fail(Error(kExportStorageFailed));
    }
    return PlaintextExportResult{export_path, records, bytes.size(), now_rfc3339(*ctx.env.clock)};
  });
}

}  // namespace tessaryn::import_export
