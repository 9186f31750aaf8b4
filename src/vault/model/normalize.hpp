#pragma once
// Repair of a vault document that enters a session from outside (unlock, restore, download,
// import): missing identities and timestamps, settings back in range, built-in templates and
// default categories re-added, icons, colours and template fields repaired, old flat records
// moved into the current form, aged recycle-bin and login entries dropped. Never fails.
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "vault/model/constructors.hpp"
#include "vault/model/types.hpp"

namespace tessaryn::vault {

inline constexpr std::string_view kInvalidTemplateColor = "模板颜色必须使用 #RRGGBB 格式";

// Where records without a category or template are put.
struct PlacementTargets {
  std::string website_category;
  std::string website_template;
  std::string server_category;
  std::string server_template;
  std::string fallback_category;
  std::string fallback_template;
};

void normalize_vault_data(VaultData& doc, const ModelEnv& env = system_env());

// A template field key as normalisation rewrites it: reduced to [0-9a-z_] (ASCII letters lowered,
// every other character, a multi-byte one counting once, replaced by one "_"), "_" cut from both
// ends.
std::string normalize_field_key(std::string_view key);

// One stored record: id and timestamps filled, placed by its old kind when it lacks a category
// or template, old flat values moved into `fields`, flat keys cleared.
void normalize_record(Record& record, const PlacementTargets& targets, const ModelEnv& env = system_env());

// "#RRGGBB" in upper case, the type's colour for a blank colour, else "模板颜色必须使用 #RRGGBB 格式".
Result<std::string> normalize_template_color(std::string_view color, std::string_view template_type);

// Sorted by sort_order, keys reduced to [0-9a-z_], sort_order renumbered by position (dropped
// fields count too), fields without a key or label dropped.
std::vector<TemplateField> normalize_template_fields(std::vector<TemplateField> fields);

// A backup target back in range: the trigger "interval" or "on_change", interval 0 → 60,
// keep_latest 0 → 30 and at most 100, backup_dir trimmed.
void normalize_backup_target(BackupAutomationTarget& target);

// Every category whose default_template_id names no template gets the first template of the type
// its name suggests, else the first template, else empty.
void assign_default_templates(VaultData& doc);

}  // namespace tessaryn::vault
