#include "server/core/kept_text.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace tessaryn::server {

namespace {

std::atomic<int> files_open{0};

// The text in a new memory file, sealed against any change and mapped for reading; -1 when the
// system offers no such file or any step fails (the caller keeps the string then).
int sealed_file_of(std::string_view text, const char*& mapped) {
  const int fd = ::memfd_create("tessaryn-kept-text", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  bool ok = true;
  for (std::size_t at = 0; ok && at < text.size();) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n > 0) at += static_cast<std::size_t>(n);
    else ok = n < 0 && errno == EINTR;
  }
  ok = ok && ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0;
  void* at = ok ? ::mmap(nullptr, text.size(), PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
  if (at == MAP_FAILED) {
    ::close(fd);
    return -1;
  }
  mapped = static_cast<const char*>(at);
  return fd;
}

}  // namespace

std::shared_ptr<const KeptText> KeptText::make(std::string text) {
  if (text.size() < kFileFrom) return in_memory(std::move(text));
  if (files_open.fetch_add(1) >= kMostFiles) {
    files_open.fetch_sub(1);
    return in_memory(std::move(text));
  }
  const char* mapped = nullptr;
  const int fd = sealed_file_of(text, mapped);
  if (fd < 0) {
    files_open.fetch_sub(1);
    return in_memory(std::move(text));
  }
  std::shared_ptr<KeptText> kept(new KeptText());
  kept->fd_ = fd;
  kept->view_ = std::string_view(mapped, text.size());
  return kept;
}

std::shared_ptr<const KeptText> KeptText::in_memory(std::string text) {
  std::shared_ptr<KeptText> kept(new KeptText());
  kept->text_ = std::move(text);
  kept->view_ = kept->text_;
  return kept;
}

KeptText::~KeptText() {
  // Pages the kernel still sends from stay until it is done with them; the file goes with them.
  if (fd_ < 0) return;
  ::munmap(const_cast<char*>(view_.data()), view_.size());
  ::close(fd_);
  files_open.fetch_sub(1);
}

}  // namespace tessaryn::server
