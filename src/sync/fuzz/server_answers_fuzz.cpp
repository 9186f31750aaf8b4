// Any body through the readers of the sync service's answers (each over the one answer reader):
// each gives a record or a non-empty error, and a refused upload's body always gets a class.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sync/server_answers.hpp"

using namespace tessaryn;
using namespace tessaryn::sync;

namespace {

template <typename R>
void check(const R& read) {
  if (!read && read.error().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  check(read_encrypted_vault_download(body));
  check(read_server_encrypted_vault_summary(body));
  check(read_server_encrypted_vault_envelope(body));
  check(read_server_sync_backup(body));
  check(read_server_backup_envelope(body));
  check(read_server_backup_list(body));
  check(read_server_sync_backup_list(body));
  check(read_server_delete_old_backups(body));
  check(read_sync_credential_response(body));
  check(read_sync_error_envelope(body));
  for (const long status : {409L, 426L, 500L}) {
    const UploadRefusal refusal = classify_upload_refusal(status, body);
    if (refusal.kind != RefusalClass::upgrade_required && refusal.current_schema != 0) std::abort();
  }
  if (auto backup = read_server_sync_backup(body)) {
    // What the front end gets reads back as the same backup.
    const WipedString text = write_server_sync_backup_json(*backup);
    auto again = read_server_sync_backup(std::string_view(text.data(), text.size()));
    if (!again || *again != *backup) std::abort();
  }
  return 0;
}
