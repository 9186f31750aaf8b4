// The readers' refusals, one table over the three entry inputs (envelope bytes, document text,
// drafts bytes). Every row is read twice: as text, and as a value tree made by the strict
// text-to-tree parser and handed to the value reader. The tree column states the documented
// differences: no positions, sorted keys, repeated keys and syntax refused by the parser, and
// the value-tree wording for enums and over-long arrays.
#include "vault/codec/readers.hpp"

#include <gtest/gtest.h>

#include "json/parse_tree.hpp"
#include "vault/model/read_instances.hpp"

namespace tessaryn::vault {
namespace {

// Which reader a row goes to. Each enumerator needs a case in both read_text and read_tree: these
// return success after their switch, so a target without a case would count as read although
// nothing was.
enum class Target { file, doc, drafts };

// Tree outcome equals the text outcome without its position.
constexpr const char* kSame = nullptr;
// The text-to-tree parser refuses the input with exactly the text reader's error.
constexpr const char* kParse = "\x01parse";

// One input and its two expected outcomes, filled by position in the table, so the order of the
// members matters. The input owns its characters because many rows build it with envelope or
// envelope_with, which return temporaries; the two expectations are literals and can stay
// pointers.
struct Row {
  Target target;
  std::string input;
  const char* text;  // "" for success
  // One of the two markers above, or the exact message expected from the tree. A message of its
  // own is for inputs on which the two ways really differ: a category of 3 is refused as "expected
  // value" from text, and as "invalid type: integer `3`, expected string or map" from a tree.
  const char* tree;
};

// Success and failure become one string, so a single comparison checks both whether the input was
// read and the exact wording of a refusal. This counts on a failure having a message: an empty one
// would look like success.
std::string outcome(const Status& s) { return s ? "" : s.error(); }

// The readers return different value types, but the table compares outcomes only. The value is
// dropped here and the error text is kept as it is, with its position if it has one.
template <typename T>
Status as_status(const Result<T>& r) {
  if (r) return ok();
  return fail(r.error());
}

// The text side of a row. The readers work straight from the characters, with no tree in between,
// so they meet keys in input order and can name the line and column where they stopped.
Status read_text(Target target, std::string_view input) {
  switch (target) {
    case Target::file: return as_status(read_vault_file(input));
    // The document goes through the _a form, which takes its text as UTF-8 already. Rows about
    // ill-formed bytes therefore belong to the envelope or the drafts, whose readers check the
    // strings they read; the row with a lone 0xFF byte is an envelope row.
    case Target::doc: return as_status(read_vault_data_a(input));
    case Target::drafts: return as_status(read_vault_draft_json(input));
  }
  return ok();
}

// The tree side of a row, in two steps: the parser makes a tree of the text, then the value reader
// for the target reads that tree. A syntax error or a repeated key ends it in the first step, a
// wrong type or range in the second.
Status read_tree(Target target, std::string_view input) {
  auto tree = json::parse_json_tree(input);
  // The parser's message is passed on with its position. That lets kParse rows compare it in full
  // with the text reader's error, while errors from the value readers below have no position to
  // compare.
  if (!tree) return fail(tree.error());
  switch (target) {
    // The envelope and the list of drafts have no named value reader, so the engine is called
    // directly for them. The envelope is only looked at and the other two are consumed, so the
    // table covers both kinds of value reading.
    case Target::file: return as_status(json::read_json_value<VaultFile>(*tree));
    // The tree can be given away: it is local, it is not read again after this switch, and each
    // call of this function parses its own.
    case Target::doc: return as_status(vault_data_from_value(std::move(*tree)));
    case Target::drafts: return as_status(json::read_json_value_consuming<std::vector<VaultDraft>>(std::move(*tree)));
  }
  return ok();
}

// The ten first-generation keys, and that envelope with more members or one text replaced.
const std::string kEnvelope =
    R"({"format":"f","version":1,"kdf":"k","kdf_params":[1,2,3],"cipher":"c","salt":"s","nonce":"n",)"
    R"("ciphertext":"x","created_at":"a","updated_at":"b"})";

// Adds members at the end of kEnvelope; more must start with a comma and leave out the closing
// brace. kEnvelope is 144 characters long, so 143 remain once its brace is cut off, and more
// begins at column 144. With ,"generation":-1 the number fills columns 158 and 159, and the
// expected error names column 159.
std::string envelope(std::string_view more) {
  return kEnvelope.substr(0, kEnvelope.size() - 1) + std::string(more) + "}";
}

// Replaces the first match of from, and only that one. The text must occur in kEnvelope: otherwise
// find gives npos and replace throws std::out_of_range, so a mistyped row cannot quietly read the
// unchanged envelope. The quotes in a pattern such as "s" keep it from matching inside a longer
// key.
std::string envelope_with(std::string_view from, std::string_view to) {
  std::string text = kEnvelope;
  // Columns behind the replaced part shift by the difference in length. Taking out "version":1,
  // removes 12 characters, so the closing brace, where the missing field is reported, moves from
  // column 144 to 132. Putting "format_version":2, in its place adds 19 and gives 151.
  text.replace(text.find(from), from.size(), to);
  return text;
}

std::string without_position(std::string message) {
  if (auto at = message.rfind(" at line "); at != std::string::npos) message.resize(at);
  return message;
}

// The rows pin exact wording and exact positions, so a change to a message, a field name, a
// default or the number of fields shows up here. They are grouped by target: envelope, document,
// drafts. A field added to a struct changes the rows that give one element too many in its array
// form, such as 27 elements for the envelope's 26 fields or 22 for the document's 21.
TEST(Readers, RefusalsFromTextAndFromTrees) {
  const Row rows[] = {
      {Target::file, "", "EOF while parsing a value at line 1 column 0", kParse},
      {Target::file, "\xef""\xbb""\xbf""{}", "expected value at line 1 column 1", kParse},
      {Target::file, "{}", "missing field `format` at line 1 column 2", kSame},
      {Target::file, "null", "invalid type: null, expected struct VaultFile at line 1 column 4", kSame},
      {Target::file, R"("x")", R"(invalid type: string "x", expected struct VaultFile at line 1 column 3)", kSame},
      {Target::file, kEnvelope + " x", "trailing characters at line 1 column 146", kParse},
      {Target::file, kEnvelope + " \n\t\r", "", kSame},
      {Target::file, envelope_with(R"("version":1,)", ""), "missing field `version` at line 1 column 132", kSame},
      {Target::file, envelope_with(R"("version":1,)", R"("format_version":2,)"),
       "missing field `version` at line 1 column 151", kSame},
      {Target::file, envelope_with(R"("version":1)", R"("version":"2")"),
       R"(invalid type: string "2", expected u32 at line 1 column 27)", kSame},
      {Target::file, envelope_with(R"("format")", R"("\u0066ormat")"), "", kSame},
      {Target::file, envelope(R"(,"generation":18446744073709551615)"), "", kSame},
      {Target::file, envelope(R"(,"generation":-1)"),
       "invalid value: integer `-1`, expected u64 at line 1 column 159", kSame},
      {Target::file, envelope(R"(,"generation":2.0)"),
       "invalid type: floating point `2.0`, expected u64 at line 1 column 160", kSame},
      {Target::file, envelope(R"(,"generation":18446744073709551616)"),
       "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 177", kSame},
      {Target::file, envelope(R"(,"server_share_version":null)"), "", kSame},
      {Target::file, envelope(R"(,"server_share_version":4294967296)"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 177", kSame},
      {Target::file, envelope(R"(,"format_version":null)"),
       "invalid type: null, expected u32 at line 1 column 165", kSame},
      {Target::file, envelope(R"(,"vault_id":null)"),
       "invalid type: null, expected a string at line 1 column 159", kSame},
      {Target::file, envelope(R"(,"key_mode":null)"), "", kSame},
      {Target::file, envelope(R"(,"key_mode":{"remote_assisted":null})"), "", kSame},
      {Target::file, envelope(R"(,"key_mode":"LOCAL")"),
       "unknown variant `LOCAL`, expected `local` or `remote_assisted` at line 1 column 162", kSame},
      {Target::file, envelope(R"(,"key_mode":1)"),
       "expected value at line 1 column 156", "invalid type: integer `1`, expected string or map"},
      {Target::file, envelope(R"(,"key_mode":{})"),
       "expected value at line 1 column 157", "invalid value: map, expected map with a single key"},
      {Target::file, envelope(R"(,"key_mode":{"local":null,"remote_assisted":null})"),
       "expected value at line 1 column 168", "invalid value: map, expected map with a single key"},
      {Target::file, envelope(R"(,"key_mode":{"local":1})"),
       "invalid type: integer `1`, expected unit at line 1 column 165", kSame},
      {Target::file, envelope(R"(,"key_mode":{"x":null})"),
       "unknown variant `x`, expected `local` or `remote_assisted` at line 1 column 159", kSame},
      {Target::file, envelope(R"(,"key_mode":{1:null})"), "key must be a string at line 1 column 157", kParse},
      {Target::file, envelope_with("[1,2,3]", "null"),
       "invalid type: null, expected struct KdfParams at line 1 column 53", kSame},
      {Target::file, envelope_with("[1,2,3]", "[1,2]"),
       "invalid length 2, expected struct KdfParams with 3 elements at line 1 column 54", kSame},
      {Target::file, envelope_with("[1,2,3]", "[1,2,3,4]"),
       "trailing characters at line 1 column 57", "invalid length 4, expected fewer elements in array"},
      {Target::file, envelope_with("[1,2,3]", "[1,2,3,]"), "trailing comma at line 1 column 57", kParse},
      {Target::file, envelope_with("[1,2,3]", R"({"memory_cost_kib":1,"time_cost":2})"),
       "missing field `parallelism` at line 1 column 84", kSame},
      {Target::file, envelope_with("[1,2,3]", R"({"memory_cost_kib":1,"time_cost":2,"parallelism":3,"time_cost":2})"),
       "duplicate field `time_cost` at line 1 column 111", kParse},
      {Target::file, R"(["f",1,"k",[1,2,3],"c","s","n","x","a","b"])", "", kSame},
      {Target::file, R"(["f",1,"k",[1,2,3],"c","s","n","x","a"])",
       "invalid length 9, expected struct VaultFile with 26 elements at line 1 column 39", kSame},
      {Target::file, R"(["f",2,"k",[1,2,3],"c","s","n","x","a","b",2,"local","v",1,1,1,32,"w","wn","wk",1,null,"d","dn","dc",1])",
       "", kSame},
      {Target::file, R"(["f",2,"k",[1,2,3],"c","s","n","x","a","b",2,"local","v",1,1,1,32,"w","wn","wk",1,null,"d","dn","dc",1,0])",
       "trailing characters at line 1 column 104", "invalid length 27, expected fewer elements in array"},
      {Target::file, envelope(R"(,"format":"f")"), "duplicate field `format` at line 1 column 152", kParse},
      {Target::file, envelope(R"(,"Format":1,"Format":{"a":[1,{"b":null}]})"),
       "", "duplicate field `Format` at line 1 column 163"},
      {Target::file, envelope_with(R"("s")", "\"\xff""\""), "invalid unicode code point at line 1 column 80", kParse},
      {Target::file, envelope_with(R"("s")", R"("\ud800")"),
       "unexpected end of hex escape at line 1 column 84", kParse},
      {Target::doc, "{}", "", kSame},
      {Target::doc, "[]", "", kSame},
      {Target::doc, "{}\n \t\r\n", "", kSame},
      {Target::doc, "{} x", "trailing characters at line 1 column 4", kParse},
      {Target::doc, R"({"records":[],"records":[]})", "duplicate field `records` at line 1 column 23", kParse},
      {Target::doc, R"({"Records":[],"Records":[],"extra":{"a":[1,2]}})",
       "", "duplicate field `Records` at line 1 column 23"},
      {Target::doc, R"({"categories":null})", "invalid type: null, expected a sequence at line 1 column 18", kSame},
      {Target::doc, R"({"projects":{}})", "invalid type: map, expected a sequence at line 1 column 12", kSame},
      {Target::doc, R"({"server_sync":null})",
       "invalid type: null, expected struct ServerSyncSettings at line 1 column 19", kSame},
      {Target::doc, R"({"vault_version":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 27", kSame},
      {Target::doc, R"({"vault_data_version":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 24", kSame},
      {Target::doc, R"({"vault_data_version":1e3})",
       "invalid type: floating point `1000.0`, expected u32 at line 1 column 25", kSame},
      {Target::doc, R"({"deleted_system_template_types":["a",1]})",
       "invalid type: integer `1`, expected a string at line 1 column 39", kSame},
      {Target::doc, R"([3,"v","a","b",[],[],[],[],[],[],[],[],[],{},{},{},{},{},{},{},0])", "", kSame},
      {Target::doc, R"([3,"v","a","b",[],[],[],[],[],[],[],[],[],{},{},{},{},{},{},{},0,0])",
       "trailing characters at line 1 column 66", "invalid length 22, expected fewer elements in array"},
      {Target::doc, R"([3,"v","a","b",[],[],[],[],[],[],[],[],[],{},{},{},{},{},{},{},0,])",
       "trailing comma at line 1 column 66", kParse},
      {Target::doc, R"({"password_health":null})",
       "invalid type: null, expected struct PasswordHealthState at line 1 column 23", kSame},
      {Target::doc, R"({"password_health":{"stale_password_days":-1}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 44", kSame},
      {Target::doc, R"({"password_health":["","",365,[],[],"","",{},[],[],{},[],1]})",
       "trailing characters at line 1 column 58", "invalid length 13, expected fewer elements in array"},
      {Target::doc, R"({"password_health":{"breach_results":[{"breached":null,"breach_count":null}]}})", "", kSame},
      {Target::doc, R"({"password_health":{"breach_results":[{"breach_count":-5}]}})",
       "invalid value: integer `-5`, expected u64 at line 1 column 56", kSame},
      {Target::doc, R"({"password_health":{"account_breach":{"provider":null}}})",
       "invalid type: null, expected a string at line 1 column 53", kSame},
      {Target::doc, R"({"sync_metadata":{"field_versions":{"/a":null}}})",
       "invalid type: null, expected struct HlcStamp at line 1 column 45", kSame},
      {Target::doc, R"({"sync_metadata":{"field_versions":{"/a":{"wall_time_ms":-9223372036854775808}}}})", "", kSame},
      {Target::doc, R"({"sync_metadata":{"field_versions":{"/a":{"wall_time_ms":9223372036854775808}}}})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 76", kSame},
      {Target::doc, R"({"sync_metadata":{"logical_counter":-1}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 38", kSame},
      {Target::doc, R"({"sync_metadata":{"schema_version":4294967296}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 45", kSame},
      {Target::doc, R"({"records":[{},null]})",
       "invalid type: null, expected struct Record at line 1 column 19", kSame},
      {Target::doc, R"({"records":[{"category":"API_KEY"}]})",
       "unknown variant `API_KEY`, expected one of `website_password`, `server_password`, `database_password`, `api_key`, `wallet_private_key`, `mnemonic`, `other` at line 1 column 33", kSame},
      {Target::doc, R"({"records":[{"category":3}]})",
       "expected value at line 1 column 25", "invalid type: integer `3`, expected string or map"},
      {Target::doc, R"({"records":[{"category":true}]})",
       "expected value at line 1 column 25", "invalid type: boolean `true`, expected string or map"},
      {Target::doc, R"({"records":[{"category":[]}]})",
       "expected value at line 1 column 25", "invalid type: sequence, expected string or map"},
      {Target::doc, R"({"records":[{"category":{}}]})",
       "expected value at line 1 column 26", "invalid value: map, expected map with a single key"},
      {Target::doc, R"({"records":[{"category":{"api_key":null,"mnemonic":null}}]})",
       "expected value at line 1 column 39", "invalid value: map, expected map with a single key"},
      {Target::doc, R"({"records":[{"category":{"api_key":1}}]})",
       "invalid type: integer `1`, expected unit at line 1 column 36", kSame},
      {Target::doc, R"({"records":[{"category":null,"category":"other"}]})",
       "duplicate field `category` at line 1 column 39", kParse},
      {Target::doc, R"({"records":[{"reminder":null,"reminder":null}]})",
       "duplicate field `reminder` at line 1 column 39", kParse},
      {Target::doc, R"({"records":[{"title":"a","title":"a"}]})",
       "duplicate field `title` at line 1 column 32", kParse},
      {Target::doc, R"({"records":[{"view_count":18446744073709551615}]})", "", kSame},
      {Target::doc, R"({"records":[{"view_count":18446744073709551616}]})",
       "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 46", kSame},
      {Target::doc, R"({"records":[{"view_count":-1}]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 28", kSame},
      {Target::doc, R"({"records":[{"view_count":"5"}]})",
       R"(invalid type: string "5", expected u64 at line 1 column 29)", kSame},
      {Target::doc, R"({"records":[{"fields":{"password":123}}]})",
       "invalid type: integer `123`, expected a string at line 1 column 37", kSame},
      {Target::doc, R"({"records":[{"fields":{"a":"1","a":"2"}}]})", "", "duplicate field `a` at line 1 column 34"},
      {Target::doc, R"({"records":[{"tags":null}]})",
       "invalid type: null, expected a sequence at line 1 column 24", kSame},
      {Target::doc, R"({"records":[{"favorite":0}]})",
       "invalid type: integer `0`, expected a boolean at line 1 column 25", kSame},
      {Target::doc, R"({"records":[{"reminder":{"advance_days":[2147483648]}}]})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 51", kSame},
      {Target::doc, R"({"records":[{"field_security_metadata":{"password":null}}]})",
       "invalid type: null, expected struct FieldSecurityMetadata at line 1 column 55", kSame},
      {Target::doc, R"({"records":[{"field_security_metadata":[]}]})",
       "invalid type: sequence, expected a map at line 1 column 39", kSame},
      {Target::doc, R"({"records":[{"field_security_metadata":{"p":["a","b","c","d","e"]}}]})",
       "trailing characters at line 1 column 62", "invalid length 5, expected fewer elements in array"},
      {Target::doc, R"({"records":[["","","","","",{},false,0,[],false,[],"","",{},null,"","","","",null]]})",
       "", kSame},
      {Target::doc, R"({"records":[["","","","","",{},false,0,[],false,[],"","",{},null,"","","","",null,""]]})",
       "trailing characters at line 1 column 83", "invalid length 21, expected fewer elements in array"},
      {Target::doc, R"({"recycle_bin":[{"reminders":[{"id":1}]}]})",
       "invalid type: integer `1`, expected a string at line 1 column 37", kSame},
      {Target::doc, R"({"recycle_bin":[{"record":null}]})",
       "invalid type: null, expected struct Record at line 1 column 30", kSame},
      {Target::doc, R"({"recycle_bin":[5]})",
       "invalid type: integer `5`, expected struct RecycleBinEntry at line 1 column 17", kSame},
      {Target::doc, R"({"reminders":[{"last_sent_at":null}]})", "", kSame},
      {Target::doc, R"({"reminders":[{"enabled":"true"}]})",
       R"(invalid type: string "true", expected a boolean at line 1 column 31)", kSame},
      {Target::doc, R"({"reminders":["x"]})",
       R"(invalid type: string "x", expected struct Reminder at line 1 column 17)", kSame},
      {Target::doc, R"({"reminders":[{"advance_days":[-1,7,7]}]})", "", kSame},
      {Target::doc, R"({"categories":[{"sort_order":2147483648}]})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 39", kSame},
      {Target::doc, R"({"categories":[{"sort_order":-2147483649}]})",
       "invalid value: integer `-2147483649`, expected i32 at line 1 column 40", kSame},
      {Target::doc, R"({"categories":[{"sort_order":-2147483648},{"sort_order":2147483647}]})", "", kSame},
      {Target::doc, R"({"categories":[{"sort_order":"1"}]})",
       R"(invalid type: string "1", expected i32 at line 1 column 32)", kSame},
      {Target::doc, R"({"categories":[{"default_template_id":null}]})",
       "invalid type: null, expected a string at line 1 column 42", kSame},
      {Target::doc, R"({"categories":[{"id":"a","id":"a"}]})", "duplicate field `id` at line 1 column 29", kParse},
      {Target::doc, R"({"login_history":[{"success":1}]})",
       "invalid type: integer `1`, expected a boolean at line 1 column 30", kSame},
      {Target::doc, R"({"login_history":null})", "invalid type: null, expected a sequence at line 1 column 21", kSame},
      {Target::doc, R"({"projects":[{"description":null}]})",
       "invalid type: null, expected a string at line 1 column 32", kSame},
      {Target::doc, R"({"projects":[["i","n","d",1,"c","u",0]]})",
       "trailing characters at line 1 column 37", "invalid length 7, expected fewer elements in array"},
      {Target::doc, R"({"templates":[{"fields":[{"sort_order":1.5}]}]})",
       "invalid type: floating point `1.5`, expected i32 at line 1 column 42", kSame},
      {Target::doc, R"({"templates":["x"]})",
       R"(invalid type: string "x", expected struct Template at line 1 column 17)", kSame},
      {Target::doc, R"({"templates":[{"fields":[1]}]})",
       "invalid type: integer `1`, expected struct TemplateField at line 1 column 26", kSame},
      {Target::doc, R"({"templates":[{"fields":[{"options":["a",2]}]}]})",
       "invalid type: integer `2`, expected a string at line 1 column 42", kSame},
      {Target::doc, R"({"notification_settings":[true,"","",true,1]})",
       "trailing characters at line 1 column 43", "invalid length 5, expected fewer elements in array"},
      {Target::doc, R"({"app_lock":{"enabled":true,"enabled":true}})",
       "duplicate field `enabled` at line 1 column 37", kParse},
      {Target::doc, R"({"app_lock":{"password_hash":null,"enabled":1}})",
       "invalid type: null, expected a string at line 1 column 33", "invalid type: integer `1`, expected a boolean"},
      {Target::doc, R"({"app_lock":[],"records":"x"})",
       R"(invalid type: string "x", expected a sequence at line 1 column 28)", kSame},
      {Target::doc, R"({"records":"x","app_lock":null})",
       R"(invalid type: string "x", expected a sequence at line 1 column 14)", "invalid type: null, expected struct AppLockSettings"},
      {Target::doc, R"({"backup_settings":{"local":null}})",
       "invalid type: null, expected struct BackupAutomationTarget at line 1 column 32", kSame},
      {Target::doc, R"({"backup_settings":{"remote":{"interval_minutes":-1}}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 51", kSame},
      {Target::doc, R"({"backup_settings":{"remote":[false,false,"",0,0,"","",false,1]}})",
       "trailing characters at line 1 column 62", "invalid length 9, expected fewer elements in array"},
      {Target::doc, R"({"backup_settings":[{},{},{}]})",
       "trailing characters at line 1 column 27", "invalid length 3, expected fewer elements in array"},
      {Target::doc, R"({"server_sync":{"totp_bound":null}})",
       "invalid type: null, expected a boolean at line 1 column 33", kSame},
      {Target::doc, R"({"remote_unlock":{"server_share_version":4294967296}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 51", kSame},
      {Target::drafts, "null", "invalid type: null, expected a sequence at line 1 column 4", kSame},
      {Target::drafts, "[\n", "EOF while parsing a list at line 2 column 0", kParse},
      {Target::drafts, R"([{},"x"])",
       R"(invalid type: string "x", expected struct VaultDraft at line 1 column 7)", kSame},
      {Target::drafts, R"([{"reminder":null,"reminder":{}}])",
       "duplicate field `reminder` at line 1 column 28", kParse},
      {Target::drafts, R"([{"reminder":5}])",
       "invalid type: integer `5`, expected struct ReminderInput at line 1 column 14", kSame},
      {Target::drafts, R"([{"reminder":nul}])", "expected ident at line 1 column 17", kParse},
      {Target::drafts, R"([{"reminder":{"advance_days":[1.5]}}])",
       "invalid type: floating point `1.5`, expected i32 at line 1 column 33", kSame},
      {Target::drafts, R"([{"reminder":{"advance_days":7}}])",
       "invalid type: integer `7`, expected a sequence at line 1 column 30", kSame},
      {Target::drafts, R"([{"reminder":[true,"","",[],true,false,"",1]}])",
       "trailing characters at line 1 column 43", "invalid length 8, expected fewer elements in array"},
      {Target::drafts, R"([{"fields":{"a":null}}])",
       "invalid type: null, expected a string at line 1 column 20", kSame},
      {Target::drafts, R"([{"view_count":"x","reminder_ids":5,"Title":1}])", "", kSame},
      {Target::drafts, R"([["i","s","c","t","p","t",{},false,[],false,null,"a","b"]])", "", kSame},
      {Target::drafts, R"([["i","s","c","t","p","t",{},false,[],false,null,"a","b",1]])",
       "trailing characters at line 1 column 58", "invalid length 14, expected fewer elements in array"},
      {Target::drafts, "[] x", "trailing characters at line 1 column 4", kParse},
      {Target::drafts, "[\n{},\n  {\"title\": 1}\n]",
       "invalid type: integer `1`, expected a string at line 3 column 13", kSame},
  };
  // The checks in the loop are EXPECT, not ASSERT, so a failing row does not hide the rows after
  // it, and one run lists all the messages that a change has altered.
  for (const Row& row : rows) {
    // The rows have no names, so the input itself is attached to a failure. The trace lasts for
    // one turn of the loop.
    SCOPED_TRACE(std::string(row.input));
    // The text outcome is compared with its position included, so lengthening an input also moves
    // the expected column of an error behind the edit. An empty expectation means that the input
    // must be read without error; the values read are not compared.
    EXPECT_EQ(outcome(read_text(row.target, row.input)), row.text);
    // The two outcomes can differ for three reasons. Text stops at the first bad member in input
    // order, while a tree visits its keys sorted: with password_hash null before enabled 1, text
    // refuses the null and the tree refuses the 1. In an over-long array the text reader stops at
    // the first extra element and calls it trailing characters, while the tree reader knows the
    // length and names it. Repeated unknown keys and repeated map keys pass as text, but the
    // parser refuses them.
    std::string tree_expected;
    if (row.tree == kSame)
      tree_expected = without_position(row.text);
    else if (row.tree == kParse)
      tree_expected = row.text;
    else
      tree_expected = row.tree;
    // The input is parsed afresh from its characters, so nothing carries over from the first
    // reading. For {"records":[{"fields":{"a":"1","a":"2"}}]} the text reading succeeds, while
    // this one ends in the parser with a duplicate field at column 34, the closing quote of the
    // second key.
    EXPECT_EQ(outcome(read_tree(row.target, row.input)), tree_expected);
  }
}

}  // namespace
}  // namespace tessaryn::vault
