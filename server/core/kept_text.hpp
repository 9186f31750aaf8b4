#pragma once
// A text many answers send (a vault's GET answer a cache keeps), written once and never changed.
// It lives in a sealed memory file when the system offers one: a plain connection then sends it
// from the file's own pages (sendfile) instead of copying a megabyte into the socket for every
// request, and the seals mean no one, this process included, can change those pages while the
// kernel still sends from them. Otherwise, and for short texts, it is an ordinary string.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tessaryn::server {

class KeptText {
 public:
  // From this size on the text goes into a memory file; below it a copy costs less than a file.
  static constexpr std::size_t kFileFrom = 256 * 1024;
  // At most this many texts are in files at once, so that kept answers never take the
  // descriptors connections and the database need; the ones after them are kept in memory.
  static constexpr int kMostFiles = 256;

  static std::shared_ptr<const KeptText> make(std::string text);
  // An ordinary string, whatever its size.
  static std::shared_ptr<const KeptText> in_memory(std::string text);

  ~KeptText();
  KeptText(const KeptText&) = delete;
  KeptText& operator=(const KeptText&) = delete;

  std::string_view view() const { return view_; }
  std::size_t size() const { return view_.size(); }
  // The sealed file holding the text, or -1 when it is held in memory.
  int fd() const { return fd_; }
  // Whether [data, data + size) lies within the text and can be sent from its file.
  bool holds(const char* data, std::size_t size) const {
    return fd_ >= 0 && data >= view_.data() && size <= view_.size() &&
           static_cast<std::size_t>(data - view_.data()) <= view_.size() - size;
  }

 private:
  KeptText() = default;
  std::string text_;
  std::string_view view_;
  int fd_ = -1;
};

}  // namespace tessaryn::server
