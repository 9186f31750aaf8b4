#pragma once
// The signature that guards every program file the self-update handles.
//
// A signed program is the ELF file followed by a 96-byte trailer (the loader ignores bytes after
// the segments it maps):
//   "TSRNSIG1" ‖ key id (the first 8 bytes of SHA-256 of the public key) ‖ version (16 bytes of
//   text, NUL-padded) ‖ Ed25519 signature over
//   "tessaryn-linux-update-v1\0" ‖ the version field ‖ SHA-256 of every byte before the trailer.
// A release carries the pair of programs that are replaced together:
//   signed `tessaryn` ‖ signed `tessaryn-desktop` ‖ "TSRNPAIR" ‖ both sizes (u64 LE) ‖ a trailer over
//   all of it.
// It begins with the new `tessaryn`, so the release file runs as that program: it is its own
// installer. Both members must carry the release's key and version.
//
// The public key is a build setting (TESSARYN_UPDATE_PUBLIC_KEY, 64 hexadecimal characters, empty
// by default: such a build verifies, and so installs, nothing). Tests pass theirs explicitly.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto.hpp"
#include "common/result.hpp"

namespace tessaryn::update {

inline constexpr std::string_view kTrailerMagic = "TSRNSIG1";
inline constexpr std::string_view kPairMagic = "TSRNPAIR";
inline constexpr std::string_view kSignatureContext{"tessaryn-linux-update-v1\0", 25};
inline constexpr std::size_t kKeyIdBytes = 8;
inline constexpr std::size_t kVersionBytes = 16;
inline constexpr std::size_t kTrailerBytes = 8 + kKeyIdBytes + kVersionBytes + kEd25519SignatureBytes;  // 96
inline constexpr std::size_t kPairIndexBytes = 8 + 8 + 8;

inline constexpr std::string_view kSignatureUnverifiable = "无法验证更新签名";
inline constexpr std::string_view kSignatureMissing = "更新文件未包含有效签名";
inline constexpr std::string_view kSignatureForeign = "更新文件签名与 Tessaryn 不一致";
inline constexpr std::string_view kHelperPathInvalid = "更新程序路径无效";

// The program names of the pair, in release order.
inline constexpr std::string_view kProgramName = "tessaryn";
inline constexpr std::string_view kDesktopProgramName = "tessaryn-desktop";

using KeyId = std::array<std::uint8_t, kKeyIdBytes>;

KeyId key_id_of(const Ed25519PublicKey& key);

// The build's key, or nullopt when none is built in.
std::optional<Ed25519PublicKey> built_in_update_key();
// A key from its 64 hexadecimal characters.
std::optional<Ed25519PublicKey> parse_update_key(std::string_view hex);

struct ReleaseMember {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;  // the signed program, its trailer included
};

// What a verified file is.
struct SignedFile {
  std::string version;  // the signed version text
  std::uint64_t size = 0;
  // Set for a release: `tessaryn` and `tessaryn-desktop`, where they lie in the file.
  std::optional<std::array<ReleaseMember, 2>> members;
};

// The check below as the bytes of a file go by, from its first byte: one SHA-256 pass over the
// file (and one more over the desktop program of a release), the last 216 bytes held back (the
// release's index between two trailers) and the hash state kept where a member's trailer may
// lie. A release that holds more such places than it keeps (a run of the trailer's magic and
// key id) is settled by reading the rest from `fd`, the same file; without one it is
// unverifiable.
class SignatureStream {
 public:
  explicit SignatureStream(const std::optional<Ed25519PublicKey>& key);
  SignatureStream(const SignatureStream&) = delete;
  SignatureStream& operator=(const SignatureStream&) = delete;
  void update(std::span<const std::uint8_t> bytes);
  // The SHA-256 of everything fed so far.
  Sha256Digest file_digest() const;
  // The verdict on everything fed, as verify_update_signature gives it.
  Result<SignedFile> finish(int fd) const;

 private:
  static constexpr std::size_t kHeld = kTrailerBytes + kPairIndexBytes + kTrailerBytes;
  static constexpr std::size_t kPlacesKept = 4;
  // Where a member's trailer may lie: the hash of what came before it, its bytes, and the hash of
  // what follows it (the next member).
  struct Place {
    std::uint64_t at = 0;
    Sha256Stream before;
    std::array<std::uint8_t, kTrailerBytes> trailer{};
    Sha256Stream after;
  };
  void commit(std::span<const std::uint8_t> range, std::span<const std::uint8_t> around);

  std::optional<Ed25519PublicKey> key_;
  std::array<std::uint8_t, 8 + kKeyIdBytes> mark_{};  // the trailer's magic and the key's id
  std::uint64_t committed_ = 0;                        // bytes hashed; the held ones follow
  std::vector<std::uint8_t> held_;
  Sha256Stream hashed_;
  std::vector<Place> places_;
  bool places_overflowed_ = false;
};

// Verifies the file at `path` (read once, in blocks): unreadable, or `key` unset →
// kSignatureUnverifiable; no trailer, a bad signature, a bad pair index or a member whose trailer
// is bad or has another key or version → kSignatureMissing; a trailer of another key →
// kSignatureForeign. The caller decides what a program or a release may be.
Result<SignedFile> verify_update_signature(const std::string& path, const std::optional<Ed25519PublicKey>& key);
// The same for a file already open (`fd`, read with pread from its start): what is verified is
// that open file, whatever its name points to later.
Result<SignedFile> verify_update_signature(int fd, const std::optional<Ed25519PublicKey>& key);

// The path rule of every program file handled: absolute, with no empty, "." or ".." component
// (so no trailing or doubled "/"). Otherwise kHelperPathInvalid.
Status check_update_helper_path(std::string_view path);
// The same for the program to replace, which must also be named `tessaryn`.
Status check_update_target_path(std::string_view path);
// The window program beside `tessaryn`.
std::string pair_program_path(std::string_view target);
// Where a program's backup waits during a replacement: its path followed by ".tessaryn.old".
std::string backup_path_of(std::string_view program);

// Whether `a` is a newer version than `b`: both split at ".", each part read as a decimal number
// (its leading digits; none: 0), the shorter padded with zeros, the first differing part decides.
bool version_newer(std::string_view a, std::string_view b);

// ---- making signed files (the signing tool and the tests) ----

// The trailer for `body` (everything before it) signed with the 32-byte seed. Error: a version
// longer than 16 bytes or holding a NUL, or a bad seed.
Result<std::vector<std::uint8_t>> make_trailer(std::span<const std::uint8_t> body, std::string_view version,
                                               std::span<const std::uint8_t> seed);
// The release of two signed programs (each already ending in its trailer).
Result<std::vector<std::uint8_t>> pack_release(std::span<const std::uint8_t> program,
                                               std::span<const std::uint8_t> desktop, std::string_view version,
                                               std::span<const std::uint8_t> seed);

}  // namespace tessaryn::update
