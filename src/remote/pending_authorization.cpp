/*
 * Stores, reads back and clears a vault's pending device authorisation as JSON text in the device
 * store. The three operations derive the entry's path from the same kind and vault id, so what one
 * saves the others find, and a second save for a vault replaces the first. The secret that a load
 * returns is meant to go into a request through the header function.
 */
#include "remote/pending_authorization.hpp"

#include <cstdint>
#include <span>

#include "common/utf8.hpp"
#include "json/read.hpp"

namespace tessaryn::remote {
namespace {

// Only a view: the text must outlive the write that uses it.
std::span<const std::uint8_t> pending_bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Status save_pending_device_authorization(const vault::DeviceStore& store,
                                         const DeviceAuthorizationPendingSecret& pending) {
  // The text holds the secret: a WipedString, zeroed with its whole buffer when released.
  const WipedString text = json::to_json_text(pending);
  // Empty text means the record could not be written as JSON; storing it would replace a usable
  // entry with one that load refuses.
  if (text.empty()) return fail(Error(kPendingSecureStoreFailed));
  auto path = store.device_secure_store_path(vault::kPendingEntry, pending.vault_id);
  if (!path) return fail(path.error());
  return store.write_device_secure_blob(*path, pending_bytes_of(std::string_view(text.data(), text.size())));
}

Result<DeviceAuthorizationPendingSecret> load_pending_device_authorization(const vault::DeviceStore& store,
                                                                           std::string_view vault_id) {
  auto path = store.device_secure_store_path(vault::kPendingEntry, vault_id);
  if (!path) return fail(path.error());
  auto blob = store.read_device_secure_blob(*path);
  if (!blob) return fail(blob.error());
  // Two levels: the outer result failed if the store could not read, the inner optional is empty
  // if there is no entry.
  if (!*blob) return fail(Error(kDeviceRequestNotFound));
  const SecretBytes& plain = **blob;  // wiped when the blob goes
  const std::string_view text(reinterpret_cast<const char*>(plain.data()), plain.size());
  // Only the object form is an entry; the reader would also take an array of the five values.
  const std::string_view body = trim_white_space(text);
  if (body.empty() || body.front() != '{') return fail(Error(kPendingSecureStoreFailed));
  auto read = json::read_json_text<DeviceAuthorizationPendingSecret>(text, true);
  if (!read) return fail(Error(kPendingSecureStoreFailed));
  // The record's strings own their characters, so they outlast the blob that is wiped on return.
  return std::move(*read);
}

Status clear_pending_device_authorization(const vault::DeviceStore& store, std::string_view vault_id) {
  auto path = store.device_secure_store_path(vault::kPendingEntry, vault_id);
  if (!path) return fail(path.error());
  return store.remove_device_secure_blob(*path);
}

void add_device_request_secret_header(http::Request& request, std::string_view secret) {
  // Appends without looking for an earlier one, so call it once per request.
  request.headers.push_back({std::string(kDeviceRequestSecretHeader), WipedString(secret.data(), secret.size())});
}

}  // namespace tessaryn::remote
