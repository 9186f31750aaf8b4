/*
 * Generates a small certificate chain with OpenSSL and writes it to a temporary folder for TLS
 * tests. The constructor makes a self-signed CA, has it sign a server certificate, and writes both
 * certificates and the server key; the CA key stays in memory and is gone when construction ends.
 * OpenSSL and file failures pass through check, which turns them into exceptions, while the smart
 * pointers free the OpenSSL objects on the way out.
 */
#include "fakes/test_tls.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

namespace tessaryn::fakes {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test TLS: ") + what);
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context lets values such as "hash" and "keyid:always" be computed from the subject's and
  // issuer's certificates.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  const int added = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so this one is freed here, before the check that may throw.
  X509_EXTENSION_free(ext);
  check(added == 1, "extension");
}

// A certificate for `key`, valid from an hour ago for a day, signed by the issuer (itself when
// `issuer` is null).
Cert new_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, bool is_ca) {
  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  X509* c = cert.get();
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  check(X509_set_version(c, 2) == 1, "version");
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
  // At most 63 bits keeps the serial positive and within eight bytes.
  check(serial && BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(c)) != nullptr,
        "serial");
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 86400);
  check(X509_set_pubkey(c, key) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(c);
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0) == 1,
        "name");
  X509* signer = issuer ? issuer : c;
  check(X509_set_issuer_name(c, X509_get_subject_name(signer)) == 1, "issuer");
  // Order matters for the self-signed CA: the authority identifier is read from the issuer's
  // subject identifier, which is this same certificate. The hash in turn needs the public key set
  // above.
  add_extension(c, signer, NID_subject_key_identifier, "hash");
  add_extension(c, signer, NID_authority_key_identifier, "keyid:always");
  if (is_ca) {
    add_extension(c, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(c, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(c, signer, NID_key_usage, "critical,digitalSignature");
    add_extension(c, signer, NID_ext_key_usage, "serverAuth");
    // Clients match the host against these names, so both loopback forms are listed.
    add_extension(c, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // Signed last, because the signature covers the fields and extensions set above.
  check(X509_sign(c, issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signature");
  return cert;
}

// Writes the certificate if one is given, otherwise the key, unencrypted.
void write_pem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "open PEM file");
  const bool ok = cert ? PEM_write_X509(f, cert) == 1
                       : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // Closing comes first in the condition, so the file is closed even after a failed write, and an
  // error while flushing counts too.
  check(std::fclose(f) == 0 && ok, "write PEM file");
}

}  // namespace

std::string make_temp_folder(const char* prefix) {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR is treated like an unset one.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated buffer.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  check(::mkdtemp(buf.data()) != nullptr, "temporary folder");
  return std::string(buf.data());
}

TestTls::TestTls() : folder_(make_temp_folder("tessaryn-tls")) {
  ca_file_ = folder_ + "/ca.pem";
  cert_file_ = folder_ + "/server.pem";
  key_file_ = folder_ + "/server-key.pem";
  try {
    Key ca_key = new_key();
    Cert ca = new_cert(ca_key.get(), "Tessaryn Test CA", nullptr, nullptr, true);
    Key server_key = new_key();
    Cert server = new_cert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), false);
    write_pem(ca_file_, ca.get(), nullptr);
    write_pem(cert_file_, server.get(), nullptr);
    write_pem(key_file_, nullptr, server_key.get());
  } catch (...) {
    // A constructor that throws gets no destructor call, so the folder is removed here; the error
    // code keeps a failed removal from replacing the original exception.
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
    throw;
  }
}

TestTls::~TestTls() {
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

}  // namespace tessaryn::fakes
