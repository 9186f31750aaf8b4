#include "url/public_suffix.hpp"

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
  // The same edition of the list either way, but libpsl looks a host up in the text form by a
  // binary search over its rules and in the compiled form (psl_latest's choice) by walking the
  // graph byte by byte, at about three times the work per host. The compiled form, or libpsl's
  // own copy, stays the fallback. Never destroyed, so a thread still normalising while the
  // process exits finds it intact.
  static const PublicSuffixList* const list = [] {
    psl_ctx_t* context = psl_load_file(system_file().c_str());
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
