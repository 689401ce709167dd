/*
 * Makes throwaway certificates with OpenSSL and answers HTTPS GETs on a loopback port with
 * whatever the test last set. Construction runs in a fixed order: certificates are generated,
 * written out as PEM files, loaded by the server from those paths, and then a port is bound and a
 * listening thread started. The request handler runs on the server's threads and shares the answer
 * and the recorded headers with the test's thread under one mutex. Destruction stops the listener
 * and joins its thread before the shared state goes away.
 */
#include "updatecheck/release_server_testing.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/eventually_testing.h"
#include "base/mutex.h"

namespace marlix::updatecheck::testing {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// A failure is recorded but does not end the test, and the caller then receives a null key.
Key newKey() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) ADD_FAILURE() << "EC key generation failed";
  return key;
}

// `value` uses OpenSSL's configuration syntax, where a leading "critical," marks the extension
// critical. The assertion returns from this function alone, so makeCert carries on after a
// failure.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr) << value;
  // X509_add_ext appends a copy (-1 means at the end), so the extension made here still has to be
  // freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `subject_cn` with `key`, signed by `issuer_key` under `issuer` (itself
// when null).
Cert makeCert(const char* subject_cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
              bool authority, long serial) {
  Cert cert(X509_new());
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Both offsets are seconds from now. The certificate is valid from an hour ago until 24 hours
  // ahead, so a clock slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(subject_cn), -1, -1, 0);
  // For a self-signed certificate the issuer name is read back from the certificate itself, so the
  // subject name must be set before this point.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (authority) {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    // The client connects by IP address, which is matched against an IP entry in the subject
    // alternative name, not against the common name.
    addExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1");
    addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  }
  // Signing comes last because the signature covers the fields and extensions set above; a later
  // change would invalidate it.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) ADD_FAILURE() << "signing failed";
  return cert;
}

std::string pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's own buffer, so the text is copied before BIO_free releases it.
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

std::string pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // With no cipher given the key is written unencrypted, so the server can load it without a
  // password.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
  // The temporary stream closes at the end of the statement, so the file is complete before
  // anything reads it.
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

// The authority is made and returned in both cases. When `signed_by_authority` is false the server
// certificate is signed with its own key, so the returned authority does not vouch for it. The
// authority's private key is dropped on return.
TestCertificates MakeTestCertificates(bool signed_by_authority) {
  Key ca_key = newKey();
  Cert ca = makeCert("Marlix test authority", ca_key.get(), nullptr, ca_key.get(), true, 1);
  Key server_key = newKey();
  Cert server = signed_by_authority
                    ? makeCert("127.0.0.1", server_key.get(), ca.get(), ca_key.get(), false, 2)
                    : makeCert("127.0.0.1", server_key.get(), nullptr, server_key.get(), false, 2);
  return {pem(ca.get()), pem(server.get()), pem(server_key.get())};
}

struct ReleaseServer::Impl {
  std::filesystem::path authority;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
  mutable Mutex mu;
  // Until Answer is called, a request gets 200 with an empty body.
  int status GUARDED_BY(mu) = 200;
  std::string body GUARDED_BY(mu);
  std::string location GUARDED_BY(mu);
  std::string user_agent GUARDED_BY(mu);
  std::string accept GUARDED_BY(mu);
};

ReleaseServer::ReleaseServer(const std::filesystem::path& dir, bool signed_by_authority)
    : impl_(std::make_unique<Impl>()) {
  std::filesystem::create_directories(dir);
  TestCertificates certs = MakeTestCertificates(signed_by_authority);
  impl_->authority = dir / "authority.pem";
  writeFile(impl_->authority, certs.authority_pem);
  writeFile(dir / "server.pem", certs.server_cert_pem);
  writeFile(dir / "server.key", certs.server_key_pem);
  impl_->server = std::make_unique<httplib::SSLServer>((dir / "server.pem").c_str(),
                                                       (dir / "server.key").c_str());
  Impl* impl = impl_.get();
  // The pattern matches any path, so a test may ask for whatever URL it likes. The handler
  // captures `this` for the request counter, and so relies on the object staying where it was
  // built.
  impl_->server->Get(".*", [this, impl](const httplib::Request& req, httplib::Response& res) {
    // The counter is atomic and raised outside the lock, which lets Requests() read it without the
    // mutex.
    ++requests_;
    MutexLock lock(impl->mu);
    impl->user_agent = req.get_header_value("User-Agent");
    impl->accept = req.get_header_value("Accept");
    res.status = impl->status;
    if (!impl->location.empty()) res.set_header("Location", impl->location);
    res.set_content(impl->body, "application/json");
  });
  // Binding happens here rather than on the thread, so the port chosen by the system is known
  // before URL() can be called.
  impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
  EXPECT_GT(impl_->port, 0);
  impl_->thread = std::thread([impl] { impl->server->listen_after_bind(); });
  // Waiting for the accept loop means that a test's first request, and the destructor's stop, meet
  // a running server.
  EXPECT_TRUE(marlix::testing::Eventually([&] { return impl_->server->is_running(); }))
      << "the release server did not start";
}

ReleaseServer::~ReleaseServer() {
  // Stopping makes listen_after_bind return, which lets the join finish. The thread uses Impl
  // through a raw pointer, so it must end before Impl is destroyed.
  impl_->server->stop();
  impl_->thread.join();
}

std::string ReleaseServer::URL(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

std::string ReleaseServer::AuthorityFile() const { return impl_->authority.string(); }

void ReleaseServer::Answer(int status, std::string body, std::string location) {
  // The three parts change under one lock, so a request sees either the old answer or the new one,
  // never a mix. Omitting `location` clears an earlier redirect.
  MutexLock lock(impl_->mu);
  impl_->status = status;
  impl_->body = std::move(body);
  impl_->location = std::move(location);
}

std::string ReleaseServer::LastUserAgent() const {
  // The copy is made under the lock; it is empty until a first request has arrived.
  MutexLock lock(impl_->mu);
  return impl_->user_agent;
}

std::string ReleaseServer::LastAccept() const {
  MutexLock lock(impl_->mu);
  return impl_->accept;
}

}  // namespace marlix::updatecheck::testing
