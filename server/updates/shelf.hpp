#pragma once
// The release shelf: the folder the update host serves releases and the browser extension's
// package from.
//
// What is on the shelf is what its manifest (`shelf.json`, written last, through a temporary
// name and a rename) names: a file the folder holds under any other name, or one still being
// copied, is never served. A name asked for is matched against the manifest's names and only
// then opened in the folder, so no text of a request ever reaches the file system as a path.
// Before a file is served it is checked against what was published (its length and SHA-256, and
// for a release its signature under the deployment's update key and its signed version), once
// for each state of the file (its inode, length and times, remembered only once they lie
// seconds in the past, so that no later write can leave the same state): one changed after it
// was published is refused, and the log says why.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/crypto.hpp"
#include "common/result.hpp"

namespace tessaryn::server::updates {

inline constexpr std::string_view kManifestFile = "shelf.json";
inline constexpr std::string_view kExtensionFile = "Tessaryn-browser-extension.zip";
// The program refuses a larger package without reading it.
inline constexpr std::uint64_t kExtensionMaxBytes = 10 * 1024 * 1024;

struct ShelfFile {
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;   // 64 upper-case hexadecimal characters
  std::string version;  // a release's signed version; empty for the extension
};

// What the manifest says.
struct ShelfManifest {
  std::optional<ShelfFile> release;
  std::optional<ShelfFile> extension;
  std::string min_supported_version;
  std::string release_notes_url;
  std::string message;
  bool force_update = false;
};

// The manifest's text and its reading; a reading refuses anything but the form written here,
// and names that are not plain file names of the shelf.
std::string manifest_text(const ShelfManifest& manifest);
Result<ShelfManifest> parse_manifest(std::string_view text);

// A name that may stand on the shelf: 1 to 128 of A-Z a-z 0-9 "." "_" "-", not starting with
// "." (the manifest and the temporary names of a publish start with one or are the manifest).
bool shelf_name(std::string_view name);

// The file name a release of `version` gets on the shelf.
std::string release_file_name(std::string_view version);

struct PublishRequest {
  std::string release_file;    // made by tessaryn-sign-update pack
  std::string extension_file;  // optional: the browser extension's ZIP package
  std::string release_notes_url;
  std::string message;
  std::string min_supported_version;
  bool force_update = false;
};

// Checks the release (a signed pair under `key`) and the package, copies each into `folder`
// through a temporary name, flushed and renamed, and then writes the manifest the same way. A
// package not given keeps the one the shelf has. Until the manifest is renamed nothing that is
// served changes; a failure leaves the shelf as it was. The error says what was refused and why.
Result<ShelfManifest> publish(const std::string& folder, const std::optional<Ed25519PublicKey>& key,
                              const PublishRequest& request);

// An open file of the shelf, checked, to be streamed.
class ShelfReader {
 public:
  ShelfReader(int fd, ShelfFile file) : fd_(fd), file_(std::move(file)) {}
  ~ShelfReader();
  ShelfReader(const ShelfReader&) = delete;
  ShelfReader& operator=(const ShelfReader&) = delete;
  const ShelfFile& file() const { return file_; }
  // Up to `out.size()` bytes from `offset`; 0 at the end or on a read error.
  std::size_t read(std::uint64_t offset, std::span<char> out) const;

 private:
  int fd_;
  ShelfFile file_;
};

class Shelf {
 public:
  using Log = std::function<void(std::string_view line)>;
  // `log` gets the reasons a file is not served; standard error when empty.
  Shelf(std::string folder, std::optional<Ed25519PublicKey> key, Log log = {});

  // The manifest as it stands, read again whenever the file changed; nullopt when there is none
  // or it cannot be read (logged).
  std::optional<ShelfManifest> manifest();
  // The release as published, when its file still checks; what the version document names.
  std::optional<ShelfFile> release();
  // The file of the manifest named exactly `name`, opened and checked; nullopt when the shelf has
  // no such file or it is no longer what was published (logged).
  std::unique_ptr<ShelfReader> open(std::string_view name);

  const std::string& folder() const { return folder_; }

 private:
  struct Identity {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modified_ns = 0, changed_ns = 0;
    bool operator==(const Identity&) const = default;
  };
  std::unique_ptr<ShelfReader> open_checked(const ShelfFile& file, bool is_release);
  void log(std::string_view line) const;

  std::string folder_;
  std::optional<Ed25519PublicKey> key_;
  Log log_;
  std::mutex mutex_;
  std::optional<Identity> manifest_identity_;
  std::optional<ShelfManifest> manifest_;
  // The files found to be as published, by name: the state they were checked in, and what the
  // manifest said of them then.
  struct Checked {
    Identity identity;
    ShelfFile file;
  };
  std::map<std::string, Checked, std::less<>> checked_;
  // The failures already logged, so a refused file is named once per state, not per request.
  std::map<std::string, Identity, std::less<>> refused_;
};

}  // namespace tessaryn::server::updates
