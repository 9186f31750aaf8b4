#include "url/public_suffix.hpp"

#include <sys/stat.h>

#include <utility>

#include <libpsl.h>

namespace tessaryn::url {

std::string PublicSuffixList::system_file() {
  std::string path = psl_dist_filename();
  constexpr std::string_view kCompiled = ".dafsa";
  if (path.ends_with(kCompiled)) path.replace(path.size() - kCompiled.size(), kCompiled.size(), ".dat");
  return path;
}

const PublicSuffixList& PublicSuffixList::system() {
  // psl_latest's choice: the distribution's compiled list, or libpsl's own copy when that is
  // newer. Where it would take the distribution's, its text form is read instead: the same
  // edition, which libpsl looks a host up in by a binary search over the rules rather than by
  // walking the compiled graph byte by byte, at about a third of the work per host. Never
  // destroyed, so a thread still normalising while the process exits finds it intact.
  static const PublicSuffixList* const list = [] {
    const std::string text = system_file();
    struct stat status {};
    psl_ctx_t* context = nullptr;
    if (::stat(text.c_str(), &status) == 0 && status.st_mtime >= psl_builtin_file_time()) {
      context = psl_load_file(text.c_str());
    }
    return new PublicSuffixList(context != nullptr ? context : psl_latest(nullptr));
  }();
  return *list;
}

Result<PublicSuffixList> PublicSuffixList::load_file(const std::string& path) {
  psl_ctx_t* context = psl_load_file(path.c_str());
  if (context == nullptr) return fail("public_suffix_list_unreadable");
  return PublicSuffixList(context);
}

PublicSuffixList::PublicSuffixList(PublicSuffixList&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)) {}

PublicSuffixList& PublicSuffixList::operator=(PublicSuffixList&& other) noexcept {
  if (this != &other) {
    psl_free(context_);
    context_ = std::exchange(other.context_, nullptr);
  }
  return *this;
}

PublicSuffixList::~PublicSuffixList() { psl_free(context_); }

std::optional<std::string> PublicSuffixList::registrable_domain(std::string_view ascii_host) const {
  if (context_ == nullptr || ascii_host.empty()) return std::nullopt;
  // libpsl wants a terminated string; a host of usual length is terminated on the stack.
  char local[256];
  std::string heap;
  const char* terminated = local;
  if (ascii_host.size() < sizeof local) {
    ascii_host.copy(local, ascii_host.size());
    local[ascii_host.size()] = '\0';
  } else {
    heap.assign(ascii_host);
    terminated = heap.c_str();
  }
  const char* found = psl_registrable_domain(context_, terminated);
  if (found == nullptr) return std::nullopt;
  return std::string(found);
}

}  // namespace tessaryn::url
