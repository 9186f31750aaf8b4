#pragma once
// Small pieces the download, the signature check and the installer share.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "release/file_io.hpp"

namespace tessaryn::update {

// Whether two paths name the same place part by part: repeated or trailing separators and "."
// parts make no difference, the text of every other part (letter case included) must match.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// A digest as the update writes it: 64 upper-case hexadecimal characters.
std::string upper_hex(std::span<const std::uint8_t> bytes);
// 64 characters, each 0-9, a-f or A-F.
bool is_hex_digest(std::string_view text);
// ASCII a-z in upper case.
std::string ascii_upper(std::string_view text);

// The SHA-256 of the whole file (read in blocks from its start) in upper_hex form; nullopt when
// it cannot be read.
std::optional<std::string> file_digest(int fd);

// The file at `path` opened for reading, never through a symbolic link as its last component.
OpenFile open_for_reading(const std::string& path);

// Byte pieces handed to `consume` in order on a thread of its own, through a bounded queue of
// copies, so the caller's next piece can arrive while the last ones are consumed (the download's
// hashing beside its receiving). Where no thread can be started, push() consumes on the caller's.
// An exception from `consume` ends the feed: push() and finish() then return false.
class ByteFeed {
 public:
  using Consumer = std::function<void(std::span<const std::uint8_t>)>;
  explicit ByteFeed(Consumer consume, std::size_t max_queued = 32);
  // Ends the thread without consuming what is still queued.
  ~ByteFeed();
  ByteFeed(const ByteFeed&) = delete;
  ByteFeed& operator=(const ByteFeed&) = delete;
  // Queues a copy of `piece`, waiting while the queue is full; false once the feed has failed.
  bool push(std::span<const std::uint8_t> piece);
  // Waits until every piece pushed has been consumed and ends the thread; true when all were.
  // What `consume` touched may be read after it returns.
  bool finish();

 private:
  void run();
  Consumer consume_;
  std::size_t max_queued_;
  std::size_t wake_at_;  // the thread, once idle, is woken for a batch of this many pieces
  std::mutex mutex_;
  std::condition_variable work_, room_;
  std::deque<std::vector<std::uint8_t>> queued_;
  std::vector<std::vector<std::uint8_t>> spare_;  // consumed buffers, used again for the next copies
  bool closed_ = false;
  bool abandoned_ = false;
  bool failed_ = false;
  std::thread thread_;
};

}  // namespace tessaryn::update
