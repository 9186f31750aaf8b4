#pragma once
// Registrable domains from the Public Suffix List (libpsl), both of its sections: without the
// private one, alice.github.io and bob.github.io would share one registrable domain and a
// base-domain match would offer one site's login to the other.
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

struct psl_ctx_st;

namespace tessaryn::url {

class PublicSuffixList {
 public:
  // The system's list (the publicsuffix package, else libpsl's built-in copy), loaded on first
  // use and kept for the life of the process.
  static const PublicSuffixList& system();

  // The distribution's list in the published text form, beside the compiled form libpsl would
  // pick: what system() loads when it can read it.
  static std::string system_file();

  // A list file in the format the list is published in. Error: "public_suffix_list_unreadable".
  static Result<PublicSuffixList> load_file(const std::string& path);

  PublicSuffixList(PublicSuffixList&& other) noexcept;
  PublicSuffixList& operator=(PublicSuffixList&& other) noexcept;
  PublicSuffixList(const PublicSuffixList&) = delete;
  PublicSuffixList& operator=(const PublicSuffixList&) = delete;
  ~PublicSuffixList();

  // The public suffix of a lower-case ASCII host plus the one label before it; nothing when the
  // host is itself a suffix (or the list could not be loaded). The list does not know addresses:
  // callers keep IP hosts away from it.
  std::optional<std::string> registrable_domain(std::string_view ascii_host) const;

 private:
  explicit PublicSuffixList(psl_ctx_st* context) : context_(context) {}
  psl_ctx_st* context_ = nullptr;
};

}  // namespace tessaryn::url
