// A local HTTPS release endpoint for tests: a test certificate authority made afresh with
// OpenSSL, a server certificate for 127.0.0.1 signed by it, and a server on a loopback port
// whose answer the test sets.
//
// Thread-safety: Answer and the accessors are safe while the server runs.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace marlix::updatecheck::testing {

// PEM texts of a certificate authority and of a server certificate (with its key) for the
// IP 127.0.0.1. With `signed_by_authority` false the server certificate signs itself, so a
// client that trusts only the authority must refuse it.
struct TestCertificates {
  std::string authority_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};
TestCertificates MakeTestCertificates(bool signed_by_authority = true);

class ReleaseServer {
 public:
  // Writes the certificates to `dir` and starts serving on 127.0.0.1.
  explicit ReleaseServer(const std::filesystem::path& dir, bool signed_by_authority = true);
  ~ReleaseServer();

  // "https://127.0.0.1:<port><path>".
  std::string URL(std::string_view path = "/update.php") const;
  // The authority's PEM file, for CheckerOptions::ca_file.
  std::string AuthorityFile() const;

  // What every request gets from now on; `location` set makes it a redirect.
  void Answer(int status, std::string body, std::string location = "");
  int Requests() const { return requests_.load(); }
  // The User-Agent and Accept headers of the last request.
  std::string LastUserAgent() const;
  std::string LastAccept() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<int> requests_{0};
};

}  // namespace marlix::updatecheck::testing
