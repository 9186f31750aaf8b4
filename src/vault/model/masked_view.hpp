#pragma once
// The masked view: the vault document as the front end receives it. Sensitive field values are
// emptied with a presence marker beside each that held text; the secrets the page never needs
// (the application-lock hash, the sync tokens, the breach API key) are left out. Written straight
// from the document, so no masked copy of a secret is made. The unlock answer, the content
// commands and reveal all mask through here.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/secret.hpp"
#include "vault/model/types.hpp"

namespace tessaryn::vault {

// The key beside a masked sensitive field that tells the front end the field holds a value:
// this prefix and the field's key, with the value "1".
inline constexpr std::string_view kSecretPresenceMarker = "__tessaryn_secret_field_present__:";

// In place: sensitive values emptied (wiped first), a presence marker set for each that held text
// (replacing a field of the marker's name); mask_record also drops the flat legacy secret.
void mask_fields(const VaultData& doc, std::string_view template_id,
                 std::unordered_map<std::string, std::string>& fields);
void mask_record(const VaultData& doc, Record& record);

// The masked view of a document, as the front end receives it in bulk: sensitive field values
// emptied with a presence marker, recycle-bin reminders dropped, the application-lock hash, the
// sync tokens and the breach API key removed.
// `counts`, when given, answers this device's view count of a record (nothing: the record's own).
using ViewCountLookup = std::function<std::optional<std::uint64_t>(std::string_view record_id)>;
WipedString masked_vault_view(const VaultData& document, const ViewCountLookup* counts = nullptr);
// A JSON array of the records of `document` that `keep` chooses, in the document's order, each
// masked as in the view and written straight from the record (no masked copy is made).
WipedString masked_records_json(const VaultData& document, const std::function<bool(const Record&)>& keep,
                                const ViewCountLookup* counts = nullptr);

// A field is sensitive by its key, or by the `sensitive` flag of the first field of the record's
// template whose key is the field's key as stored or as template-key normalisation would rewrite
// it (older records keep keys such as "PIN" after the template's field became "pin").
// With the record's `fields`, a record that flags its content sensitive ("sensitive_content" is
// "true", the free-text default) has its "content" sensitive too.
bool is_sensitive_field(const VaultData& doc, std::string_view template_id, std::string_view key,
                        const std::unordered_map<std::string, std::string>* fields = nullptr);

// Whether `test` holds for the value of any field of the record that the masked view shows in
// clear (the same test as is_sensitive_field, the template looked up once). Search goes through
// here, so nothing the view masks can be found by its content.
bool any_open_field(const VaultData& doc, const Record& record,
                    const std::function<bool(std::string_view value)>& test);

}  // namespace tessaryn::vault
