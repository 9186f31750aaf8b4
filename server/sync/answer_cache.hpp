#pragma once
// The vault GET's answer text of the vaults read lately. An entry is served only after the
// request's own transaction has read the vault's current file and found it to be the one the
// entry was made from (its SHA-256, which the upload checked against the bytes, its generation,
// version tag and time), so it never answers other bytes than the database holds, whichever server
// wrote them: it saves reading the megabytes from the database and encoding them again, nothing
// more. Envelopes are ciphertext the server cannot read; nothing secret is kept here.
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "server/core/kept_text.hpp"
#include "server/store/store.hpp"

namespace tessaryn::server {

class AnswerCache {
 public:
  // Keeps answers up to `budget` bytes in all, the least recently served going first.
  explicit AnswerCache(std::size_t budget) : budget_(budget) {}

  // The answer made from `file` (its fields; its bytes may be unread), if one is kept.
  std::shared_ptr<const KeptText> find(std::string_view account_id, std::string_view vault_id,
                                       const StoredFile& file);
  void keep(std::string_view account_id, std::string_view vault_id, const StoredFile& file,
            std::shared_ptr<const KeptText> text);

  std::size_t kept_bytes() const;

 private:
  struct Entry {
    std::string sha256_hash, version_tag, updated_at;
    std::uint64_t generation = 0;
    std::shared_ptr<const KeptText> text;
    std::list<std::pair<std::string, std::string>>::iterator use;
  };
  static bool made_from(const Entry& e, const StoredFile& file);
  void drop(std::map<std::pair<std::string, std::string>, Entry, std::less<>>::iterator at);

  const std::size_t budget_;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Entry, std::less<>> entries_;
  std::list<std::pair<std::string, std::string>> uses_;  // most recent first
  std::size_t bytes_ = 0;
};

}  // namespace tessaryn::server
