/*
 * Builds the result of a sync round, turns it into JSON and copies a finished exchange into the
 * vault's server settings. The outcome and the settings are filled separately: nothing here
 * carries a value from one to the other, so a caller passes the version and hashes to each. Each
 * takes its own reading of the clock, so their times can differ.
 */
#include "sync/outcome.hpp"

#include "common/time.hpp"
#include "json/json_out.hpp"

namespace tessaryn::sync {

ServerSyncOutcome new_sync_outcome(std::string_view status, std::string_view message, std::string_view remote_version,
                                   std::string_view local_hash, std::string_view remote_hash, const Clock& clock) {
  // The empty string stands for a server update time the caller does not have; the JSON still
  // carries the key.
  return build_sync_outcome(status, message, remote_version, local_hash, remote_hash, "", clock);
}

ServerSyncOutcome build_sync_outcome(std::string_view status, std::string_view message,
                                     std::string_view remote_version, std::string_view local_hash,
                                     std::string_view remote_hash, std::string_view remote_updated_at,
                                     const Clock& clock) {
  // The generations keep their default 0 here, so a caller that knows them sets them on the
  // returned outcome before it is serialized.
  ServerSyncOutcome outcome;
  outcome.status = std::string(status);
  outcome.message = std::string(message);
  outcome.remote_version = std::string(remote_version);
  outcome.local_hash = std::string(local_hash);
  outcome.remote_hash = std::string(remote_hash);
  outcome.remote_updated_at = std::string(remote_updated_at);
  outcome.synced_at = now_rfc3339(clock);
  return outcome;
}

WipedString sync_status_json(const ServerSyncOutcome& o) {
  json::JsonOut out;
  out.begin_object();
  // Pointers into `o` spare a copy of each string; the array order is the key order in the output.
  const std::pair<std::string_view, const std::string*> first[] = {
      {"status", &o.status}, {"message", &o.message}, {"remote_version", &o.remote_version},
      {"local_hash", &o.local_hash}, {"remote_hash", &o.remote_hash}};
  for (const auto& [key, value] : first) {
    out.key(key);
    out.string(*value);
  }
  out.key("local_generation");
  out.u64(o.local_generation);
  out.key("remote_generation");
  out.u64(o.remote_generation);
  out.key("remote_updated_at");
  out.string(o.remote_updated_at);
  out.key("synced_at");
  out.string(o.synced_at);
  // A reader must take a missing key as no notices, since an empty array is never written.
  if (!o.notices.empty()) {
    out.key("notices");
    out.begin_array();
    for (const std::string& n : o.notices) out.string(n);
    out.end_array();
  }
  out.end_object();
  return out.take();
}

void mark_server_synced(vault::ServerSyncSettings& settings, std::string_view remote_version,
                        std::string_view remote_hash, std::string_view last_sync_hash, std::string_view status,
                        const Clock& clock) {
  settings.enabled = true;
  settings.remote_version = std::string(remote_version);
  settings.remote_hash = std::string(remote_hash);
  // Read after remote_hash was replaced, so the argument must not be a view into the old
  // settings.remote_hash.
  settings.last_sync_hash = std::string(last_sync_hash);
  settings.last_sync_at = now_rfc3339(clock);
  // last_sync_generation stays as it was; note_synced_generation raises it in a separate call.
  settings.status = std::string(status);
}

}  // namespace tessaryn::sync
