#pragma once
// Buffers for secrets (keys, passwords, revealed values, tokens, digests of passwords).
// The allocator wipes the whole reserved capacity whenever storage is released, so growth,
// moves into a new buffer and destruction all leave zeros behind. Copies must be asked for
// explicitly with clone(): a secret is never duplicated by accident.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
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
  std::span<const std::uint8_t> span() const noexcept { return {data_.data(), data_.size()}; }
  std::span<std::uint8_t> span() noexcept { return {data_.data(), data_.size()}; }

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

// SecretString: text secrets (passwords, revealed field values, tokens).
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text) : data_(text.data(), text.size()) {}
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
  std::span<const std::uint8_t> bytes() const noexcept {
    return {reinterpret_cast<const std::uint8_t*>(data_.data()), data_.size()};
  }

  void append(std::string_view text) { data_.append(text.data(), text.size()); }
  void push_back(char c) { data_.push_back(c); }
  void clear() noexcept {
    // capacity() excludes the terminator slot; wipe it too.
    secure_wipe(data_.data(), data_.capacity() + 1);
    data_.clear();
  }
  bool operator==(const SecretString& other) const noexcept;

 private:
  WipedString data_;
};

// Wipes a plain std::string's whole capacity (for values that arrive outside a secret buffer).
void wipe_string(std::string& text) noexcept;

}  // namespace tessaryn
