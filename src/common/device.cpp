#include "common/device.hpp"

#include <limits.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/uuid.hpp"

namespace tessaryn {
namespace {

// Decodes one code point of strict UTF-8 (no overlong forms, no surrogates, nothing past
// U+10FFFF) at text[i]; advances i. Returns -1 for an invalid sequence.
long decode_utf8(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length;
  long cp;
  long min;
  if (lead < 0x80) {
    ++i;
    return lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  if (text.size() - i < length) return -1;
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char c = byte(i + k);
    if ((c & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  i += length;
  return cp;
}

bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (decode_utf8(text, i) < 0) return false;
  }
  return true;
}

// Unicode White_Space, the set that Rust's str::trim removes.
bool is_white_space(long cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Trims valid UTF-8 text at both ends.
std::string trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_white_space(decode_utf8(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t next = start;
    if (!is_white_space(decode_utf8(text, next))) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::optional<std::string> usable(std::optional<std::string> value) {
  if (value && !valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> process_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> system_hostname() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name) != 0) return std::nullopt;
  name[sizeof name - 1] = '\0';  // POSIX leaves a truncated name unterminated
  return std::string(name);
}

std::string device_display_name(const EnvLookup& env, const HostnameLookup& hostname) {
  std::optional<std::string> chosen = usable(env("COMPUTERNAME"));
  if (!chosen) return host_name(env, hostname).value_or(std::string(kFallbackDeviceName));
  std::string trimmed = trim_white_space(*chosen);
  if (trimmed.empty()) return std::string(kFallbackDeviceName);
  return trimmed;
}

std::optional<std::string> host_name(const EnvLookup& env, const HostnameLookup& hostname) {
  std::optional<std::string> chosen = usable(env("HOSTNAME"));
  // Linux addition: the shell's HOSTNAME is rarely exported, so the kernel's host name is asked
  // before giving up; only when the variable is not set as valid UTF-8.
  if (!chosen && hostname) chosen = usable(hostname());
  if (!chosen) return std::nullopt;
  std::string trimmed = trim_white_space(*chosen);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

LocalDeviceCredential new_local_device_credential(RandomSource& random) {
  SecretBytes seed(kEd25519SeedBytes);
  if (Status filled = random.fill(seed.span()); !filled) {
    std::fputs(fmt::format("could not retrieve random bytes for device key: {}\n", filled.error()).c_str(), stderr);
    std::fflush(stderr);
    std::abort();
  }
  // The 64-byte expanded signing key lives in a SecretBytes inside this call and is wiped there.
  Result<Ed25519PublicKey> public_key = ed25519_public_key_from_seed(seed.span());
  if (!public_key) {  // cannot happen: the seed has the right size
    std::fputs(fmt::format("could not derive the device key: {}\n", public_key.error()).c_str(), stderr);
    std::abort();
  }
  LocalDeviceCredential credential;
  credential.device_id = new_uuid_v4(random);
  credential.device_name = device_display_name();
  credential.device_public_key = base64_encode(*public_key);
  credential.device_private_key = base64_encode_secret(seed.span());
  return credential;
}

}  // namespace tessaryn
