#include "server/sync/sync_service.hpp"

#include <optional>
#include <variant>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "server/core/answer.hpp"
#include "server/sync/side_work.hpp"

namespace tessaryn::server {
namespace {

using Json = nlohmann::json;
using Settings = std::shared_ptr<const SyncSettings>;

constexpr std::string_view kVaultPath = "/sync/api/v1/sync/vaults/{account_id}/{vault_id}";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// An upload's file: decoded before its transaction, and its digest worked out on a thread of its
// own meanwhile, so hashing the megabyte overlaps the wait for the one writer's turn and the
// transaction's statements rather than holding that turn. Each verdict is still given where its
// check stands; a digest found to lie after the statements wrote undoes what they wrote.
class PendingFile {
 public:
  explicit PendingFile(const Json& body) {
    const auto text = body.find("ciphertext_base64");
    if (text == body.end() || !text->is_string()) return;
    auto bytes = base64_decode(text->get_ref<const std::string&>());
    if (!bytes) return;
    bytes_ = std::move(*bytes);
    digesting_ = SideJob::start([this] {
      digest_ = sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes_.data()), bytes_.size()));
    });
    decoded_ = true;
  }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile() {
    if (digesting_) digesting_->abandon();  // a kept thread may still be reading bytes_
  }
  // False when the ciphertext is not Base64 text.
  bool decoded() const { return decoded_; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  // The file's digest, once worked out (the work of a transaction that runs again asks again).
  const std::string& digest() {
    digesting_->finish();
    return digest_;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  bool decoded_ = false;
  std::string digest_;
  std::unique_ptr<SideJob> digesting_;
};

// The checks every vault call makes before its work: the body, the ids, the deployment's token.
struct Checked {
  Json body;
  std::string account_id, vault_id;
};

std::variant<Checked, Response> precheck(const Request& r, const SyncSettings& s, bool with_ids = true) {
  auto body = object_body(r.body);
  if (!body) return error_response(400, "invalid_json");
  Checked c{std::move(*body), std::string(r.param("account_id")), std::string(r.param("vault_id"))};
  if (with_ids && (!valid_path_id(c.account_id) || !valid_path_id(c.vault_id))) return error_response(400, "invalid_id");
  const auto token = r.header("x-sync-token");
  if (!token || !same_secret(*token, s.sync_token.view())) return error_response(401, "sync_token_invalid");
  return c;
}

// A code judged for `kind`; an answer when it does not pass.
Result<std::optional<Response>> code_refusal(Transaction& tx, const SyncSettings& s, const Context& ctx,
                                             const Request& r, std::string_view account_id, std::string_view kind,
                                             std::string_view code) {
  auto secret = account_secret(tx, s.server_key, account_id);
  if (!secret) return fail(secret.error());
  auto outcome = check_code(tx, s.codes, secret->span(), account_id, kind, code, r.client_address, now_ms(ctx.clock));
  if (!outcome) return fail(outcome.error());
  if (outcome->verdict == CodeVerdict::limited) return std::optional<Response>(limited_response(outcome->retry_after_ms));
  if (outcome->verdict == CodeVerdict::wrong) return std::optional<Response>(error_response(401, "totp_invalid"));
  return std::optional<Response>();
}

// The caller of a vault call: the restricted token of the header set, else the code.
Result<std::optional<Response>> authorise(Transaction& tx, const SyncSettings& s, const Context& ctx, const Request& r,
                                          const Checked& c, std::string_view kind, bool device_allowed,
                                          bool backup_allowed) {
  const std::string_view device_token = r.header("x-device-sync-token").value_or("");
  const std::string_view backup_token = r.header("x-backup-token").value_or("");
  const std::string_view token = !device_token.empty() ? device_token : backup_token;
  if (!token.empty()) {
    const bool is_device = !device_token.empty();
    if ((is_device && !device_allowed) || (!is_device && !backup_allowed))
      return std::optional<Response>(error_response(401, "token_not_allowed"));
    auto found = find_token(tx, token);
    if (!found) return fail(found.error());
    if (!*found || (*found)->backup == is_device || (*found)->account_id != c.account_id ||
        (*found)->vault_id != c.vault_id)
      return std::optional<Response>(error_response(401, "token_invalid"));
    if (!(*found)->device_id.empty()) {
      auto device = tx.device(c.account_id, c.vault_id, (*found)->device_id);
      if (!device) return fail(device.error());
      if (*device && (*device)->revoked) return std::optional<Response>(error_response(403, "device_revoked"));
    }
    return std::optional<Response>();
  }
  return code_refusal(tx, s, ctx, r, c.account_id, kind, r.header("x-totp-code").value_or(""));
}


// Which transaction a vault call needs. A caller with a token is looked up and served with reads
// alone, so a reading route runs as a reader: WAL readers never queue behind the writer. A code
// may write (its accepted step, a failure count), so that call starts as a writer: a reader that
// later upgraded would fail at once when another writer got there first.
enum class Access { writes, reads_with_token };
// Whether the caller presents a token (checked by reads alone) rather than a code.
bool by_token(const Request& r) {
  return !r.header("x-device-sync-token").value_or("").empty() || !r.header("x-backup-token").value_or("").empty();
}
Store::Mode mode_for(Access access, const Request& r) {
  if (access == Access::writes) return Store::Mode::write;
  return by_token(r) ? Store::Mode::read : Store::Mode::write;
}

// A vault route: prechecked, then `work` in one transaction.
Route vault_route(std::string method, std::string suffix, Settings s, std::size_t cap,
                  std::function<Result<Response>(Transaction&, const SyncSettings&, Context&, const Request&, Checked&)>
                      work,
                  Access access = Access::writes) {
  Handler handler = [s, work = std::move(work), access](const Request& r, Context& ctx) -> Response {
    auto checked = precheck(r, *s);
    if (auto* refusal = std::get_if<Response>(&checked)) return std::move(*refusal);
    Checked& c = std::get<Checked>(checked);
    return transact(ctx, mode_for(access, r), [&](Transaction& tx) { return work(tx, *s, ctx, r, c); });
  };
  return Route{std::move(method), std::string(kVaultPath) + suffix, std::move(handler), cap};
}

Result<Response> bind_authenticator(Transaction& tx, const SyncSettings& s, Context& ctx, const Request& r,
                                    Checked& c) {
  const Json& body = c.body;
  const auto secret_text = body.find("totp_secret_base64");
  std::optional<std::vector<std::uint8_t>> secret;
  if (secret_text != body.end() && secret_text->is_string()) {
    auto decoded = base64_decode(secret_text->get<std::string>());
    if (decoded && !decoded->empty()) secret.emplace(decoded->begin(), decoded->end());
  }
  if (!secret) return error_response(400, "totp_secret_invalid");
  SecretBytes trial{std::span<const std::uint8_t>(*secret)};
  std::fill(secret->begin(), secret->end(), 0);
  // A code of a new secret proves only that secret. A remote-assisted vault's authenticator guards
  // its key share: only the key service's replacement, with a code of the old one, changes it.
  auto may_bind = may_bind_secret(tx, s.server_key, c.account_id, trial.span());
  if (!may_bind) return fail(may_bind.error());
  if (!*may_bind) {
    auto registered = tx.remote_vault(c.account_id);
    if (!registered) return fail(registered.error());
    if (*registered) return error_response(409, "totp_already_bound");
  }
  auto outcome = check_code(tx, s.codes, trial.span(), c.account_id, "totp", text_member(body, "totp_code"),
                            r.client_address, now_ms(ctx.clock));
  if (!outcome) return fail(outcome.error());
  if (outcome->verdict == CodeVerdict::limited) return limited_response(outcome->retry_after_ms);
  if (outcome->verdict == CodeVerdict::wrong) return error_response(401, "totp_invalid");
  const std::string now = time_text(now_ms(ctx.clock));
  if (auto st = store_account_secret(tx, s.server_key, ctx.random, c.account_id, trial.span(), now); !st)
    return fail(st.error());
  if (auto st = tx.ensure_vault(c.account_id, c.vault_id, now); !st) return fail(st.error());
  auto backup = issue_token(tx, ctx.random, {c.account_id, c.vault_id, "", true});
  if (!backup) return fail(backup.error());
  auto device = issue_token(tx, ctx.random, {c.account_id, c.vault_id, "", false});
  if (!device) return fail(device.error());
  return json_response(200, {{"backup_upload_token", *backup}, {"device_sync_token", *device}});
}

Result<Response> download(Transaction& tx, const SyncSettings& s, Context& ctx, const Request& r, Checked& c) {
  REFUSED(authorise(tx, s, ctx, r, c, "vault_get", true, false));
  // The file's fields first: when the answer made from this very file is kept, its megabytes
  // are neither read nor encoded again.
  auto vault = tx.vault(c.account_id, c.vault_id, s.answers ? Transaction::FileBytes::none : Transaction::FileBytes::current);
  if (!vault) return fail(vault.error());
  if (!*vault || !(*vault)->current) return error_response(404, "vault_not_found");
  Response answer;
  if (!s.answers) {
    answer.body = file_download_text(*(*vault)->current);
    return answer;
  }
  if (auto kept = s.answers->find(c.account_id, c.vault_id, *(*vault)->current)) {
    answer.shared_body = std::move(kept);
    return answer;
  }
  // The same transaction reads the same file again, now with its bytes.
  auto whole = tx.vault(c.account_id, c.vault_id, Transaction::FileBytes::current);
  if (!whole) return fail(whole.error());
  if (!*whole || !(*whole)->current) return error_response(404, "vault_not_found");
  auto text = KeptText::make(file_download_text(*(*whole)->current));
  s.answers->keep(c.account_id, c.vault_id, *(*whole)->current, text);
  answer.shared_body = std::move(text);
  return answer;
}

Result<Response> upload(Transaction& tx, const SyncSettings& s, Context& ctx, const Request& r, Checked& c,
                        PendingFile& pending, bool backup, bool& undo) {
  REFUSED(authorise(tx, s, ctx, r, c, backup ? "backups_post" : "vault_post", false, backup));
  const Json& body = c.body;
  auto text = [&](const char* key) { return body.contains(key) && body[key].is_string(); };
  auto number = [&](const char* key) { return body.contains(key) && body[key].is_number_unsigned(); };
  if (!text("ciphertext_base64") || !text("sha256_hash") || !text("version_tag") || !number("generation") ||
      !number("sync_schema") || !text("operation_id"))
    return error_response(400, "invalid_request");
  if (!pending.decoded()) return error_response(400, "ciphertext_invalid");
  const std::string& claimed = body["sha256_hash"].get_ref<const std::string&>();
  // A lying digest is refused before anything the later checks say, and nothing it wrote stays.
  auto refusal = [&](Response answer) -> Response {
    if (pending.digest() == claimed) return answer;
    undo = true;
    return error_response(400, "sha256_mismatch");
  };
  // A code's acceptance is written and must stay (a code serves one request of a kind, refused
  // or not), so with a code the digest is judged before anything else is written; a token's
  // check writes nothing, and that upload may learn it later and undo.
  if (!by_token(r) && pending.digest() != claimed) return error_response(400, "sha256_mismatch");
  // A copy of its own for each run of the work, which may run again.
  std::string file_bytes(pending.bytes().begin(), pending.bytes().end());
  if (body.contains("size_bytes") &&
      (!body["size_bytes"].is_number_unsigned() || body["size_bytes"].get<std::uint64_t>() != file_bytes.size()))
    return refusal(error_response(400, "size_mismatch"));
  const std::string now = time_text(now_ms(ctx.clock));
  if (auto st = tx.ensure_vault(c.account_id, c.vault_id, now); !st) return fail(st.error());
  auto vault = tx.vault(c.account_id, c.vault_id, Transaction::FileBytes::none);
  if (!vault) return fail(vault.error());
  const StoredVault& held = **vault;
  const auto schema = body["sync_schema"].get<std::uint64_t>();
  if (schema == 1 && !held.schema_v1_enabled) return refusal(error_response(426, "sync_schema_v1_rollout_not_enabled"));
  if (held.required_schema != 0 && schema < held.required_schema)
    return refusal(json_response(409, {{"error", "sync_schema_upgrade_required"}, {"current_schema", held.required_schema}}));
  if (!backup && body.contains("expected_previous_generation") && !body["expected_previous_generation"].is_null()) {
    const Json& expected = body["expected_previous_generation"];
    if (!expected.is_number_unsigned() || !held.current || held.current->generation != expected.get<std::uint64_t>())
      return refusal(error_response(409, "sync_conflict"));
  }
  // Stored under the digest it claims, which is its own or the writes are undone below.
  StoredFile file{std::move(file_bytes), claimed, body["version_tag"].get<std::string>(), now,
                  body["generation"].get<std::uint64_t>()};
  if (auto st = tx.add_operation_id(c.account_id, c.vault_id, body["operation_id"].get_ref<const std::string&>()); !st)
    return fail(st.error());
  if (auto st = tx.put_file(c.account_id, c.vault_id, file); !st) return fail(st.error());
  if (!backup) return refusal(json_response(200, {{"vault", file_summary_json(file)}}));
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id = "backup-";
  for (const std::uint8_t b : random_bytes(ctx.random, 12)) id += {kDigits[b >> 4], kDigits[b & 0xF]};
  if (auto st = tx.add_current_as_backup(c.account_id, c.vault_id, id, now, schema == 0); !st) return fail(st.error());
  const StoredBackup made{std::move(id), std::move(file), now, schema == 0};
  return refusal(json_response(200, {{"backup", backup_json(made)}, {"vault", file_summary_json(made.file)}}));
}

// An upload route: prechecked, its file decoded and its digest begun, then the upload in one
// transaction.
Route upload_route(std::string suffix, Settings s, std::size_t cap, bool backup) {
  Handler handler = [s, backup](const Request& r, Context& ctx) -> Response {
    auto checked = precheck(r, *s);
    if (auto* refusal = std::get_if<Response>(&checked)) return std::move(*refusal);
    Checked& c = std::get<Checked>(checked);
    PendingFile pending(c.body);
    return transact_or_undo(ctx, Store::Mode::write, [&](Transaction& tx, bool& undo) {
      return upload(tx, *s, ctx, r, c, pending, backup, undo);
    });
  };
  return Route{"POST", std::string(kVaultPath) + suffix, std::move(handler), cap};
}

Result<Response> list_backups(Transaction& tx, const SyncSettings& s, Context& ctx, const Request& r, Checked& c) {
  REFUSED(authorise(tx, s, ctx, r, c, "backups_get", false, true));
  auto backups = tx.backups(c.account_id, c.vault_id);
  if (!backups) return fail(backups.error());
  Json list = Json::array();
  for (const StoredBackup& b : *backups) list.push_back(backup_json(b));
  return json_response(200, {{"backups", list}});
}

Result<Response> get_backup(Transaction& tx, const SyncSettings& s, Context& ctx, const Request& r, Checked& c) {
  const std::string backup_id(r.param("backup_id"));
  if (!valid_path_id(backup_id)) return error_response(400, "invalid_id");
  REFUSED(authorise(tx, s, ctx, r, c, "backup_get", false, false));
  auto backup = tx.backup(c.account_id, c.vault_id, backup_id);
  if (!backup) return fail(backup.error());
  if (!*backup) return error_response(404, "backup_not_found");
  return json_response(200, file_download_json((*backup)->file));
}

Result<Response> prune(Transaction& tx, const SyncSettings& s, Context& ctx, const Request& r, Checked& c) {
  REFUSED(authorise(tx, s, ctx, r, c, "backups_delete_old", false, true));
  if (!c.body.contains("keep_latest") || !c.body["keep_latest"].is_number_integer())
    return error_response(400, "invalid_request");
  const Json& keep = c.body["keep_latest"];
  const std::uint64_t kept = keep.is_number_unsigned() ? keep.get<std::uint64_t>() : 0;
  auto deleted = tx.drop_old_backups(c.account_id, c.vault_id, kept);
  if (!deleted) return fail(deleted.error());
  return json_response(200, {{"deleted", *deleted}});
}

Result<Response> code_credential(Transaction& tx, const SyncSettings& s, Context& ctx, const Request& r, Checked& c,
                                 bool backup) {
  REFUSED(authorise(tx, s, ctx, r, c, backup ? "backup_credential" : "device_sync_credential", false, false));
  auto token = issue_token(tx, ctx.random, {c.account_id, c.vault_id, "", backup});
  if (!token) return fail(token.error());
  return json_response(200, {{backup ? "backup_upload_token" : "device_sync_token", *token}});
}

Response vault_list(const Request& r, Context& ctx, const SyncSettings& s) {
  const std::string account_id(r.param("account_id"));
  if (!valid_path_id(account_id)) return error_response(400, "invalid_id");
  return transact(ctx, Store::Mode::write, [&](Transaction& tx) -> Result<Response> {
    // An account it does not hold is not found; a wrong code for one it holds is refused.
    auto exists = tx.account_exists(account_id);
    if (!exists) return fail(exists.error());
    if (!*exists) return error_response(404, "account_not_found");
    REFUSED(code_refusal(tx, s, ctx, r, account_id, "vault_list", r.header("x-totp-code").value_or("")));
    auto files = tx.current_files(account_id);
    if (!files) return fail(files.error());
    Json vaults = Json::array();
    for (const auto& [vault_id, file] : *files) {
      Json summary = file_summary_json(file);
      summary["account_id"] = account_id;
      summary["vault_id"] = vault_id;
      vaults.push_back(std::move(summary));
    }
    return json_response(200, {{"vaults", vaults}});
  });
}

Response bootstrap(const Request& r, Context& ctx, const SyncSettings& s) {
  auto parsed = object_body(r.body);
  if (!parsed) return error_response(400, "invalid_json");
  const Json& body = *parsed;
  const std::string account_id = text_member(body, "account_id"), vault_id = text_member(body, "vault_id");
  return transact(ctx, Store::Mode::write, [&](Transaction& tx) -> Result<Response> {
    auto exists = tx.account_exists(account_id);
    if (!exists) return fail(exists.error());
    if (!*exists) return error_response(401, "totp_invalid");
    REFUSED(code_refusal(tx, s, ctx, r, account_id, "bootstrap", text_member(body, "totp_code")));
    const std::string device_id = text_member(body, "device_id");
    if (device_id.empty()) return error_response(400, "device_id_required");
    if (!valid_path_id(vault_id) || !valid_path_id(device_id)) return error_response(400, "invalid_id");
    auto devices = tx.devices(account_id, vault_id);
    if (!devices) return fail(devices.error());
    if (!devices->empty() && !(s.repeat_bootstrap_allowed && s.repeat_bootstrap_allowed()))
      return error_response(409, "device_authorization_existing_devices");
    const std::string now = time_text(now_ms(ctx.clock));
    StoredDevice device{device_id,
                        text_member(body, "device_name"),
                        text_member(body, "device_public_key"),
                        text_member(body, "platform"),
                        text_member(body, "device_model"),
                        text_member(body, "app_version"),
                        now,
                        std::nullopt,
                        false,
                        r.client_address};
    if (auto st = tx.put_device(account_id, vault_id, device); !st) return fail(st.error());
    auto tokens = issue_device_tokens(tx, ctx.random, account_id, vault_id, device_id);
    if (!tokens) return fail(tokens.error());
    return json_response(200, {{"backup_upload_token", tokens->first}, {"device_sync_token", tokens->second}});
  });
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  const Sha256Digest digest = sha256(bytes_of(bytes));
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (const std::uint8_t b : digest) out += {kDigits[b >> 4], kDigits[b & 0xF]};
  return out;
}

Json file_summary_json(const StoredFile& file) {
  return {{"sha256_hash", file.sha256_hash},
          {"size_bytes", file.bytes.size()},
          {"version_tag", file.version_tag},
          {"updated_at", file.updated_at}};
}

Json file_download_json(const StoredFile& file) {
  Json j = file_summary_json(file);
  j["ciphertext_base64"] = base64_encode(bytes_of(file.bytes));
  return j;
}

std::string file_download_text(const StoredFile& file) {
  // The members in the order file_download_json's object keeps them (by name), so the text is
  // byte for byte its dump; the Base64 digits are written straight into the answer.
  const auto quoted = [](const std::string& text) {
    return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  const std::string tail = "\",\"sha256_hash\":" + quoted(file.sha256_hash) +
                           ",\"size_bytes\":" + std::to_string(file.bytes.size()) +
                           ",\"updated_at\":" + quoted(file.updated_at) + ",\"version_tag\":" + quoted(file.version_tag) +
                           "}";
  constexpr std::string_view head = "{\"ciphertext_base64\":\"";
  const std::size_t digits = (file.bytes.size() + 2) / 3 * 4;
  std::string out;
  out.reserve(head.size() + digits + tail.size());
  out.append(head);
  out.resize(head.size() + digits);
  base64_encode_to(bytes_of(file.bytes), out.data() + head.size());
  out.append(tail);
  return out;
}

Json backup_json(const StoredBackup& backup) {
  return {{"id", backup.id},
          {"sha256_hash", backup.file.sha256_hash},
          {"size_bytes", backup.file.bytes.size()},
          {"version_tag", backup.file.version_tag},
          {"created_at", backup.created_at},
          {"schema_rollout_waiting", backup.schema_rollout_waiting}};
}

std::vector<Route> sync_routes(Settings s) {
  const std::size_t small = s->small_cap, large = s->upload_cap;
  std::vector<Route> routes;
  routes.push_back(vault_route("GET", "", s, small, download, Access::reads_with_token));
  routes.push_back(upload_route("", s, large, false));
  routes.push_back(upload_route("/backups", s, large, true));
  routes.push_back(vault_route("GET", "/backups", s, small, list_backups, Access::reads_with_token));
  routes.push_back(vault_route("DELETE", "/backups/old", s, small, prune));
  routes.push_back(vault_route("GET", "/backups/{backup_id}", s, small, get_backup, Access::reads_with_token));
  routes.push_back(vault_route("POST", "/backup-credential", s, small, [](auto& tx, auto& st, auto& ctx, auto& r, auto& c) {
    return code_credential(tx, st, ctx, r, c, true);
  }));
  routes.push_back(vault_route("POST", "/device-sync-credential", s, small,
                               [](auto& tx, auto& st, auto& ctx, auto& r, auto& c) {
                                 return code_credential(tx, st, ctx, r, c, false);
                               }));
  routes.push_back(vault_route("POST", "/totp", s, small, bind_authenticator));
  routes.push_back(Route{"GET", "/sync/api/v1/sync/accounts/{account_id}/vaults",
                         [s](const Request& r, Context& ctx) { return vault_list(r, ctx, *s); }, small});
  // The bootstrap is one state, asked at either service.
  for (const char* path : {"/sync/api/v1/device-authorization/devices/bootstrap",
                           "/keys/api/v1/device-authorization/devices/bootstrap"})
    routes.push_back(Route{"POST", path, [s](const Request& r, Context& ctx) { return bootstrap(r, ctx, *s); }, small});
  return routes;
}


}  // namespace tessaryn::server
