/*
 * Builds the values of a vault document: a complete new document, single entities and their
 * defaults. Ids and times are drawn through the ModelEnv passed in, so equal seeded sources
 * produce equal results. The default functions either call the matching new function with blank
 * arguments or fill in little more than timestamps, and the Schema specialisations at the end
 * expose them to the JSON layer with the system env. Two functions work on an existing document
 * instead: one records a login attempt in it, the other decides whether a field's value may be
 * handed out.
 */
#include "vault/model/constructors.hpp"

#include <chrono>
#include <cstdlib>

#include "common/time.hpp"
#include "common/utf8.hpp"
#include "common/uuid.hpp"
#include "vault/model/builtin_templates.hpp"

namespace tessaryn::vault {
namespace {

// Cuts the clock to whole seconds before adding 30 × 86,400 = 2,592,000 seconds, so
// 2024-05-01T08:00:00.7Z gives 2024-05-31T08:00:00Z.
std::string purge_time_from_now(const ModelEnv& env) {
  const auto now = std::chrono::floor<std::chrono::seconds>(env.clock->now());
  return format_rfc3339_z(now + std::chrono::seconds(kRecycleBinRetentionSeconds));
}

}  // namespace

std::optional<std::string> ModelEnv::process_getenv(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable gives nothing, while one set to an empty text gives an empty string;
  // new_login_history_entry relies on the difference. The value is copied because a later change
  // to the environment may invalidate the pointer.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

const ModelEnv& system_env() {
  // Built on the first call and shared from then on, so the default arguments can bind to it by
  // reference.
  static const ModelEnv env;
  return env;
}

std::string now_text(const ModelEnv& env) { return now_rfc3339(*env.clock); }
std::string new_id(const ModelEnv& env) { return new_uuid_v4(*env.random); }

VaultData new_vault_data(const ModelEnv& env) {
  VaultData doc;
  // The id, the categories and the templates draw from the same random source in this order;
  // reordering the lines changes which id each one gets from a seeded source.
  doc.vault_id = new_id(env);
  doc.created_at = now_text(env);
  // Copied and not read from the clock again, so the two times agree even if a second passes in
  // between.
  doc.updated_at = doc.created_at;
  doc.categories = default_categories(env);
  doc.templates = system_templates(env);
  // Every other member's initialiser holds its new-document value (settings, sync and health
  // state, vault_data_version 3, vault_version 0).
  return doc;
}

VaultData vault_from_existing(const VaultData& current, const ModelEnv& env) {
  // Starts from a complete new document, so whatever is not assigned below keeps its new-document
  // value: drafts, login history and app lock settings do not reach the copy. A member that a scan
  // comes to need must be added to this list.
  VaultData copy = new_vault_data(env);
  copy.vault_id = current.vault_id;
  copy.updated_at = current.updated_at;
  copy.categories = current.categories;
  copy.projects = current.projects;
  copy.templates = current.templates;
  copy.records = current.records;
  copy.password_health = current.password_health;
  return copy;
}

Category new_category(std::string name, std::int32_t sort_order, const ModelEnv& env) {
  Category c;
  c.id = new_id(env);
  // The icon has to be looked up before the name is moved away on the next line.
  c.icon = std::string(category_icon_for_name(name));
  c.name = std::move(name);
  c.sort_order = sort_order;
  c.created_at = now_text(env);
  c.updated_at = c.created_at;
  return c;
}

Project new_project(std::string name, std::string description, std::int32_t sort_order, const ModelEnv& env) {
  Project p;
  p.id = new_id(env);
  p.name = std::move(name);
  p.description = std::move(description);
  p.sort_order = sort_order;
  p.created_at = now_text(env);
  p.updated_at = p.created_at;
  return p;
}

Template new_template(std::string name, std::string type, bool is_system, std::vector<TemplateField> fields,
                      const ModelEnv& env) {
  Template t;
  t.id = new_id(env);
  t.name = std::move(name);
  // The colour depends on the type, so it is read before the type is moved.
  t.color = std::string(template_color_for_type(type));
  t.type = std::move(type);
  t.is_system = is_system;
  t.fields = std::move(fields);
  t.created_at = now_text(env);
  t.updated_at = t.created_at;
  return t;
}

TemplateField new_template_field(std::string key, std::string label, std::string field_type, bool sensitive,
                                 bool required, std::vector<std::string> options) {
  // placeholder and sort_order keep their initial values; the caller sets them where they matter.
  TemplateField f;
  f.key = std::move(key);
  f.label = std::move(label);
  f.field_type = std::move(field_type);
  f.sensitive = sensitive;
  f.required = required;
  f.options = std::move(options);
  return f;
}

void new_login_history_entry(VaultData& doc, std::string auth_mode, bool success, std::string failure_code,
                             const ModelEnv& env) {
  // COMPUTERNAME as it stands; Linux rarely sets it, so then the host name as this device's
  // display name reads it.
  std::optional<std::string> device_name = env.getenv("COMPUTERNAME");
  // Only an unset or badly encoded COMPUTERNAME leads to the host name. An empty one is valid
  // UTF-8 and stays as an empty device name.
  if (!device_name || !is_valid_utf8(*device_name)) device_name = host_name(env.getenv, env.hostname);
  if (!device_name) device_name = std::string(kUnknownDeviceName);

  LoginHistoryEntry entry;
  entry.id = new_id(env);
  entry.vault_name = doc.remote_unlock.account_id;
  entry.device_id = "local-device";
  entry.device_name = std::move(*device_name);
  entry.auth_mode = std::move(auth_mode);
  entry.success = success;
  entry.failure_code = std::move(failure_code);
  entry.occurred_at = now_text(env);

  auto& history = doc.login_history;
  history.insert(history.begin(), std::move(entry));
  // New entries go in at the front, so cutting the tail drops the oldest: 1001 entries become
  // 1000. Without the size check, resize would pad a short history with default entries.
  if (history.size() > kLoginHistoryLimit) history.resize(kLoginHistoryLimit);
}

std::optional<Reminder> reminder_from_input(std::string_view record_id, std::string_view record_title,
                                            const std::optional<ReminderInput>& input, const ModelEnv& env) {
  // Trimming serves only to test for a blank date; the text is stored as entered, so " 2024-06-01
  // " keeps its spaces.
  if (!input || trim_white_space(input->remind_at).empty()) return std::nullopt;
  Reminder r;
  r.id = new_id(env);
  r.record_id = std::string(record_id);
  // A blank title is built from the record's, for example "Mail 提醒". Any other title is kept
  // untrimmed.
  r.title = trim_white_space(input->title).empty() ? std::string(record_title) + " 提醒" : input->title;
  r.remind_at = input->remind_at;
  r.repeat = "none";
  r.advance_days = input->advance_days;
  r.message_template = input->message_template;
  r.enabled = input->enabled;
  r.notify_in_app = input->notify_in_app;
  r.notify_telegram = input->notify_telegram;
  r.created_at = now_text(env);
  r.updated_at = r.created_at;
  return r;
}

Result<std::string> require_sensitive_field(const VaultData& doc, std::string_view record_id,
                                            std::string_view field_key) {
  const Record* record = nullptr;
  for (const Record& r : doc.records) {
    if (r.id == record_id) {
      record = &r;
      break;
    }
  }
  // Only doc.records is searched, so a record in the recycle bin counts as not found. This check
  // comes first: an unknown record gives this error whatever the field key is.
  if (record == nullptr) return fail(std::string(kRecordNotFound));

  // The key is judged first, and a template can only add secrecy: its flag cannot make a key such
  // as "password" readable as an ordinary field. It also works when the record's template no
  // longer exists.
  bool sensitive = is_sensitive_field_key(field_key);
  if (!sensitive) {
    // The first template with the id, and within it the first field with the key, decide.
    for (const Template& t : doc.templates) {
      if (t.id != record->template_id) continue;
      for (const TemplateField& f : t.fields) {
        if (f.key != field_key) continue;
        sensitive = f.sensitive;
        break;
      }
      break;
    }
  }
  if (!sensitive) return fail(std::string(kFieldNotSensitive));

  // A secret field without a stored value is a success with an empty text, which callers can tell
  // apart from the two errors above.
  const auto it = record->fields.find(std::string(field_key));
  return it == record->fields.end() ? std::string() : it->second;
}

void stamp_vault_data(VaultData& doc, const ModelEnv& env) { doc.updated_at = now_text(env); }

// Leaves the id empty, unlike the category, project and template defaults, so whoever stores the
// record must give it one.
Record default_record(const ModelEnv& env) {
  Record r;
  r.created_at = now_text(env);
  r.updated_at = r.created_at;
  return r;
}

// The empty name matches no icon fragment, so the icon is tag.
Category default_category(const ModelEnv& env) { return new_category("", 0, env); }

Project default_project(const ModelEnv& env) { return new_project("", "", 0, env); }

// "custom" is not the catalogue's "custom_template"; it has no colour of its own and gets the
// fallback.
Template default_template(const ModelEnv& env) { return new_template("", "custom", false, {}, env); }

Reminder default_reminder(const ModelEnv& env) {
  Reminder r;
  r.created_at = now_text(env);
  r.updated_at = r.created_at;
  return r;
}

VaultDraft default_vault_draft(const ModelEnv& env) {
  VaultDraft d;
  d.created_at = now_text(env);
  d.updated_at = d.created_at;
  return d;
}

RecycleBinEntry default_recycle_bin_entry(const ModelEnv& env) {
  RecycleBinEntry e;
  // The clock is read separately for the record, for deleted_at and for purge_at. With a running
  // clock these can fall in different seconds, so code should not expect purge_at minus deleted_at
  // to be exactly thirty days.
  e.record = default_record(env);
  e.deleted_at = now_text(env);
  e.purge_at = purge_time_from_now(env);  // a second reading of the clock
  return e;
}

LoginHistoryEntry default_login_history_entry(const ModelEnv& env) {
  LoginHistoryEntry e;
  e.id = new_id(env);
  e.occurred_at = now_text(env);
  return e;
}

}  // namespace tessaryn::vault

namespace tessaryn::json {

// These calls take the default env, so each one reads the system clock, and those for categories,
// projects, templates, login entries and whole documents also draw new ids. Two defaults of such a
// type are therefore not equal.
vault::Record Schema<vault::Record>::make_default() { return vault::default_record(); }
vault::Category Schema<vault::Category>::make_default() { return vault::default_category(); }
vault::Project Schema<vault::Project>::make_default() { return vault::default_project(); }
vault::Template Schema<vault::Template>::make_default() { return vault::default_template(); }
vault::Reminder Schema<vault::Reminder>::make_default() { return vault::default_reminder(); }
vault::VaultDraft Schema<vault::VaultDraft>::make_default() { return vault::default_vault_draft(); }
vault::RecycleBinEntry Schema<vault::RecycleBinEntry>::make_default() { return vault::default_recycle_bin_entry(); }
vault::LoginHistoryEntry Schema<vault::LoginHistoryEntry>::make_default() {
  return vault::default_login_history_entry();
}
// The costliest default: it creates the whole set of built-in categories and templates, even if
// the caller then replaces them.
vault::VaultData Schema<vault::VaultData>::make_default() { return vault::new_vault_data(); }

}  // namespace tessaryn::json
