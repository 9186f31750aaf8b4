#pragma once
// Buffers for secrets (keys, passwords, revealed values, tokens, digests of passwords).
// The allocator wipes the whole reserved capacity whenever storage is released, so growth,
// moves into a new buffer and destruction all leave zeros behind. Copies must be asked for
// explicitly with clone(): a secret is never duplicated by accident.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaryn {

// Overwrites memory with zeros in a way the compiler may not remove.
void secure_wipe(void* data, std::size_t size) noexcept;

// Defined by src/common/heap/wiping_delete.cpp, which every program of the build links: its
// operator delete zeroes each block it frees over the block's whole usable size. Where it is
// linked, a large block released below (a vault's text, ciphertext or read-back: megabytes) is
// wiped there and not a second time here; the many small ones, and every block of a program
// without it (the reference is then null), the allocator wipes itself before handing them back.
extern "C" int tessaryn_wiping_delete_linked() noexcept __attribute__((weak));
inline constexpr std::size_t kBlocksWipedByDeleteFrom = 64 * 1024;
inline bool wiped_by_delete(std::size_t bytes) noexcept {
  return bytes >= kBlocksWipedByDeleteFrom && tessaryn_wiping_delete_linked != nullptr;
}

template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    if (!wiped_by_delete(n * sizeof(T))) secure_wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

// A view of a secret buffer's bytes. It is a span (every crypto wrapper takes it as one), but a
// type of its own, so that the encoders meant for public data can refuse it at compile time: they
// declare a deleted overload for it (common/encoding.hpp).
template <typename T>
class SecretSpan : public std::span<T> {
 public:
  using std::span<T>::span;
  constexpr SecretSpan(std::span<T> bytes) noexcept : std::span<T>(bytes) {}
};

using WipedString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
using WipedBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// SecretBytes: a byte buffer for key material.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : data_(size, 0) {}
  SecretBytes(const std::uint8_t* data, std::size_t size) : data_(data, data + size) {}
  explicit SecretBytes(std::span<const std::uint8_t> bytes) : data_(bytes.begin(), bytes.end()) {}

  SecretBytes(SecretBytes&& other) noexcept : data_(std::move(other.data_)) { other.clear(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      clear();
      data_ = std::move(other.data_);
      other.clear();
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  // A large buffer is wiped as its block is released (see wiped_by_delete), not first here too.
  ~SecretBytes() {
    if (!wiped_by_delete(data_.capacity())) clear();
  }

  SecretBytes clone() const { return SecretBytes(data(), size()); }

  std::uint8_t* data() noexcept { return data_.data(); }
  const std::uint8_t* data() const noexcept { return data_.data(); }
  std::size_t size() const noexcept { return data_.size(); }
  bool empty() const noexcept { return data_.empty(); }
  std::uint8_t& operator[](std::size_t i) noexcept { return data_[i]; }
  std::uint8_t operator[](std::size_t i) const noexcept { return data_[i]; }
  SecretSpan<const std::uint8_t> span() const noexcept { return std::span<const std::uint8_t>(data_.data(), data_.size()); }
  SecretSpan<std::uint8_t> span() noexcept { return std::span<std::uint8_t>(data_.data(), data_.size()); }

  void resize(std::size_t size) { data_.resize(size, 0); }
  void append(std::span<const std::uint8_t> bytes) { data_.insert(data_.end(), bytes.begin(), bytes.end()); }
  // Wipes the used and the spare capacity, keeps the storage.
  void clear() noexcept {
    secure_wipe(data_.data(), data_.capacity());
    data_.clear();
  }

  // Constant-time comparison.
  bool equals(std::span<const std::uint8_t> other) const noexcept;

 private:
  WipedBytes data_;
};

// SecretKey: a key that lives as long as a session (the vault key). It has pages of its own,
// locked in memory so they are never written to swap, and left out of core dumps; they are zeroed
// and unmapped when the key goes. Locking may be refused (RLIMIT_MEMLOCK): the key still works,
// locked() then says false and lock_failures() counts it, so a test sees it.
class SecretKey {
 public:
  SecretKey() = default;
  explicit SecretKey(std::span<const std::uint8_t> bytes) { assign(bytes); }
  // Takes the bytes over and wipes the source.
  explicit SecretKey(SecretBytes&& bytes) {
    assign(bytes.span());
    bytes.clear();
  }
  SecretKey(SecretKey&& other) noexcept { swap(other); }
  SecretKey& operator=(SecretKey&& other) noexcept {
    if (this != &other) {
      clear();
      swap(other);
    }
    return *this;
  }
  SecretKey& operator=(SecretBytes&& bytes) {
    clear();
    assign(bytes.span());
    bytes.clear();
    return *this;
  }
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  ~SecretKey() { clear(); }

  SecretKey clone() const { return SecretKey(span()); }
  SecretBytes bytes_copy() const { return SecretBytes(span()); }

  std::uint8_t* data() noexcept { return pages_; }
  const std::uint8_t* data() const noexcept { return pages_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::uint8_t operator[](std::size_t i) const noexcept { return pages_[i]; }
  SecretSpan<const std::uint8_t> span() const noexcept { return std::span<const std::uint8_t>(pages_, size_); }
  bool equals(std::span<const std::uint8_t> other) const noexcept;
  bool locked() const noexcept { return locked_; }
  // Zeroes, unlocks and unmaps the pages.
  void clear() noexcept;

  // How many keys of this process could not be locked in memory.
  static std::size_t lock_failures() noexcept;

 private:
  void assign(std::span<const std::uint8_t> bytes);
  void swap(SecretKey& other) noexcept {
    std::swap(pages_, other.pages_);
    std::swap(size_, other.size_);
    std::swap(mapped_, other.mapped_);
    std::swap(locked_, other.locked_);
  }

  std::uint8_t* pages_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;
  bool locked_ = false;
};

// SecretString: text secrets (passwords, revealed field values, tokens).
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text) { append(text); }
  // Takes over a plain string and wipes the original, so the caller's copy does not linger.
  static SecretString take(std::string& text);

  SecretString(SecretString&& other) noexcept : data_(std::move(other.data_)) { other.clear(); }
  SecretString& operator=(SecretString&& other) noexcept {
    if (this != &other) {
      clear();
      data_ = std::move(other.data_);
      other.clear();
    }
    return *this;
  }
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  ~SecretString() {
    if (!wiped_by_delete(data_.capacity() + 1)) clear();
  }

  SecretString clone() const { return SecretString(view()); }

  std::string_view view() const noexcept { return {data_.data(), data_.size()}; }
  const char* data() const noexcept { return data_.data(); }
  char* data() noexcept { return data_.data(); }
  std::size_t size() const noexcept { return data_.size(); }
  bool empty() const noexcept { return data_.empty(); }
  SecretSpan<const std::uint8_t> bytes() const noexcept {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data_.data()), data_.size());
  }

  void append(std::string_view text) {
    leave_inline_buffer(text.size());
    data_.append(text.data(), text.size());
  }
  void push_back(char c) {
    leave_inline_buffer(1);
    data_.push_back(c);
  }
  // Grows with zeros (to be written in place, as a decryption does) or cuts the end off.
  void resize(std::size_t size) {
    if (size > data_.size()) leave_inline_buffer(size - data_.size());
    data_.resize(size);
  }
  void clear() noexcept {
    // capacity() excludes the terminator slot; wipe it too.
    secure_wipe(data_.data(), data_.capacity() + 1);
    data_.clear();
  }
  bool operator==(const SecretString& other) const noexcept;

 private:
  // A short string lives in the object's own inline buffer, which growth leaves as it was and no
  // wipe of the heap block reaches: text is only ever written once the storage is on the heap.
  // While the string is inline it is empty, so the move to the heap copies nothing.
  // Asked at run time (an empty string allocates nothing): not every compiler takes a string's
  // capacity as a constant expression.
  static std::size_t inline_capacity() { return WipedString().capacity(); }
  void leave_inline_buffer(std::size_t more) {
    const std::size_t inline_cap = inline_capacity();
    if (more != 0 && data_.capacity() <= inline_cap) data_.reserve(std::max(inline_cap + 1, data_.size() + more));
  }

  WipedString data_;
};

// malloc-compatible functions that zero a block's whole usable size before it is freed (and before
// a growing realloc lets the old block go), for C libraries that take allocation hooks: libcurl
// (its receive buffers hold the services' answers) and OpenSSL (its record buffers hold the
// decrypted TLS stream).
void wiping_free(void* block) noexcept;
void* wiping_realloc(void* block, std::size_t size) noexcept;

// Wipes a plain std::string's whole capacity (for values that arrive outside a secret buffer).
void wipe_string(std::string& text) noexcept;

}  // namespace tessaryn
