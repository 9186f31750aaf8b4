#pragma once
// The per-record health rules: one record against its template, the vault's categories and
// projects, its browser-matching settings and the stored check results, giving its issues in a
// fixed order and a reuse candidate for every filled password or API-secret field. The local
// scan calls analyze_record_health for every record with one time taken when it starts.
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "vault/model/field_classification.hpp"
#include "password_health/issues.hpp"
#include "url/page_url.hpp"
#include "vault/model/types.hpp"

namespace tessaryn::health {

// Appends the record's issues and candidates; never fails, never touches what the lists held.
void analyze_record_health(const vault::VaultData& vault, const vault::Record& record,
                           std::chrono::system_clock::time_point now, std::vector<PasswordReuseCandidate>& candidates,
                           std::vector<HealthIssue>& issues);

// A field that holds a web address (never an account field).
bool is_url_field(const vault::TemplateField& field);

// The next URL field, from the cursor on, whose record value is not blank; none at the end.
std::optional<vault::KeyedValue> next_filled_url_field(vault::TemplateFieldCursor& cursor, const vault::Record& record);
// The record's main address: the well-known URL keys first, then the first filled URL field, else
// the first URL field with an empty value, else ("url", "").
vault::KeyedValue primary_url_field(std::span<const vault::TemplateField> fields, const vault::Record& record);
// A website template, or a custom one that has an account, a URL and a password field.
bool template_is_website_login(const vault::Template& tmpl);
// A record's address as a page address; a bare host counts as an HTTPS address.
Result<url::NormalizedUrl> normalize_url_value(std::string_view text);

}  // namespace tessaryn::health
