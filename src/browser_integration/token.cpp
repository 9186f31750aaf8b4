/*
 * Creates the bridge token and opens it again, keeping only a protected blob on disk. Creation
 * draws random bytes, protects them, makes the folder and then writes, so a failure in the first
 * two steps touches no file. Reading goes the other way: load, unprotect, check the length. Both
 * need `keys` to be set, since it is dereferenced directly.
 */
#include "browser_integration/token.hpp"

#include "platform/atomic_file.hpp"

namespace tessaryn::browser_integration {

namespace {

// A blob holds the token, a nonce, the tag and the magic: far below this.
constexpr std::size_t kMaxTokenFileBytes = 4096;

}  // namespace

std::filesystem::path browser_integration_dir(const std::filesystem::path& data_dir) {
  return data_dir / "browser-integration";
}

std::filesystem::path bridge_token_path(const std::filesystem::path& data_dir) {
  return browser_integration_dir(data_dir) / kBridgeTokenFileName;
}

Result<SecretBytes> unprotect_bridge_token(const platform::UserKeyStore& keys, std::span<const std::uint8_t> blob) {
  auto plain = keys.unprotect(blob);
  // The key store's own error is replaced by one fixed code, which reading passes on unchanged.
  if (!plain) return fail(Error(kTokenUnprotectFailed));
  return std::move(*plain);
}

Status create_bridge_token(const BridgeTokenFile& file, RandomSource& random) {
  SecretBytes token(kBridgeTokenBytes);
  if (!random.fill(token.span())) return fail(Error(kTokenProtectFailed));
  auto blob = file.keys->protect(token.span());
  // Cleared before the result is checked, so the plaintext is gone on both paths and during the
  // file work.
  token.clear();
  if (!blob) return fail(Error(kTokenProtectFailed));

  platform::FileOps& ops = platform::system_file_ops();
  if (!ops.make_folders(file.path.parent_path().string())) return fail(Error(kTokenDirFailed));

  platform::AtomicWriteOptions options;
  options.fallback_name = kBridgeTokenFileName;
  options.random = &random;
  // The read-back must open to a whole token before it may replace the old one.
  options.check = [&file](std::span<const std::uint8_t> back) -> Status {
    auto plain = unprotect_bridge_token(*file.keys, back);
    // The same length rule as in reading, so a blob that reading would reject is not accepted
    // here.
    if (!plain || plain->size() != kBridgeTokenBytes) return fail(Error(kTokenWriteFailed));
    return ok();
  };
  if (!platform::write_file_atomic(file.path.string(), *blob, options)) return fail(Error(kTokenWriteFailed));
  return ok();
}

Result<SecretBytes> read_bridge_token(const BridgeTokenFile& file) {
  auto blob = platform::read_file_capped(file.path.string(), kMaxTokenFileBytes);
  if (!blob) return fail(Error(kNotRegistered));
  auto plain = unprotect_bridge_token(*file.keys, *blob);
  if (!plain) return fail(plain.error());
  // A blob can open correctly and still hold, say, 31 bytes; that gets its own code, apart from a
  // failed opening.
  if (plain->size() != kBridgeTokenBytes) return fail(Error(kTokenInvalid));
  return std::move(*plain);
}

}  // namespace tessaryn::browser_integration
