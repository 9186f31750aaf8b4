#include "update/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/services.hpp"
#include "common/utf8.hpp"
#include "platform/paths.hpp"
#include "update/files.hpp"
#include "release/signature.hpp"
#include "update/version.hpp"
#include "url/parser.hpp"

namespace tessaryn::update {
namespace {

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The shown name of the address's path: its last non-empty segment, kept when it names a ".run".
std::string display_name(const url::ParsedUrl& address) {
  if (address.opaque_path || !address.path.starts_with('/')) return std::string(kDefaultDisplayName);
  std::string_view path = std::string_view(address.path).substr(1);
  std::string_view last;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    if (const std::string_view part = path.substr(0, slash); !part.empty()) last = part;
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  if (last.empty()) return std::string(kDefaultDisplayName);
  std::string name = portable_update_file_name(last);
  std::string lower = name;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.ends_with(".run") ? name : std::string(kDefaultDisplayName);
}

// The download file, open from its creation until the command ends: the open file whose bytes
// were hashed and checked as they were written is the one made runnable, whatever its name
// points to later.
class DownloadFile {
 public:
  explicit DownloadFile(platform::FileOps& ops) : ops_(ops) {}
  ~DownloadFile() {
    if (fd_ >= 0) (void)ops_.close(fd_);
  }
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;
  Status create(const std::string& path) {
    Result<int> fd = ops_.create_new(path);
    if (!fd) return fail(Error(kCannotCreate));
    fd_ = *fd;
    return ok();
  }
  // Not flushed to the disk: the file only lives until the installer has read it in this boot (the
  // start-up housekeeping deletes it, unread, after a crash), and the installer checks its digest
  // again and flushes its own copies of the programs before they replace anything.
  Status write(std::span<const std::uint8_t> bytes) {
    if (fd_ < 0 || !ops_.write_all(fd_, bytes)) return fail(Error(kWriteFailed));
    return ok();
  }
  // Closed before it runs: a file open for writing cannot be started.
  bool close() {
    const bool closed = fd_ < 0 || static_cast<bool>(ops_.close(fd_));
    fd_ = -1;
    return closed;
  }
  int fd() const { return fd_; }
  // Whether `path` names this file (not a link to it, nor another file put there since).
  bool is_at(const std::string& path) const {
    struct stat own {}, named {};
    return fd_ >= 0 && ::fstat(fd_, &own) == 0 && ::lstat(path.c_str(), &named) == 0 && own.st_dev == named.st_dev &&
           own.st_ino == named.st_ino;
  }
  // A second descriptor of the same file, for reading; -1 when there is none.
  int reopen_for_reading() const {
    if (fd_ < 0) return -1;
    return ::open(fmt::format("/proc/self/fd/{}", fd_).c_str(), O_RDONLY | O_CLOEXEC);
  }

 private:
  platform::FileOps& ops_;
  int fd_ = -1;
};

}  // namespace

std::optional<std::uint8_t> progress_percent(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  if (!total || *total == 0) return std::nullopt;
  const std::uint64_t scaled = downloaded > UINT64_MAX / 100 ? UINT64_MAX : downloaded * 100;
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(scaled / *total, 100));
}

std::string portable_update_file_name(std::string_view segment) {
  std::string replaced;
  for (std::size_t at = 0; at < segment.size();) {
    const Utf8Char c = decode_utf8(segment, at);
    if (c.length == 0) {  // not UTF-8: the byte stays as it is
      replaced.push_back(segment[at++]);
      continue;
    }
    if (is_control(c.code_point) || std::u32string_view(U"\"*/:<>?\\|").find(c.code_point) != std::u32string_view::npos)
      replaced.push_back('_');
    else
      replaced.append(segment.substr(at, c.length));
    at += c.length;
  }
  std::string_view name = trim_white_space(replaced);
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name.empty() ? std::string(kDefaultDisplayName) : std::string(name);
}

UpdateDownloadContext program_download_context() {
  UpdateDownloadContext ctx;
  ctx.key = built_in_update_key();
  ctx.current_version = std::string(program_version());
  ctx.packaged = packaged_build();
  ctx.running_program = platform::running_executable;
  ctx.data_dir = platform::resolve_app_data_dir;
  return ctx;
}

Result<platform::LaunchRequest> update_helper_request(const std::string& installer, const std::string& program,
                                                      std::string_view digest, const std::string& data_dir,
                                                      std::uint32_t process_id) {
  if (!check_update_helper_path(installer) || !check_update_target_path(program)) return fail(Error(kHelperPathInvalid));
  if (!is_hex_digest(digest)) return fail(Error(kHelperDigestInvalid));
  platform::LaunchRequest request;
  request.argv = {installer, "--tessaryn-apply-update", "--target", program, "--pid", std::to_string(process_id),
                  "--sha256", std::string(digest), "--data-root", data_dir};
  // The installer starts the new program on the user's desktop, so it needs the desktop's session.
  request.environment = platform::inherited_environment();
  return request;
}

bool is_portable_layout(const std::filesystem::path& running_program, const std::filesystem::path& data_dir) {
  return !running_program.empty() && same_path(running_program.parent_path() / platform::kPortableDataFolderName, data_dir);
}

std::string_view distribution_channel(const UpdateDownloadContext& ctx) {
  if (ctx.packaged) return kStoreChannel;
  const std::filesystem::path running = ctx.running_program ? ctx.running_program() : std::filesystem::path();
  const std::filesystem::path data_dir = ctx.data_dir ? ctx.data_dir() : std::filesystem::path();
  return is_portable_layout(running, data_dir) ? kPortableChannel : kUnmanagedChannel;
}

Result<DownloadedRelease> download_tessaryn_update(std::string_view download_url, std::string_view expected_sha256,
                                                   const UpdateDownloadContext& ctx) {
  // The package system replaces a packaged copy; it never fetches a release of its own.
  if (ctx.packaged) return fail(Error(kUpdatedBySystem));
  Result<url::ParsedUrl> address = url::parse_url(download_url);
  if (!address) return fail(Error(kUrlInvalid));
  Result<url::ParsedUrl> official = url::parse_url(services::update_host_url(ctx.env));
  if (address->scheme != "https" || !official || address->host != official->host) return fail(Error(kUrlNotOfficial));
  const std::string expected = ascii_upper(trim_white_space(expected_sha256));
  if (!is_hex_digest(expected)) return fail(Error(kDigestNotGiven));
  const std::string file_name = display_name(*address);

  // Only a portable copy can be replaced; the installer would refuse any other after the quit.
  const std::filesystem::path running = ctx.running_program ? ctx.running_program() : std::filesystem::path();
  if (running.empty()) return fail(Error(kProgramUnknown));
  const std::filesystem::path target = running.parent_path() / kProgramName;
  const std::filesystem::path data_dir = ctx.data_dir();
  if (!is_portable_layout(running, data_dir)) return fail(Error(kTargetOutsideLayout));

  const std::filesystem::path folder = data_dir / "updates";
  if (!ctx.ops->make_folders(folder.string())) return fail(Error(kCannotMakeFolder));
  const std::string partial = (folder / kDownloadFileName).string();
  const std::string installer = (folder / kInstallerFileName).string();
  (void)ctx.ops->remove(partial);
  (void)ctx.ops->remove(installer);

  DownloadProgress progress{0, std::nullopt, std::nullopt, file_name, std::string(kStatusStarting)};
  auto emit = [&](std::string_view status) {
    progress.status = std::string(status);
    progress.percent = progress_percent(progress.downloaded_bytes, progress.total_bytes);
    if (ctx.progress) ctx.progress(progress);
  };
  emit(kStatusStarting);

  http::Request request;
  request.url = SecretString(address->serialize());
  request.headers.push_back({"accept", WipedString("application/octet-stream")});
  request.max_body_bytes = kReleaseMaxBytes;
  DownloadFile file(*ctx.ops);
  // The digest and the signature are worked out as the bytes are written: the file is not read back.
  // They are worked out on a thread of their own, fed a copy of each piece once it is written, so
  // the hashing does not hold up the receiving.
  SignatureStream checked(ctx.key);
  ByteFeed hashing([&checked](std::span<const std::uint8_t> bytes) { checked.update(bytes); });
  const http::BodySink sink{
      [&](const http::Response& head) -> Status {
        if (!head.success()) return fail(std::string(kServerStatus) + http::status_text(head.status));
        progress.total_bytes = head.content_length();
        return file.create(partial);
      },
      [&](std::string_view piece) -> Status {
        const auto bytes = text_bytes(piece);
        if (Status written = file.write(bytes); !written) return written;
        if (!hashing.push(bytes)) return fail(Error(kSignatureUnverifiable));
        progress.downloaded_bytes += bytes.size();
        emit(kStatusDownloading);
        return ok();
      }};
  const http::Client client = http::build_http_client(ctx.client, ctx.env);
  Result<http::Response> answer = client.send_streaming(request, sink, CancelToken{});
  if (!answer) {
    const Error& error = answer.error();
    if (!error.starts_with("network: ")) return fail(error);  // from the sink: the status, a write
    if (error == http::kBodyTooLarge || http::broke_off_during_body(error)) return fail(Error(kInterrupted));
    return fail(Error(kNoAnswer));
  }
  // An empty body never called the sink's piece, but the head created the file.
  if (file.fd() < 0) return fail(Error(kWriteFailed));
  if (!hashing.finish()) return fail(Error(kSignatureUnverifiable));

  const std::string sha256 = upper_hex(checked.file_digest());
  if (sha256 != expected) {
    (void)ctx.ops->remove(partial);
    return fail(Error(kDigestMismatch));
  }
  if (!ctx.ops->rename(partial, installer)) return fail(Error(kSaveFailed));
  emit(kStatusVerifying);

  // Nothing downloaded runs, or stays runnable, before its signature holds; and what is handed
  // over under the installer's name is the file that was checked and made runnable.
  Error refused;
  {
    const OpenFile reader(file.reopen_for_reading());
    Result<SignedFile> signed_file = checked.finish(reader.get());
    if (!signed_file) refused = signed_file.error();
    else if (!signed_file->members) refused = Error(kSignatureMissing);
    else if (!version_newer(signed_file->version, ctx.current_version)) refused = Error(kVersionNotNewer);
    else if (::fchmod(file.fd(), 0755) != 0) refused = Error(kSaveFailed);
    else if (!file.is_at(installer)) refused = Error(kDigestMismatch);
    else if (!file.close()) refused = Error(kSaveFailed);
  }
  if (!refused.empty()) {
    (void)ctx.ops->remove(installer);
    return fail(std::move(refused));
  }

  const std::uint32_t pid = ctx.process_id != 0 ? ctx.process_id : static_cast<std::uint32_t>(::getpid());
  Result<platform::LaunchRequest> launch_request =
      update_helper_request(installer, target.string(), sha256, data_dir.string(), pid);
  if (!launch_request) return fail(launch_request.error());
  if (Result<platform::LaunchedProcess> started = ctx.launch(*launch_request); !started)
    return fail(Error(kHelperNotStarted));
  emit(kStatusRestarting);

  std::thread([quit = ctx.quit, delay = ctx.quit_delay] {
    std::this_thread::sleep_for(delay);
    if (quit) quit();
  }).detach();
  return DownloadedRelease{installer, file_name, progress.downloaded_bytes, sha256};
}

}  // namespace tessaryn::update
