/*
 * Wipes and compares secret buffers through libsodium, and gives a long-lived key whole memory
 * pages of its own. SecretKey::assign() maps and locks the pages before the key bytes are copied
 * in; clear() goes back the other way, zeroing, unlocking and unmapping. The comparisons settle
 * length first, so unequal lengths return early and only contents of equal length reach
 * sodium_memcmp().
 */
#include "common/secret.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sodium.h>

namespace tessaryn {

void secure_wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) sodium_memzero(data, size);
}

bool SecretBytes::equals(std::span<const std::uint8_t> other) const noexcept {
  if (other.size() != size()) return false;
  if (other.empty()) return true;
  return sodium_memcmp(data(), other.data(), size()) == 0;
}

bool SecretString::operator==(const SecretString& other) const noexcept {
  if (other.size() != size()) return false;
  if (empty()) return true;
  return sodium_memcmp(data(), other.data(), size()) == 0;
}

namespace {
std::atomic<std::size_t> key_lock_failures{0};
}  // namespace

// Expects a key that holds no pages: pages_ is overwritten without being unmapped, so callers with
// a live key run clear() first.
void SecretKey::assign(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages: with 4096-byte pages, 32 bytes take 4096 and 4097 bytes take 8192.
  const std::size_t length = (bytes.size() + page - 1) / page * page;
  void* pages = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();
  // The system call itself: the sanitizers' runtimes make the libc mlock a no-op.
  madvise(pages, length, MADV_DONTDUMP);
  locked_ = syscall(SYS_mlock, pages, length) == 0;
  if (!locked_) key_lock_failures.fetch_add(1, std::memory_order_relaxed);
  pages_ = static_cast<std::uint8_t*>(pages);
  mapped_ = length;
  size_ = bytes.size();
  std::memcpy(pages_, bytes.data(), size_);
}

void SecretKey::clear() noexcept {
  if (pages_ == nullptr) return;
  // Zeroed while still locked; unlocking first could let the pages be swapped out with the key in
  // them.
  sodium_memzero(pages_, mapped_);
  if (locked_) syscall(SYS_munlock, pages_, mapped_);
  munmap(pages_, mapped_);
  pages_ = nullptr;
  size_ = mapped_ = 0;
  locked_ = false;
}

bool SecretKey::equals(std::span<const std::uint8_t> other) const noexcept {
  if (other.size() != size()) return false;
  if (other.empty()) return true;
  return sodium_memcmp(data(), other.data(), size()) == 0;
}

std::size_t SecretKey::lock_failures() noexcept { return key_lock_failures.load(std::memory_order_relaxed); }

SecretString SecretString::take(std::string& text) {
  SecretString out(text);
  wipe_string(text);
  return out;
}

void wiping_free(void* block) noexcept {
  if (block == nullptr) return;
  sodium_memzero(block, malloc_usable_size(block));
  std::free(block);
}

void* wiping_realloc(void* block, std::size_t size) noexcept {
  if (block == nullptr) return std::malloc(size);
  if (size == 0) {
    wiping_free(block);
    return nullptr;
  }
  const std::size_t usable = malloc_usable_size(block);
  // Shrinking keeps the block; its tail is zeroed with the rest when it is freed.
  if (size <= usable) return block;
  void* grown = std::malloc(size);
  // As with realloc, failure leaves the old block intact and still the caller's.
  if (grown == nullptr) return nullptr;
  // The size first asked for is not known here, so the whole usable size is copied; it fits, since
  // size is greater than usable.
  std::memcpy(grown, block, usable);
  wiping_free(block);
  return grown;
}

void wipe_string(std::string& text) noexcept {
  secure_wipe(text.data(), text.capacity() + 1);
  text.clear();
}

}  // namespace tessaryn
