#include "common/secret.hpp"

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

SecretString SecretString::take(std::string& text) {
  SecretString out(text);
  wipe_string(text);
  return out;
}

void wipe_string(std::string& text) noexcept {
  secure_wipe(text.data(), text.capacity() + 1);
  text.clear();
}

}  // namespace tessaryn
