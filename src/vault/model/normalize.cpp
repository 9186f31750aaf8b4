/*
 * Repairs a vault document in place, filling what is blank and pulling settings back into range.
 * normalize_vault_data runs the steps in an order they depend on: categories and templates are
 * completed, then cleaned and sorted, and only then used to decide where unplaced records go.
 * Recycle bin entries go through the same record repair before their purge times are judged.
 * Helpers in the unnamed namespace mostly handle one list each, while the exported functions can
 * also be applied to a single key, colour, record or backup target. The current time is read
 * through ModelEnv.
 */
#include "vault/model/normalize.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <unordered_set>

#include "common/time.hpp"
#include "common/utf8.hpp"
#include "vault/model/builtin_templates.hpp"

namespace tessaryn::vault {
namespace {

using std::chrono::seconds;

// Compared with ">" against an age cut to whole seconds: 7,775,999.9 seconds counts as 7,775,999
// and is kept, while exactly 90 days (7,776,000) is dropped.
constexpr std::int64_t kLoginHistoryMaxAgeSeconds = 7'775'999;  // 90 days minus one second

// An instant as whole UTC seconds and the nanoseconds within them; wide enough for any year a
// timestamp text can hold.
struct Instant {
  std::int64_t seconds = 0;
  std::int64_t nanos = 0;
};

Instant instant_of(std::chrono::system_clock::time_point at) {
  const auto ns = std::chrono::time_point_cast<std::chrono::nanoseconds>(at);
  // Floor, not truncation, keeps the nanosecond part non-negative before 1970: -0.25 s becomes -1
  // s and 750,000,000 ns.
  const auto whole = std::chrono::floor<seconds>(ns);
  return {whole.time_since_epoch().count(), (ns - whole).count()};
}

// Nothing for a text that does not parse; the pruning steps below then keep the entry, since its
// age is unknown.
std::optional<Instant> read_instant(std::string_view text) {
  auto parts = parse_rfc3339_parts(text);
  if (!parts) return std::nullopt;
  return Instant{parts->utc.time_since_epoch().count(), parts->nanoseconds};
}

bool at_or_before(const Instant& a, const Instant& b) {
  return a.seconds < b.seconds || (a.seconds == b.seconds && a.nanos <= b.nanos);
}

// now − then in whole seconds, truncated toward zero.
std::int64_t age_seconds(const Instant& now, const Instant& then) {
  std::int64_t s = now.seconds - then.seconds;
  const std::int64_t n = now.nanos - then.nanos;
  // The nanosecond difference may have the opposite sign and take back part of a second. From 8.7
  // s to 10.2 s, s is 2 and n is negative, so the age is 1; with the two swapped, s is -2 and the
  // age is -1.
  if (s > 0 && n < 0) --s;
  if (s < 0 && n > 0) ++s;
  return s;
}

std::string plus_retention(std::int64_t epoch_seconds) {
  return format_rfc3339_z(std::chrono::sys_seconds(seconds(epoch_seconds + kRecycleBinRetentionSeconds)));
}

// Plain range checks do not depend on the locale and cannot match a byte of a multi-byte
// character.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The id of the first element matching `pick`, else of the first element, else empty.
template <typename T, typename Pick>
std::string first_id(const std::vector<T>& list, Pick pick) {
  for (const T& item : list)
    if (pick(item)) return item.id;
  return list.empty() ? std::string() : list.front().id;
}

PlacementTargets placement_targets(const VaultData& doc) {
  const auto named = [](std::string_view name) { return [name](const Category& c) { return c.name == name; }; };
  const auto typed = [](std::string_view type) { return [type](const Template& t) { return t.type == type; }; };
  // The values are positional and must follow the member order of PlacementTargets. A missing name
  // or type falls back to the first list entry, so a target is an empty id only when the list is
  // empty or that entry has no id.
  return {
      first_id(doc.categories, named("网站")),   first_id(doc.templates, typed("website")),
      first_id(doc.categories, named("服务器")), first_id(doc.templates, typed("server")),
      first_id(doc.categories, named("其他")),   first_id(doc.templates, typed("free_text")),
  };
}

void normalize_categories(std::vector<Category>& categories) {
  for (Category& c : categories) {
    // An icon that fails validation is not reported; one chosen from the category's name takes its
    // place.
    auto icon = validate_category_icon(c.icon, c.name);
    c.icon = icon ? std::move(*icon) : std::string(category_icon_for_name(c.name));
  }
  // The name breaks ties in sort_order, and being stable the sort leaves full ties in their stored
  // order.
  std::stable_sort(categories.begin(), categories.end(), [](const Category& a, const Category& b) {
    if (a.sort_order != b.sort_order) return a.sort_order < b.sort_order;
    return a.name < b.name;  // std::string compares bytes as unsigned
  });
}

void normalize_templates(std::vector<Template>& templates) {
  for (Template& t : templates) {
    auto color = normalize_template_color(t.color, t.type);
    // A malformed colour gives way to the type's default, so the error text never leaves this
    // function.
    t.color = color ? std::move(*color) : std::string(template_color_for_type(t.type));
    t.fields = normalize_template_fields(std::move(t.fields));
    // Older documents stored the built-in API key field as not secret.
    if (t.is_system && t.type == "api_key") {
      // Runs after the fields were normalised, so a key stored as "API_KEY" already reads
      // "api_key" here.
      for (TemplateField& f : t.fields) {
        if (f.key == "api_key") {
          f.sensitive = true;
          break;
        }
      }
    }
  }
}

void normalize_projects(std::vector<Project>& projects) {
  if (projects.size() < 2) return;
  // All zeros carry no order, so the list position becomes the number: 0,0,0 turns into 0,1,2. One
  // non-zero value is enough to keep the stored numbers: 0,5,0 sorts to 0,0,5.
  if (std::all_of(projects.begin(), projects.end(), [](const Project& p) { return p.sort_order == 0; })) {
    for (std::size_t i = 0; i < projects.size(); ++i) projects[i].sort_order = static_cast<std::int32_t>(i);
  }
  std::stable_sort(projects.begin(), projects.end(),
                   [](const Project& a, const Project& b) { return a.sort_order < b.sort_order; });
}

void normalize_recycle_bin(std::vector<RecycleBinEntry>& bin, const PlacementTargets& targets, const ModelEnv& env) {
  for (RecycleBinEntry& e : bin) {
    // The record comes first because it may receive a new id here, which the entry then borrows if
    // it has none.
    normalize_record(e.record, targets, env);
    if (e.id.empty()) e.id = e.record.id;
    if (e.deleted_at.empty()) e.deleted_at = now_text(env);
    if (e.purge_at.empty()) {
      const auto deleted = read_instant(e.deleted_at);
      // Retention counts from the deletion time, or from now if that text cannot be read. A
      // purge_at that is already set is left alone.
      e.purge_at = plus_retention(deleted ? deleted->seconds : instant_of(env.clock->now()).seconds);
    }
  }
}

void purge_recycle_bin(std::vector<RecycleBinEntry>& bin, const Instant& now) {
  std::erase_if(bin, [&](const RecycleBinEntry& e) {
    const auto purge = read_instant(e.purge_at);
    // An entry whose purge time equals now is removed; one with an unreadable purge time stays.
    return purge && at_or_before(*purge, now);
  });
}

void prune_login_history(std::vector<LoginHistoryEntry>& history, const Instant& now) {
  std::erase_if(history, [&](const LoginHistoryEntry& e) {
    const auto at = read_instant(e.occurred_at);
    return at && age_seconds(now, *at) > kLoginHistoryMaxAgeSeconds;
  });
  // Descending text order puts the newest first for timestamps written in one fixed UTC form.
  std::stable_sort(history.begin(), history.end(), [](const LoginHistoryEntry& a, const LoginHistoryEntry& b) {
    return a.occurred_at > b.occurred_at;
  });
  // Cuts from the end, so it must follow the sort to drop the oldest entries.
  if (history.size() > kLoginHistoryLimit) history.resize(kLoginHistoryLimit);
}

}  // namespace

// A template key reduced to [0-9a-z_]: ASCII letters lowered, every other character (a multi-byte
// character counting once) replaced by one "_", then "_" cut from both ends.
std::string normalize_field_key(std::string_view key) {
  key = trim_white_space(key);
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size();) {
    const std::size_t length = decode_utf8(key, i).length;
    const char c = ascii_lower(key[i]);
    // "API-Key" becomes "api_key". "密码" becomes "__", one underscore for each character, and is
    // then trimmed to nothing.
    out.push_back(length == 1 && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_') ? c : '_');
    // A decoded length of zero still advances one byte, otherwise the loop would not end.
    i += length == 0 ? 1 : length;
  }
  const auto first = out.find_first_not_of('_');
  // A key made only of underscores comes back empty, which makes normalize_template_fields drop
  // the field.
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of('_') - first + 1);
}

void normalize_backup_target(BackupAutomationTarget& target) {
  if (target.trigger != "interval") target.trigger = "on_change";
  if (target.interval_minutes == 0) target.interval_minutes = 60;
  if (target.keep_latest == 0) target.keep_latest = 30;
  if (target.keep_latest > 100) target.keep_latest = 100;
  // The trimmed view points into backup_dir itself, so a separate string is built before the
  // assignment.
  target.backup_dir = std::string(trim_white_space(target.backup_dir));
}

Result<std::string> normalize_template_color(std::string_view color, std::string_view template_type) {
  color = trim_white_space(color);
  if (color.empty()) return std::string(template_color_for_type(template_type));
  // Seven characters are the "#" and six digits; the size test comes first, so indexing is valid.
  // "#1a2b3c" gives "#1A2B3C", while "#abc" fails.
  if (color.size() == 7 && color[0] == '#' && std::all_of(color.begin() + 1, color.end(), is_hex_digit)) {
    std::string upper(color);
    for (char& c : upper)
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    return upper;
  }
  return fail(std::string(kInvalidTemplateColor));
}

std::vector<TemplateField> normalize_template_fields(std::vector<TemplateField> fields) {
  std::stable_sort(fields.begin(), fields.end(),
                   [](const TemplateField& a, const TemplateField& b) { return a.sort_order < b.sort_order; });
  std::vector<TemplateField> kept;
  kept.reserve(fields.size());
  std::int32_t position = 0;
  for (TemplateField& f : fields) {
    f.key = normalize_field_key(f.key);
    if (f.field_type.empty()) f.field_type = "text";
    // Numbered before the filter below, so a dropped field leaves a gap: orders 1, 5, 9 become 0,
    // 1, 2, and if the second has a blank label, 0 and 2 remain.
    f.sort_order = position++;
    if (f.key.empty() || trim_white_space(f.label).empty()) continue;
    kept.push_back(std::move(f));
  }
  return kept;
}

void assign_default_templates(VaultData& doc) {
  for (Category& c : doc.categories) {
    const bool exists = std::any_of(doc.templates.begin(), doc.templates.end(),
                                    [&](const Template& t) { return t.id == c.default_template_id; });
    // A default that names an existing template is kept, even if its type differs from what the
    // category's name suggests.
    if (exists) continue;
    const std::string_view type = default_template_type_for_category(c.name);
    c.default_template_id = first_id(doc.templates, [&](const Template& t) { return t.type == type; });
  }
}

void normalize_record(Record& r, const PlacementTargets& targets, const ModelEnv& env) {
  const std::string now = now_text(env);
  if (r.id.empty()) r.id = new_id(env);
  if (r.created_at.empty()) r.created_at = now;
  // Falls back on created_at, which the line above has already filled.
  if (r.updated_at.empty()) r.updated_at = r.created_at;

  // One missing id replaces both, so category and template come from the same pair of targets. A
  // record without an old kind is treated as "other".
  if (r.category_id.empty() || r.template_id.empty()) {
    const auto kind = r.category.value_or(RecordCategory::other);
    if (kind == RecordCategory::website_password) {
      r.category_id = targets.website_category;
      r.template_id = targets.website_template;
    } else if (kind == RecordCategory::server_password) {
      r.category_id = targets.server_category;
      r.template_id = targets.server_template;
    } else {
      r.category_id = targets.fallback_category;
      r.template_id = targets.fallback_template;
    }
  }

  // The pointers refer to the record's own members, so the values must be copied into the fields
  // before the clearing at the end. url_or_host serves both "url" and "host".
  const std::pair<const char*, const std::string*> flat[] = {
      {"username", &r.username}, {"url", &r.url_or_host}, {"host", &r.url_or_host},
      {"password", &r.secret},   {"notes", &r.notes},
  };
  const bool has_flat = !r.username.empty() || !r.url_or_host.empty() || !r.secret.empty() || !r.notes.empty();
  // With no fields yet, one flat value is enough to create all five keys, the others blank; a
  // record with neither stays without fields.
  if (r.fields.empty()) {
    if (has_flat)
      for (const auto& [key, value] : flat) r.fields.emplace(key, *value);
  } else {
    // A record that already has fields must not lose its flat values when they are cleared
    // below: carry each non-empty one into its key when that key is still free.
    for (const auto& [key, value] : flat)
      if (!value->empty()) r.fields.try_emplace(key, *value);
  }

  // With the flat members empty, a second pass finds nothing to carry over and leaves the fields
  // as they are.
  r.category.reset();
  r.username.clear();
  r.url_or_host.clear();
  r.secret.clear();
  r.notes.clear();
}

void normalize_vault_data(VaultData& doc, const ModelEnv& env) {
  normalize_sync_metadata(doc.sync_metadata);
  // Versions up to 2 are raised to the current one; a higher number is left untouched.
  if (doc.vault_data_version <= 2) doc.vault_data_version = kVaultDataVersion;

  if (doc.vault_id.empty()) doc.vault_id = new_id(env);
  if (doc.created_at.empty()) doc.created_at = now_text(env);
  if (doc.updated_at.empty()) doc.updated_at = doc.created_at;

  normalize_backup_target(doc.backup_settings.local);
  normalize_backup_target(doc.backup_settings.remote);

  // The lock cannot stay enabled without a password hash, and a hash of white space counts as
  // none.
  if (trim_white_space(doc.app_lock.password_hash).empty()) {
    doc.app_lock.enabled = false;
    doc.app_lock.password_hash.clear();
  }

  normalize_password_health_state(doc.password_health);

  if (doc.categories.empty()) doc.categories = default_categories(env);

  // Built-in templates come back unless the user deleted them or a template of the type exists.
  {
    std::unordered_set<std::string> present;
    for (const Template& t : doc.templates) present.insert(t.type);
    const auto& deleted = doc.deleted_system_template_types;
    for (Template& builtin : system_templates(env)) {
      if (present.count(builtin.type) || std::find(deleted.begin(), deleted.end(), builtin.type) != deleted.end())
        continue;
      doc.templates.push_back(std::move(builtin));
    }
  }

  // The default categories and built-in templates are in their lists by now, so they get the same
  // cleaning and sorting as stored ones.
  normalize_categories(doc.categories);
  normalize_templates(doc.templates);
  // Needs the complete template list; run earlier, a category pointing at a type that was just
  // restored could get another template.
  assign_default_templates(doc);
  normalize_projects(doc.projects);

  // Taken after sorting, so the fallback to the first category means the one that sorts first. The
  // ids are copied and stay valid for all the records below.
  const PlacementTargets targets = placement_targets(doc);
  for (Record& r : doc.records) normalize_record(r, targets, env);
  normalize_recycle_bin(doc.recycle_bin, targets, env);

  // Drafts only get an id and timestamps; unlike records they are not given a category or
  // template.
  for (VaultDraft& d : doc.drafts) {
    if (d.id.empty()) d.id = new_id(env);
    if (d.created_at.empty()) d.created_at = now_text(env);
    if (d.updated_at.empty()) d.updated_at = d.created_at;
  }

  const Instant now = instant_of(env.clock->now());
  // The bin was repaired above, so an entry that lacked purge_at has one by now and can be dropped
  // in this same pass if its retention has run out.
  purge_recycle_bin(doc.recycle_bin, now);
  prune_login_history(doc.login_history, now);

  for (Reminder& r : doc.reminders) {
    if (r.id.empty()) r.id = new_id(env);
    if (r.created_at.empty()) r.created_at = now_text(env);
    if (r.updated_at.empty()) r.updated_at = r.created_at;
    if (r.repeat.empty()) r.repeat = "none";
    if (r.message_template.empty()) r.message_template = std::string(kDefaultReminderMessage);
  }
}

}  // namespace tessaryn::vault
