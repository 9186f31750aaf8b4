// tessaryn-sign-update: the release side of the update signature. It holds no key: the seed
// file is the signer's, kept away from the build.
//
//   tessaryn-sign-update keygen SEED_FILE PUBLIC_KEY_FILE
//       a new key pair: the 32-byte seed (0600, never overwritten) and the public key as 64
//       hexadecimal characters (the build setting TESSARYN_UPDATE_PUBLIC_KEY)
//   tessaryn-sign-update sign SEED_FILE VERSION PROGRAM OUT
//       PROGRAM followed by its trailer
//   tessaryn-sign-update pack SEED_FILE VERSION SIGNED_TESSARYN SIGNED_DESKTOP OUT
//       the release of the two signed programs (checked first: same key, same version)
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/random.hpp"
#include "common/secret.hpp"
#include "release/signature.hpp"

namespace {

using namespace tessaryn;

// Returns 2 for a wrong command line, where error() returns 1 for a command that was understood
// but failed; main passes either on as the exit status.
int usage() {
  std::fputs(
      "usage: tessaryn-sign-update keygen SEED_FILE PUBLIC_KEY_FILE\n"
      "       tessaryn-sign-update sign SEED_FILE VERSION PROGRAM OUT\n"
      "       tessaryn-sign-update pack SEED_FILE VERSION SIGNED_TESSARYN SIGNED_DESKTOP OUT\n",
      stderr);
  return 2;
}

int error(const std::string& text) {
  std::fprintf(stderr, "tessaryn-sign-update: %s\n", text.c_str());
  return 1;
}

// Replaces what `out` held with the whole file, held in memory; an empty file gives an empty
// vector and still counts as read.
bool read_file(const std::string& path, std::vector<std::uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const std::string text = bytes.str();
  out.assign(text.begin(), text.end());
  return static_cast<bool>(in) || in.eof();
}

// With `exclusive` an existing path makes the open fail and its content stays; without it the old
// content is cut off. `mode` applies only to a file created here, less the umask, so overwriting
// keeps the old file's permissions.
bool write_file(const std::string& path, std::span<const std::uint8_t> bytes, mode_t mode, bool exclusive) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC), mode);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than asked, so the next round goes on from `done`.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Success needs every byte written and flushed to the device; after a short write the fsync is
  // skipped.
  const bool good = done == bytes.size() && ::fsync(fd) == 0;
  // close stands first so that it runs after a failed write too; with the operands swapped the
  // descriptor would stay open.
  return ::close(fd) == 0 && good;
}

bool read_seed(const std::string& path, SecretBytes& seed) {
  std::vector<std::uint8_t> bytes;
  // The length must fit exactly: a seed file with a newline added, 33 bytes, is refused. `seed` is
  // assigned only on success.
  const bool good = read_file(path, bytes) && bytes.size() == kEd25519SeedBytes;
  if (good) seed = SecretBytes(bytes);
  std::fill(bytes.begin(), bytes.end(), 0);
  return good;
}

int keygen(const std::string& seed_path, const std::string& public_path) {
  SecretBytes seed(kEd25519SeedBytes);
  if (!system_random().fill(seed.span())) return error("no random bytes");
  // Derived before anything is written, so a failure here leaves no seed file behind.
  Result<Ed25519PublicKey> key = ed25519_public_key_from_seed(seed.span());
  if (!key) return error(key.error());
  if (!write_file(seed_path, seed.span(), 0600, true)) return error("cannot write the seed file (it must not exist)");
  // Two digits for each of the 32 key bytes make 64 characters, plus the newline.
  const std::string hex = hex_encode(*key) + "\n";
  if (!write_file(public_path, text_bytes(hex), 0644, false)) return error("cannot write the public key file");
  return 0;
}

int sign(const std::string& seed_path, const std::string& version, const std::string& in, const std::string& out) {
  SecretBytes seed;
  if (!read_seed(seed_path, seed)) return error("the seed file must hold 32 bytes");
  std::vector<std::uint8_t> program;
  if (!read_file(in, program)) return error("cannot read " + in);
  // The trailer is made from the program's bytes as read, so it must be computed before the insert
  // below makes `program` longer.
  Result<std::vector<std::uint8_t>> trailer = update::make_trailer(program, version, seed.span());
  if (!trailer) return error(trailer.error());
  program.insert(program.end(), trailer->begin(), trailer->end());
  // 0755 because the output is still a program to be run; pack writes its release with 0644.
  if (!write_file(out, program, 0755, false)) return error("cannot write " + out);
  return 0;
}

int pack(const std::string& seed_path, const std::string& version, const std::string& first,
         const std::string& second, const std::string& out) {
  SecretBytes seed;
  if (!read_seed(seed_path, seed)) return error("the seed file must hold 32 bytes");
  // The key to check the members against comes from the signer's own seed, so a program signed
  // with another seed stops the packing.
  Result<Ed25519PublicKey> key = ed25519_public_key_from_seed(seed.span());
  if (!key) return error(key.error());
  // A release whose members would be refused is not made.
  for (const std::string& member : {first, second}) {
    Result<update::SignedFile> signed_member = update::verify_update_signature(member, *key);
    if (!signed_member) return error(member + ": " + signed_member.error());
    // A valid signature is not enough: a file with `members` set is refused, and so is one signed
    // for another version, say 1.2.0 while packing 1.3.0. The versions are compared as plain text.
    if (signed_member->members || signed_member->version != version) return error(member + ": not a program of " + version);
  }
  std::vector<std::uint8_t> program, desktop;
  if (!read_file(first, program) || !read_file(second, desktop)) return error("cannot read the programs");
  // The programs go in as they were signed, trailers included.
  Result<std::vector<std::uint8_t>> release = update::pack_release(program, desktop, version, seed.span());
  if (!release) return error(release.error());
  if (!write_file(out, *release, 0644, false)) return error("cannot write " + out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // The sizes count the command word but not the program name, so keygen with its two paths makes
  // 3. A known command with a wrong number of arguments falls through to the usage text.
  if (args.size() == 3 && args[0] == "keygen") return keygen(args[1], args[2]);
  if (args.size() == 5 && args[0] == "sign") return sign(args[1], args[2], args[3], args[4]);
  if (args.size() == 6 && args[0] == "pack") return pack(args[1], args[2], args[3], args[4], args[5]);
  return usage();
}
