#pragma once
// Throw-away TLS material for loopback tests: a CA and a server certificate it signed for
// 127.0.0.1 and localhost, written as PEM files into a fresh private folder that is removed again
// with the object. Each instance has its own CA key, so one instance's CA does not trust another's
// server.
#include <string>

namespace tessaryn::fakes {

class TestTls {
 public:
  TestTls();  // generates; throws std::runtime_error when OpenSSL fails
  ~TestTls();
  TestTls(const TestTls&) = delete;
  TestTls& operator=(const TestTls&) = delete;

  const std::string& folder() const { return folder_; }
  const std::string& ca_file() const { return ca_file_; }
  const std::string& cert_file() const { return cert_file_; }
  const std::string& key_file() const { return key_file_; }

 private:
  std::string folder_, ca_file_, cert_file_, key_file_;
};

// A fresh private folder under TMPDIR (or /tmp); the caller removes it.
std::string make_temp_folder(const char* prefix);

}  // namespace tessaryn::fakes
