/*
 * Decides whether a file ends in a valid signature of one given key, and builds such files.
 * Checking is a forward pass: verify_update_signature feeds blocks to SignatureStream::update,
 * commit hashes all but a held tail and snapshots the hash where the key's mark appears, and
 * finish parses the tail and checks the signatures against those hashes. make_trailer and
 * pack_release write the layout finish reads, so a change to one side needs the other. The path
 * rules and the version comparison share no state with this.
 */
#include "release/signature.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/encoding.hpp"
#include "release/file_io.hpp"

#ifndef TESSARYN_UPDATE_PUBLIC_KEY
#error "TESSARYN_UPDATE_PUBLIC_KEY is set by src/release/CMakeLists.txt"
#endif

namespace tessaryn::update {
namespace {

constexpr std::size_t kReadBlock = 1 << 20;

struct Trailer {
  KeyId key_id{};
  std::array<std::uint8_t, kVersionBytes> version{};
  Ed25519Signature signature{};
};

// Shifts in the highest byte first, whatever the host's byte order: E8 03 and six zero bytes give
// 1000.
std::uint64_t read_u64_le(const std::uint8_t* p) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

void put_u64_le(std::vector<std::uint8_t>& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The size test comes first because memcmp and the copies rely on 96 bytes. The fields start at 0
// (magic), 8 (key id), 16 (version) and 32 (signature); beyond the magic, judging them is left to
// finish.
std::optional<Trailer> parse_trailer(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kTrailerBytes || std::memcmp(bytes.data(), kTrailerMagic.data(), kTrailerMagic.size()) != 0)
    return std::nullopt;
  Trailer trailer;
  std::size_t at = kTrailerMagic.size();
  std::copy_n(bytes.begin() + at, kKeyIdBytes, trailer.key_id.begin());
  at += kKeyIdBytes;
  std::copy_n(bytes.begin() + at, kVersionBytes, trailer.version.begin());
  at += kVersionBytes;
  std::copy_n(bytes.begin() + at, kEd25519SignatureBytes, trailer.signature.begin());
  return trailer;
}

// The version text: at least one byte, then only NUL padding.
std::optional<std::string> version_text(const std::array<std::uint8_t, kVersionBytes>& field) {
  // A version that fills all 16 bytes has no NUL: end is then field.end() and the padding check
  // runs over nothing.
  const auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
  if (end == field.begin() || std::any_of(end, field.end(), [](std::uint8_t b) { return b != 0; })) return std::nullopt;
  return std::string(field.begin(), end);
}

// Context, padded version field and digest make 25 + 16 + 32 = 73 bytes. Signing and checking both
// build the message here, so changing its order or lengths invalidates signatures already made.
std::vector<std::uint8_t> signed_message(std::span<const std::uint8_t> version_field, const Sha256Digest& digest) {
  std::vector<std::uint8_t> message(kSignatureContext.begin(), kSignatureContext.end());
  message.insert(message.end(), version_field.begin(), version_field.end());
  message.insert(message.end(), digest.begin(), digest.end());
  return message;
}

bool signature_holds(const Trailer& trailer, const Sha256Digest& digest, const Ed25519PublicKey& key) {
  return ed25519_verify(key, signed_message(trailer.version, digest), trailer.signature);
}

// Judges the text alone; nothing on disk is looked at. "/opt/app" passes as "opt" and "app", while
// "/" and "/opt/" fail on their empty last part.
Status check_components(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos)
    return fail(Error(kHelperPathInvalid));
  std::string_view rest = path.substr(1);
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return fail(Error(kHelperPathInvalid));
    if (slash == std::string_view::npos) return ok();
    rest = rest.substr(slash + 1);
  }
}

// The leading decimal digits of a part, saturating; none: 0.
std::uint64_t version_part(std::string_view part) {
  std::uint64_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') break;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the product cannot wrap. 18446744073709551615 is still reached
    // exactly, and a larger number stays at that maximum however many digits follow.
    value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
  }
  return value;
}

// Gives at least one part, even for empty text. "1.10rc2.x" becomes 1, 10, 0.
std::vector<std::uint64_t> version_parts(std::string_view text) {
  std::vector<std::uint64_t> parts;
  while (true) {
    const std::size_t dot = text.find('.');
    parts.push_back(version_part(text.substr(0, dot)));
    if (dot == std::string_view::npos) return parts;
    text = text.substr(dot + 1);
  }
}

}  // namespace

KeyId key_id_of(const Ed25519PublicKey& key) {
  const Sha256Digest digest = sha256(key);
  KeyId id{};
  std::copy_n(digest.begin(), id.size(), id.begin());
  return id;
}

std::optional<Ed25519PublicKey> parse_update_key(std::string_view hex) {
  auto bytes = hex_decode(hex);
  if (!bytes || bytes->size() != kEd25519PublicKeyBytes) return std::nullopt;
  Ed25519PublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// Parsed on the first call and kept, a failed parse included.
std::optional<Ed25519PublicKey> built_in_update_key() {
  static const std::optional<Ed25519PublicKey> key = parse_update_key(TESSARYN_UPDATE_PUBLIC_KEY);
  return key;
}

Result<SignedFile> verify_update_signature(const std::string& path, const std::optional<Ed25519PublicKey>& key) {
  if (!key) return fail(Error(kSignatureUnverifiable));
  const OpenFile fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return verify_update_signature(fd.get(), key);
}

// Without a key the mark stays unset and commit only hashes: file_digest still works, while finish
// refuses.
SignatureStream::SignatureStream(const std::optional<Ed25519PublicKey>& key) : key_(key) {
  if (!key_) return;
  const KeyId id = key_id_of(*key_);
  std::copy(kTrailerMagic.begin(), kTrailerMagic.end(), mark_.begin());
  std::copy(id.begin(), id.end(), mark_.begin() + kTrailerMagic.size());
}

// Small pieces gather until more than kHeld bytes are present. From then on held_ has exactly 96 +
// 24 + 96 = 216 bytes and committed_ is the total minus 216, however the input was cut; finish
// relies on this.
void SignatureStream::update(std::span<const std::uint8_t> bytes) {
  if (held_.size() + bytes.size() <= kHeld) {
    held_.insert(held_.end(), bytes.begin(), bytes.end());
    return;
  }
  // Everything but the last kHeld bytes of held ‖ bytes is hashed now. A mark is looked for at
  // every place hashed; the bytes it and its trailer need are at hand, since kHeld stay behind.
  const std::size_t from_held = std::min(held_.size(), held_.size() + bytes.size() - kHeld);
  // The seam joins the held bytes to the start of the new ones, so a mark or trailer split between
  // two calls is seen whole. With 216 held and 100 new bytes, 100 are committed from the seam and
  // none from `bytes`; with 1000 new, all 216 go first, then 784 of the new.
  std::vector<std::uint8_t> seam(held_);
  seam.insert(seam.end(), bytes.begin(), bytes.begin() + std::min(bytes.size(), kHeld));
  commit(std::span<const std::uint8_t>(seam).first(from_held), seam);
  commit(bytes.first(held_.size() + bytes.size() - kHeld - from_held), bytes);
  // held_ changes only now, because both commits work from its old size.
  if (bytes.size() >= kHeld) {
    held_.assign(bytes.end() - kHeld, bytes.end());
  } else {
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(held_.size() + bytes.size() - kHeld));
    held_.insert(held_.end(), bytes.begin(), bytes.end());
  }
}

// Hashes `range`, the start of `around`, which goes on far enough for a trailer at any place of it.
void SignatureStream::commit(std::span<const std::uint8_t> range, std::span<const std::uint8_t> around) {
  // Feeds a piece to the running hash and to each kept place's `after`, leaving out what belongs
  // to that place's trailer. For a place at 904, `after` starts at 1000, so a 200-byte piece at
  // 950 skips 50 bytes.
  const auto feed = [&](std::span<const std::uint8_t> piece, std::uint64_t at) {
    hashed_.update(piece);
    for (Place& p : places_) {
      const std::uint64_t next = p.at + kTrailerBytes;
      if (at + piece.size() <= next) continue;
      const std::uint64_t skip = next > at ? next - at : 0;
      p.after.update(piece.subspan(static_cast<std::size_t>(skip)));
    }
  };
  std::size_t done = 0;
  while (key_ && done < range.size()) {
    // The window reaches 15 bytes past the range: a mark starting on the range's last byte is
    // found now, and one starting later is left for later.
    const auto* found = static_cast<const std::uint8_t*>(
        ::memmem(around.data() + done, range.size() - done + mark_.size() - 1, mark_.data(), mark_.size()));
    if (found == nullptr) break;
    const auto place = static_cast<std::size_t>(found - around.data());
    // The bytes ahead of the mark must be hashed first, so that the copy kept in `before` ends
    // exactly at the place.
    feed(range.subspan(done, place - done), committed_ + done);
    if (places_.size() < kPlacesKept) {
      Place p;
      p.at = committed_ + place;
      p.before = hashed_.copy();
      std::copy_n(around.begin() + static_cast<std::ptrdiff_t>(place), kTrailerBytes, p.trailer.begin());
      places_.push_back(std::move(p));
    } else {
      places_overflowed_ = true;
    }
    done = place;
    // Moves on by one byte, not a whole trailer, so a mark inside these 96 bytes is found too.
    feed(range.subspan(done, 1), committed_ + done);
    ++done;
  }
  feed(range.subspan(done), committed_ + done);
  committed_ += range.size();
}

Sha256Digest SignatureStream::file_digest() const {
  Sha256Stream all = hashed_.copy();
  all.update(held_);
  return all.finish();
}

Result<SignedFile> SignatureStream::finish(int fd) const {
  if (!key_) return fail(Error(kSignatureUnverifiable));
  const std::uint64_t size = committed_ + held_.size();
  // At least one byte must precede the trailer. Passing this also guarantees the 96 held bytes
  // that last() takes.
  if (size <= kTrailerBytes) return fail(Error(kSignatureMissing));
  // The held bytes are the file's last ones: its trailer, its pair index and the second member's.
  const auto held = std::span<const std::uint8_t>(held_);
  const auto held_at = [&](std::uint64_t offset, std::size_t n) {
    return held.subspan(static_cast<std::size_t>(offset - committed_), n);
  };
  const std::optional<Trailer> outer = parse_trailer(held.last(kTrailerBytes));
  if (!outer) return fail(Error(kSignatureMissing));
  // Compared ahead of the signature, so another key's trailer is reported as foreign and not as a
  // bad signature.
  if (outer->key_id != key_id_of(*key_)) return fail(Error(kSignatureForeign));
  std::optional<std::string> version = version_text(outer->version);
  if (!version) return fail(Error(kSignatureMissing));

  SignedFile result{*version, size, std::nullopt};
  const std::uint64_t body = size - kTrailerBytes;
  std::array<Trailer, 2> member_trailers{};
  std::array<Sha256Digest, 2> member_digests{};
  // For example, members of 1000 and 2000 bytes give a body of 3024 and a file of 3120. The index
  // lies at 3000, the first trailer at 904 and the second at 2904, which is 3120 - 216, the first
  // held byte.
  if (body >= kPairIndexBytes) {
    const auto index = held_at(body - kPairIndexBytes, kPairIndexBytes);
    if (std::memcmp(index.data(), kPairMagic.data(), kPairMagic.size()) == 0) {
      const std::uint64_t first = read_u64_le(index.data() + 8);
      const std::uint64_t second = read_u64_le(index.data() + 16);
      const std::uint64_t members = body - kPairIndexBytes;
      // `first > members` is tested before the subtraction, which could otherwise wrap; comparing
      // with the difference avoids an overflowing sum of the two sizes.
      if (first <= kTrailerBytes || second <= kTrailerBytes || first > members || second != members - first)
        return fail(Error(kSignatureMissing));
      result.members = std::array<ReleaseMember, 2>{ReleaseMember{0, first}, ReleaseMember{first, second}};
      // The second member's trailer is among the held bytes; the first's was hashed on the way.
      std::array<std::uint8_t, kTrailerBytes> first_trailer{};
      const std::uint64_t first_at = first - kTrailerBytes;
      const auto kept = std::find_if(places_.begin(), places_.end(), [&](const Place& p) { return p.at == first_at; });
      if (kept != places_.end()) {
        first_trailer = kept->trailer;
        member_digests[0] = kept->before.copy().finish();
        // `after` needs no trimming: it began right behind the first trailer, and hashing stopped
        // at committed_, where the second trailer begins.
        member_digests[1] = kept->after.copy().finish();
      } else if (!places_overflowed_) {
        return fail(Error(kSignatureMissing));  // no mark there: no trailer of this key
      } else {
        // More marks than kept: the first member is read back.
        if (fd < 0 || !read_at(fd, first_at, first_trailer)) return fail(Error(kSignatureUnverifiable));
        // Hashes [from, to) again in blocks. A failed read gives no value and ends as
        // kSignatureUnverifiable, not as a bad signature.
        auto digest_of = [&](std::uint64_t from, std::uint64_t to) -> std::optional<Sha256Digest> {
          Sha256Stream part;
          std::vector<std::uint8_t> block(kReadBlock);
          for (std::uint64_t at = from; at < to;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), to - at));
            if (!read_at(fd, at, std::span(block).first(n))) return std::nullopt;
            part.update(std::span(block).first(n));
            at += n;
          }
          return part.finish();
        };
        const auto before = digest_of(0, first_at);
        const auto after = digest_of(first, first + second - kTrailerBytes);
        if (!before || !after) return fail(Error(kSignatureUnverifiable));
        member_digests = {*before, *after};
      }
      const std::array<std::span<const std::uint8_t>, 2> trailers{std::span<const std::uint8_t>(first_trailer),
                                                                  held_at(first + second - kTrailerBytes, kTrailerBytes)};
      for (std::size_t i = 0; i < 2; ++i) {
        std::optional<Trailer> trailer = parse_trailer(trailers[i]);
        // Ties each member to the outer trailer by key id and by the whole padded version field.
        if (!trailer || trailer->key_id != outer->key_id || trailer->version != outer->version)
          return fail(Error(kSignatureMissing));
        member_trailers[i] = *trailer;
      }
    }
  }

  Sha256Stream whole = hashed_.copy();
  whole.update(held.first(held.size() - kTrailerBytes));
  if (!signature_holds(*outer, whole.finish(), *key_)) return fail(Error(kSignatureMissing));
  // members was filled in earlier, but result is returned only once both member signatures hold as
  // well.
  if (result.members)
    for (std::size_t i = 0; i < 2; ++i)
      if (!signature_holds(member_trailers[i], member_digests[i], *key_)) return fail(Error(kSignatureMissing));
  return result;
}

Result<SignedFile> verify_update_signature(int fd, const std::optional<Ed25519PublicKey>& key) {
  if (!key) return fail(Error(kSignatureUnverifiable));
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(Error(kSignatureUnverifiable));
  // This size bounds the loop: bytes appended later are not read, and a file that shrinks makes
  // read_at fail.
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size <= kTrailerBytes) return fail(Error(kSignatureMissing));
  SignatureStream stream(key);
  std::vector<std::uint8_t> block(kReadBlock);
  for (std::uint64_t at = 0; at < size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - at));
    if (!read_at(fd, at, std::span(block).first(n))) return fail(Error(kSignatureUnverifiable));
    stream.update(std::span(block).first(n));
    at += n;
  }
  return stream.finish(fd);
}

Status check_update_helper_path(std::string_view path) { return check_components(path); }

Status check_update_target_path(std::string_view path) {
  if (Status st = check_components(path); !st) return st;
  // check_components has made sure of a slash, so this takes the last component.
  if (path.substr(path.rfind('/') + 1) != kProgramName) return fail(Error(kHelperPathInvalid));
  return ok();
}

// Keeps the directory with its slash: "/opt/t/tessaryn" gives "/opt/t/tessaryn-desktop". Without a
// slash, npos + 1 wraps to 0 and the bare name is returned.
std::string pair_program_path(std::string_view target) {
  return std::string(target.substr(0, target.rfind('/') + 1)) + std::string(kDesktopProgramName);
}

std::string backup_path_of(std::string_view program) { return std::string(program) + ".tessaryn.old"; }

bool version_newer(std::string_view a, std::string_view b) {
  std::vector<std::uint64_t> left = version_parts(a);
  std::vector<std::uint64_t> right = version_parts(b);
  const std::size_t n = std::max(left.size(), right.size());
  // Padding makes "1.2" and "1.2.0" equal, so neither is newer. The vectors then compare as
  // numbers, part by part: "1.10" is newer than "1.9".
  left.resize(n, 0);
  right.resize(n, 0);
  return left > right;
}

Result<std::vector<std::uint8_t>> make_trailer(std::span<const std::uint8_t> body, std::string_view version,
                                               std::span<const std::uint8_t> seed) {
  if (version.empty() || version.size() > kVersionBytes || version.find('\0') != std::string_view::npos)
    return fail(std::string("the version must be 1 to 16 bytes of text"));
  Result<Ed25519PublicKey> public_key = ed25519_public_key_from_seed(seed);
  if (!public_key) return fail(public_key.error());
  // The zero fill is the padding, and the padded field is what gets signed, just as
  // signature_holds takes it from a parsed trailer.
  std::array<std::uint8_t, kVersionBytes> field{};
  std::copy(version.begin(), version.end(), field.begin());
  Result<Ed25519Signature> signature = ed25519_sign(seed, signed_message(field, sha256(body)));
  if (!signature) return fail(signature.error());
  std::vector<std::uint8_t> trailer(kTrailerMagic.begin(), kTrailerMagic.end());
  const KeyId id = key_id_of(*public_key);
  trailer.insert(trailer.end(), id.begin(), id.end());
  trailer.insert(trailer.end(), field.begin(), field.end());
  trailer.insert(trailer.end(), signature->begin(), signature->end());
  return trailer;
}

// The two programs are taken as they are; finish accepts the result only if each already ends in a
// trailer with this seed's key and this version.
Result<std::vector<std::uint8_t>> pack_release(std::span<const std::uint8_t> program,
                                               std::span<const std::uint8_t> desktop, std::string_view version,
                                               std::span<const std::uint8_t> seed) {
  std::vector<std::uint8_t> release(program.begin(), program.end());
  release.insert(release.end(), desktop.begin(), desktop.end());
  release.insert(release.end(), kPairMagic.begin(), kPairMagic.end());
  put_u64_le(release, program.size());
  put_u64_le(release, desktop.size());
  // Signed after the index is appended, so the outer signature covers both sizes too.
  Result<std::vector<std::uint8_t>> trailer = make_trailer(release, version, seed);
  if (!trailer) return fail(trailer.error());
  release.insert(release.end(), trailer->begin(), trailer->end());
  return release;
}

}  // namespace tessaryn::update
