/*
 * Exercises name look-ups at three levels. A fake with canned answers checks what the public
 * operations add around the hooks: literals, filtering, lower-casing and error texts. The system
 * resolver is then asked for names that the machine should know locally. Last, RunWithGiveUp is
 * driven with a call that blocks on a latch, to show that the time limit and the context each end
 * the wait while the call itself is still stuck.
 */
#include "net/resolver.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "base/eventually_testing.h"
#include "net/background_call.h"

namespace marlix::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// For literals known to be valid; the result is dereferenced unchecked.
IpAddr ip(std::string_view text) { return *IpAddr::Parse(text); }

// Answers from its maps and ignores family, deadline and context, so any filtering seen in a test
// was done by the public operations. The records are plain members without locking, which suits
// hooks called in the test's own thread.
class FakeResolver final : public Resolver {
 public:
  // std::less<> lets find() take a string_view without building a string.
  std::map<std::string, std::vector<IpAddr>, std::less<>> names;
  std::map<std::string, std::uint16_t, std::less<>> services;
  // The answer for whatever address is asked; empty stands for an unknown one.
  std::vector<std::string> reverse;
  int name_calls = 0;
  std::string last_service;

 protected:
  Result<std::vector<IpAddr>> ResolveName(const Context&, std::string_view name, LookupFamily,
                                          Deadline) override {
    ++name_calls;
    auto it = names.find(name);
    // The bare cause, as the hooks promise; LookupHost puts "lookup <host>: " in front.
    if (it == names.end()) return Fail("no such host");
    return it->second;
  }
  Result<std::uint16_t> ResolveUdpService(std::string_view name) override {
    // Recorded before the search, so a failed look-up shows its name too.
    last_service = name;
    auto it = services.find(name);
    if (it == services.end()) return Fail("unknown port");
    return it->second;
  }
  Result<std::vector<std::string>> ResolveAddr(const Context&, const IpAddr&, SteadyTime) override {
    if (reverse.empty()) return Fail("no such host");
    return reverse;
  }
};

// Joins with single spaces, in order, so one string comparison checks the content, the order and
// the absence of repeats.
std::string texts(const std::vector<IpAddr>& ips) {
  std::string out;
  for (const IpAddr& a : ips) out += (out.empty() ? "" : " ") + a.String();
  return out;
}

TEST(ResolverTest, LookupHost) {
  FakeResolver r;
  r.names["dual.test"] = {ip("1.2.3.4"), ip("2001:db8::1"), ip("::ffff:1.2.3.4"), ip("5.6.7.8")};
  r.names["v6only.test"] = {ip("2001:db8::2")};
  struct Case {
    std::string_view host;
    LookupFamily family;
    std::string_view want;  // addresses joined by spaces, or the error text
    bool ok;
  };
  const Case kCases[] = {
      {"1.2.3.4", LookupFamily::kIPv4, "1.2.3.4", true},
      {"1.2.3.4", LookupFamily::kAny, "1.2.3.4", true},
      {"::ffff:1.2.3.4", LookupFamily::kIPv4, "1.2.3.4", true},
      {"1.2.3.4", LookupFamily::kIPv6, "lookup 1.2.3.4: no suitable address", false},
      {"::1", LookupFamily::kIPv4, "lookup ::1: no suitable address", false},
      {"::1", LookupFamily::kIPv6, "::1", true},
      {"dual.test", LookupFamily::kAny, "1.2.3.4 2001:db8::1 5.6.7.8", true},
      {"dual.test", LookupFamily::kIPv4, "1.2.3.4 5.6.7.8", true},
      {"dual.test", LookupFamily::kIPv6, "2001:db8::1", true},
      {"v6only.test", LookupFamily::kIPv4, "lookup v6only.test: no suitable address", false},
      {"missing.test", LookupFamily::kAny, "lookup missing.test: no such host", false},
      {"", LookupFamily::kAny, "lookup : no such host", false},
  };
  // Five of the twelve rows get as far as the hook: three for dual.test, one for v6only.test and
  // one for missing.test. A new row with a name changes the count checked below.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.host);
    auto got = r.LookupHost(Context(), c.host, c.family);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(texts(*got), c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
  // Literals and the empty host never reach the name hook.
  EXPECT_EQ(r.name_calls, 5);
  // Comes after the count check because it calls the hook a sixth time.
  EXPECT_EQ(texts(*r.LookupIPv4(Context(), "dual.test")), "1.2.3.4 5.6.7.8");
}

TEST(ResolverTest, LookupUdpPort) {
  FakeResolver r;
  // Stored in lower case, so the Gnutella-SVC row can match only if the service is lower-cased
  // before the hook sees it.
  r.services["gnutella-svc"] = 6346;
  struct Case {
    std::string_view service;
    int want;                // -1: error
    std::string_view error;  // when want is -1
  };
  // 65535 and 65536 sit on either side of the limit, the twenty nines exceed 64 bits, and 12ab
  // starts like a number but has to be treated as a name.
  const Case kCases[] = {
      {"6346", 6346, ""},
      {"+53", 53, ""},
      {"0", 0, ""},
      {"", 0, ""},
      {"65535", 65535, ""},
      {"Gnutella-SVC", 6346, ""},
      {"-1", -1, "address -1: invalid port"},
      {"65536", -1, "address 65536: invalid port"},
      {"99999999999999999999", -1, "address 99999999999999999999: invalid port"},
      {"nope", -1, "lookup udp/nope: unknown port"},
      {"12ab", -1, "lookup udp/12ab: unknown port"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.service);
    auto got = r.LookupUdpPort(c.service);
    // Zero is a valid answer here, so the test is for want >= 0 and not for a positive port.
    if (c.want >= 0) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  // Asked again because the table's last row left 12ab in last_service.
  r.LookupUdpPort("Gnutella-SVC");
  EXPECT_EQ(r.last_service, "gnutella-svc");
}

TEST(ResolverTest, LookupAddrDropsTheTrailingDot) {
  FakeResolver r;
  // The fake's reverse list is still empty, so this takes the error path.
  auto none = r.LookupAddr(Context(), ip("192.0.2.1"), 2s);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "lookup 192.0.2.1: no such host");
  // One name with a final dot and one without: the first has to lose it, the second has to stay
  // whole.
  r.reverse = {"peer.example.", "alias.example"};
  auto names = r.LookupAddr(Context(), ip("192.0.2.1"), 2s);
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, (std::vector<std::string>{"peer.example", "alias.example"}));
}

// The system resolver on names the machine knows from its own files (no name server).
TEST(SystemResolverTest, LocalNamesServicesAndReverse) {
  Resolver& r = SystemResolver();
  auto v4 = r.LookupIPv4(Context(), "localhost", Clock::now() + 5s);
  ASSERT_TRUE(v4.has_value()) << v4.error().message();
  // Searches rather than compares the whole list, as a machine may give localhost further
  // addresses.
  EXPECT_NE(std::find(v4->begin(), v4->end(), IpAddr::V4Loopback()), v4->end());
  for (const IpAddr& a : *v4) EXPECT_TRUE(a.Is4()) << a.String();

  auto names = r.LookupAddr(Context(), IpAddr::V4Loopback(), 2s);
  ASSERT_TRUE(names.has_value()) << names.error().message();
  ASSERT_FALSE(names->empty());
  EXPECT_EQ(names->front(), "localhost");

  EXPECT_FALSE(r.LookupUdpPort("no-such-service-here").has_value());
  // Asks the C library directly, so that a machine without the entry skips the rest instead of
  // failing; the checks above have already run by then.
  if (getservbyname("domain", "udp") == nullptr) {
    GTEST_SKIP() << "no services database on this machine";
  }
  EXPECT_EQ(*r.LookupUdpPort("domain"), 53);
  // Passes through the lower-casing in LookupUdpPort, whatever the case rules of the services
  // database.
  EXPECT_EQ(*r.LookupUdpPort("DOMAIN"), 53);
}

// A call that blocks until the test lets it go, as a name server that never answers.
struct Latch {
  std::promise<void> release;
  // Shared, because several blocked calls wait on the one release. It is initialised from the
  // promise, which therefore has to be declared first.
  std::shared_future<void> released = release.get_future().share();
  // Lets the test see that a call has really begun to block.
  std::atomic<int> entered{0};
};

TEST(RunWithGiveUpTest, ReturnsGivesUpOrFollowsTheContext) {
  // Each copy of the lambda below holds a reference, so the latch outlives the test body if an
  // abandoned call is still finishing.
  auto latch = std::make_shared<Latch>();
  auto blocked = [latch]() -> Result<int> {
    ++latch->entered;
    latch->released.wait();
    return 7;
  };

  // The limit here is merely a guard against hanging; the call returns at once.
  auto quick = RunWithGiveUp<int>(Context(), Clock::now() + marlix::testing::kHangGuard,
                                  [] { return Result<int>(42); });
  ASSERT_TRUE(quick.has_value());
  EXPECT_EQ(*quick, 42);

  // `blocked` returns only once released: the time-out proves the give-up ended the wait.
  auto gave_up = RunWithGiveUp<int>(Context(), Clock::now() + 50ms, blocked);
  ASSERT_FALSE(gave_up.has_value());
  EXPECT_TRUE(gave_up.error().Is(ErrTimeout()));

  auto [ctx, cancel] = WithCancel(Context());
  // Runs in its own thread so that this one can cancel during the wait. The context is captured by
  // an explicit copy, as a C++17 lambda cannot capture a structured binding directly.
  auto pending = std::async(
      std::launch::async, [&, ctx = ctx] { return RunWithGiveUp<int>(ctx, kNoDeadline, blocked); });
  // The timed-out call above accounts for one entry, so two means that this call too is blocked,
  // and cancel() ends a wait under way.
  ASSERT_TRUE(marlix::testing::Eventually([&] { return latch->entered.load() >= 2; }))
      << "the call never started";
  cancel();
  // Checked ahead of get(), which has no time limit of its own.
  ASSERT_TRUE(marlix::testing::ReadyWithin(pending));
  auto canceled = pending.get();
  ASSERT_FALSE(canceled.has_value());
  EXPECT_TRUE(canceled.error().Is(ErrCanceled()));

  // The context is already canceled and the latch still closed, so the error cannot have come from
  // the call finishing.
  auto already = RunWithGiveUp<int>(ctx, kNoDeadline, blocked);
  EXPECT_TRUE(already.error().Is(ErrCanceled()));

  latch->release.set_value();  // let the abandoned calls finish
}

}  // namespace
}  // namespace marlix::net
