#include "vault/store/store_context.hpp"

#include "common/encoding.hpp"
#include "vault/model/catalogue.hpp"
#include "vault/model/document.hpp"

namespace tessaryn::vault {

namespace {

constexpr std::string_view kPresenceMarker = "__tessaryn_secret_field_present__:";

const Template* find_template(const VaultData& doc, std::string_view template_id) {
  for (const Template& t : doc.templates)
    if (t.id == template_id) return &t;
  return nullptr;
}

bool template_marks_sensitive(const Template* tmpl, std::string_view key) {
  if (tmpl == nullptr) return false;
  for (const TemplateField& f : tmpl->fields)
    if (f.key == key) return f.sensitive;
  return false;
}

// In place: sensitive values emptied (wiped first), a marker added for each that held text.
void mask_fields(const VaultData& doc, std::string_view template_id,
                 std::unordered_map<std::string, std::string>& fields) {
  const Template* tmpl = find_template(doc, template_id);
  std::vector<std::string> markers;
  for (auto& [key, value] : fields) {
    if (!is_sensitive_field_key(key) && !template_marks_sensitive(tmpl, key)) continue;
    if (!trim_white_space(value).empty()) markers.push_back(std::string(kPresenceMarker) + key);
    wipe_string(value);
    value.clear();
  }
  for (std::string& marker : markers) fields.insert_or_assign(std::move(marker), "1");
}

void mask_record(const VaultData& doc, Record& record) {
  mask_fields(doc, record.template_id, record.fields);
  wipe_string(record.secret);
  record.secret.clear();
}

}  // namespace

StoreContext::StoreContext() : presence(std::make_shared<platform::PamUserPresence>()) {}

std::unique_ptr<StoreContext> StoreContext::for_root(const std::string& root) {
  auto ctx = std::make_unique<StoreContext>();
  const std::filesystem::path base(root);
  ctx->locations = [base] {
    DataLocations at;
    at.data_dir = base / "data";
    at.local_root = base / "local";
    at.roaming_root = base / "roaming";
    at.current_dir = base / "cwd";
    return at;
  };
  ctx->set_user_keys(platform::UserKeyStore(base / "config"));
  return ctx;
}

void StoreContext::set_user_keys(platform::UserKeyStore keys) {
  user_keys_.emplace(std::move(keys));
  env.user_keys = &*user_keys_;
}

WipedString masked_vault_view(const VaultData& document) {
  VaultData view = document;
  for (Record& r : view.records) mask_record(view, r);
  for (RecycleBinEntry& e : view.recycle_bin) {
    mask_record(view, e.record);
    e.reminders.clear();
  }
  for (VaultDraft& d : view.drafts) mask_fields(view, d.template_id, d.fields);
  wipe_string(view.app_lock.password_hash);
  view.app_lock.password_hash.clear();
  for (std::string* token : {&view.server_sync.backup_upload_token, &view.server_sync.device_sync_token,
                             &view.server_sync.sync_token}) {
    wipe_string(*token);
    token->clear();
  }
  AccountBreachSettings& breach = view.password_health.account_breach;
  breach.hibp_api_key_configured = !trim_white_space(breach.hibp_api_key).empty();
  wipe_string(breach.hibp_api_key);
  breach.hibp_api_key.clear();
  WipedString text = write_vault_data_json(view);
  return text;
}

WipedString vault_view(const StoreContext& ctx, const VaultData& document) {
  if (ctx.hooks.vault_view) return ctx.hooks.vault_view(document);
  return masked_vault_view(document);
}

Result<SecretBytes> decode_server_key_share(std::string_view base64) {
  auto share = base64_decode_secret(base64);
  if (!share || share->size() != kServerShareBytes) return fail("server_key_share_invalid");
  return std::move(*share);
}

}  // namespace tessaryn::vault
