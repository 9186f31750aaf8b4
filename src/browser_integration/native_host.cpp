/*
 * Connects browsers to a local host program and keeps that connection in order on disk.
 * Registering copies the program, writes a manifest naming the copy, links the manifest into the
 * browser's folders, then saves the ids and creates a token, so a link is made only once its
 * target exists. Every path is derived from the IntegrationContext passed in, which lets tests run
 * in their own folders. Apart from the live bridge state, which supplies events and the last
 * contact, status is read from disk on each call, so answers show what is there rather than what
 * was intended.
 */
#include "browser_integration/native_host.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "browser_integration/dispatcher.hpp"
#include "browser_integration/messages.hpp"
#include "browser_integration/token.hpp"
#include "common/device.hpp"
#include "common/utf8.hpp"
#include "json/json_out.hpp"
#include "platform/atomic_file.hpp"
#include "platform/paths.hpp"
#include "platform/protect.hpp"

#ifndef TESSARYN_PACKAGED_EXTENSION_DIR
#error "TESSARYN_PACKAGED_EXTENSION_DIR is set by src/browser_integration/CMakeLists.txt"
#endif

namespace tessaryn::browser_integration {

namespace fs = std::filesystem;

namespace {

// The same name in every browser folder; what tells the browsers apart is the manifest the link
// points at.
constexpr std::string_view kLinkName = "com.tessaryn.browser.json";
constexpr std::string_view kIntegrationDirFailed = "browser_integration_dir_failed";

// lstat looks at the entry itself, so a link whose target is gone still counts as existing.
// is_file below follows links and gives the opposite answer for it.
bool entry_exists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Its metadata readable following links, neither a folder nor a link.
bool is_file(const fs::path& p) {
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// create_directories returns false without an error when the folder is already there, so its
// return value is ignored; ec and the closing is_directory check decide.
Status make_integration_dir(const IntegrationContext& ctx) {
  std::error_code ec;
  fs::create_directories(browser_integration_dir(ctx.data_dir), ec);
  if (ec || !fs::is_directory(browser_integration_dir(ctx.data_dir), ec)) return fail(Error(kIntegrationDirFailed));
  return ok();
}

// The caller names the error code to report, and the reason the platform write failed is dropped.
// The text is viewed as bytes without a copy, so it must stay alive for the call.
Status write_whole_file(const fs::path& file, std::string_view text, std::string_view error) {
  platform::AtomicWriteOptions options;
  options.fallback_name = kLinkName;
  // Nothing reads an older manifest.
  options.keep_previous = false;
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (!platform::write_file_atomic(file.string(), bytes, options)) return fail(Error(error));
  return ok();
}

platform::UserKeyStore key_store(const IntegrationContext& ctx) { return platform::UserKeyStore(ctx.config_home); }

// Deletes what is there; an absent entry is done.
bool remove_if_present(const fs::path& p) { return ::unlink(p.c_str()) == 0 || errno == ENOENT; }

}  // namespace

// Whatever cannot be determined stays empty instead of failing here. Without a running path both
// executable and host_dir are empty, and browser_host_exe_path turns that into an error when the
// host is needed.
IntegrationContext integration_context_from_environment() {
  IntegrationContext ctx;
  ctx.data_dir = platform::resolve_app_data_dir();
  // The key file lies two levels below the configuration folder, so taking the parent twice gives
  // that folder: config/folder/file becomes config.
  if (auto keys = platform::UserKeyStore::from_environment()) ctx.config_home = keys->key_path().parent_path().parent_path();
  // The window runs in its own program; the host installed is a copy of the lean one beside it.
  if (const fs::path running = platform::running_executable(); !running.empty()) {
    ctx.executable = running.parent_path() / platform::kProgramFileName;
    ctx.host_dir = browser_host_folder(running.parent_path(), ctx.data_dir, packaged_build());
  }
  ctx.extension_dir = unpacked_extension_folder(packaged_build());
  return ctx;
}

// Both paths are compiled in and the argument picks one, so a single build can answer for either
// case.
fs::path unpacked_extension_folder(bool packaged) {
  return packaged ? fs::path(TESSARYN_PACKAGED_EXTENSION_DIR) : fs::path(TESSARYN_CHECKOUT_EXTENSION_DIR);
}

fs::path browser_host_folder(const fs::path& running_dir, const fs::path& data_dir, bool packaged) {
  return packaged ? browser_integration_dir(data_dir) : running_dir;
}

// Counts bytes, not characters, and accepts lower-case a to p only. An id that passes can
// therefore go into an origin string without escaping.
bool is_valid_extension_id(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (c < 'a' || c > 'p') return false;
  return true;
}

std::vector<std::string> allowed_extension_ids(std::string_view configured) {
  std::vector<std::string> ids{std::string(kDefaultExtensionId)};
  // An invalid configured id is dropped without an error, so the list has one entry or two, never
  // a repeat. This matters for the refresh, which passes the stored id without checking it first.
  if (is_valid_extension_id(configured) && configured != kDefaultExtensionId) ids.emplace_back(configured);
  return ids;
}

// Builds the path without touching the disk, so success does not mean the host is there. An empty
// executable fails too, although the path does not use it, because there would be nothing to
// install.
Result<fs::path> browser_host_exe_path(const IntegrationContext& ctx) {
  if (ctx.executable.empty() || ctx.host_dir.empty()) return fail(Error("browser_host_path_failed"));
  return ctx.host_dir / kHostExecutableName;
}

// Does not create host_dir. Registration and refresh both call make_integration_dir first, which
// covers a packaged build, where host_dir is that very folder.
Result<fs::path> install_browser_host_exe(const IntegrationContext& ctx) {
  auto host = browser_host_exe_path(ctx);
  if (!host) return host;
  // In the same folder as the host, so the later rename stays on one filesystem; rename(2) cannot
  // move a file across two.
  const fs::path temp = fs::path(host->string() + ".new");
  std::error_code ec;
  // Clears what an interrupted run may have left, so the copy starts from a new file instead of
  // writing into, or through a link at, an old entry.
  if (!remove_if_present(temp)) return fail(Error("browser_host_install_failed"));
  fs::copy_file(ctx.executable, temp, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(Error("browser_host_install_failed"));
  fs::permissions(temp, fs::perms::owner_all, ec);
  // One rename over the old copy: there is never a moment without a host the manifests name.
  if (ctx.replace(temp.c_str(), host->c_str()) != 0) {
    // With an old host in place, the rename was refused over it and closing the browser may help.
    // With none, the browser cannot be the cause, so the general code is reported.
    const bool old_there = entry_exists(*host);
    (void)::unlink(temp.c_str());
    return fail(Error(old_there ? kCloseBrowserFirst : "browser_host_install_failed"));
  }
  return host;
}

// For "chrome" this gives com.tessaryn.browser.chrome.json. Separate files let the two browsers
// allow different extension ids.
fs::path native_host_manifest_path(const IntegrationContext& ctx, std::string_view browser) {
  return browser_integration_dir(ctx.data_dir) / (std::string(kNativeHostName) + "." + std::string(browser) + ".json");
}

// The ids are written as given, so callers must validate them, and the integration folder must
// already exist. The host path is recorded exactly, so moving the host means writing the manifest
// again.
Result<fs::path> write_native_host_manifest(const IntegrationContext& ctx, std::string_view browser,
                                            const std::vector<std::string>& ids, const fs::path& host) {
  // The flag selects indented output. A test compares the whole text, so key order and layout both
  // count.
  json::JsonOut out(true);
  out.begin_object();
  out.plain_key("allowed_origins");
  out.begin_array();
  for (const std::string& id : ids) out.string("chrome-extension://" + id + "/");
  out.end_array();
  out.plain_key("description");
  out.string("Tessaryn authenticated browser bridge");
  out.plain_key("name");
  out.string(kNativeHostName);
  out.plain_key("path");
  out.string(host.string());
  out.plain_key("type");
  out.string("stdio");
  out.end_object();
  // A Linux path may hold bytes that are not UTF-8. An altered path would name a program that is
  // not there, so the manifest is refused before anything is written.
  if (!is_valid_utf8(out.view())) return fail(Error("browser_manifest_invalid"));
  const fs::path manifest = native_host_manifest_path(ctx, browser);
  if (auto st = write_whole_file(manifest, out.view(), "browser_manifest_write_failed"); !st) return fail(st.error());
  return manifest;
}

std::vector<fs::path> native_host_key_paths(const IntegrationContext& ctx, std::string_view browser) {
  const auto in = [&](std::string_view folder) { return ctx.config_home / folder / "NativeMessagingHosts" / kLinkName; };
  if (browser == "chrome") return {in("google-chrome"), in("chromium")};
  return {in("microsoft-edge")};
}

// Creates the browser's folders if they are missing, whether or not the browser is installed. It
// stops at the first failure and keeps links already made: for "chrome", the google-chrome link
// stays if the chromium one fails.
Status write_native_host_registry_key(const IntegrationContext& ctx, std::string_view browser, const fs::path& manifest) {
  for (const fs::path& link : native_host_key_paths(ctx, browser)) {
    std::error_code ec;
    fs::create_directories(link.parent_path(), ec);
    // A new link under a temporary name, renamed over the old one: the browser sees one or the other.
    const fs::path temp = link.parent_path() / ("." + std::string(kLinkName) + ".new");
    (void)::unlink(temp.c_str());
    // The unlink above needs no check of its own: symlink never overwrites, so a leftover that
    // could not be removed makes this call fail.
    if (ec || ::symlink(manifest.c_str(), temp.c_str()) != 0) return fail(Error("browser_registry_write_failed"));
    // rename replaces the old link itself, not the manifest it points at.
    if (::rename(temp.c_str(), link.c_str()) != 0) {
      (void)::unlink(temp.c_str());
      return fail(Error("browser_registry_write_failed"));
    }
  }
  return ok();
}

// unlink removes the link and leaves its manifest alone. A link that is already absent counts as
// removed, so this can be repeated.
Status remove_native_host_registry_key(const IntegrationContext& ctx, std::string_view browser) {
  for (const fs::path& link : native_host_key_paths(ctx, browser))
    if (!remove_if_present(link)) return fail(Error("browser_registry_remove_failed"));
  return ok();
}

// One link is enough, and its target is not looked at; the status adds its own check of the
// manifest.
bool native_host_registry_key_exists(const IntegrationContext& ctx, std::string_view browser) {
  for (const fs::path& link : native_host_key_paths(ctx, browser))
    if (entry_exists(link)) return true;
  return false;
}

BrowserRegistrationStatus read_browser_registration_status(const IntegrationContext& ctx) {
  RegistrationConfig config = load_browser_registration(browser_registration_path(ctx.data_dir));
  const auto host = browser_host_exe_path(ctx);
  // Needs both halves: a link whose manifest was deleted reads as not registered, and so does a
  // manifest no link leads to.
  const auto registered = [&](std::string_view browser) {
    return native_host_registry_key_exists(ctx, browser) && is_file(native_host_manifest_path(ctx, browser));
  };
  BrowserRegistrationStatus status;
  status.chrome_registered = registered("chrome");
  status.edge_registered = registered("edge");
  status.host_path = host ? host->string() : std::string();
  // The folder that holds the manifests, not one manifest file, since there may be one per
  // browser.
  status.manifest_path = browser_integration_dir(ctx.data_dir).string();
  status.chrome_extension_id = std::move(config.chrome_extension_id);
  status.edge_extension_id = std::move(config.edge_extension_id);
  // A failed path lookup gives false here and an empty host_path above, rather than failing the
  // whole status.
  status.path_valid = host && is_file(*host);
  status.preferences = std::move(config.preferences);
  return status;
}

WipedString write_browser_registration_status(const BrowserRegistrationStatus& s) {
  json::JsonOut out;
  out.begin_object();
  out.key("chromeRegistered");
  out.boolean(s.chrome_registered);
  out.key("edgeRegistered");
  out.boolean(s.edge_registered);
  out.key("hostVersion");
  out.string(kHostVersion);
  out.key("protocolVersion");
  out.u64(kBridgeProtocolVersion);
  out.key("hostPath");
  // This text only reports, so a lossy form of an odd path will do, whereas the manifest needs the
  // exact bytes and refuses them.
  out.string(lossy_utf8(s.host_path));
  out.key("manifestPath");
  out.string(lossy_utf8(s.manifest_path));
  out.key("chromeExtensionId");
  out.string(lossy_utf8(s.chrome_extension_id));
  out.key("edgeExtensionId");
  out.string(lossy_utf8(s.edge_extension_id));
  out.key("pathValid");
  out.boolean(s.path_valid);
  out.key("preferences");
  write_browser_preferences(out, s.preferences);
  out.end_object();
  return out.take();
}

// All id checks come before the first write, so a refused call changes nothing. Later steps are
// not rolled back: if one fails, what earlier steps wrote stays. An empty id skips that browser's
// manifest and links and does not remove existing ones.
Result<WipedString> register_browser_integration(const IntegrationContext& ctx, std::string_view chrome_id,
                                                 std::string_view edge_id) {
  if (!chrome_id.empty() && !is_valid_extension_id(chrome_id)) return fail(Error("Chrome 扩展 ID 必须是 32 位 a-p 字符"));
  if (chrome_id.empty() && edge_id.empty()) return fail(Error("至少填写一个扩展 ID"));
  if (!edge_id.empty() && !is_valid_extension_id(edge_id)) return fail(Error("Edge 扩展 ID 必须是 32 位 a-p 字符"));
  if (auto st = make_integration_dir(ctx); !st) return fail(st.error());
  auto host = install_browser_host_exe(ctx);
  if (!host) return fail(host.error());
  const auto write = [&](std::string_view browser, const std::vector<std::string>& ids) -> Status {
    auto manifest = write_native_host_manifest(ctx, browser, ids, *host);
    if (!manifest) return fail(manifest.error());
    return write_native_host_registry_key(ctx, browser, *manifest);
  };
  if (!chrome_id.empty())
    if (auto st = write("chrome", allowed_extension_ids(chrome_id)); !st) return fail(st.error());
  // Edge gets exactly the id given; the built-in default is added for Chrome only.
  if (!edge_id.empty())
    if (auto st = write("edge", {std::string(edge_id)}); !st) return fail(st.error());
  const fs::path file = browser_registration_path(ctx.data_dir);
  // Loaded before saving so the stored preferences survive; only the two ids are replaced.
  RegistrationConfig config = load_browser_registration(file);
  config.chrome_extension_id = std::string(chrome_id);
  config.edge_extension_id = std::string(edge_id);
  if (auto st = save_browser_registration(file, config); !st) return fail(st.error());
  // A named local because the token call takes its address, so it must outlive that call.
  const platform::UserKeyStore keys = key_store(ctx);
  // Comes after every other write, so a failure earlier on leaves the existing token as it was.
  if (auto st = create_bridge_token({bridge_token_path(ctx.data_dir), &keys}); !st) return fail(st.error());
  return write_browser_registration_status(read_browser_registration_status(ctx));
}

// A link that cannot be removed does not stop the rest: once the manifests are gone the status
// reads unregistered anyway. Absent files count as removed, so a second call succeeds. The host
// copy is left in place.
Result<WipedString> remove_browser_integration(const IntegrationContext& ctx) {
  (void)remove_native_host_registry_key(ctx, "chrome");
  (void)remove_native_host_registry_key(ctx, "edge");
  for (const fs::path& file : {native_host_manifest_path(ctx, "chrome"), native_host_manifest_path(ctx, "edge"),
                               browser_registration_path(ctx.data_dir)})
    if (!remove_if_present(file)) return fail(Error("browser_integration_remove_failed"));
  // The older token would still open envelopes: it goes with the current one.
  const fs::path token = bridge_token_path(ctx.data_dir);
  for (const fs::path& file : {token, fs::path(token.string() + ".previous")})
    if (!remove_if_present(file)) return fail(Error("browser_token_remove_failed"));
  return write_browser_registration_status(read_browser_registration_status(ctx));
}

// Copies what it needs from the bridge state first; each lock is held for one statement and never
// together with the other, so no disk read or JSON writing happens under a lock. A null state
// gives no events and a null lastConnectedAt.
WipedString browser_integration_status(const IntegrationContext& ctx, BrowserBridgeState* state) {
  std::optional<std::string> last;
  std::vector<BridgeEvent> events;
  if (state != nullptr) {
    if (auto guard = state->last_connected_at.lock()) last = **guard;
    // The list has its newest event at the front, so indexes 0 to 19 are the latest twenty.
    if (auto guard = state->recent_events.lock())
      for (std::size_t i = 0; i < (*guard)->size() && i < 20; ++i) events.push_back((**guard)[i]);
  }
  // Keys in alphabetical order within every object.
  json::JsonOut out;
  out.begin_object();
  out.key("events");
  out.begin_array();
  for (const BridgeEvent& e : events) {
    out.begin_object();
    out.key("browser");
    out.string(e.browser);
    out.key("extensionId");
    out.string(lossy_utf8(e.extension_id));
    out.key("occurredAt");
    out.string(e.occurred_at);
    out.key("operation");
    out.string(lossy_utf8(e.operation));
    out.key("originDigest");
    out.string(e.origin_digest);
    out.key("reason");
    out.string(lossy_utf8(e.reason));
    out.key("success");
    out.boolean(e.success);
    out.end_object();
  }
  out.end_array();
  out.key("extensionFolder");
  {
    std::error_code ignored;
    out.begin_object();
    out.key("exists");
    // The folder alone is not enough; it must contain a manifest. The empty check matters because
    // an empty path joined with "manifest.json" would be looked up in the current directory.
    out.boolean(!ctx.extension_dir.empty() && fs::is_regular_file(ctx.extension_dir / "manifest.json", ignored));
    out.key("path");
    out.string(lossy_utf8(ctx.extension_dir.string()));
    out.end_object();
  }
  out.key("lastConnectedAt");
  if (last) out.string(*last);
  else out.null();
  out.key("registration");
  {
    // Repeats the members of write_browser_registration_status in a different order, so a new
    // member has to be added in both places.
    const BrowserRegistrationStatus s = read_browser_registration_status(ctx);
    out.begin_object();
    out.key("chromeExtensionId");
    out.string(lossy_utf8(s.chrome_extension_id));
    out.key("chromeRegistered");
    out.boolean(s.chrome_registered);
    out.key("edgeExtensionId");
    out.string(lossy_utf8(s.edge_extension_id));
    out.key("edgeRegistered");
    out.boolean(s.edge_registered);
    out.key("hostPath");
    out.string(lossy_utf8(s.host_path));
    out.key("hostVersion");
    out.string(kHostVersion);
    out.key("manifestPath");
    out.string(lossy_utf8(s.manifest_path));
    out.key("pathValid");
    out.boolean(s.path_valid);
    out.key("preferences");
    write_browser_preferences(out, s.preferences, true);
    out.key("protocolVersion");
    out.u64(kBridgeProtocolVersion);
    out.end_object();
  }
  out.end_object();
  return out.take();
}

// Both checks run before the folder is made, so rejected preferences leave no trace. The mode is
// tested first: with mode and seconds both wrong, the mode error is returned.
Result<WipedString> save_browser_integration_preferences(const IntegrationContext& ctx, const BrowserPreferences& prefs) {
  const std::string_view mode = prefs.default_match_mode;
  if (mode != "exact_url" && mode != "exact_host" && mode != "base_domain" && mode != "exact_origin")
    return fail(Error("browser_match_mode_invalid"));
  const std::uint16_t seconds = prefs.clipboard_clear_seconds;
  if (seconds != 10 && seconds != 30 && seconds != 60) return fail(Error("browser_clipboard_clear_seconds_invalid"));
  if (auto st = make_integration_dir(ctx); !st) return fail(st.error());
  const fs::path file = browser_registration_path(ctx.data_dir);
  // Keeps the stored extension ids and swaps the preferences as a whole. Without an earlier
  // registration this still writes the file, but makes no manifest or link.
  RegistrationConfig config = load_browser_registration(file);
  config.preferences = prefs;
  if (auto st = save_browser_registration(file, config); !st) return fail(st.error());
  return write_browser_registration_status(read_browser_registration_status(ctx));
}

void refresh_browser_registration(const IntegrationContext& ctx) {
  // Either half counts here, while the status needs both, so a registration that lost its link or
  // its manifest is still picked up and written again.
  const auto counts = [&](std::string_view browser) {
    return native_host_registry_key_exists(ctx, browser) || is_file(native_host_manifest_path(ctx, browser));
  };
  const bool chrome = counts("chrome");
  const bool edge = counts("edge");
  // A saved registration file alone gets past this. With both flags false the host is then copied,
  // but no manifest or link is written.
  if (!is_file(browser_registration_path(ctx.data_dir)) && !chrome && !edge) return;
  if (!make_integration_dir(ctx)) return;
  const RegistrationConfig config = load_browser_registration(browser_registration_path(ctx.data_dir));
  auto host = install_browser_host_exe(ctx);
  if (!host) {
    // The copy can fail while an older host is still usable. In that case the manifests and links
    // are still renewed against the old one.
    host = browser_host_exe_path(ctx);
    if (!host || !is_file(*host)) return;
  }
  const auto write = [&](std::string_view browser, const std::vector<std::string>& ids) {
    auto manifest = write_native_host_manifest(ctx, browser, ids, *host);
    return manifest && write_native_host_registry_key(ctx, browser, *manifest);
  };
  if (chrome && !write("chrome", allowed_extension_ids(config.chrome_extension_id))) return;
  // Chrome can fall back on the default id when the stored one is bad; Edge has no default, so an
  // invalid id skips it.
  if (edge && is_valid_extension_id(config.edge_extension_id)) (void)write("edge", {config.edge_extension_id});
}

}  // namespace tessaryn::browser_integration
