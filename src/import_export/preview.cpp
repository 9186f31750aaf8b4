/*
 * Reads an import file, turns it into a session of rows kept in a slot of the vault state, and
 * answers with a JSON preview in which secret columns are masked. prepare_import_preview checks
 * the vault, reads, hashes, decodes and parses the file, completes the rows, writes the preview
 * and only then stores the session, replacing the one before. File work runs outside the session
 * lock, so a drop counter in the slot tells whether the vault was locked meanwhile. Issues number
 * rows from 1, with 0 for the whole file, while row indexes start at 0.
 */
#include "import_export/preview.hpp"

#include <algorithm>
#include <array>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/utf8.hpp"
#include "common/uuid.hpp"
#include "import_export/decode.hpp"
#include "import_export/duplicates.hpp"
#include "import_export/text.hpp"
#include "vault/model/builtin_templates.hpp"
#include "platform/atomic_file.hpp"
#include "vault/store/paths.hpp"
#include "vault/store/session.hpp"

namespace tessaryn::import_export {
namespace {

constexpr std::string_view kBullet = "\u2022";
// Caps the bullets between the first and last character, so a masked text is at most 12 characters
// long and the length of a longer value does not show.
constexpr std::size_t kMaskedMiddle = 10;
constexpr std::size_t kPlainSampleChars = 80;
constexpr std::size_t kShownHashChars = 12;

// Compares exactly, so callers that want to ignore case have to pass lower-cased text.
bool is_one_of(std::string_view text, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), text) != names.end();
}

// The value a row holds for a column: one of the row's own fields for the names they come from,
// else the custom field of that name.
std::string_view row_value(const ImportRow& row, std::string_view k) {
  // The result is a view into the row and is valid only as long as the row is neither changed nor
  // destroyed.
  if (is_one_of(k, {"url", "uri", "login_uri"})) return row.url;
  if (is_one_of(k, {"name", "title"})) return row.title;
  if (is_one_of(k, {"username", "login_username"})) return row.username;
  if (is_one_of(k, {"password", "login_password"})) return row.password;
  if (is_one_of(k, {"notes", "extra"})) return row.notes;
  if (is_one_of(k, {"totp", "otpauth", "login_totp"})) return row.totp;
  // A column the row does not have reads as empty, which the choice of the sample row counts as
  // not filled.
  return row.custom_fields.find(k).value_or(std::string_view());
}

// Knows more names than row_value does: `email` is suggested as username, but its sample is looked
// up among the custom fields. A name that fits nothing becomes a custom field, so each column gets
// a target.
std::string suggested_target(std::string_view k) {
  if (is_one_of(k, {"url", "uri", "hostname", "login_uri"})) return "url";
  if (is_one_of(k, {"name", "title"})) return "title";
  if (is_one_of(k, {"user", "email", "username", "login_username"})) return "username";
  if (is_one_of(k, {"pass", "password", "login_password"})) return "password";
  if (is_one_of(k, {"note", "notes", "extra"})) return "notes";
  if (is_one_of(k, {"otp", "totp", "otpauth", "login_totp"})) return "totp";
  if (k == "tags") return "tags";
  if (is_one_of(k, {"group", "folder", "grouping"})) return "folder";
  return "custom_field";
}

// The code point count of valid UTF-8; the bytes that start no character count one each.
std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    // A length of 0 means that no valid character starts here; moving on by one byte keeps the
    // loop from standing still.
    const std::size_t length = decode_utf8(text, i).length;
    i += length == 0 ? 1 : length;
  }
  return count;
}

// Falls back to a single byte when the text does not start with a valid character, the same step
// character_count takes.
std::string_view first_character(std::string_view text) {
  const std::size_t length = decode_utf8(text, 0).length;
  return text.substr(0, length == 0 ? 1 : length);
}

// Needs a non-empty text, because size() - 1 would wrap round on an empty one; mask_import_value
// returns before calling it in that case. It steps back over at most three continuation bytes, as
// a UTF-8 character has four bytes at most: for the two bytes C3 A9 it goes from the second to the
// first and returns both.
std::string_view last_character(std::string_view text) {
  std::size_t start = text.size() - 1;
  while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  // If the bytes from `start` do not form exactly one character up to the end, the tail is
  // malformed and only its last byte is taken.
  if (decode_utf8(text, start).length != text.size() - start) start = text.size() - 1;
  return text.substr(start);
}

Error read_fault_text(platform::RegularReadFault fault) {
  switch (fault) {
    case platform::RegularReadFault::not_regular:
      return Error(kImportEmptyFile);
    case platform::RegularReadFault::too_large:
      return Error(kImportFileTooLarge);
    case platform::RegularReadFault::unavailable:
      break;
  }
  return Error(kImportFileUnavailable);
}

void write_issue(json::JsonOut& out, const ImportIssue& issue) {
  out.begin_object();
  out.key("row");
  out.u64(issue.row);
  out.key("code");
  out.string(issue.code);
  out.key("message");
  out.string(issue.message);
  out.key("blocking");
  out.boolean(issue.blocking);
  out.end_object();
}

}  // namespace

// The drop callback keeps a reference to the installed slot and not a share in it, so the slot has
// to stay installed for as long as the callbacks can run.
ImportSlot& install_import_slot(vault::VaultState& state) {
  auto slot = std::make_shared<ImportSlot>();
  ImportSlot& installed = state.features.install(vault::FeatureSlot::import_session, slot);
  const auto drop = [&installed] {
    std::optional<ImportSession> dropped;
    if (auto guard = installed.session.lock()) {
      // Counted even when the slot is empty, because a preview may be under way that has not been
      // stored yet and must learn of the drop.
      installed.drops.fetch_add(1);
      dropped = std::exchange(**guard, std::nullopt);
    }
    // `dropped` goes here, after the slot's lock: its rows wipe themselves.
  };
  // Before the session goes, as every feature's state goes; and after, so a preview stored
  // between the two cannot outlive the lock.
  state.features.on_drop(vault::DropStage::before_session, drop);
  state.features.on_drop(vault::DropStage::after_session, drop);
  return installed;
}

ImportSlot* find_import_slot(vault::VaultState& state) {
  return state.features.find<ImportSlot>(vault::FeatureSlot::import_session);
}

// Works in characters, not bytes. One or two characters become two bullets, since showing the
// first and last would give the whole value away. `abcd` keeps a and d around two bullets; a text
// of 20 characters keeps its ends around ten. An empty value stays empty, so the preview still
// shows that nothing was there.
WipedString mask_import_value(std::string_view text) {
  const std::size_t count = character_count(text);
  WipedString out;
  if (count == 0) return out;
  if (count <= 2) {
    out.append(kBullet).append(kBullet);
    return out;
  }
  out.append(first_character(text));
  // The count is at least 3 here, so the subtraction cannot wrap and at least one bullet is
  // written.
  for (std::size_t i = 0; i < std::min(count - 2, kMaskedMiddle); ++i) out.append(kBullet);
  out.append(last_character(text));
  return out;
}

// Ignores case, and takes an empty or unknown type as a website, so each row gets a template type.
std::string import_target_template_type(std::string_view item_type) {
  const std::string t = tessaryn::ascii_lower(item_type);
  if (t.empty()) return "website";
  if (is_one_of(t, {"2", "note", "secure_note"})) return "free_text";
  if (is_one_of(t, {"3", "card", "bank_card"})) return "bank_card";
  if (t == "server") return "server";
  if (is_one_of(t, {"license", "software_license"})) return "software_license";
  return "website";
}

bool is_secret_import_column(std::string_view header) { return vault::is_secret_import_name(header); }

// Turns issue row numbers into row indexes: a blocking issue on row 1 gives index 0. Issues on row
// 0 concern no single row and are skipped, which also keeps the subtraction from wrapping. As a
// set it holds a row once, however many issues it has.
std::set<std::uint64_t> collect_blocked_import_rows(const std::vector<ImportIssue>& issues) {
  std::set<std::uint64_t> blocked;
  for (const ImportIssue& issue : issues)
    if (issue.blocking && issue.row >= 1) blocked.insert(issue.row - 1);
  return blocked;
}

// `limit` shortens only this list; the counts in the preview are taken from all rows and all
// issues.
std::vector<ImportPreviewRecord> build_import_preview_records(const WipedVector<ImportRow>& rows,
                                                              const std::set<std::uint64_t>& blocked,
                                                              std::size_t limit) {
  std::vector<ImportPreviewRecord> records;
  records.reserve(std::min(limit, rows.size()));
  for (std::size_t i = 0; i < rows.size() && i < limit; ++i) {
    const ImportRow& row = rows[i];
    ImportPreviewRecord r;
    r.index = i;
    // A title of nothing but blanks gets the placeholder too, in the preview only; the row itself
    // is not changed.
    r.title = trim_import_text(row.title).empty() ? WipedString(kMissingTitleShown) : row.title;
    r.source_type = row.item_type;
    r.username_masked = mask_import_value(row.username);
    // Only the host goes into the preview, so whatever else the address carries stays in the
    // stored row.
    const std::string host = import_url_host(row.url);
    r.url_display = WipedString(host);
    r.target_template_type = import_target_template_type(row.item_type);
    r.valid = !blocked.contains(i);
    records.push_back(std::move(r));
  }
  return records;
}

std::vector<ImportFieldSuggestion> build_import_field_suggestions(const WipedVector<ImportRow>& rows,
                                                                  const WipedVector<WipedString>& headers) {
  std::vector<ImportFieldSuggestion> suggestions;
  suggestions.reserve(headers.size());
  std::vector<WipedString> keys;
  keys.reserve(headers.size());
  // The lookups in row_value and suggested_target expect lower-case names; the header as written
  // is kept for source_field.
  for (const WipedString& header : headers) keys.push_back(import_export::ascii_lower(header));
  // Every sample comes from one row, so the values shown side by side belong to one entry: the
  // first row that fills the most columns.
  const ImportRow* sample_row = nullptr;
  std::size_t best = 0;
  for (const ImportRow& row : rows) {
    std::size_t filled = 0;
    for (const WipedString& k : keys) filled += row_value(row, k).empty() ? 0 : 1;
    // Only a higher count replaces the choice, so the first row wins a tie: rows filling 2, 3 and
    // 3 of four columns give the second row. The null check takes the first row even when it fills
    // nothing.
    if (sample_row == nullptr || filled > best) {
      sample_row = &row;
      best = filled;
    }
    // No later row can fill more than all the columns, so the search ends here.
    if (best == keys.size()) break;
  }
  for (std::size_t h = 0; h < headers.size(); ++h) {
    const WipedString& header = headers[h];
    const WipedString& k = keys[h];
    ImportFieldSuggestion s;
    s.source_field = header;
    s.sensitive = is_secret_import_column(header);
    // Without rows there is no sample row, and each column is listed with an empty sample.
    const std::string_view sample = sample_row == nullptr ? std::string_view() : row_value(*sample_row, k);
    // Despite its name the field holds readable text for a column that is not sensitive, cut to a
    // prefix; masking depends wholly on the flag set above.
    s.sample_masked = s.sensitive ? mask_import_value(sample) : WipedString(utf8_prefix(sample, kPlainSampleChars));
    s.suggested_target = suggested_target(k);
    suggestions.push_back(std::move(s));
  }
  return suggestions;
}

// Changes a copy, because collect_blocked_import_rows relies on the stored numbers. For CSV
// sources a missing title on row 1 is shown as row 2; issues with other codes keep the number they
// came with.
std::vector<ImportIssue> shown_import_issues(const ImportSession& session) {
  std::vector<ImportIssue> shown = session.issues;
  if (is_csv_import_source(session.source))
    for (ImportIssue& issue : shown)
      if (issue.code == kMissingTitleCode && issue.row > 0) ++issue.row;
  // Sorted after the shift so that the numbers shown are in order; a stable sort leaves issues on
  // the same row in the order they were found.
  std::stable_sort(shown.begin(), shown.end(), [](const ImportIssue& a, const ImportIssue& b) { return a.row < b.row; });
  return shown;
}

// Has to run before the preview is written and the session stored: the blocking issue it adds is
// what makes a row without a title invalid in the preview and in the dry run. A blank source id is
// replaced by one made from the row's position, `row:1` for the first.
void complete_import_rows(WipedVector<ImportRow>& rows, std::vector<ImportIssue>& issues) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ImportRow& row = rows[i];
    const std::uint64_t n = i + 1;
    if (trim_import_text(row.source_id).empty()) row.source_id = WipedString("row:" + std::to_string(n));
    if (trim_import_text(row.title).empty())
      issues.push_back({std::string(kMissingTitleCode), std::string(kMissingTitleMessage), n, true});
  }
}

// Reads the session without changing it, so it can run before the session is moved into the slot.
// The blocked rows are found once and serve both the counts and each record's `valid`.
WipedString write_import_preview(const ImportSession& session, std::uint64_t file_size_bytes,
                                 std::string_view detected_encoding, const WipedVector<WipedString>& headers,
                                 const WipedVector<WipedString>& unknown_fields) {
  const std::set<std::uint64_t> blocked = collect_blocked_import_rows(session.issues);
  const std::uint64_t original = session.rows.size();
  const std::uint64_t invalid = blocked.size();
  json::JsonOut out;
  out.begin_object();
  out.key("session_id");
  out.string(session.session_id);
  out.key("source");
  out.string(import_source_id(session.source));
  out.key("source_label");
  out.string(import_source_label(session.source));
  out.key("detected_encoding");
  out.string(detected_encoding);
  out.key("file_size_bytes");
  out.u64(file_size_bytes);
  out.key("file_hash");
  // Only the first 12 characters are shown; the session keeps the whole hash, which the dry run
  // passes on when it looks for duplicates.
  out.string(std::string_view(session.file_hash).substr(0, kShownHashChars));
  out.key("original_count");
  out.u64(original);
  out.key("importable_count");
  // Held at 0 in case issues name more rows than there are, as the unsigned difference would wrap.
  out.u64(original > invalid ? original - invalid : 0);
  out.key("invalid_count");
  out.u64(invalid);
  out.key("records");
  out.begin_array();
  for (const ImportPreviewRecord& r : build_import_preview_records(session.rows, blocked, kPreviewRecordLimit)) {
    out.begin_object();
    out.key("index");
    out.u64(r.index);
    out.key("title");
    out.string(r.title);
    out.key("source_type");
    out.string(r.source_type);
    out.key("username_masked");
    out.string(r.username_masked);
    out.key("url_display");
    out.string(r.url_display);
    out.key("target_template_type");
    out.string(r.target_template_type);
    out.key("valid");
    out.boolean(r.valid);
    out.end_object();
  }
  out.end_array();
  out.key("fields");
  out.begin_array();
  for (const ImportFieldSuggestion& s : build_import_field_suggestions(session.rows, headers)) {
    out.begin_object();
    out.key("source_field");
    out.string(s.source_field);
    out.key("sample_masked");
    out.string(s.sample_masked);
    out.key("suggested_target");
    out.string(s.suggested_target);
    out.key("sensitive");
    out.boolean(s.sensitive);
    out.end_object();
  }
  out.end_array();
  out.key("issues");
  out.begin_array();
  for (const ImportIssue& issue : shown_import_issues(session)) write_issue(out, issue);
  out.end_array();
  out.key("unknown_fields");
  out.begin_array();
  for (const WipedString& name : unknown_fields) out.string(name);
  out.end_array();
  out.end_object();
  return out.take();
}

// On any failure the slot keeps whatever it held before, because the new session is put in by the
// very last step.
Result<WipedString> prepare_import_preview(vault::VaultState& state, ImportSource source, const std::string& file_path,
                                           const vault::StoreContext& ctx) {
  // The guards under the session lock, which is released before the file is touched.
  ImportSlot* slot = find_import_slot(state);
  // The count as it stood while the vault was known to be unlocked. If it is 4 here and a lock
  // runs both drop stages, it is 6 by the time of storing and the preview is refused, even if the
  // vault has been unlocked again.
  std::uint64_t drops = 0;
  if (auto st = vault::require_unlocked_vault(state, [&](vault::VaultSession&) {
        if (slot != nullptr) drops = slot->drops.load();
        return ok();
      });
      !st)
    return fail(st.error());
  // Reported only after the guards, so a locked vault is named as the cause before a missing slot
  // is.
  if (slot == nullptr) return fail(Error(kImportSessionUnavailable));
  // A NUL inside the path would end it early in system calls that take C strings, and another file
  // could be opened than the one named.
  if (vault::holds_nul(file_path)) return fail(Error(kImportFileUnavailable));

  auto read = slot->read_file(file_path, kMaxImportFileBytes);
  if (!read) return fail(read_fault_text(read.error()));
  ImportSession session;
  // Hashes the raw file, and must come before decoding, which takes the bytes away.
  session.file_hash = hex_encode(blake3_hash(read->bytes));
  session.source = source;
  auto decoded = decode_import_text(std::move(read->bytes));  // wipes the raw bytes
  if (!decoded) return fail(decoded.error());
  auto parsed = parse_import_source(source, decoded->text);
  if (!parsed) return fail(parsed.error());
  // Takes only the rows and issues out of the parse result; its headers and unknown fields are
  // still needed for the preview.
  session.rows = std::move(parsed->rows);
  session.issues = std::move(parsed->issues);
  complete_import_rows(session.rows, session.issues);
  session.session_id = new_uuid_v4(*ctx.env.random);
  WipedString preview =
      write_import_preview(session, read->size, decoded->encoding, parsed->headers, parsed->unknown_fields);

  // Stored only into the session the file was chosen in: a lock (or a lock and a new unlock)
  // while the file was read and parsed leaves nothing behind; `session` wipes its rows.
  std::optional<ImportSession> replaced;
  // Takes the session lock and then the slot's, the same order as with_import_session, since
  // opposite orders could deadlock. `replaced` is declared outside, so the earlier session is
  // destroyed only after both locks are released.
  auto stored = vault::require_unlocked_vault(state, [&](vault::VaultSession&) -> Status {
    auto guard = slot->session.lock();
    if (!guard) return fail(Error(kImportSessionUnavailable));
    // Compared under the slot's lock, under which drops are also counted, so no drop can slip in
    // between this check and the exchange.
    if (slot->drops.load() != drops) return fail(vault_not_unlocked_error());
    replaced = std::exchange(**guard, std::move(session));
    return ok();
  });
  if (!stored) return fail(stored.error());
  return preview;
}

// Needs no unlocked vault and succeeds when the slot is already empty. It does not raise the drop
// count, so a preview being prepared at the same time can still be stored afterwards.
Status clear_import_preview(vault::VaultState& state) {
  ImportSlot* slot = find_import_slot(state);
  if (slot == nullptr) return fail(Error(kImportSessionUnavailable));
  std::optional<ImportSession> dropped;
  auto guard = slot->session.lock();
  if (!guard) return fail(Error(kImportSessionUnavailable));
  dropped = std::exchange(**guard, std::nullopt);
  // Released by hand so that the rows in `dropped` are destroyed without holding up others who
  // wait for the slot.
  guard->release();
  return ok();
}

}  // namespace tessaryn::import_export
