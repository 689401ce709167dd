/*
 * Computes SHA-1 and SHA-256 through OpenSSL's EVP interface and draws random bytes from its
 * generator. The one-shot functions and both hashers share templated helpers that differ only in
 * the digest and its length. Digest failures abort the process, while a failing random source
 * comes back as an error value.
 */
#include "base/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace marlix {
namespace {

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "marlix: %s failed in the digest library\n", what);
  std::abort();
}

// Fetching a digest costs about as much as hashing a few KiB, so each one is fetched
// once for the life of the process (and deliberately never freed).
const EVP_MD* sha1Md() {
  // Initialisation of a local static runs once even when several threads arrive together; the
  // others wait for it.
  static const EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    if (m == nullptr) fatal("fetching SHA-1");
    return m;
  }();
  return md;
}

const EVP_MD* sha256Md() {
  static const EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (m == nullptr) fatal("fetching SHA-256");
    return m;
  }();
  return md;
}

// N must be the length of the digest that md produces, 20 or 32 here, since the library writes
// that many bytes into the array.
template <std::size_t N>
std::array<std::uint8_t, N> oneShot(const EVP_MD* md, ByteView data) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N)
    fatal("one-shot digest");
  return out;
}

detail::EvpMdCtxPtr newContext(const EVP_MD* md) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) fatal("allocating a digest context");
  if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1) {
    // The context has no owning pointer yet, so it is released by hand.
    EVP_MD_CTX_free(ctx);
    fatal("starting a digest");
  }
  return detail::EvpMdCtxPtr(ctx);
}

EVP_MD_CTX* evp(const detail::EvpMdCtxPtr& p) { return p.get(); }

void update(const detail::EvpMdCtxPtr& ctx, ByteView data) {
  if (data.empty()) return;
  if (EVP_DigestUpdate(evp(ctx), data.data(), data.size()) != 1) fatal("updating a digest");
}

// Ends the digest and starts a new one on the same context. Without the restart, a finished
// context could not take further updates.
template <std::size_t N>
std::array<std::uint8_t, N> finish(const detail::EvpMdCtxPtr& ctx, const EVP_MD* md) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(evp(ctx), out.data(), &len) != 1 || len != N) fatal("finishing a digest");
  if (EVP_DigestInit_ex2(evp(ctx), md, nullptr) != 1) fatal("restarting a digest");
  return out;
}

}  // namespace

void detail::EvpMdCtxDeleter::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Sha1Digest Sha1(ByteView data) { return oneShot<20>(sha1Md(), data); }
Sha256Digest Sha256(ByteView data) { return oneShot<32>(sha256Md(), data); }

Sha1Hasher::Sha1Hasher() : ctx_(newContext(sha1Md())) {}
void Sha1Hasher::Update(ByteView data) { update(ctx_, data); }
Sha1Digest Sha1Hasher::Final() { return finish<20>(ctx_, sha1Md()); }

Sha256Hasher::Sha256Hasher() : ctx_(newContext(sha256Md())) {}
void Sha256Hasher::Update(ByteView data) { update(ctx_, data); }
Sha256Digest Sha256Hasher::Final() { return finish<32>(ctx_, sha256Md()); }

Result<> FillRandom(std::span<std::uint8_t> buf) {
  // An empty buffer succeeds without asking the source. A 3 GiB buffer takes two rounds:
  // 2147483647 bytes, then the remaining 1073741825.
  while (!buf.empty()) {
    // RAND_bytes takes an int length.
    std::size_t n = std::min<std::size_t>(buf.size(), INT_MAX);
    if (RAND_bytes(buf.data(), static_cast<int>(n)) != 1) {
      // Takes the oldest queued error, then empties this thread's queue so that leftovers are not
      // blamed on a later OpenSSL call.
      unsigned long code = ERR_get_error();
      ERR_clear_error();
      char text[256] = "unknown error";
      if (code != 0) ERR_error_string_n(code, text, sizeof text);
      return Fail(std::string("read secure random: ") + text);
    }
    buf = buf.subspan(n);
  }
  return {};
}

Result<Bytes> RandomBytes(std::size_t n) {
  Bytes out(n);
  // On failure the partly filled buffer is dropped, so a caller never receives it.
  if (auto r = FillRandom(out); !r) return Fail(r.error());
  return out;
}

}  // namespace marlix
