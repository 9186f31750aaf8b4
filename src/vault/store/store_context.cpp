/*
 * Sets up the environment the session commands work in, and holds helpers that use it or check its
 * input. A context for a given root redirects the data folders, the key store and the device data
 * below that root. Views are written through a callback that receives this device's view counts
 * when there are any.
 */
#include "vault/store/store_context.hpp"

#include "common/encoding.hpp"

namespace tessaryn::vault {

StoreContext::StoreContext() : presence(std::make_shared<platform::PamUserPresence>()) {}

std::unique_ptr<StoreContext> StoreContext::for_root(const std::string& root) {
  auto ctx = std::make_unique<StoreContext>();
  const std::filesystem::path base(root);
  // Captures `base` by value, because the function is called long after for_root has returned.
  ctx->locations = [base] {
    DataLocations at;
    at.data_dir = base / "data";
    at.local_root = base / "local";
    at.roaming_root = base / "roaming";
    at.current_dir = base / "cwd";
    return at;
  };
  ctx->set_user_keys(platform::UserKeyStore(base / "config"));
  ctx->env.device_data_dir = base / "data";
  return ctx;
}

void StoreContext::set_user_keys(platform::UserKeyStore keys) {
  user_keys_.emplace(std::move(keys));
  // Points into this object's own member, so it must be set again after each emplace.
  env.user_keys = &*user_keys_;
}

WipedString with_device_view_counts(const StoreContext& ctx, const VaultData& document,
                                   const std::function<WipedString(const ViewCountLookup* counts)>& write) {
  auto usage = ctx.device_store(ctx.locations()).load_record_usage(document.vault_id);
  if (!usage || !*usage || (*usage)->view_counts.empty()) return write(nullptr);
  const auto& counts = (*usage)->view_counts;
  const ViewCountLookup lookup = [&counts](std::string_view id) -> std::optional<std::uint64_t> {
    if (auto it = counts.find(std::string(id)); it != counts.end()) return it->second;
    return std::nullopt;
  };
  // `lookup` and the counts behind it live only until this call returns, so `write` must not keep
  // the pointer.
  return write(&lookup);
}

WipedString vault_view(const StoreContext& ctx, const VaultData& document) {
  return with_device_view_counts(ctx, document,
                                 [&](const ViewCountLookup* counts) { return masked_vault_view(document, counts); });
}

Result<SecretBytes> decode_server_key_share(std::string_view base64) {
  auto share = base64_decode_secret(base64);
  if (!share || share->size() != kServerShareBytes) return fail("server_key_share_invalid");
  return std::move(*share);
}

}  // namespace tessaryn::vault
