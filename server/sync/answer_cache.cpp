/*
 * Keeps finished answer texts in memory, keyed by account and vault. A lookup serves a text only
 * if its file fields still match, and moves it to the front of uses_; storing evicts from the back
 * until the new text fits the budget. The map, the list and bytes_ change together under mutex_.
 */
#include "server/sync/answer_cache.hpp"

namespace tessaryn::server {

bool AnswerCache::made_from(const Entry& e, const StoredFile& file) {
  return e.sha256_hash == file.sha256_hash && e.generation == file.generation && e.version_tag == file.version_tag &&
         e.updated_at == file.updated_at;
}

std::shared_ptr<const KeptText> AnswerCache::find(std::string_view account_id, std::string_view vault_id,
                                                  const StoredFile& file) {
  std::lock_guard lock(mutex_);
  auto at = entries_.find(std::pair{std::string(account_id), std::string(vault_id)});
  if (at == entries_.end() || !made_from(at->second, file)) return nullptr;
  // Splicing relinks the node without invalidating the iterator the entry holds.
  uses_.splice(uses_.begin(), uses_, at->second.use);
  return at->second.text;
}

void AnswerCache::keep(std::string_view account_id, std::string_view vault_id, const StoredFile& file,
                       std::shared_ptr<const KeptText> text) {
  if (!text || text->size() > budget_) return;
  std::lock_guard lock(mutex_);
  std::pair<std::string, std::string> key{std::string(account_id), std::string(vault_id)};
  // The replaced text's bytes are released first, so they don't cause other entries to be evicted.
  if (auto at = entries_.find(key); at != entries_.end()) drop(at);
  while (!uses_.empty() && bytes_ + text->size() > budget_) drop(entries_.find(uses_.back()));
  uses_.push_front(key);
  bytes_ += text->size();
  entries_.emplace(std::move(key),
                   Entry{file.sha256_hash, file.version_tag, file.updated_at, file.generation, std::move(text), uses_.begin()});
}

std::size_t AnswerCache::kept_bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

// Called with mutex_ held; `at` must be a real entry.
void AnswerCache::drop(std::map<std::pair<std::string, std::string>, Entry, std::less<>>::iterator at) {
  bytes_ -= at->second.text->size();
  uses_.erase(at->second.use);
  entries_.erase(at);
}

}  // namespace tessaryn::server
