/*
 * Drives the chain with two scripted sources and checks whose result comes back, whether UDP was
 * asked and which reason is attached. The steps of a table case share one chain, so the address
 * set remembered in one step decides what the next one does. Two smaller tests cover the joined
 * error and the exact fingerprint text.
 */
#include "peers/bootstrap_fallback.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace marlix::peers {
namespace {

// A source that answers each call with the next scripted outcome and counts its calls.
class scriptedSource final : public bootstrapper {
 public:
  std::optional<Result<BootstrapResult>> next;  // consumed by the next call
  int calls = 0;

  Result<BootstrapResult> Fetch(const Context&) override {
    ++calls;
    // A call the script did not foresee becomes an ordinary failure, which the call count or the
    // expected outcome then exposes.
    if (!next) return Fail("unscripted call");
    Result<BootstrapResult> out = std::move(*next);
    // Moving out of an optional leaves it engaged, so without the reset a second call would return
    // the moved-from result.
    next.reset();
    return out;
  }
};

Result<BootstrapResult> found(std::string url, std::vector<std::string> addresses) {
  BootstrapResult r;
  r.URL = std::move(url);
  r.Addresses = std::move(addresses);
  r.RawLines = static_cast<int>(r.Addresses.size());
  return r;
}
Result<BootstrapResult> failed(std::string_view why) { return Fail(std::string(why)); }

constexpr std::string_view kHTTP = "http://cache.test/gwc";
constexpr std::string_view kUDP = "udp://uhc.test:6346";

struct Step {
  std::optional<Result<BootstrapResult>> http;
  std::optional<Result<BootstrapResult>> udp;  // none: UDP must not be asked
  bool ctx_done = false;
  // Expected outcome: the URL of the result returned, or the error text.
  std::string want;
  // Left empty where the HTTP result is expected; not checked when the step ends in an error.
  std::string want_primary_error = "";
};

struct Case {
  std::string_view name;
  std::vector<Step> steps;  // run in order on one chain
};

TEST(FallbackBootstrapper, Chain) {
  const std::string h(kHTTP), u(kUDP);
  const std::string repeated(kRepeatedPrimaryReason);
  const std::vector<Case> kCases = {
      {"HTTP fails, UDP answers",
       {{failed("h1: request: refused"), found(u, {"8.8.8.8:1"}), false, u,
         "h1: request: refused"}}},
      {"both fail",
       {{failed("h1: down\nh2: down"), failed("uhc: silent"), false,
         "HTTP bootstrap: h1: down\nh2: down\nUDP bootstrap: uhc: silent"}}},
      {"HTTP fails after the context ended",
       {{failed("context canceled"), {}, true, "context canceled"}}},
      {"different sets never ask UDP",
       {{found(h, {"1.1.1.1:1", "2.2.2.2:2"}), {}, false, h},
        {found(h, {"1.1.1.1:1", "3.3.3.3:3"}), {}, false, h},
        {found(h, {"1.1.1.1:1"}), {}, false, h}}},
      {"the same set in another order forces UDP, every time it repeats",
       {{found(h, {"1.1.1.1:1", "2.2.2.2:2"}), {}, false, h},
        {found(h, {"2.2.2.2:2", "1.1.1.1:1"}), found(u, {"9.9.9.9:9"}), false, u, repeated},
        {found(h, {"1.1.1.1:1", "2.2.2.2:2"}), found(u, {"9.9.9.9:9"}), false, u, repeated}}},
      {"a forced UDP failure returns the HTTP result as it was",
       {{found(h, {"1.1.1.1:1"}), {}, false, h},
        {found(h, {"1.1.1.1:1"}), failed("uhc: silent"), false, h},
        {found(h, {"1.1.1.1:1"}), found(u, {"9.9.9.9:9"}), false, u, repeated}}},
      {"an HTTP failure in between keeps the last set",
       {{found(h, {"1.1.1.1:1"}), {}, false, h},
        {failed("h1: down"), found(u, {"9.9.9.9:9"}), false, u, "h1: down"},
        {found(h, {"1.1.1.1:1"}), found(u, {"9.9.9.9:9"}), false, u, repeated}}},
      {"a repeat after the context ended returns HTTP",
       {{found(h, {"1.1.1.1:1"}), {}, false, h}, {found(h, {"1.1.1.1:1"}), {}, true, h}}},
      {"empty sets never count as repeats",
       {{found(h, {}), {}, false, h}, {found(h, {}), {}, false, h}}},
  };
  for (const Case& c : kCases) {
    auto http_owned = std::make_unique<scriptedSource>();
    auto udp_owned = std::make_unique<scriptedSource>();
    // Taken before ownership moves into the chain; the pointers stay valid for as long as the
    // chain lives.
    scriptedSource* http = http_owned.get();
    scriptedSource* udp = udp_owned.get();
    fallbackBootstrapper chain(std::move(http_owned), std::move(udp_owned));
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      const std::string where = std::string(c.name) + ", step " + std::to_string(i + 1);
      http->next = s.http;
      udp->next = s.udp;
      // The counter runs on over the steps of a case, so the check below uses the difference.
      const int udp_calls = udp->calls;
      auto [ctx, cancel] = WithCancel(Context::Background());
      // The scripted sources ignore the context, so a cancelled step exercises the chain's own
      // Done checks.
      if (s.ctx_done) cancel();

      auto got = chain.Fetch(ctx);
      // The result alone cannot show this: when a forced UDP call fails, the HTTP result comes
      // back as if UDP had not been asked.
      EXPECT_EQ(udp->calls - udp_calls, s.udp ? 1 : 0) << where;
      if (!got) {
        EXPECT_EQ(got.error().message(), s.want) << where;
        continue;
      }
      EXPECT_EQ(got->URL, s.want) << where;
      EXPECT_EQ(got->PrimaryError, s.want_primary_error) << where;
      // The result is the source's own, apart from PrimaryError.
      const auto& source = got->URL == h ? *s.http : *s.udp;
      EXPECT_EQ(got->Addresses, source->Addresses) << where;
    }
  }
}

TEST(FallbackBootstrapper, BothFailuresStayRecognisable) {
  auto http = std::make_unique<scriptedSource>();
  auto udp = std::make_unique<scriptedSource>();
  http->next = Fail(Error::Wrap("h1: request", ErrTimeout()));
  udp->next = Fail(Error::Wrap("uhc", ErrClosed()));
  fallbackBootstrapper chain(std::move(http), std::move(udp));
  auto got = chain.Fetch(Context::Background());
  ASSERT_FALSE(got);
  // Each cause lies under two wraps and one join, and Is has to find it through all of them.
  EXPECT_TRUE(got.error().Is(ErrTimeout()));
  EXPECT_TRUE(got.error().Is(ErrClosed()));
}

TEST(BootstrapResultFingerprint, SortedAndJoined) {
  struct Case {
    std::vector<std::string> addresses;
    std::string_view want;
  };
  const Case kCases[] = {
      {{}, ""},
      {{"8.8.8.8:6346"}, "8.8.8.8:6346"},
      {{"9.9.9.9:1", "10.1.1.1:1", "[2a00::1]:1", "1.1.1.1:2"},
       "1.1.1.1:2\n10.1.1.1:1\n9.9.9.9:1\n[2a00::1]:1"},
  };
  for (const Case& c : kCases) {
    BootstrapResult r;
    r.Addresses = c.addresses;
    EXPECT_EQ(bootstrapResultFingerprint(r), c.want);
  }
}

}  // namespace
}  // namespace marlix::peers
