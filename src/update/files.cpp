/*
 * Compares paths, writes and checks hexadecimal digests, hashes files and carries byte pieces to a
 * consumer on a second thread. In the feed, push() copies a piece into the queue, run() takes it
 * out and consumes it with the mutex released, and the used buffer returns to push() through
 * spare_. finish() lets the queue drain before joining, while the destructor drops what is left.
 */
#include "update/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "common/crypto.hpp"
#include "common/encoding.hpp"

namespace tessaryn::update {

// Works on the text alone, without the disk: "/opt//P/./" and "/opt/P" both give "/", "opt", "P",
// while ".." stays a part and links are not resolved.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto parts = [](const std::filesystem::path& p) {
    std::vector<std::string> out;
    if (p.is_absolute()) out.emplace_back("/");
    for (const auto& part : p.relative_path())
      if (!part.empty() && part != ".") out.push_back(part.string());
    return out;
  };
  return parts(a) == parts(b);
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string upper_hex(std::span<const std::uint8_t> bytes) { return ascii_upper(hex_encode(bytes)); }

bool is_hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::optional<std::string> file_digest(int fd) {
  if (fd < 0) return std::nullopt;
  Sha256Stream stream;
  std::vector<std::uint8_t> block(std::size_t{1} << 20);
  for (off_t at = 0;;) {
    // pread takes its own offset, so the descriptor's position neither matters nor moves.
    const ssize_t n = ::pread(fd, block.data(), block.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // An empty file gets the digest of no bytes, not nullopt.
    if (n == 0) break;
    stream.update(std::span(block).first(static_cast<std::size_t>(n)));
    at += n;
  }
  return upper_hex(stream.finish());
}

OpenFile open_for_reading(const std::string& path) {
  return OpenFile(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
}

// A room of 32 wakes the thread at 16 pieces, a room of 0 or 1 at one.
ByteFeed::ByteFeed(Consumer consume, std::size_t max_queued)
    : consume_(std::move(consume)),
      max_queued_(std::max<std::size_t>(max_queued, 1)),
      wake_at_(std::max<std::size_t>(max_queued_ / 2, 1)) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread: push() consumes each piece itself.
  }
}

ByteFeed::~ByteFeed() {
  {
    const std::lock_guard lock(mutex_);
    abandoned_ = true;
  }
  work_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool ByteFeed::push(std::span<const std::uint8_t> piece) {
  if (!thread_.joinable()) {
    if (failed_ || closed_) return false;
    try {
      consume_(piece);
    } catch (...) {
      failed_ = true;
    }
    return !failed_;
  }
  std::vector<std::uint8_t> copy;
  {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return failed_ || closed_ || queued_.size() < max_queued_; });
    if (failed_ || closed_) return false;
    if (!spare_.empty()) {
      copy = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  copy.assign(piece.begin(), piece.end());
  bool wake = false;
  {
    const std::lock_guard lock(mutex_);
    // The thread may have failed while the copy was made outside the lock.
    if (failed_) return false;
    queued_.push_back(std::move(copy));
    // wake_at_ never exceeds max_queued_, so a full queue has already woken the thread and push()
    // cannot wait forever.
    wake = queued_.size() >= wake_at_;
  }
  if (wake) work_.notify_one();
  return true;
}

bool ByteFeed::finish() {
  {
    const std::lock_guard lock(mutex_);
    closed_ = true;
  }
  work_.notify_all();
  if (thread_.joinable()) thread_.join();
  return !failed_;
}

void ByteFeed::run() {
  std::unique_lock lock(mutex_);
  // Once woken it consumes until the queue is empty; idle, it waits for a batch (or the end), so
  // it is not woken for every piece.
  bool draining = false;
  while (true) {
    work_.wait(lock, [&] {
      return abandoned_ || closed_ || failed_ || queued_.size() >= (draining ? 1 : wake_at_);
    });
    // closed_ alone does not end the loop: pieces still queued are consumed first.
    if (abandoned_ || failed_ || queued_.empty()) return;
    std::vector<std::uint8_t> piece = std::move(queued_.front());
    queued_.pop_front();
    lock.unlock();
    bool consumed = true;
    try {
      consume_(piece);
    } catch (...) {
      consumed = false;
    }
    lock.lock();
    if (!consumed) {
      failed_ = true;
      queued_.clear();
      // A pusher waiting for room has to wake here, see failed_ and return false.
      room_.notify_all();
      return;
    }
    spare_.push_back(std::move(piece));
    draining = !queued_.empty();
    room_.notify_one();
  }
}

}  // namespace tessaryn::update
