// The range client against scripted loopback peers (the test-only switch admits loopback).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/eventually_testing.h"
#include "base/temp_dir_testing.h"
#include "base/text.h"
#include "downloads/detail/range_fetch.h"
#include "downloads/detail/scripted_peer_testing.h"
#include "downloads/downloads_testing.h"
#include "downloads/manager.h"

namespace marlix::downloads {
namespace {

using marlix::testing::PeerLink;
using marlix::testing::PeerReply;
using marlix::testing::PeerRequest;
using marlix::testing::ScriptedPeer;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Strings = std::vector<std::string>;

// Has the 32 base32 characters of a SHA-1, so a URN with it is refused for its value and not for
// its form.
constexpr std::string_view kOtherSHA1 = "QRSTUVWXYZ234567ABCDEFGHIJKLMNOP";

// Byte i is (7i + 3) mod 256, so the content starts 3, 10, 17. Since 7 is odd, 256 neighbouring
// bytes all differ, and a piece that is off by one or joined in the wrong place does not compare
// equal. The pattern repeats every 256 bytes.
std::string contentOf(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + 3) & 0xff);
  return s;
}

std::string text(ByteView b) { return std::string(AsText(b)); }

// The asked range of a "bytes=a-b" header.
std::pair<std::int64_t, std::int64_t> askedRange(const PeerRequest& req) {
  std::smatch m;
  const std::string range = req.Header("Range");
  // The whole header value must match. Anything else gives -1 for both ends, which no valid
  // request can contain.
  if (!std::regex_match(range, m, std::regex(R"(bytes=(\d+)-(\d+))"))) return {-1, -1};
  return {std::stoll(m[1]), std::stoll(m[2])};
}

// A 206 reply for the asked range, cut to at most `most` bytes.
std::string rangeReply(const PeerRequest& req, std::string_view content,
                       std::int64_t most = 1 << 30, net::HttpHeaders extra = {}) {
  auto [first, last] = askedRange(req);
  // For a request of 100-299 and most = 100, last becomes min(299, 199) = 199. The default of most
  // is larger than any content here and leaves the asked end alone. Content-Range then states the
  // shortened range, with the size of the full content.
  last = std::min(last, first + most - 1);
  extra.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", first, last, content.size()));
  return PeerReply("206 Partial Content", extra, content.substr(first, last - first + 1));
}

// Gives every test its own directory and a manager opened on config(). A test that needs other
// settings changes a copy of the config and calls open again, which replaces the manager.
class RangeClientTest : public ::testing::Test {
 protected:
  Config config() {
    Config c;
    c.DownloadsDir = (dir_.path() / "downloads").string();
    c.StateDir = (dir_.path() / "state").string();
    c.ChunkSize = 65536;
    // Long enough that no peer that answers runs into it. The tests of the time-outs set a short
    // one of their own.
    c.RequestTimeout = seconds(20);
    c.SourceFailureLimit = 3;
    c.QueueCapacity = 8;
    c.MaximumFileSize = 1 << 30;
    c.NetworkMode = "dual";
    // The scripted peers listen on loopback, which fetchChunk refuses unless private addresses are
    // allowed.
    c.allow_private = true;
    return c;
  }
  // Returns void because the ASSERT macros leave the function with a plain return. A failure here
  // ends open and not the test that called it.
  void open(Config c) {
    auto m = Manager::New(std::move(c), Logger());
    ASSERT_TRUE(m) << m.error().message();
    manager_ = std::move(*m);
  }
  void SetUp() override { open(config()); }

  // The same kSHA1 serves all contents: the range client compares it with the reply's URN header
  // but never hashes the body against it. The index is not 0 by default, so the legacy fallback is
  // possible unless a test rules it out.
  Job jobFor(const ScriptedPeer& peer, std::int64_t size, std::uint32_t index = 5) {
    Source s;
    s.Endpoint = peer.Endpoint();
    s.Index = index;
    return Job{"file name.bin", size, std::string(kSHA1), {s}};
  }
  // Leaves the arrival counter and the SHA-256 at their defaults. The job must have at least one
  // source.
  detail::FetchOutcome fetch(const Job& job, std::int64_t start, std::int64_t end) {
    return manager_->fetchChunk(Context::Background(), start, end, job, job.Sources[0]);
  }
  std::uint64_t downloadedBytes() { return manager_->TakeSnapshot().DownloadedBytes; }

  marlix::testing::TempDir dir_;
  // For a manager opened on a fake clock; outlives it.
  FakeClock fake_clock_;
  // Members are destroyed in reverse order, so the manager is gone before the directory that holds
  // its downloads and state is removed.
  std::unique_ptr<Manager> manager_;
};

// Follows the loop of fetchPathSequence through a source that sends at most 100 bytes at a time:
// the replies bring 0-99, 100-199 and 200-299, and each request still asks up to byte 299.
TEST_F(RangeClientTest, AShortReplyIsFollowedByARequestForTheRest) {
  const std::string content = contentOf(1000);
  ScriptedPeer peer(
      [&](const PeerRequest& req, PeerLink& link) { link.Write(rangeReply(req, content, 100)); });
  const Job job = jobFor(peer, 1000);
  auto got = fetch(job, 0, 299);
  ASSERT_TRUE(got.ok()) << got.error->message();
  EXPECT_EQ(text(got.result.data), content.substr(0, 300));
  EXPECT_EQ(got.result.range_requests, 3);
  EXPECT_EQ(got.status, 206);
  auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].Header("Range"), "bytes=0-299");
  EXPECT_EQ(requests[1].Header("Range"), "bytes=100-299");
  EXPECT_EQ(requests[2].Header("Range"), "bytes=200-299");
  // One connection carried them all.
  EXPECT_EQ(peer.Accepted(), 1);
  // Equal to the size of the chunk, so no byte was fetched twice.
  EXPECT_EQ(downloadedBytes(), 300u);
}

// Each case breaks one rule: a start after the asked one, an end past it, another file size, an
// unknown size, another unit, and no header at all. The body has the right 200 bytes every time,
// so only the header can cause the refusal.
TEST_F(RangeClientTest, RefusedContentRanges) {
  // Asked: 100-299 of 1000.
  struct Case {
    std::string content_range;  // "" sends none
    std::string want;
  } cases[] = {
      {"bytes 101-299/1000",
       "Content-Range \"bytes 101-299/1000\" is not a valid subset of requested 100-299/1000"},
      {"bytes 100-300/1000",
       "Content-Range \"bytes 100-300/1000\" is not a valid subset of requested 100-299/1000"},
      {"bytes 100-299/1001",
       "Content-Range \"bytes 100-299/1001\" is not a valid subset of requested 100-299/1000"},
      {"bytes 100-299/*", "invalid Content-Range \"bytes 100-299/*\""},
      {"pages 100-299/1000", "invalid Content-Range \"pages 100-299/1000\""},
      {"", "missing Content-Range header"},
  };
  const std::string content = contentOf(1000);
  for (const Case& c : cases) {
    ScriptedPeer peer([&](const PeerRequest&, PeerLink& link) {
      net::HttpHeaders h;
      if (!c.content_range.empty()) h.emplace_back("Content-Range", c.content_range);
      // An alternate location in a reply that is otherwise refused, to show that it is kept.
      h.emplace_back("X-Alt", "8.8.8.8:6346");
      link.Write(PeerReply("206 Partial Content", h, content.substr(100, 200)));
    });
    auto got = fetch(jobFor(peer, 1000), 100, 299);
    ASSERT_FALSE(got.ok()) << c.content_range;
    EXPECT_EQ(got.error->message(), c.want);
    EXPECT_TRUE(got.result.data.empty());
    // fetchPath stores the locations before rangeLength judges the reply, so they come back along
    // with the error.
    EXPECT_EQ(got.result.alt_endpoints, Strings{"8.8.8.8:6346"});
    // The status is 206, which does not mean an unknown URN. The source has an index, yet no
    // legacy request follows.
    EXPECT_EQ(peer.RequestCount(), 1u);
  }
}

// The paths column lists the requests the peer must see, in order. 400, 404 and 410 lead to a
// second request by index; a 500 does not, nor does a 404 from a source with index 0. The last
// case fails both ways and must report both errors.
TEST_F(RangeClientTest, LegacyFallbackOnlyForUnknownURNs) {
  struct Case {
    int urn_status;
    std::uint32_t index;
    bool legacy_ok;
    Strings paths;
    std::string error;  // "" for success
  } cases[] = {
      {404,
       5,
       true,
       {"/uri-res/N2R?urn:sha1:" + std::string(kSHA1), "/get/5/file%20name.bin/"},
       ""},
      {400,
       5,
       true,
       {"/uri-res/N2R?urn:sha1:" + std::string(kSHA1), "/get/5/file%20name.bin/"},
       ""},
      {410,
       7,
       true,
       {"/uri-res/N2R?urn:sha1:" + std::string(kSHA1), "/get/7/file%20name.bin/"},
       ""},
      {404,
       0,
       true,
       {"/uri-res/N2R?urn:sha1:" + std::string(kSHA1)},
       "expected HTTP 206 for range or HTTP 200 for a whole-file request, received 404 Not Found"},
      {500,
       5,
       true,
       {"/uri-res/N2R?urn:sha1:" + std::string(kSHA1)},
       "expected HTTP 206 for range or HTTP 200 for a whole-file request, received 500 Oops"},
      {404,
       5,
       false,
       {"/uri-res/N2R?urn:sha1:" + std::string(kSHA1), "/get/5/file%20name.bin/"},
       "URN request failed (expected HTTP 206 for range or HTTP 200 for a whole-file request, "
       "received 404 Not Found); legacy fallback failed: expected HTTP 206 for range or HTTP 200 "
       "for a whole-file request, received 410 Gone"},
  };
  const std::string content = contentOf(1000);
  for (const Case& c : cases) {
    ScriptedPeer peer([&](const PeerRequest& req, PeerLink& link) {
      // The target tells the two kinds of request apart: the URN request gets the status of the
      // case, the other one is the fallback.
      if (req.target.starts_with("/uri-res/")) {
        const std::string reason = c.urn_status == 404   ? "Not Found"
                                   : c.urn_status == 400 ? "Bad Request"
                                   : c.urn_status == 410 ? "Gone"
                                                         : "Oops";
        link.Write(PeerReply(fmt::format("{} {}", c.urn_status, reason), {}));
      } else if (c.legacy_ok) {
        link.Write(rangeReply(req, content));
      } else {
        link.Write(PeerReply("410 Gone", {}));
      }
    });
    auto got = fetch(jobFor(peer, 1000, c.index), 0, 99);
    Strings paths;
    for (const auto& r : peer.Requests()) paths.push_back(r.target);
    EXPECT_EQ(paths, c.paths) << c.urn_status << "/" << c.index;
    // Two paths mean the fallback ran. The flag must be set then even if the fallback failed.
    EXPECT_EQ(got.result.used_legacy, c.paths.size() == 2);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error->message();
      EXPECT_EQ(text(got.result.data), content.substr(0, 100));
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error->message(), c.error);
    }
  }
}

// Covers the temporary refusals of fetchPath. The first two cases differ only in X-Queued: without
// it the 503 means that the range is not there, with it the source has queued us. All of them must
// be marked temporary, so that the source can be tried again.
TEST_F(RangeClientTest, BusyQueuedAndPartialSources) {
  struct Case {
    std::string status;
    net::HttpHeaders headers;
    std::string error;
    bool range_unavailable;
    bool partial;
    std::string position;
    Duration retry;
  } cases[] = {
      {"503 Service Unavailable",
       {{"X-Available-Ranges", "bytes 0-99, 500-599"}},
       "PFSP source does not currently have requested range",
       true,
       true,
       "",
       {}},
      {"503 Service Unavailable",
       {{"X-Available-Ranges", "bytes 0-99, 500-599"}, {"X-Queued", "position=3; pollMin=10"}},
       "remote source queued/unavailable with HTTP 503 Service Unavailable",
       false,
       true,
       "3",
       seconds(10)},
      {"503 Busy",
       {{"Retry-After", "12"}},
       "remote source queued/unavailable with HTTP 503 Busy",
       false,
       false,
       "",
       seconds(12)},
      {"429 Too Many Requests",
       {},
       "remote source queued/unavailable with HTTP 429 Too Many Requests",
       false,
       false,
       "",
       seconds(5)},
      {"409 Conflict",
       {{"Retry-After", "90"}},
       "remote source busy/conflict with HTTP 409 Conflict",
       false,
       false,
       "",
       seconds(30)},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer(
        [&](const PeerRequest&, PeerLink& link) { link.Write(PeerReply(c.status, c.headers)); });
    // 200-299 lies between the two ranges the partial sources announce, 0-99 and 500-599.
    auto got = fetch(jobFor(peer, 1000), 200, 299);
    ASSERT_FALSE(got.ok()) << c.status;
    EXPECT_EQ(got.error->message(), c.error);
    EXPECT_TRUE(got.result.temporary);
    EXPECT_EQ(got.result.range_unavailable, c.range_unavailable) << c.error;
    EXPECT_EQ(got.result.partial_source, c.partial) << c.error;
    EXPECT_EQ(got.result.queue_position, c.position);
    // The wait comes from pollMin or Retry-After where one is given, but 90 seconds are cut to 30,
    // and a 429 with neither gives 5. For a missing range no delay is worked out, so it stays
    // zero.
    EXPECT_EQ(got.result.retry_after, c.retry) << c.error;
    if (c.partial) {
      EXPECT_EQ(got.result.available_ranges, (std::vector<ByteRange>{{0, 99}, {500, 599}}));
    }
    EXPECT_FALSE(got.result.used_legacy);
    // The source has an index, but a temporary refusal must not set off the legacy request.
    EXPECT_EQ(peer.RequestCount(), 1u);
  }
}

TEST_F(RangeClientTest, AConflictingContentURNFailsBeforeTheBody) {
  // The headers come, the body never does: reading it would end only at the idle time-out.
  ScriptedPeer peer([](const PeerRequest&, PeerLink& link) {
    link.Write(
        "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-99/1000\r\n"
        "Content-Length: 100\r\nX-Gnutella-Content-URN: urn:sha1:" +
        std::string(kOtherSHA1) + "\r\n\r\n");
  });
  auto c = config();
  // Far longer than the test should take: if the client waited for the body before checking the
  // URN, the test would stall and then fail with another message.
  c.RequestTimeout = seconds(60);
  open(c);
  auto got = fetch(jobFor(peer, 1000), 0, 99);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error->message(), "source returned conflicting X-Gnutella-Content-URN \"urn:sha1:" +
                                      std::string(kOtherSHA1) + "\"");
  EXPECT_EQ(downloadedBytes(), 0u);

  // The same reply naming our file (among others, in any case) is read.
  const std::string content = contentOf(1000);
  ScriptedPeer good([&](const PeerRequest& req, PeerLink& link) {
    // The header names two files. Ours comes in lower case inside a bitprint and the other follows
    // as a plain SHA-1; one match is enough, whatever else is listed.
    link.Write(rangeReply(
        req, content, 1 << 30,
        {{"X-Gnutella-Content-URN",
          "urn:bitprint:" + AsciiToLower(kSHA1) + ".TIGER, urn:sha1:" + std::string(kOtherSHA1)}}));
  });
  auto ok = fetch(jobFor(good, 1000), 0, 99);
  ASSERT_TRUE(ok.ok()) << ok.error->message();
}

// The peer sends half of the promised 100 bytes and keeps the connection open, so neither the end
// of the stream nor a closed link can end the read. The first bytes renew the deadline, and the
// next wait runs into it.
TEST_F(RangeClientTest, AStalledBodyFailsAfterTheIdleTimeout) {
  const std::string content = contentOf(1000);
  ScriptedPeer peer([&](const PeerRequest&, PeerLink& link) {
    link.Write(
        "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-99/1000\r\n"
        "Content-Length: 100\r\n\r\n" +
        content.substr(0, 50));
  });
  auto c = config();
  c.RequestTimeout = milliseconds(300);
  open(c);
  auto got = fetch(jobFor(peer, 1000), 0, 99);
  ASSERT_FALSE(got.ok());
  // The front part is added by fetchPath, the rest comes from readRangePayload, with the time-out
  // formatted from the config.
  EXPECT_EQ(got.error->message(), "read HTTP range: HTTP range body made no progress for 300ms");
  // What arrived stays counted.
  EXPECT_EQ(downloadedBytes(), 50u);
}

// The peer accepts the request and writes nothing, so the header deadline ends the wait and not
// the one for the body.
TEST_F(RangeClientTest, NoReplyHeadWithinTheRequestTimeout) {
  ScriptedPeer peer([](const PeerRequest&, PeerLink&) {});
  auto c = config();
  c.RequestTimeout = milliseconds(300);
  open(c);
  auto got = fetch(jobFor(peer, 1000), 0, 99);
  ASSERT_FALSE(got.ok());
  // The status is set only from a reply, and there was none.
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.error->message(),
            "HTTP response made no progress for 300ms: Get \"http://" + peer.Endpoint() +
                "/uri-res/N2R?urn:sha1:" + std::string(kSHA1) + "\": context deadline exceeded");
}

// Neighbouring chunks are fetched one after another: 0-65535, 65536-131071 and 131072-196607. Each
// body is read to its end before the next request, which lets the connection be used again.
TEST_F(RangeClientTest, ThreeChunksOverOneAcceptedConnection) {
  const std::string content = contentOf(3 * 65536);
  ScriptedPeer peer(
      [&](const PeerRequest& req, PeerLink& link) { link.Write(rangeReply(req, content)); });
  const Job job = jobFor(peer, static_cast<std::int64_t>(content.size()));
  for (int i = 0; i < 3; ++i) {
    auto got = fetch(job, i * 65536, i * 65536 + 65535);
    ASSERT_TRUE(got.ok()) << got.error->message();
    EXPECT_EQ(text(got.result.data), content.substr(i * 65536, 65536));
    EXPECT_EQ(got.result.range_requests, 1);
  }
  EXPECT_EQ(peer.Accepted(), 1);
  EXPECT_EQ(peer.RequestCount(), 3u);
}

TEST_F(RangeClientTest, ALimitOf64KiBPerSecondIsHeld) {
  // The first block goes at once; every later one waits for its share of the rate. The
  // limiter's waits run on the manager's clock, which moves only to their ends: the time
  // the fetch took on it is what the limit booked, however slow the machine.
  constexpr std::int64_t kSize = 256 * 1024;
  constexpr std::int64_t kRate = 64 * 1024;
  FakeClock& clock = fake_clock_;
  Config c = config();
  c.clock = &clock;
  open(std::move(c));
  const std::string content = contentOf(kSize);
  ScriptedPeer peer(
      [&](const PeerRequest& req, PeerLink& link) { link.Write(rangeReply(req, content)); });
  ASSERT_TRUE(manager_->SetDownloadSpeedLimitKiB(64));
  const std::int64_t block = manager_->DownloadLimiter()->SuggestedChunk(detail::kBodyBlock);
  // A quarter of a second at 64 KiB per second is 16 KiB, which is less than the client's normal
  // block. The bounds at the end are worked out from this block.
  ASSERT_EQ(block, 16 * 1024);
  const SteadyTime t0 = clock.SteadyNow();
  // The fetch blocks in the limiter's waits until the clock moves, so it needs a thread of its own
  // while this one drives the clock.
  auto fetching =
      std::async(std::launch::async, [&] { return fetch(jobFor(peer, kSize), 0, kSize - 1); });
  // The connection's idle timer, once it is back in the pool, is far past the horizon.
  marlix::testing::DriveClockUntil(
      clock, [&] { return marlix::testing::ReadyWithin(fetching, Duration::zero()); },
      t0 + std::chrono::seconds(10));
  auto got = fetching.get();
  ASSERT_TRUE(got.ok()) << got.error->message();
  EXPECT_EQ(text(got.result.data), content);
  // In bytes: what the rate allows over the time the limiter booked on the fake clock covers
  // every byte past the first block (never faster than the limit), and no more than the
  // whole file (no wait beyond its share).
  const std::int64_t booked_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.SteadyNow() - t0).count();
  // With full blocks the file takes 16 reads. If 15 of them are paced at 250 ms each, 3750 ms are
  // booked and 65536 * 3750 / 1000 = 245760, the lower bound. With all 16 paced it is 4000 ms and
  // 262144, the upper bound. Both lie well before the 10 second horizon.
  const std::int64_t allowed = kRate * booked_ms / 1000;
  EXPECT_GE(allowed, kSize - block);
  EXPECT_LE(allowed, kSize);
}

// One head breaks the limit on lines and the other the limit on bytes, each without breaking the
// other: 101 short lines stay far below 65536 bytes, and the long value sits on a single line.
TEST_F(RangeClientTest, OversizedReplyHeadersAreRefused) {
  struct Case {
    std::string head;
    std::string cause;
  } cases[] = {
      {[] {
         // A lambda called on the spot, since building the head needs a loop inside the
         // initializer.
         std::string s = "HTTP/1.1 206 Partial Content\r\n";
         for (int i = 0; i < 101; ++i) s += fmt::format("X-Pad-{}: x\r\n", i);
         return s + "\r\n";
       }(),
       "read reply headers: header block exceeds 100 lines"},
      {"HTTP/1.1 206 Partial Content\r\nX-Alt: " + std::string(70000, '1') + "\r\n\r\n",
       "read reply headers: header block exceeds 65536 bytes"},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer([&](const PeerRequest&, PeerLink& link) { link.Write(c.head); });
    auto got = fetch(jobFor(peer, 1000), 0, 99);
    ASSERT_FALSE(got.ok());
    // The client fails before it hands over a reply, so fetchPath has no status to store and
    // passes the client's error on unchanged.
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.error->message(), "Get \"http://" + peer.Endpoint() + "/uri-res/N2R?urn:sha1:" +
                                        std::string(kSHA1) + "\": " + c.cause);
  }
}

// Compares the complete request heads, so a change in the order, spelling or number of the headers
// shows up here. The second request differs from the first only in its range and in our own
// location at the front of X-Alt.
TEST_F(RangeClientTest, RequestHeadersOfferAlternateLocations) {
  const std::string content = contentOf(1000);
  ScriptedPeer peer(
      [&](const PeerRequest& req, PeerLink& link) { link.Write(rangeReply(req, content)); });
  auto c = config();
  std::string asked_for;
  c.AltLocations = [&](const ContentID& id, const std::string& endpoint, int limit) {
    asked_for = fmt::format("{} {} {}", id.String(), endpoint, limit);
    // The blank entry and the repeated one must both be gone from the header, which leaves two
    // locations in their first order.
    return Strings{"8.8.8.8:6346", " ", "8.8.4.4:6346", "8.8.8.8:6346"};
  };
  c.SelfAltLocation = [](const ContentID&, const std::string&) {
    // The spaces around it must be trimmed before it goes into the header.
    return std::string(" 9.9.9.9:6346 ");
  };
  open(c);
  const Job job = jobFor(peer, 1000);
  // The download is not registered as active yet, so hasShareablePartial is false and
  // SelfAltLocation is not asked.
  ASSERT_TRUE(fetch(job, 0, 99).ok());
  // Our own location is offered only once the download holds chunks it can share.
  manager_->beginActive(job, [] {});
  manager_->updateActiveShareable(ContentIDOf(job), 1);
  ASSERT_TRUE(fetch(job, 100, 199).ok());

  // Holds the arguments of the latest call: the content as SHA-1 and size, the source that is
  // being asked, and the limit of 10.
  EXPECT_EQ(asked_for, fmt::format("{}:1000 {} 10", kSHA1, peer.Endpoint()));
  const auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string common_head = fmt::format(
      "Host: {}\r\nUser-Agent: Marlix/1.0.2\r\nAccept: */*\r\nConnection: Keep-Alive\r\n",
      peer.Endpoint());
  const std::string tail =
      fmt::format("X-Gnutella-Content-Urn: urn:sha1:{}\r\nX-Queue: 1.0\r\n\r\n", kSHA1);
  EXPECT_EQ(requests[0].head,
            fmt::format("GET /uri-res/N2R?urn:sha1:{} HTTP/1.1\r\n", kSHA1) + common_head +
                "Range: bytes=0-99\r\nX-Alt: 8.8.8.8:6346,8.8.4.4:6346\r\n" + tail);
  EXPECT_EQ(requests[1].head,
            fmt::format("GET /uri-res/N2R?urn:sha1:{} HTTP/1.1\r\n", kSHA1) + common_head +
                "Range: bytes=100-199\r\nX-Alt: 9.9.9.9:6346,8.8.8.8:6346,8.8.4.4:6346\r\n" + tail);
}

TEST_F(RangeClientTest, AlternateLocationsFromTheReply) {
  // Four usable locations in X-Alt leave room for six of X-Gnutella-Alternate-Location;
  // every reply carries them, failed or not.
  const std::string content = contentOf(1000);
  // X-Alt names the same location twice and has one entry that is no address, so five valid
  // entries come down to four. The older header has seven, one of them written as a URL, and the
  // seventh finds no room under the limit of 10.
  const net::HttpHeaders alts = {
      {"X-Alt", "1.1.1.1:1, 1.1.1.2:1"},
      {"X-Alt", "1.1.1.3:1,1.1.1.1:1, bogus, 1.1.1.4:1"},
      {"X-Gnutella-Alternate-Location", "http://2.2.2.1:2/x, 2.2.2.2:2, 2.2.2.3:2"},
      {"X-Gnutella-Alternate-Location", "2.2.2.4:2, 2.2.2.5:2, 2.2.2.6:2, 2.2.2.7:2"},
  };
  const Strings want = {"1.1.1.1:1", "1.1.1.2:1", "1.1.1.3:1", "1.1.1.4:1", "2.2.2.1:2",
                        "2.2.2.2:2", "2.2.2.3:2", "2.2.2.4:2", "2.2.2.5:2", "2.2.2.6:2"};
  ScriptedPeer peer([&](const PeerRequest& req, PeerLink& link) {
    // The same headers go out with a success and with a 500, picked by the start of the range, so
    // both outcomes can be held against the same list.
    if (askedRange(req).first == 0) {
      link.Write(rangeReply(req, content, 1 << 30, alts));
    } else {
      link.Write(PeerReply("500 Oops", alts));
    }
  });
  auto ok = fetch(jobFor(peer, 1000), 0, 99);
  ASSERT_TRUE(ok.ok()) << ok.error->message();
  EXPECT_EQ(ok.result.alt_endpoints, want);
  auto failed = fetch(jobFor(peer, 1000), 100, 199);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.result.alt_endpoints, want);
}

// Checks each way a body's length can be known: stated, chunked, or ended by closing the
// connection. A wrong stated length is refused from the headers, while the other mismatches appear
// only as the body is read. The chunk sizes are hexadecimal: 28 is 40, 3c is 60 and 65 is 101.
TEST_F(RangeClientTest, BodyLengthMustMatchTheRange) {
  const std::string content = contentOf(1000);
  struct Case {
    std::string name;
    std::string reply;  // to a request for 0-99
    std::string error;  // "" for success
  } cases[] = {
      {"one byte short, until close",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-99/1000\r\n\r\n" +
           content.substr(0, 99),
       "read HTTP range: range payload length 99, want 100"},
      {"one byte long, until close",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-99/1000\r\n\r\n" +
           content.substr(0, 101),
       "read HTTP range: range payload length 101, want 100"},
      {"stated length differs",
       PeerReply("206 Partial Content", {{"Content-Range", "bytes 0-99/1000"}},
                 content.substr(0, 101)),
       "content length 101 does not match response range 100"},
      {"short length body",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-99/1000\r\nContent-Length: "
       "100\r\n\r\n" +
           content.substr(0, 60),
       "read HTTP range: unexpected EOF"},
      {"chunked",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-99/1000\r\nTransfer-Encoding: "
       "chunked\r\n\r\n"
       "28\r\n" +
           content.substr(0, 40) + "\r\n3c\r\n" + content.substr(40, 60) + "\r\n0\r\n\r\n",
       ""},
      {"chunked, one byte long",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-99/1000\r\nTransfer-Encoding: "
       "chunked\r\n\r\n"
       "65\r\n" +
           content.substr(0, 101) + "\r\n0\r\n\r\n",
       "read HTTP range: range payload length 101, want 100"},
      {"200 for part of the file", PeerReply("200 OK", {}, content.substr(0, 100)),
       "expected HTTP 206 for range or HTTP 200 for a whole-file request, received 200 OK"},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer([&](const PeerRequest&, PeerLink& link) {
      link.Write(c.reply);
      // Bodies without a length end only when the connection does. For the body cut short at 60 of
      // 100 bytes, closing is what turns the missing rest into an error instead of a wait.
      link.Close();
    });
    auto got = fetch(jobFor(peer, 1000), 0, 99);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error->message();
      EXPECT_EQ(text(got.result.data), content.substr(0, 100));
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error->message(), c.error) << c.name;
      // readRangePayload returns either the full range or an error, so bytes that did arrive are
      // not handed out.
      EXPECT_TRUE(got.result.data.empty());
    }
  }
}

// The chunk's SHA-256 is taken read by read during the fetch, across every reply the chunk is
// assembled from: it must be the SHA-256 of the bytes handed back, whatever path they took.
TEST_F(RangeClientTest, TheSHA256TakenDuringTheFetchIsThatOfTheData) {
  constexpr std::int64_t kSize = 300000;
  const std::string content = contentOf(kSize);
  // The ways a peer can deliver the same bytes. They take different paths through the client: one
  // reply or many, a 200, the legacy request, a chunked body, and a body that is too long.
  enum class Peer { kWhole, kShortReplies, kAll200, kLegacy, kChunked, kOneByteLong };
  struct Case {
    std::string name;
    Peer peer;
    std::int64_t start, end;
    int limit_kib;  // 0: no download limit
    bool ok;
  } cases[] = {
      {"one reply", Peer::kWhole, 1000, 250999, 0, true},
      {"short replies", Peer::kShortReplies, 1000, 250999, 0, true},
      {"the whole file as a 200", Peer::kAll200, 0, kSize - 1, 0, true},
      {"by index after an unknown URN", Peer::kLegacy, 5, 200004, 0, true},
      {"chunked body", Peer::kChunked, 0, 99999, 0, true},
      {"under a download limit", Peer::kShortReplies, 1000, 250999, 1024, true},
      {"a body one byte long", Peer::kOneByteLong, 0, 99999, 0, false},
  };
  for (const Case& c : cases) {
    // All cases share one manager, so the limit is set anew for each; 0 lifts the one left by the
    // case before.
    ASSERT_TRUE(manager_->SetDownloadSpeedLimitKiB(c.limit_kib));
    ScriptedPeer peer([&](const PeerRequest& req, PeerLink& link) {
      auto [first, last] = askedRange(req);
      switch (c.peer) {
        case Peer::kWhole:
          link.Write(rangeReply(req, content));
          break;
        case Peer::kShortReplies:
          // 7001 is no round number, so the joints between replies do not fall on the hash's
          // 64-byte blocks. The 250000 bytes of the chunk need 36 replies, 35 full ones and a rest
          // of 4965 bytes.
          link.Write(rangeReply(req, content, 7001));
          break;
        case Peer::kAll200:
          link.Write(PeerReply("200 OK", {}, content));
          break;
        case Peer::kLegacy:
          // The 404 has a body of its own, which must not get into the hash. The legacy request
          // starts with a new hasher.
          if (req.target.starts_with("/uri-res/"))
            link.Write(PeerReply("404 Not Found", {}, "not here"));
          else
            link.Write(rangeReply(req, content));
          break;
        case Peer::kChunked:
          // Two chunks, the first of 4000 bytes (fa0) and the second with the rest. For 0-99999
          // the rest is 96000 bytes (17700).
          link.Write(fmt::format(
              "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes {}-{}/{}\r\n"
              "Transfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n{:x}\r\n{}\r\n0\r\n\r\n",
              first, last, kSize, 4000, content.substr(first, 4000), last - first + 1 - 4000,
              content.substr(first + 4000, last - first + 1 - 4000)));
          break;
        case Peer::kOneByteLong:
          // No length is stated, and last - first + 2 takes one byte more than the range has. The
          // client can notice this only by reading past the end.
          link.Write(
              fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes {}-{}/{}"
                          "\r\n\r\n{}",
                          first, last, kSize, content.substr(first, last - first + 2)));
          link.Close();
          break;
      }
    });
    const Job job = jobFor(peer, kSize);
    auto got = manager_->fetchChunk(Context::Background(), c.start, c.end, job, job.Sources[0],
                                    nullptr, /*with_sha256=*/true);
    if (!c.ok) {
      EXPECT_FALSE(got.ok()) << c.name;
      // The hash is finished only where a chunk succeeds, so a failed one must not carry a digest
      // of what had arrived.
      EXPECT_FALSE(got.result.sha256.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error->message();
    const std::string want = content.substr(c.start, c.end - c.start + 1);
    ASSERT_EQ(text(got.result.data), want) << c.name;
    ASSERT_TRUE(got.result.sha256.has_value()) << c.name;
    // Compared with a hash made in one go from the expected content, so it does not depend on how
    // the fetch was split.
    EXPECT_EQ(EncodeHex(*got.result.sha256), EncodeHex(Sha256(AsBytes(want)))) << c.name;
    if (c.peer == Peer::kShortReplies) {
      // Makes sure that the case really joined many replies; one full reply would pass the other
      // checks as well.
      EXPECT_GT(got.result.range_requests, 30) << c.name;
    }
    if (c.peer == Peer::kLegacy) {
      EXPECT_TRUE(got.result.used_legacy) << c.name;
    }

    // Not asked for, it is not taken.
    auto plain = fetch(job, c.start, c.end);
    ASSERT_TRUE(plain.ok()) << c.name << ": " << plain.error->message();
    EXPECT_FALSE(plain.result.sha256.has_value()) << c.name;
  }
}

// The reply has no Content-Range. It is accepted because 0-999 is the whole file of 1000 bytes, so
// the body can only be the range that was asked for.
TEST_F(RangeClientTest, AWholeFileMayComeAsA200) {
  const std::string content = contentOf(1000);
  ScriptedPeer peer(
      [&](const PeerRequest&, PeerLink& link) { link.Write(PeerReply("200 OK", {}, content)); });
  auto got = fetch(jobFor(peer, 1000), 0, 999);
  ASSERT_TRUE(got.ok()) << got.error->message();
  EXPECT_EQ(text(got.result.data), content);
}

// The client turns the redirect into an error instead of a reply. The status therefore stays 0,
// which does not count as an unknown URN, and the single request shows that neither the new
// location nor the legacy path was tried.
TEST_F(RangeClientTest, RedirectsAreNeverFollowed) {
  ScriptedPeer peer([&](const PeerRequest&, PeerLink& link) {
    link.Write(PeerReply("301 Moved Permanently", {{"Location", "http://127.0.0.1:1/"}}));
  });
  auto got = fetch(jobFor(peer, 1000), 0, 99);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status, 0);
  EXPECT_NE(got.error->message().find("download redirects are disabled"), std::string::npos);
  EXPECT_FALSE(got.result.used_legacy);
  EXPECT_EQ(peer.RequestCount(), 1u);
}

TEST_F(RangeClientTest, NothingIsSentForABadRangeOrANonPublicSource) {
  // Answers with an error, but is there mainly to count: a request sent by mistake would show in
  // Accepted at the end.
  ScriptedPeer peer(
      [](const PeerRequest&, PeerLink& link) { link.Write(PeerReply("500 Oops", {})); });
  const Job job = jobFor(peer, 1000);
  struct Case {
    std::int64_t start, end;
    std::string error;
  } ranges[] = {
      {-1, 10, "invalid chunk range -1-10 for size 1000"},
      {10, 9, "invalid chunk range 10-9 for size 1000"},
      {0, 1000, "invalid chunk range 0-1000 for size 1000"},
  };
  for (const Case& c : ranges) {
    auto got = fetch(job, c.start, c.end);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error->message(), c.error);
  }
  auto c = config();
  c.allow_private = false;
  open(c);
  // A loopback, a private and a documentation address: none of them is public, though only the
  // first two kinds are in use on real networks.
  for (std::string endpoint :
       {peer.Endpoint(), std::string("192.168.1.2:6346"), std::string("203.0.113.9:6346")}) {
    Job j = job;
    j.Sources[0].Endpoint = endpoint;
    auto got = fetch(j, 0, 99);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error->message(), "source endpoint is not a public IP: " + Quote(endpoint));
  }
  EXPECT_EQ(peer.Accepted(), 0);
}

// The address is public, so it passes the check in fetchChunk. The refusal comes from the HTTP
// client, as the "Get" at the front of the message shows, and is passed on without a change.
TEST_F(RangeClientTest, AnIPv6SourceIsRefusedInIPv4Mode) {
  auto c = config();
  c.NetworkMode = "ipv4";
  c.allow_private = false;
  open(c);
  Job job{"f", 1000, std::string(kSHA1), {}};
  Source s;
  s.Endpoint = "[2a00:1450::1]:6346";
  // Called directly because the job has no sources, while the fetch helper takes the first one of
  // the job.
  auto got = manager_->fetchChunk(Context::Background(), 0, 99, job, s);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error->message(),
            "Get \"http://[2a00:1450::1]:6346/uri-res/N2R?urn:sha1:" + std::string(kSHA1) +
                "\": download target ipv6 is disabled by ipv4 network mode");
}

}  // namespace
}  // namespace marlix::downloads
