/*
 * Turns vault files on disk into checked envelopes and puts new contents in place through
 * platform::write_file_atomic. Loading reads the whole file, parses it, checks the envelope and
 * can hash the same bytes beside that. Each install gives write_file_atomic a check for the bytes
 * read back, and maps what goes wrong to a VaultFileErrorKind. Hashing and checking may run on
 * other threads over borrowed spans, so the text behind a span must outlive the future that uses
 * it.
 */
#include "vault/store/vault_file_io.hpp"

#include <future>
#include <memory>
#include <optional>

#include "common/encoding.hpp"
#include "vault/codec/readers.hpp"

namespace tessaryn::vault {

using K = VaultFileErrorKind;

VaultResult<WipedBytes> read_vault_file_bytes(const std::string& path, const VaultEnv& env) {
  auto bytes = env.files->read_file(path, kMaxVaultFileBytes);
  if (!bytes) return vault_error(K::Io, bytes.error());
  return std::move(*bytes);
}

namespace {

// With a null `file_hash` no hash is started and `hash_policy` has no effect.
VaultResult<VaultFile> load_envelope(const std::string& path, const VaultEnv& env, std::future<std::string>* file_hash,
                                     std::launch hash_policy) {
  auto bytes = read_vault_file_bytes(path, env);
  if (!bytes) return tl::unexpected(bytes.error());
  // The bytes stay with the hash until it is done.
  auto held = std::make_shared<const WipedBytes>(std::move(*bytes));
  std::future<std::string> hashing;
  // Started before the parse so that both can run at once. If the parse or check then fails,
  // dropping this future waits for a running hash, while a deferred one never runs.
  if (file_hash)
    hashing = std::async(hash_policy,
                         [held] { return hex_digest32(std::span<const std::uint8_t>(held->data(), held->size())); });
  auto file = read_vault_file(std::string_view(reinterpret_cast<const char*>(held->data()), held->size()));
  if (!file) return vault_error(K::Json, file.error());
  if (auto st = check_vault_envelope(*file); !st) return tl::unexpected(st.error());
  // Handed over only once the envelope has passed, so a failed load leaves the caller's future as
  // it was.
  if (file_hash) *file_hash = std::move(hashing);
  return std::move(*file);
}

}  // namespace

VaultResult<VaultFile> load_vault_envelope(const std::string& path, const VaultEnv& env) {
  return load_envelope(path, env, nullptr, std::launch::deferred);
}

VaultResult<VaultFile> load_vault_envelope(const std::string& path, const VaultEnv& env, std::string& file_hash) {
  // The hash of a large file is worked out on another thread while its envelope is read.
  std::future<std::string> hashing;
  auto file = load_envelope(path, env, &hashing, std::launch::async | std::launch::deferred);
  // get() waits for the hash, or works it out here if it was deferred. After a failed load
  // `file_hash` keeps its old value.
  if (file) file_hash = hashing.get();
  return file;
}

VaultResult<VaultFile> load_vault_envelope(const std::string& path, const VaultEnv& env,
                                           std::future<std::string>& file_hash) {
  // Deferred alone, so no thread starts here; the future keeps the file's bytes in memory until it
  // is run or dropped.
  return load_envelope(path, env, &file_hash, std::launch::deferred);
}

Result<std::string> read_vault_file_with_hash(const std::string& path, const VaultEnv& env) {
  auto bytes = read_vault_file_bytes(path, env);
  if (!bytes) return fail("无法读取加密保险库文件");
  return hex_digest32(*bytes);
}

std::string vault_temp_path(const std::string& target, const VaultEnv& env) {
  return platform::temp_path_for(target, "vault.enc", *env.random);
}

std::string previous_file_path(const std::string& target) { return platform::previous_path_for(target, "vault.enc"); }

VaultStatus install_file_checked(const std::string& target, std::span<const std::uint8_t> bytes,
                                 const ReadBackCheck& check, const VaultEnv& env, bool keep_previous) {
  // The check handed to write_file_atomic can return only a plain Status, so the typed error is
  // kept here and picked up again after the write.
  std::optional<VaultFileError> check_error;
  platform::AtomicWriteOptions options;
  options.ops = env.files;
  options.random = env.random;
  options.keep_previous = keep_previous;
  options.replaced = env.replaced;
  options.check = [&](std::span<const std::uint8_t> back) -> Status {
    auto st = check(std::string_view(reinterpret_cast<const char*>(back.data()), back.size()));
    if (st) return ok();
    check_error = st.error();
    return fail(std::string(vault_error_kind_name(st.error().kind)));
  };
  auto written = platform::write_file_atomic(target, bytes, options);
  if (written) return {};
  // Tested before check_failed, which would turn the check's own kind, such as UnsupportedCipher,
  // into InvalidFormat.
  if (check_error) return tl::unexpected(*check_error);
  if (written.error().check_failed) return vault_error(K::InvalidFormat, written.error().text);
  return vault_error(K::Io, written.error().text);
}

namespace {

VaultStatus check_envelope_text(std::string_view text) {
  auto file = read_vault_file(text);
  if (!file) return vault_error(K::Json, file.error());
  return check_vault_envelope(*file);
}

// Writes the sealed text with its read-back compared byte for byte; the envelope check runs on the
// text itself, on another thread while it is written, flushed and read back (the same bytes, so
// what passes the check is what is on disk), and must have passed before the file is installed.
VaultStatus write_checked_text(const std::string& target, std::span<const std::uint8_t> bytes, const VaultEnv& env) {
  // The lambda holds only a span. If the write fails before the check is asked for, the future's
  // destructor waits for a running thread, so the caller's text is still alive while it is being
  // read.
  std::future<VaultStatus> checking = std::async(std::launch::async | std::launch::deferred, [bytes] {
    return check_envelope_text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  });
  // The future gives its result once, so this check can run only once per install. If no thread
  // was started, the envelope check runs here, inside the read-back step.
  return install_file_checked(target, bytes, [&checking](std::string_view) { return checking.get(); }, env);
}

}  // namespace

VaultStatus write_vault_file_atomic(const std::string& target, const VaultFile& file, const VaultEnv& env) {
  const WipedString text = write_vault_file_text(file);
  return write_checked_text(target, text_bytes(std::string_view(text.data(), text.size())), env);
}

VaultStatus write_vault_file_atomic(const std::string& target, const VaultFile& file, const VaultEnv& env,
                                    std::string& file_hash, const std::function<void()>& beside) {
  // Declared before the future below and so destroyed after it: the hashing thread cannot outlive
  // the text it reads.
  const WipedString text = write_vault_file_text(file);
  const auto bytes = text_bytes(std::string_view(text.data(), text.size()));
  // Hashed on another thread while the file is written, flushed and read back: on a large vault
  // both take a while. Without a thread to spare the hash is worked out at get().
  std::future<std::string> hashing = std::async(std::launch::async | std::launch::deferred, [bytes, &beside] {
    std::string hash = hex_digest32(bytes);
    if (beside) beside();
    return hash;
  });
  auto st = write_checked_text(target, bytes, env);
  // Collected before the write's result is looked at, so the hash and `beside` have finished on
  // either outcome. `beside` therefore also runs when the write fails, and it runs on this thread
  // if the work was deferred.
  std::string hash = hashing.get();
  if (!st) return st;
  file_hash = std::move(hash);
  return {};
}

VaultStatus install_synced_vault_file(const std::string& target, std::span<const std::uint8_t> bytes,
                                      std::string_view expected_vault_id, std::uint64_t expected_generation,
                                      const VaultEnv& env, bool keep_previous) {
  // Parses the text read back from disk, and compares the identity only after the envelope has
  // passed. The generation must match exactly: a file at 3 is refused when 4 is expected, and also
  // when 2 is.
  auto check = [&](std::string_view text) -> VaultStatus {
    auto file = read_vault_file(text);
    if (!file) return vault_error(K::Json, file.error());
    if (auto st = check_vault_envelope(*file); !st) return st;
    if (file->vault_id != expected_vault_id) return vault_error(K::InvalidFormat, "vault id");
    if (file->generation != expected_generation) return vault_error(K::InvalidFormat, "generation");
    return {};
  };
  return install_file_checked(target, bytes, check, env, keep_previous);
}

VaultStatus install_new_vault_file(const std::string& target, std::span<const std::uint8_t> bytes,
                                   const VaultEnv& env) {
  platform::AtomicWriteOptions options;
  options.ops = env.files;
  options.random = env.random;
  // Makes an existing target an error instead of something to replace, so there is no old file to
  // keep.
  options.no_replace = true;
  options.check = [](std::span<const std::uint8_t> back) -> Status {
    if (!check_envelope_text(std::string_view(reinterpret_cast<const char*>(back.data()), back.size())))
      return fail("vault file check failed");
    return ok();
  };
  auto written = platform::write_file_atomic(target, bytes, options);
  // Every failure becomes Io here, the envelope check's included; only the text tells them apart.
  if (!written) return vault_error(K::Io, written.error().text);
  return {};
}

VaultStatus install_new_vault_file(const std::string& target, const VaultFile& file, const VaultEnv& env) {
  const WipedString text = write_vault_file_text(file);
  return install_new_vault_file(target, text_bytes(std::string_view(text.data(), text.size())), env);
}

VaultStatus install_imported_vault_file(const std::string& target, std::span<const std::uint8_t> bytes,
                                        const VaultEnv& env) {
  // Any valid envelope is accepted, whatever its vault id or generation, so an older version can
  // go over a newer one. The replaced file is kept as the previous copy.
  return install_file_checked(target, bytes, check_envelope_text, env);
}

}  // namespace tessaryn::vault
