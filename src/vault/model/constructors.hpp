#pragma once
// How every value of the vault document comes into being: a new document, the entities that
// commands add, and the default of each type (also the start value of that type's readers).
// Timestamps are whole-second UTC texts with Z; ids are fresh UUID v4 texts.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/device.hpp"
#include "common/random.hpp"
#include "common/result.hpp"
#include "vault/model/types.hpp"

namespace tessaryn::vault {

// What the constructors read from outside: the clock, the random source for ids and the process
// environment. Tests pass their own.
struct ModelEnv {
  const Clock* clock = &system_clock();
  RandomSource* random = &system_random();
  // The raw bytes of an environment variable, or nothing when it is not set.
  std::function<std::optional<std::string>(const char* name)> getenv = process_getenv;
  // The machine's host name (raw bytes), or nothing.
  std::function<std::optional<std::string>()> hostname = system_hostname;

  static std::optional<std::string> process_getenv(const char* name);
};

// The system clock, the operating system's random source and the process environment.
const ModelEnv& system_env();

inline constexpr std::string_view kUnknownDeviceName = "当前设备";
inline constexpr std::size_t kLoginHistoryLimit = 1000;
inline constexpr std::string_view kRecordNotFound = "记录不存在";
inline constexpr std::string_view kFieldNotSensitive = "字段不是敏感字段";

// Thirty days, the time a deleted record waits in the recycle bin.
inline constexpr std::int64_t kRecycleBinRetentionSeconds = 2'592'000;

std::string now_text(const ModelEnv& env);
std::string new_id(const ModelEnv& env);

VaultData new_vault_data(const ModelEnv& env = system_env());
// A copy for the health scans: a new document carrying the live document's vault_id, updated_at,
// categories, projects, templates, records and password_health (created_at is the copy's own).
VaultData vault_from_existing(const VaultData& current, const ModelEnv& env = system_env());

Category new_category(std::string name, std::int32_t sort_order, const ModelEnv& env = system_env());
Project new_project(std::string name, std::string description, std::int32_t sort_order,
                    const ModelEnv& env = system_env());
Template new_template(std::string name, std::string type, bool is_system, std::vector<TemplateField> fields,
                      const ModelEnv& env = system_env());
TemplateField new_template_field(std::string key, std::string label, std::string field_type, bool sensitive,
                                 bool required, std::vector<std::string> options);

// Puts an entry for this attempt at the front of doc.login_history, keeping the newest 1000.
void new_login_history_entry(VaultData& doc, std::string auth_mode, bool success, std::string failure_code,
                             const ModelEnv& env = system_env());

// The stand-alone reminder that an editor's reminder settings describe; nothing when there are
// none or remind_at is blank.
std::optional<Reminder> reminder_from_input(std::string_view record_id, std::string_view record_title,
                                            const std::optional<ReminderInput>& input,
                                            const ModelEnv& env = system_env());

// The value of a field that may be revealed or copied: "记录不存在" when no record has the id,
// "字段不是敏感字段" when neither the key nor the record's template marks the field as secret.
// A sensitive field without a value gives an empty text.
Result<std::string> require_sensitive_field(const VaultData& doc, std::string_view record_id,
                                            std::string_view field_key);

// Sets the document's updated_at to now.
void stamp_vault_data(VaultData& doc, const ModelEnv& env = system_env());

// ---- defaults ----

Record default_record(const ModelEnv& env = system_env());
Category default_category(const ModelEnv& env = system_env());
Project default_project(const ModelEnv& env = system_env());
Template default_template(const ModelEnv& env = system_env());
Reminder default_reminder(const ModelEnv& env = system_env());
VaultDraft default_vault_draft(const ModelEnv& env = system_env());
RecycleBinEntry default_recycle_bin_entry(const ModelEnv& env = system_env());
LoginHistoryEntry default_login_history_entry(const ModelEnv& env = system_env());

}  // namespace tessaryn::vault
