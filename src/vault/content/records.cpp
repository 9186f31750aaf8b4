#include "vault/content/records.hpp"

#include <algorithm>

#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "vault/content/view.hpp"
#include "vault/model/builtin_templates.hpp"
#include "vault/model/constructors.hpp"
#include "common/time.hpp"
#include "vault/store/commit.hpp"
#include "vault/store/session.hpp"

namespace tessaryn::vault {

namespace {

template <typename T>
bool has_id(const std::vector<T>& list, std::string_view id) {
  return std::any_of(list.begin(), list.end(), [&](const T& x) { return x.id == id; });
}

const Template* find_template(const VaultData& doc, std::string_view id) {
  for (const Template& t : doc.templates)
    if (t.id == id) return &t;
  return nullptr;
}

std::string_view value_of(const std::unordered_map<std::string, std::string>& fields, const std::string& key) {
  auto it = fields.find(key);
  return it == fields.end() ? std::string_view() : std::string_view(it->second);
}

bool is_secret(const ContentContext& ctx, const TemplateField& f) {
  if (const auto& classify = ctx.store->hooks.health.classify_secret_field) return classify(f);
  return f.sensitive || is_sensitive_field_key(f.key);
}

bool is_account_identifier(const TemplateField& f) {
  static constexpr std::string_view keys[] = {"user",     "login",     "email",      "account",      "username",
                                              "login_id", "user_name", "login_name", "account_name", "account_email"};
  const std::string key = ascii_lower(trim_white_space(f.key));
  if (std::find(std::begin(keys), std::end(keys), key) != std::end(keys)) return true;
  if (f.field_type != "url" && f.field_type != "text" && f.field_type != "email") return false;
  const std::string label = lower_text(f.label);
  for (std::string_view word : {"用户名", "登录名", "账号邮箱", "账户邮箱", "email", "e-mail"})
    if (label.find(word) != std::string::npos) return true;
  return false;
}

// Security metadata of the new record's secret fields.
void stamp_field_security_metadata(const VaultData& doc, Record& record, const std::string& now,
                                   const ContentContext& ctx) {
  const Template* t = find_template(doc, record.template_id);
  if (t == nullptr) return;
  for (const TemplateField& f : t->fields)
    if (is_secret(ctx, f) && !value_of(record.fields, f.key).empty())
      record.field_security_metadata.insert_or_assign(f.key, FieldSecurityMetadata{now, now, "", "manual"});
}

// Secret fields whose value changes, with their metadata brought up to date.
std::vector<std::string> changed_sensitive_field_keys(const Template* t, Record& stored,
                                                      const std::unordered_map<std::string, std::string>& next,
                                                      const std::string& now, const ContentContext& ctx) {
  std::vector<std::string> keys;
  if (t == nullptr) return keys;
  for (const TemplateField& f : t->fields) {
    if (!is_secret(ctx, f)) continue;
    const std::string_view value = value_of(next, f.key);
    if (value_of(stored.fields, f.key) == value) continue;
    keys.push_back(f.key);
    if (value.empty()) {
      stored.field_security_metadata.erase(f.key);
      continue;
    }
    FieldSecurityMetadata& m = stored.field_security_metadata[f.key];
    if (m.created_at.empty()) m.created_at = now;
    m.secret_updated_at = now;
    if (m.source.empty()) m.source = "manual";
  }
  return keys;
}

std::vector<std::string> changed_account_fields(const Template* t, const Record& stored,
                                                const std::unordered_map<std::string, std::string>& next) {
  std::vector<std::string> keys;
  if (t == nullptr) return keys;
  for (const TemplateField& f : t->fields)
    if (is_account_identifier(f) && value_of(stored.fields, f.key) != value_of(next, f.key)) keys.push_back(f.key);
  return keys;
}

template <typename T>
void erase_for(std::vector<T>& list, std::string_view record_id, std::string_view key) {
  std::erase_if(list, [&](const T& x) { return x.record_id == record_id && x.field_key == key; });
}

void forget_field_password_health(PasswordHealthState& health, std::string_view record_id, std::string_view key) {
  erase_for(health.breach_results, record_id, key);
  std::erase_if(health.ignored_issues, [&](const HealthIgnoreRule& r) {
    return r.record_id == record_id && r.field_key == key &&
           (r.issue_type == "weak_password" || r.issue_type == "breached_password" || r.issue_type == "reused_password");
  });
}

void forget_account_exposure(PasswordHealthState& health, std::string_view record_id, std::string_view key) {
  erase_for(health.account_breach_results, record_id, key);
  erase_for(health.stealer_log_results, record_id, key);
  std::erase_if(health.ignored_issues, [&](const HealthIgnoreRule& r) {
    return r.record_id == record_id && r.field_key == key &&
           (r.issue_type == "account_in_breach" || r.issue_type == "stealer_log_domain_match" ||
            r.issue_type == "account_in_password_breach" || r.issue_type == "account_and_domain_correlated");
  });
}

WipedString masked_json(const VaultData& doc, const Record& record) {
  return json::to_json_text(mask_secret_fields(doc, record));
}

}  // namespace

Status check_references(const VaultData& doc, const std::string& category_id, const std::string& template_id,
                        const std::string& project_id, bool project_first) {
  if (!has_id(doc.categories, category_id)) return fail(std::string(kCategoryNotFound));
  const bool project_ok = project_id.empty() || has_id(doc.projects, project_id);
  const bool template_ok = has_id(doc.templates, template_id);
  if (project_first && !project_ok) return fail(std::string(kProjectNotFound));
  if (!template_ok) return fail(std::string(kTemplateNotFound));
  if (!project_ok) return fail(std::string(kProjectNotFound));
  return ok();
}

void wipe_field_values(std::unordered_map<std::string, std::string>& fields) noexcept {
  for (auto& [key, value] : fields) wipe_string(value);
}

Result<WipedString> add_record(VaultState& state, RecordInput input, const ContentContext& ctx) {
  auto answer = require_unlocked_vault(state, [&](VaultSession& s) -> Result<WipedString> {
    VaultData& doc = s.data;
    const std::string title(trim_white_space(input.title));
    if (title.empty()) return fail(std::string(kTitleRequired));
    if (auto st = check_references(doc, input.category_id, input.template_id, input.project_id, true); !st)
      return fail(st.error());
    for (const TemplateField& f : find_template(doc, input.template_id)->fields)
      if (f.required && f.key != "panel_url" && trim_white_space(value_of(input.fields, f.key)).empty())
        return fail(f.label + std::string(kRequiredSuffix));

    const std::string now = now_text(ctx.store->model);
    Record r;
    r.id = new_id(ctx.store->model);
    r.category_id = std::move(input.category_id);
    r.template_id = std::move(input.template_id);
    r.project_id = std::move(input.project_id);
    r.title = title;
    r.fields = std::move(input.fields);
    r.favorite = input.favorite;
    r.tags = std::move(input.tags);
    r.reminder_enabled = input.reminder_enabled;
    r.created_at = now;
    r.updated_at = now;
    stamp_field_security_metadata(doc, r, now, ctx);
    if (r.reminder_enabled)
      if (auto reminder = reminder_from_input(r.id, r.title, input.reminder, ctx.store->model)) {
        r.reminder_ids.push_back(reminder->id);
        doc.reminders.push_back(std::move(*reminder));
      }
    doc.records.push_back(std::move(r));
    if (auto st = commit_vault_change(s, *ctx.store); !st) return fail(st.error());
    return masked_json(doc, doc.records.back());
  });
  wipe_field_values(input.fields);  // what a refused record held
  return answer;
}

Result<WipedString> update_record(VaultState& state, Record edited, const ContentContext& ctx) {
  auto answer = require_unlocked_vault(state, [&](VaultSession& s) -> Result<WipedString> {
    VaultData& doc = s.data;
    const std::string title(trim_white_space(edited.title));
    if (title.empty()) return fail(std::string(kTitleRequired));
    if (auto st = check_references(doc, edited.category_id, edited.template_id, edited.project_id, false); !st)
      return fail(st.error());
    auto stored_it = std::find_if(doc.records.begin(), doc.records.end(), [&](const Record& r) { return r.id == edited.id; });
    if (stored_it == doc.records.end()) return fail(std::string(kRecordNotFound));
    for (const auto& [key, value] : edited.fields)
      if (key.starts_with(kSecretPresenceMarker)) return fail(std::string(kMaskedRecordRefused));
    Record& stored = *stored_it;

    const Template* old_template = find_template(doc, stored.template_id);
    const auto account_keys = changed_account_fields(old_template, stored, edited.fields);
    const std::string now = now_text(ctx.store->model);
    const auto secret_keys = changed_sensitive_field_keys(old_template, stored, edited.fields, now, ctx);
    for (const std::string& key : secret_keys) forget_field_password_health(doc.password_health, stored.id, key);
    for (const std::string& key : account_keys) forget_account_exposure(doc.password_health, stored.id, key);

    stored.category_id = std::move(edited.category_id);
    stored.template_id = std::move(edited.template_id);
    stored.project_id = std::move(edited.project_id);
    stored.title = title;
    wipe_field_values(stored.fields);
    stored.fields = std::move(edited.fields);
    stored.favorite = edited.favorite;
    stored.tags = std::move(edited.tags);
    stored.reminder_enabled = edited.reminder_enabled;
    stored.updated_at = now;

    if (!stored.reminder_enabled) {
      std::erase_if(doc.reminders, [&](const Reminder& r) {
        return std::find(stored.reminder_ids.begin(), stored.reminder_ids.end(), r.id) != stored.reminder_ids.end();
      });
      stored.reminder_ids.clear();
    } else if (edited.reminder) {
      const ReminderInput& in = *edited.reminder;
      if (!stored.reminder_ids.empty()) {
        for (Reminder& r : doc.reminders) {
          if (r.id != stored.reminder_ids.front()) continue;
          r.enabled = in.enabled;
          r.remind_at = in.remind_at;
          r.advance_days = in.advance_days;
          r.notify_in_app = in.notify_in_app;
          r.notify_telegram = in.notify_telegram;
          r.message_template = in.message_template;
          r.title = trim_white_space(in.title).empty() ? title + " 提醒" : in.title;
          r.updated_at = now;
          break;
        }
      } else if (auto reminder = reminder_from_input(stored.id, title, edited.reminder, ctx.store->model)) {
        stored.reminder_ids.push_back(reminder->id);
        doc.reminders.push_back(std::move(*reminder));
      }
    }
    const std::string id = stored.id;
    if (auto st = commit_vault_change(s, *ctx.store); !st) return fail(st.error());
    for (const Record& r : doc.records)
      if (r.id == id) return masked_json(doc, r);
    return fail(std::string(kRecordNotFound));
  });
  wipe_field_values(edited.fields);
  return answer;
}

Status delete_record(VaultState& state, std::string_view record_id, const ContentContext& ctx) {
  return require_unlocked_vault(state, [&](VaultSession& s) -> Status {
    VaultData& doc = s.data;
    auto it = std::find_if(doc.records.begin(), doc.records.end(), [&](const Record& r) { return r.id == record_id; });
    if (it == doc.records.end()) return fail(std::string(kRecordNotFound));
    RecycleBinEntry entry;
    entry.id = it->id;
    entry.record = std::move(*it);
    doc.records.erase(it);
    auto split = std::stable_partition(doc.reminders.begin(), doc.reminders.end(),
                                       [&](const Reminder& r) { return r.record_id != record_id; });
    entry.reminders.assign(std::make_move_iterator(split), std::make_move_iterator(doc.reminders.end()));
    doc.reminders.erase(split, doc.reminders.end());
    entry.deleted_at = now_text(ctx.store->model);
    const auto purge = ctx.store->model.clock->now() + std::chrono::seconds(kRecycleBinRetentionSeconds);
    entry.purge_at = format_rfc3339_z(purge);
    doc.recycle_bin.push_back(std::move(entry));
    return commit_vault_change(s, *ctx.store);
  });
}

Result<WipedString> restore_recycle_bin_record(VaultState& state, std::string_view entry_id, const ContentContext& ctx) {
  return require_unlocked_vault(state, [&](VaultSession& s) -> Result<WipedString> {
    VaultData& doc = s.data;
    auto it = std::find_if(doc.recycle_bin.begin(), doc.recycle_bin.end(),
                           [&](const RecycleBinEntry& e) { return e.id == entry_id; });
    if (it == doc.recycle_bin.end()) return fail(std::string(kRecycleEntryGone));
    if (has_id(doc.records, it->record.id)) return fail(std::string(kRecordAlreadyLive));
    RecycleBinEntry entry = std::move(*it);
    doc.recycle_bin.erase(it);
    for (Reminder& r : entry.reminders) doc.reminders.push_back(std::move(r));
    doc.records.push_back(std::move(entry.record));
    const std::string id = doc.records.back().id;
    if (auto st = commit_vault_change(s, *ctx.store); !st) return fail(st.error());
    for (const Record& r : doc.records)
      if (r.id == id) return masked_json(doc, r);
    return fail(std::string(kRecordNotFound));
  });
}

Status empty_recycle_bin(VaultState& state, const ContentContext& ctx) {
  return require_unlocked_vault(state, [&](VaultSession& s) -> Status {
    s.data.recycle_bin.clear();
    return commit_vault_change(s, *ctx.store);
  });
}

Status permanently_delete_recycle_bin_record(VaultState& state, std::string_view entry_id, const ContentContext& ctx) {
  return require_unlocked_vault(state, [&](VaultSession& s) -> Status {
    if (std::erase_if(s.data.recycle_bin, [&](const RecycleBinEntry& e) { return e.id == entry_id; }) == 0)
      return fail(std::string(kRecycleEntryNotFound));
    return commit_vault_change(s, *ctx.store);
  });
}

}  // namespace tessaryn::vault
