/*
 * Defines the in-memory vault document and the tables that map it to and from JSON. VaultData is
 * the root and holds the other records by value, directly or nested, while links between entities
 * are plain id strings that nothing here checks. For each struct a Schema specialisation pairs
 * JSON keys with member pointers, and the generic JSON code goes by that table; its make_default
 * supplies the values for missing keys. A new member therefore needs both a declaration and a
 * table entry at the same position, or it will not reach the document.
 */
#pragma once
// The vault document and its entity and settings types: plain records owning their members, in
// declaration order (which is also the key order of their JSON objects), each with its schema
// table. Four members belong to other subsystems and come from sync_types.hpp and
// health_records.hpp.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json/schema.hpp"
#include "vault/model/health_records.hpp"
#include "vault/model/sync_types.hpp"

namespace tessaryn::vault {

// The record kind of the first document layout; only read from old documents.
enum class RecordCategory {
  // This enumerator has the value 0, so the enum itself has no way to say "no category"; Record
  // wraps it in std::optional for that. A new enumerator also needs a pair in EnumNames below.
  website_password,
  server_password,
  database_password,
  api_key,
  wallet_private_key,
  mnemonic,
  other,
};

// Kept by Record in a map with string keys. The times are ordinary strings, and no format is
// enforced here.
struct FieldSecurityMetadata {
  std::string created_at;
  std::string secret_updated_at;
  std::string imported_at;
  std::string source;
  // The defaulted comparison covers every member, as in the other structs, so a new member takes
  // part in equality without further work.
  bool operator==(const FieldSecurityMetadata&) const = default;
};

struct NotificationSettings {
  bool telegram_enabled = false;
  std::string telegram_bot_token;
  std::string telegram_chat_id;
  // On by default, so settings that lack this key are read with the mode on rather than off.
  bool telegram_message_safe_mode = true;
  bool operator==(const NotificationSettings&) const = default;
};

struct AppLockSettings {
  bool enabled = false;
  // Left out of the JSON while unset, while enabled has no such condition.
  std::string password_hash;
  bool operator==(const AppLockSettings&) const = default;
};

// One type serves both the local and the remote target, so a changed default here affects both.
struct BackupAutomationTarget {
  bool enabled = false;
  bool automatic = false;
  // Held as text rather than an enum, so a value unknown to this code can still be stored and
  // written back.
  std::string trigger = "on_change";
  // Neither this number nor keep_latest has a lower bound here; 0 can be stored, and code using
  // them has to cope with it.
  std::uint32_t interval_minutes = 60;
  std::uint32_t keep_latest = 30;
  std::string backup_dir;
  std::string last_backup_at;
  // Part of the schema, so the flag is saved with the document and survives closing and reopening
  // it.
  bool pending = false;
  bool operator==(const BackupAutomationTarget&) const = default;
};

struct BackupAutomationSettings {
  BackupAutomationTarget local;
  BackupAutomationTarget remote;
  bool operator==(const BackupAutomationSettings&) const = default;
};

// Shared by ReminderInput and Reminder. The text is not ASCII, so the source has to be compiled as
// UTF-8 for the expected bytes to reach the document.
inline constexpr std::string_view kDefaultReminderMessage = "记录即将到期，请检查续费。";

// Defaults as the editor proposes them (and as readers fill missing keys).
struct ReminderInput {
  // Reminder repeats the defaults for enabled, the two notify flags and the message; a change here
  // has to be made there as well, or the two will start out differently.
  bool enabled = true;
  std::string title;
  std::string remind_at;
  // Order and duplicates are kept and count in comparisons, and the signed type does not keep out
  // negative values.
  std::vector<std::int32_t> advance_days;
  bool notify_in_app = true;
  bool notify_telegram = false;
  // A std::string does not convert implicitly from a string_view, hence the explicit construction;
  // the reminder then owns its own copy of the text.
  std::string message_template = std::string(kDefaultReminderMessage);
  bool operator==(const ReminderInput&) const = default;
};

// Joins two layouts: the entries in fields, and the flat members further down that older documents
// used. The category, template and project are named by id only, so removing one of those leaves
// the ids in its records as they were.
struct Record {
  std::string id;
  std::string category_id;
  std::string template_id;
  std::string project_id;
  std::string title;
  // The map has no defined iteration order, and equality ignores order; for the vectors, such as
  // tags, the order does count.
  std::unordered_map<std::string, std::string> fields;
  bool favorite = false;
  // Takes part in equality, so two copies of a record that differ only in their view count are
  // unequal.
  std::uint64_t view_count = 0;
  std::vector<std::string> tags;
  bool reminder_enabled = false;
  std::vector<std::string> reminder_ids;
  std::string created_at;
  std::string updated_at;
  // A separate map from fields: erasing a key in one does not erase it in the other.
  std::unordered_map<std::string, FieldSecurityMetadata> field_security_metadata;
  // The older flat layout; written only while set.
  std::optional<RecordCategory> category;
  std::string username;
  std::string url_or_host;
  std::string secret;
  std::string notes;
  // Holds a whole reminder input inside the record, whereas reminder_ids only names reminders by
  // id.
  std::optional<ReminderInput> reminder;
  bool operator==(const Record&) const = default;
};

struct Category {
  std::string id;
  std::string name;
  std::string icon;
  std::string default_template_id;
  // Signed, so a negative number can sort ahead of the default 0. Equal numbers are allowed, and
  // nothing here says how such a tie is settled.
  std::int32_t sort_order = 0;
  std::string created_at;
  std::string updated_at;
  bool operator==(const Category&) const = default;
};

struct Project {
  std::string id;
  std::string name;
  std::string description;
  std::int32_t sort_order = 0;
  std::string created_at;
  std::string updated_at;
  bool operator==(const Project&) const = default;
};

// Has no id or times of its own; it exists only inside the Template that holds it.
struct TemplateField {
  std::string key;
  std::string label;
  // Empty in a value built directly, but "text" in one from Schema<TemplateField>::make_default.
  // Code that creates fields with TemplateField{} has to set the type itself.
  std::string field_type;
  bool sensitive = false;
  bool required = false;
  std::string placeholder;
  std::vector<std::string> options;
  std::int32_t sort_order = 0;
  bool operator==(const TemplateField&) const = default;
};

// Holds its fields by value, so copying a template copies them too, and editing the copy leaves
// the first one alone.
struct Template {
  std::string id;
  std::string name;
  std::string type;
  std::string color;
  bool is_system = false;
  std::vector<TemplateField> fields;
  std::string created_at;
  std::string updated_at;
  bool operator==(const Template&) const = default;
};

// The stored form of a reminder: beyond what ReminderInput has, it carries an id, the record it
// belongs to, a repeat rule and the time it was last sent.
struct Reminder {
  std::string id;
  // Record::reminder_ids describes the link from the other side. Nothing here keeps the two in
  // step, so code that adds or removes a reminder has to look after both.
  std::string record_id;
  bool enabled = true;
  std::string title;
  std::string remind_at;
  std::string repeat = "none";
  std::vector<std::int32_t> advance_days;
  bool notify_in_app = true;
  bool notify_telegram = false;
  std::string message_template = std::string(kDefaultReminderMessage);
  // The one optional time in this struct: no value and an empty string are distinct and compare
  // unequal.
  std::optional<std::string> last_sent_at;
  std::string created_at;
  std::string updated_at;
  bool operator==(const Reminder&) const = default;
};

// Mirrors the current layout of Record but is a separate type, so copying between them goes member
// by member. It leaves out the view count, the field metadata, the reminder ids and the old flat
// members, and carries its reminder as an input instead. A member added to Record may be needed
// here too.
struct VaultDraft {
  std::string id;
  std::string source_record_id;
  std::string category_id;
  std::string template_id;
  std::string project_id;
  std::string title;
  std::unordered_map<std::string, std::string> fields;
  bool favorite = false;
  std::vector<std::string> tags;
  bool reminder_enabled = false;
  std::optional<ReminderInput> reminder;
  std::string created_at;
  std::string updated_at;
  bool operator==(const VaultDraft&) const = default;
};

// Holds full copies of the record and its reminders rather than ids, so the entry stays complete
// after the originals have left the live lists.
struct RecycleBinEntry {
  std::string id;
  Record record;
  std::vector<Reminder> reminders;
  std::string deleted_at;
  // Stored in its own right, not worked out from deleted_at; changing one does not move the other.
  std::string purge_at;
  bool operator==(const RecycleBinEntry&) const = default;
};

struct LoginHistoryEntry {
  std::string id;
  std::string vault_name;
  std::string device_id;
  std::string device_name;
  // Starts as true, so code that logs a failed attempt has to clear it explicitly.
  bool success = true;
  std::string auth_mode;
  // The starting texts mean "this machine" and "not available". They are stored as data, so
  // entries already written keep this wording even if the defaults change.
  std::string ip_address = "本机";
  std::string region = "不可用";
  std::string failure_code;
  std::string occurred_at;
  bool operator==(const LoginHistoryEntry&) const = default;
};

// The starting version of every VaultData built in code; raising it changes what such documents
// carry, not what is already stored in older ones.
inline constexpr std::uint32_t kVaultDataVersion = 3;

// The root of the document. Everything is held by value, so copying it copies every record, draft
// and recycle bin entry.
struct VaultData {
  std::uint32_t vault_data_version = kVaultDataVersion;
  std::string vault_id;
  std::string created_at;
  std::string updated_at;
  // The lists are vectors: their order is kept in the document and counts in equality, so the same
  // entries in another order make an unequal vault. Finding an entry by id means a search, and
  // nothing here rules out duplicate ids.
  std::vector<Category> categories;
  std::vector<Project> projects;
  std::vector<Template> templates;
  std::vector<std::string> deleted_system_template_types;
  std::vector<Record> records;
  std::vector<RecycleBinEntry> recycle_bin;
  std::vector<VaultDraft> drafts;
  std::vector<LoginHistoryEntry> login_history;
  std::vector<Reminder> reminders;
  NotificationSettings notification_settings;
  AppLockSettings app_lock;
  BackupAutomationSettings backup_settings;
  ServerSyncSettings server_sync;
  RemoteUnlockSettings remote_unlock;
  PasswordHealthState password_health;
  SyncMetadata sync_metadata;
  // Unlike vault_data_version, which starts at 3 and has no condition on writing.
  std::uint32_t vault_version = 0;  // 0: unset, and then not written
  bool operator==(const VaultData&) const = default;
};

}  // namespace tessaryn::vault

namespace tessaryn::json {

// This and the following specialisations belong in the JSON library's namespace and must be
// visible before the first use that would instantiate the template for their type. Code that reads
// or writes these types should therefore include this header, not just declare them.
template <>
struct EnumNames<vault::RecordCategory> {
  using E = vault::RecordCategory;
  // The strings are the spelling used in documents, apart from the C++ names: renaming an
  // enumerator changes nothing there, while changing a string stops it matching documents already
  // written.
  static constexpr std::array names = {
      std::pair{E::website_password, std::string_view("website_password")},
      std::pair{E::server_password, std::string_view("server_password")},
      std::pair{E::database_password, std::string_view("database_password")},
      std::pair{E::api_key, std::string_view("api_key")},
      std::pair{E::wallet_private_key, std::string_view("wallet_private_key")},
      std::pair{E::mnemonic, std::string_view("mnemonic")},
      std::pair{E::other, std::string_view("other")},
  };
};

// The defaults (make_default) of the entity types take fresh ids and the current time; they are
// defined with the constructors.

template <>
struct Schema<vault::FieldSecurityMetadata> {
  using T = vault::FieldSecurityMetadata;
  static constexpr std::string_view name = "FieldSecurityMetadata";
  // Each entry ties a key to a member, and the tuple's order is the order of writing. Moving
  // entries changes the text of every document even though the data is the same.
  static constexpr auto fields =
      std::make_tuple(field("created_at", &T::created_at), field("secret_updated_at", &T::secret_updated_at),
                      field("imported_at", &T::imported_at), field("source", &T::source));
  // T{} applies the member initialisers, so those in the struct are also the values used for
  // missing keys.
  static T make_default() { return T{}; }
};

template <>
struct Schema<vault::NotificationSettings> {
  using T = vault::NotificationSettings;
  static constexpr std::string_view name = "NotificationSettings";
  static constexpr auto fields = std::make_tuple(field("telegram_enabled", &T::telegram_enabled),
                                                 field("telegram_bot_token", &T::telegram_bot_token),
                                                 field("telegram_chat_id", &T::telegram_chat_id),
                                                 field("telegram_message_safe_mode", &T::telegram_message_safe_mode));
  static T make_default() { return T{}; }
};

template <>
struct Schema<vault::AppLockSettings> {
  using T = vault::AppLockSettings;
  static constexpr std::string_view name = "AppLockSettings";
  // While no hash is set, the object consists of the enabled key alone.
  static constexpr auto fields =
      std::make_tuple(field("enabled", &T::enabled), field("password_hash", &T::password_hash, Emit::UnlessUnset));
  static T make_default() { return T{}; }
};

template <>
struct Schema<vault::BackupAutomationTarget> {
  using T = vault::BackupAutomationTarget;
  static constexpr std::string_view name = "BackupAutomationTarget";
  static constexpr auto fields = std::make_tuple(
      field("enabled", &T::enabled), field("automatic", &T::automatic), field("trigger", &T::trigger),
      field("interval_minutes", &T::interval_minutes), field("keep_latest", &T::keep_latest),
      field("backup_dir", &T::backup_dir), field("last_backup_at", &T::last_backup_at), field("pending", &T::pending));
  // Reading {"enabled":true} thus gives the trigger "on_change", an interval of 60 and 30 backups
  // to keep, with automatic still false.
  static T make_default() { return T{}; }
};

template <>
struct Schema<vault::BackupAutomationSettings> {
  using T = vault::BackupAutomationSettings;
  static constexpr std::string_view name = "BackupAutomationSettings";
  // Both members go through Schema<BackupAutomationTarget>, so a key missing inside "remote" is
  // filled from that type's defaults.
  static constexpr auto fields = std::make_tuple(field("local", &T::local), field("remote", &T::remote));
  static T make_default() { return T{}; }
};

template <>
struct Schema<vault::ReminderInput> {
  using T = vault::ReminderInput;
  static constexpr std::string_view name = "ReminderInput";
  static constexpr auto fields =
      std::make_tuple(field("enabled", &T::enabled), field("title", &T::title), field("remind_at", &T::remind_at),
                      field("advance_days", &T::advance_days), field("notify_in_app", &T::notify_in_app),
                      field("notify_telegram", &T::notify_telegram), field("message_template", &T::message_template));
  // An empty object is read as an enabled reminder that notifies in the app, has no title or time,
  // and uses the default message.
  static T make_default() { return T{}; }
};

template <>
struct Schema<vault::Record> {
  using T = vault::Record;
  static constexpr std::string_view name = "Record";
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("category_id", &T::category_id), field("template_id", &T::template_id),
      field("project_id", &T::project_id), field("title", &T::title), field("fields", &T::fields),
      field("favorite", &T::favorite), field("view_count", &T::view_count), field("tags", &T::tags),
      field("reminder_enabled", &T::reminder_enabled), field("reminder_ids", &T::reminder_ids),
      field("created_at", &T::created_at), field("updated_at", &T::updated_at),
      field("field_security_metadata", &T::field_security_metadata),
      // The older flat layout is missing from nearly every record, and a record's default instance
      // reads the clock: these take their empty value without it (default_record leaves them empty).
      field("category", &T::category, Emit::UnlessUnset, Missing::Empty),
      field("username", &T::username, Emit::UnlessUnset, Missing::Empty),
      field("url_or_host", &T::url_or_host, Emit::UnlessUnset, Missing::Empty),
      field("secret", &T::secret, Emit::UnlessUnset, Missing::Empty),
      field("notes", &T::notes, Emit::UnlessUnset, Missing::Empty),
      field("reminder", &T::reminder, Emit::UnlessUnset, Missing::Empty));
  // A missing "id" is filled with a fresh one, so reading the same text twice can give records
  // with different ids.
  static T make_default();
};

// A vault's records are nearly all of its document.
template <>
struct ReadListsInParts<vault::Record> : std::true_type {};

template <>
struct Schema<vault::Category> {
  using T = vault::Category;
  static constexpr std::string_view name = "Category";
  static constexpr auto fields =
      std::make_tuple(field("id", &T::id), field("name", &T::name), field("icon", &T::icon),
                      field("default_template_id", &T::default_template_id), field("sort_order", &T::sort_order),
                      field("created_at", &T::created_at), field("updated_at", &T::updated_at));
  // Only declared here: the body needs an id source and a clock, which this header does not pull
  // in.
  static T make_default();
};

template <>
struct Schema<vault::Project> {
  using T = vault::Project;
  static constexpr std::string_view name = "Project";
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("name", &T::name), field("description", &T::description),
      field("sort_order", &T::sort_order), field("created_at", &T::created_at), field("updated_at", &T::updated_at));
  static T make_default();
};

template <>
struct Schema<vault::TemplateField> {
  using T = vault::TemplateField;
  static constexpr std::string_view name = "TemplateField";
  // The keys carry no emit or missing mode, so any that are absent are taken from make_default
  // below.
  static constexpr auto fields = std::make_tuple(field("key", &T::key), field("label", &T::label),
                                                 field("field_type", &T::field_type), field("sensitive", &T::sensitive),
                                                 field("required", &T::required), field("placeholder", &T::placeholder),
                                                 field("options", &T::options), field("sort_order", &T::sort_order));
  static T make_default() {
    T f;
    // The one difference from T{}: a field stored without "field_type" is read as "text" instead
    // of an empty type.
    f.field_type = "text";
    return f;
  }
};

template <>
struct Schema<vault::Template> {
  using T = vault::Template;
  static constexpr std::string_view name = "Template";
  // The entries of "fields" are read through Schema<TemplateField>, so its "text" default applies
  // to each of them.
  static constexpr auto fields =
      std::make_tuple(field("id", &T::id), field("name", &T::name), field("type", &T::type), field("color", &T::color),
                      field("is_system", &T::is_system), field("fields", &T::fields),
                      field("created_at", &T::created_at), field("updated_at", &T::updated_at));
  static T make_default();
};

template <>
struct Schema<vault::Reminder> {
  using T = vault::Reminder;
  static constexpr std::string_view name = "Reminder";
  // last_sent_at is optional but has no Emit::UnlessUnset, unlike the optional members of Record;
  // adding it would change the written text.
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("record_id", &T::record_id), field("enabled", &T::enabled), field("title", &T::title),
      field("remind_at", &T::remind_at), field("repeat", &T::repeat), field("advance_days", &T::advance_days),
      field("notify_in_app", &T::notify_in_app), field("notify_telegram", &T::notify_telegram),
      field("message_template", &T::message_template), field("last_sent_at", &T::last_sent_at),
      field("created_at", &T::created_at), field("updated_at", &T::updated_at));
  static T make_default();
};

template <>
struct Schema<vault::VaultDraft> {
  using T = vault::VaultDraft;
  static constexpr std::string_view name = "VaultDraft";
  // reminder has no Emit or Missing mode here, while the same member in Record has both, so the
  // two tables should not be copied from one another unchecked.
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("source_record_id", &T::source_record_id), field("category_id", &T::category_id),
      field("template_id", &T::template_id), field("project_id", &T::project_id), field("title", &T::title),
      field("fields", &T::fields), field("favorite", &T::favorite), field("tags", &T::tags),
      field("reminder_enabled", &T::reminder_enabled), field("reminder", &T::reminder),
      field("created_at", &T::created_at), field("updated_at", &T::updated_at));
  static T make_default();
};

template <>
struct Schema<vault::RecycleBinEntry> {
  using T = vault::RecycleBinEntry;
  static constexpr std::string_view name = "RecycleBinEntry";
  // The nested record uses Schema<Record>, so its old flat members are left out while unset here
  // as well.
  static constexpr auto fields =
      std::make_tuple(field("id", &T::id), field("record", &T::record), field("reminders", &T::reminders),
                      field("deleted_at", &T::deleted_at), field("purge_at", &T::purge_at));
  static T make_default();
};

template <>
struct Schema<vault::LoginHistoryEntry> {
  using T = vault::LoginHistoryEntry;
  static constexpr std::string_view name = "LoginHistoryEntry";
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("vault_name", &T::vault_name), field("device_id", &T::device_id),
      field("device_name", &T::device_name), field("success", &T::success), field("auth_mode", &T::auth_mode),
      field("ip_address", &T::ip_address), field("region", &T::region), field("failure_code", &T::failure_code),
      field("occurred_at", &T::occurred_at));
  static T make_default();
};

template <>
struct Schema<vault::VaultData> {
  using T = vault::VaultData;
  static constexpr std::string_view name = "VaultData";
  // The keys run from the version to the sync data, with vault_version last and the only one left
  // out while unset. The settings from the two included headers need their own Schema
  // specialisations, which is why those headers come first.
  static constexpr auto fields = std::make_tuple(
      field("vault_data_version", &T::vault_data_version), field("vault_id", &T::vault_id),
      field("created_at", &T::created_at), field("updated_at", &T::updated_at), field("categories", &T::categories),
      field("projects", &T::projects), field("templates", &T::templates),
      field("deleted_system_template_types", &T::deleted_system_template_types), field("records", &T::records),
      field("recycle_bin", &T::recycle_bin), field("drafts", &T::drafts), field("login_history", &T::login_history),
      field("reminders", &T::reminders), field("notification_settings", &T::notification_settings),
      field("app_lock", &T::app_lock), field("backup_settings", &T::backup_settings),
      field("server_sync", &T::server_sync), field("remote_unlock", &T::remote_unlock),
      field("password_health", &T::password_health), field("sync_metadata", &T::sync_metadata),
      field("vault_version", &T::vault_version, Emit::UnlessUnset));
  static T make_default();  // new_vault_data()
};

}  // namespace tessaryn::json
