/*
 * Puts release files and a browser extension package into a folder and hands them out again once
 * their bytes have been checked against a manifest. Publishing copies each source under a
 * temporary name while hashing it and checking its signature or ZIP header, renames the copies
 * into place, and replaces the manifest last. On the serving side, manifest() rereads the manifest
 * when the file's identity changes, and open_checked() verifies a listed file before returning a
 * reader on the same descriptor. Both paths share read_through() and judge(), so a file is held to
 * the same tests when published and when served. The remembered manifest, passed checks and logged
 * refusals are guarded by mutex_.
 */
#include "server/updates/shelf.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/random.hpp"
#include "json/parse_tree.hpp"
#include "release/file_io.hpp"
#include "release/signature.hpp"
#include "server/core/answer.hpp"

namespace tessaryn::server::updates {
namespace {

using update::OpenFile;

constexpr std::size_t kBlock = 1 << 20;
constexpr std::size_t kManifestMaxBytes = 64 * 1024;
constexpr std::array<std::uint8_t, 4> kZipMagic{0x50, 0x4B, 0x03, 0x04};

std::string os_text(int code) { return std::strerror(code); }

// The case matters: upper_hex_digest() accepts only capitals in a manifest, and judge() compares
// digests as plain strings.
std::string upper_hex(const Sha256Digest& digest) {
  std::string text = hex_encode(digest);
  for (char& c : text)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

bool upper_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Whether a file's last change is old enough for its state to be remembered. The kernel stamps
// changes with a coarse clock, so two writes a moment apart can leave the same times and length;
// a state is remembered only once its times lie seconds in the past, and any later write then
// stamps a later time. A file changed just now is checked again at every request.
bool settled(const struct stat& st) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Both times count because a program can set the modification time back, while the change time
  // moves with that very call.
  const std::int64_t latest = std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec);
  // With now at 1000, a latest change at 997 is settled and one at 998 is not. A stamp in the
  // future gives a negative difference and so counts as unsettled.
  return now.tv_sec - latest >= 3;
}

// Makes finished renames in the folder durable. It is best effort: a folder that cannot be opened
// or synced does not fail the publish.
void sync_folder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// What the bytes of one file are, taken as they go by: their digest, and for a release the
// signature's verdict.
struct Reading {
  std::uint64_t size = 0;
  std::string sha256;
  bool zip_magic = false;
  // Set only when read_through() ran with is_release. The inner Result then tells whether the
  // signature held.
  std::optional<Result<update::SignedFile>> signature;
};

// Reads `fd` from its start to its end, each block handed to `sink` as well (the copy of a
// publish); `fd_for_signature` is where the signature check may read again (the same bytes).
Result<Reading> read_through(int fd, bool is_release, const std::optional<Ed25519PublicKey>& key,
                             const std::function<Status(std::span<const std::uint8_t>)>& sink, int fd_for_signature) {
  Reading reading;
  Sha256Stream digest;
  std::optional<update::SignatureStream> signature;
  if (is_release) signature.emplace(key);
  std::vector<std::uint8_t> block(kBlock);
  std::array<std::uint8_t, 4> head{};
  std::size_t head_filled = 0;
  for (;;) {
    // Reads at an explicit offset, the count of bytes taken so far, so the descriptor's own
    // position neither matters nor moves. A short read just makes a smaller block.
    const ssize_t n = ::pread(fd, block.data(), block.size(), static_cast<off_t>(reading.size));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("读取失败：{}", os_text(errno)));
    if (n == 0) break;
    const auto piece = std::span<const std::uint8_t>(block).first(static_cast<std::size_t>(n));
    digest.update(piece);
    if (signature) signature->update(piece);
    // The first four bytes may arrive over several short reads, so they are gathered across
    // blocks. A file shorter than four bytes leaves head_filled below 4 and zip_magic false.
    for (std::size_t i = 0; head_filled < head.size() && i < piece.size(); ++i) head[head_filled++] = piece[i];
    if (sink)
      if (auto written = sink(piece); !written) return fail(written.error());
    reading.size += piece.size();
  }
  reading.sha256 = upper_hex(digest.finish());
  reading.zip_magic = head_filled == head.size() && head == kZipMagic;
  // Must come after the loop: in a publish, fd_for_signature is the copy that sink has been
  // writing, and it is whole only now.
  if (signature) reading.signature = signature->finish(fd_for_signature);
  return reading;
}

// Whether `reading` is a file the shelf may list as `file`; the error says why not.
Status judge(const Reading& reading, bool is_release, const ShelfFile* published) {
  if (is_release) {
    // Dereferenced without a test, so is_release must be the value that read_through() was given
    // for this reading.
    const Result<update::SignedFile>& verdict = *reading.signature;
    if (!verdict) return fail(fmt::format("签名无效（{}）", verdict.error()));
    if (!verdict->members) return fail("不是发布文件（应为 tessaryn-sign-update pack 打包的一对程序）");
    // published is null while publishing, when there is no entry to compare with yet. When
    // serving, it is the manifest's entry, and version, length and digest must all agree with it.
    if (published && verdict->version != published->version)
      return fail(fmt::format("签名的版本 {} 与发布时的 {} 不同", verdict->version, published->version));
  } else {
    if (reading.size == 0 || reading.size > kExtensionMaxBytes) return fail("大小应在 1 字节到 10 MiB 之间");
    if (!reading.zip_magic) return fail("不是 ZIP 文件");
  }
  if (published) {
    if (reading.size != published->size)
      return fail(fmt::format("长度 {} 与发布时的 {} 不同", reading.size, published->size));
    if (reading.sha256 != published->sha256) return fail("SHA-256 与发布时的不同");
  }
  return {};
}

// Loops because write() may take fewer bytes than asked: of 1000 bytes, a first call that takes
// 600 leaves 400 for the next. Bytes go to the descriptor's current position.
Status write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_text(errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// A temporary name in `folder` that no shelf name can be: it starts with ".".
std::string temporary_path(const std::string& folder, std::string_view name) {
  // The random tag keeps two publishes into one folder from choosing the same temporary name. The
  // name lies in the shelf folder itself so that the later rename stays within one filesystem.
  std::array<std::uint8_t, 8> tag{};
  if (!system_random().fill(tag)) tag.fill(0);
  return fmt::format("{}/.{}.{}.publishing", folder, name, hex_encode(tag));
}

// A file being put on the shelf: created under a temporary name, removed again unless renamed.
class Staged {
 public:
  Staged(std::string folder, std::string_view name) : path_(temporary_path(folder, name)) {
    // Opened for reading too, since the signature check may read the copy back through this
    // descriptor. O_EXCL refuses a name that already exists instead of writing into that file.
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  }
  ~Staged() {
    if (fd_ >= 0) ::close(fd_);
    if (!renamed_) ::unlink(path_.c_str());
  }
  Staged(const Staged&) = delete;
  Staged& operator=(const Staged&) = delete;
  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  Status flush() {
    // The mode given to open() is narrowed by the umask, for example to 0600 under 077, which
    // would shut out a server running as another user; fchmod sets 0644 regardless. The fsync has
    // to precede the rename, or a crash could leave the shelf name on incomplete contents.
    if (::fchmod(fd_, 0644) != 0 || ::fsync(fd_) != 0) return fail(os_text(errno));
    return {};
  }
  // rename() replaces an existing target in one step, so a reader opening the name gets the old
  // file or the new one, not a mixture. A descriptor already open on the old file keeps reading
  // the old bytes.
  Status rename_to(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) return fail(os_text(errno));
    renamed_ = true;
    return {};
  }

 private:
  std::string path_;
  int fd_ = -1;
  // While this is false the destructor unlinks the temporary name, which is how a publish that
  // stops early cleans up its copies.
  bool renamed_ = false;
};

// Copies `source` onto the shelf through a temporary name, checking the bytes it copies; the
// file gets its shelf name only once it is whole and flushed. The manifest is not touched.
Result<ShelfFile> stage_file(const std::string& folder, const std::string& source, bool is_release,
                             const std::optional<Ed25519PublicKey>& key, std::string_view what,
                             std::vector<std::unique_ptr<Staged>>& staged) {
  const OpenFile in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(fmt::format("无法读取{} {}", what, source));
  auto file = std::make_unique<Staged>(folder, is_release ? "release" : "extension");
  if (!file->ok()) return fail(fmt::format("无法在 {} 中写入：{}", folder, os_text(errno)));
  const int out = file->fd();
  // The signature check gets the copy's descriptor, not the source's, so a source that changes
  // during the copy cannot make the verdict apply to other bytes than those on the shelf.
  auto reading = read_through(in.get(), is_release, key, [out](std::span<const std::uint8_t> piece) { return write_all(out, piece); },
                              out);
  if (!reading) return fail(fmt::format("无法复制{} {}：{}", what, source, reading.error()));
  if (auto judged = judge(*reading, is_release, nullptr); !judged)
    return fail(fmt::format("{} {} 未发布：{}", what, source, judged.error()));
  ShelfFile shelf_file;
  shelf_file.size = reading->size;
  shelf_file.sha256 = reading->sha256;
  if (is_release) {
    shelf_file.version = (*reading->signature)->version;
    shelf_file.name = release_file_name(shelf_file.version);
    // The version is text from the signed file and becomes part of a path here. One such as "1/2"
    // is refused because of the slash, before the copy can be renamed.
    if (!shelf_name(shelf_file.name))
      return fail(fmt::format("{} {} 未发布：版本“{}”不能用作文件名", what, source, shelf_file.version));
  } else {
    shelf_file.name = std::string(kExtensionFile);
  }
  if (auto flushed = file->flush(); !flushed) return fail(fmt::format("无法写入 {}：{}", file->path(), flushed.error()));
  // Ownership passes to the caller's list, which keeps the temporary file alive until publish()
  // renames it. On the returns above, the copy is removed as file goes out of scope.
  staged.push_back(std::move(file));
  return shelf_file;
}

// Reads one manifest entry and stops at the first field that is missing or of the wrong type. A
// release also needs a non-empty version; an extension must carry the fixed name kExtensionFile,
// the same name stage_file() gives it.
Result<ShelfFile> file_of(const nlohmann::json& value, bool is_release) {
  if (!value.is_object()) return fail("文件项应为对象");
  ShelfFile f;
  const auto* name = value.contains("name") ? &value.at("name") : nullptr;
  const auto* size = value.contains("size") ? &value.at("size") : nullptr;
  const auto* sha = value.contains("sha256") ? &value.at("sha256") : nullptr;
  if (!name || !name->is_string() || !shelf_name(name->get<std::string>())) return fail("name 无效");
  // A size of -1, 1.5 or "12" fails here, so the conversion to uint64 below cannot wrap or round.
  if (!size || !size->is_number_unsigned()) return fail("size 无效");
  if (!sha || !sha->is_string() || !upper_hex_digest(sha->get<std::string>())) return fail("sha256 无效");
  f.name = name->get<std::string>();
  f.size = size->get<std::uint64_t>();
  f.sha256 = sha->get<std::string>();
  if (is_release) {
    const auto* version = value.contains("version") ? &value.at("version") : nullptr;
    if (!version || !version->is_string() || version->get<std::string>().empty()) return fail("version 无效");
    f.version = version->get<std::string>();
  } else if (f.name != kExtensionFile) {
    return fail("扩展包的文件名应为 " + std::string(kExtensionFile));
  }
  return f;
}

nlohmann::json json_of(const ShelfFile& f, bool is_release) {
  nlohmann::json out = {{"name", f.name}, {"size", f.size}, {"sha256", f.sha256}};
  if (is_release) out["version"] = f.version;
  return out;
}

}  // namespace

// Keeps a name to a single path component: no slash, no control characters or spaces, and no
// leading dot, which rules out "..", hidden files and the temporary names of a publish. A name of
// 128 characters passes and one of 129 does not.
bool shelf_name(std::string_view name) {
  if (name.empty() || name.size() > 128 || name.front() == '.') return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-'))
      return false;
  return true;
}

// Version 1.4.0 gives Tessaryn_1.4.0_portable.run. The fixed parts take 22 characters, so a
// version longer than 106 makes a name that shelf_name() refuses.
std::string release_file_name(std::string_view version) { return fmt::format("Tessaryn_{}_portable.run", version); }

// A file that is not listed is written as null, which parse_manifest() reads the same way as a
// missing key. The two functions must change together so that the text reads back as the same
// manifest.
std::string manifest_text(const ShelfManifest& m) {
  nlohmann::json out = {{"format", 1},
                        {"release", m.release ? json_of(*m.release, true) : nlohmann::json()},
                        {"extension", m.extension ? json_of(*m.extension, false) : nlohmann::json()},
                        {"min_supported_version", m.min_supported_version},
                        {"release_notes_url", m.release_notes_url},
                        {"message", m.message},
                        {"force_update", m.force_update}};
  return out.dump(2) + "\n";
}

// The format and the two file entries are checked strictly. Optional fields that are absent keep
// the defaults of ShelfManifest, a present one of the wrong type rejects the whole manifest, and
// unknown keys are ignored.
Result<ShelfManifest> parse_manifest(std::string_view text) {
  // The operator's own file, not a request: its message may run over several lines.
  auto tree = json::parse_json_tree(text);
  if (!tree || !tree->is_object()) return fail("不是 JSON 对象");
  const nlohmann::json& j = *tree;
  if (!j.contains("format") || j.at("format") != 1) return fail("format 应为 1");
  ShelfManifest m;
  for (const char* key : {"release", "extension"}) {
    if (!j.contains(key) || j.at(key).is_null()) continue;
    auto f = file_of(j.at(key), std::string_view(key) == "release");
    if (!f) return fail(fmt::format("{}：{}", key, f.error()));
    (std::string_view(key) == "release" ? m.release : m.extension) = std::move(*f);
  }
  for (auto [key, field] : {std::pair{"min_supported_version", &m.min_supported_version},
                            std::pair{"release_notes_url", &m.release_notes_url}, std::pair{"message", &m.message}}) {
    if (!j.contains(key)) continue;
    if (!j.at(key).is_string()) return fail(fmt::format("{} 应为文本", key));
    *field = j.at(key).get<std::string>();
  }
  if (j.contains("force_update")) {
    if (!j.at("force_update").is_boolean()) return fail("force_update 应为 true 或 false");
    m.force_update = j.at("force_update").get<bool>();
  }
  return m;
}

// Both files are staged and judged before anything gets its shelf name, so a bad signature or
// package leaves the shelf's listed files and manifest as they were. Message, notes address,
// minimum version and force flag come from the request alone and are not carried over from the old
// manifest.
Result<ShelfManifest> publish(const std::string& folder, const std::optional<Ed25519PublicKey>& key,
                              const PublishRequest& request) {
  if (!key) return fail("未设置更新公钥（update_public_key），无法验证发布文件的签名");
  std::error_code made;
  std::filesystem::create_directories(folder, made);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(fmt::format("无法创建发布文件夹 {}", folder));

  // What the shelf lists now: a package not given stays.
  ShelfManifest manifest;
  const std::string manifest_path = folder + "/" + std::string(kManifestFile);
  // A manifest that exists but cannot be read stops the publish. Treating it as empty would
  // silently drop the extension it lists.
  if (::access(manifest_path.c_str(), F_OK) == 0) {
    // The log is a function that does nothing, because the caller gets the failure as this
    // function's own error.
    Shelf current(folder, key, [](std::string_view) {});
    auto listed = current.manifest();
    if (!listed) return fail(fmt::format("发布清单 {} 无法读取：请检查或删除它后重试", manifest_path));
    manifest = std::move(*listed);
  }

  std::vector<std::unique_ptr<Staged>> staged;
  auto release = stage_file(folder, request.release_file, true, key, "发布文件", staged);
  if (!release) return fail(release.error());
  std::optional<ShelfFile> extension = manifest.extension;
  if (!request.extension_file.empty()) {
    auto package = stage_file(folder, request.extension_file, false, key, "浏览器扩展包", staged);
    if (!package) return fail(package.error());
    extension = std::move(*package);
  }
  manifest.release = *release;
  manifest.extension = extension;
  manifest.release_notes_url = request.release_notes_url;
  manifest.message = request.message;
  manifest.min_supported_version = request.min_supported_version.empty() ? "0.0.0" : request.min_supported_version;
  manifest.force_update = request.force_update;

  // Each file under its shelf name: the manifest still names the old ones, whose names differ
  // (another version) or, for the same version or the package, whose bytes are checked again
  // before they are served.
  const std::string names[] = {release->name, std::string(kExtensionFile)};
  // names runs parallel to staged: the release is staged first, at index 0, and the package, if
  // given, at index 1. Without a package the loop ends after the release.
  for (std::size_t i = 0; i < staged.size(); ++i)
    if (auto renamed = staged[i]->rename_to(folder + "/" + names[i]); !renamed)
      return fail(fmt::format("无法把 {} 放到发布文件夹：{}", names[i], renamed.error()));
  // Makes the new file names durable before the manifest that refers to them is replaced, so a
  // crash is not left with a new manifest naming absent files.
  sync_folder(folder);

  // Last, the manifest: from its rename on the shelf serves the new release.
  Staged written(folder, kManifestFile);
  if (!written.ok()) return fail(fmt::format("无法在 {} 中写入：{}", folder, os_text(errno)));
  const std::string text = manifest_text(manifest);
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (auto st2 = write_all(written.fd(), bytes); !st2) return fail(fmt::format("无法写入发布清单：{}", st2.error()));
  if (auto flushed = written.flush(); !flushed) return fail(fmt::format("无法写入发布清单：{}", flushed.error()));
  if (auto renamed = written.rename_to(manifest_path); !renamed) return fail(fmt::format("无法替换发布清单：{}", renamed.error()));
  sync_folder(folder);
  return manifest;
}

ShelfReader::~ShelfReader() {
  if (fd_ >= 0) ::close(fd_);
}

// Returns 0 both at the end of the file and on a read error, and may return fewer bytes than
// asked, so a caller has to compare the count with what it still expects. The offset is passed in
// each call, so reads do not disturb one another's position.
std::size_t ShelfReader::read(std::uint64_t offset, std::span<char> out) const {
  for (;;) {
    const ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? 0 : static_cast<std::size_t>(n);
  }
}

Shelf::Shelf(std::string folder, std::optional<Ed25519PublicKey> key, Log log)
    : folder_(std::move(folder)), key_(std::move(key)), log_(std::move(log)) {}

// Without a log function the line goes to stderr, with its newline joined on first so that text
// and line end leave in one write.
void Shelf::log(std::string_view line) const {
  const std::string text = fmt::format("tessaryn-server: updates: {}", line);
  if (log_) return log_(text);
  const std::string with_end = text + "\n";
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, with_end.data(), with_end.size());
}

// Gives nothing when the manifest is missing, unreadable or invalid; an earlier good version is
// not served in its place. The lock is held throughout, including calls to the log function.
std::optional<ShelfManifest> Shelf::manifest() {
  const std::string path = folder_ + "/" + std::string(kManifestFile);
  std::lock_guard lock(mutex_);
  // O_NONBLOCK keeps open() from hanging if the name is a FIFO, and O_NOFOLLOW refuses a symbolic
  // link. The type is tested further down, on the open descriptor.
  const OpenFile fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    manifest_identity_.reset();
    manifest_.reset();
    return std::nullopt;
  }
  const Identity identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                          static_cast<std::uint64_t>(st.st_size),
                          st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
                          st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
  // A remembered state may also stand for a bad manifest: manifest_ is then empty, and the refusal
  // is repeated without reading or logging again.
  if (manifest_identity_ == identity) return manifest_;
  manifest_identity_.reset();
  // Stored before the content is examined, so that failures below are remembered as well. An
  // unsettled file is read again at the next call.
  if (settled(st)) manifest_identity_ = identity;
  manifest_.reset();
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kManifestMaxBytes) {
    log(fmt::format("发布清单 {} 不是 64 KiB 以内的普通文件：不提供任何文件", path));
    return std::nullopt;
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  if (!update::read_at(fd.get(), 0, std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()))) {
    log(fmt::format("无法读取发布清单 {}：不提供任何文件", path));
    return std::nullopt;
  }
  auto parsed = parse_manifest(text);
  if (!parsed) {
    log(fmt::format("发布清单 {} 无效（{}）：不提供任何文件", path, parsed.error()));
    return std::nullopt;
  }
  manifest_ = std::move(*parsed);
  return manifest_;
}

// Goes through the full check, so a release is announced only if it could be downloaded now. The
// reader is dropped here, which closes its descriptor.
std::optional<ShelfFile> Shelf::release() {
  auto m = manifest();
  if (!m || !m->release) return std::nullopt;
  auto reader = open_checked(*m->release, true);
  if (!reader) return std::nullopt;
  return reader->file();
}

// The requested name is only compared with the names in the manifest. Temporary files, the
// manifest and other files lying in the folder are not reachable unless an entry names them.
std::unique_ptr<ShelfReader> Shelf::open(std::string_view name) {
  auto m = manifest();
  if (!m) return nullptr;
  if (m->release && m->release->name == name) return open_checked(*m->release, true);
  if (m->extension && m->extension->name == name) return open_checked(*m->extension, false);
  return nullptr;
}

std::unique_ptr<ShelfReader> Shelf::open_checked(const ShelfFile& file, bool is_release) {
  // The name is the manifest's, which holds only plain names (shelf_name): never a request's text.
  const std::string path = folder_ + "/" + file.name;
  const int raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  // Saved at once, since the allocation and later calls may overwrite errno before the message is
  // built.
  const int open_error = errno;
  // The reader takes the descriptor before any test, so each refusal below closes it by dropping
  // the reader.
  auto reader = std::make_unique<ShelfReader>(raw, file);
  struct stat st {};
  const bool opened = raw >= 0 && ::fstat(raw, &st) == 0;
  // A replaced file differs in inode, and one written in place differs in its times or length.
  // Times are joined into nanoseconds: 5 s and 7 ns become 5000000007.
  const Identity identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                          static_cast<std::uint64_t>(st.st_size),
                          st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
                          st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
  const bool remember = opened && settled(st);
  // Takes mutex_ itself, so it is called only where the lock is not held. It also forgets an
  // earlier passed check of the same name.
  auto refuse = [&](std::string why) -> std::unique_ptr<ShelfReader> {
    std::lock_guard lock(mutex_);
    checked_.erase(file.name);
    const auto seen = refused_.find(file.name);
    // A settled bad file is logged once per state, not at every request. One that cannot be opened
    // has no identity to compare, so it is logged each time.
    if (!opened || seen == refused_.end() || seen->second != identity) {
      log(fmt::format("{} 不提供下载：{}", file.name, why));
      if (remember) refused_[file.name] = identity;
    }
    return nullptr;
  };
  if (!opened) return refuse(fmt::format("无法打开（{}）", os_text(raw < 0 ? open_error : errno)));
  if (!S_ISREG(st.st_mode)) return refuse("不是普通文件");
  {
    std::lock_guard lock(mutex_);
    const auto it = checked_.find(file.name);
    // The identity alone is not enough: the manifest may have changed while the file stayed, so
    // the entry's size, digest and version must match the ones checked before.
    if (it != checked_.end() && it->second.identity == identity && it->second.file.size == file.size &&
        it->second.file.sha256 == file.sha256 && it->second.file.version == file.version)
      return reader;
  }
  if (is_release && !key_) return refuse("未设置更新公钥（update_public_key），无法验证签名");
  // Checked on the descriptor that is then served, so what was checked is what goes out; other
  // requests go on meanwhile.
  auto reading = read_through(raw, is_release, key_, {}, raw);
  if (!reading) return refuse(reading.error());
  if (auto judged = judge(*reading, is_release, &file); !judged) return refuse(judged.error());
  // Taken only after the long read. Two requests may therefore check the same file at once, and
  // each stores its own result.
  std::lock_guard lock(mutex_);
  // The identity was taken before the read. If the file changes during or after it, the next fstat
  // gives another identity and the file is checked again.
  if (remember) checked_[file.name] = Checked{identity, file};
  else checked_.erase(file.name);
  refused_.erase(file.name);
  return reader;
}

}  // namespace tessaryn::server::updates
