/*
 * Drives a host store through its public calls and compares the outcome with its in-memory count,
 * the records in its JSON file and, in places, that file's exact text. The fixture supplies a
 * private folder and a clock that moves only when a test advances it, so timestamps can be
 * compared exactly. A successful opening writes the file at once, while later changes wait in
 * memory, so checks of the file first flush the store last opened. To show that a call leaves
 * nothing to write, a test deletes the file, flushes, and looks whether the file came back.
 */
#include "peers/host_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "peers/host_store_testing.h"

namespace marlix::peers {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using testing::at;
using testing::makeRecord;
using testing::openWith;
using testing::readFile;
using testing::readStoreFile;
using testing::TempDir;
using testing::writeFile;
using Lines = std::vector<std::string>;

// A store that has held no record writes null here; one that was emptied later writes [] instead,
// so the two texts are not interchangeable.
constexpr std::string_view kNullStore = "{\"version\":1,\"peers\":null}\n";

// Tests own the stores they open; the fixture just remembers the latest one so that its disk
// helpers can flush it before reading.
class HostStoreTest : public ::testing::Test {
 protected:
  // The "data" folder does not exist at first: opening a store creates it, and a test that puts a
  // file there beforehand has to create it itself.
  fs::path file() const { return dir_ / "data" / "peers.json"; }
  StoreOptions clockOnly() {
    StoreOptions options;
    options.clock = &clock_;
    return options;
  }

  // A failed opening is reported here and yields null, which is why callers assert the pointer
  // before using it.
  std::unique_ptr<Store> open(std::vector<std::string> seeds = {}) {
    auto store = OpenStore(file(), seeds, clockOnly());
    if (!store) {
      ADD_FAILURE() << store.error().message();
      return nullptr;
    }
    // Non-owning. Moving the unique_ptr out below does not move the store itself, so this pointer
    // stays valid until the caller destroys the store.
    current_ = store->get();
    return std::move(*store);
  }
  // The records are written as given before the store opens, so the folder has to exist first.
  // What the store makes of them on reading is up to the opening.
  std::unique_ptr<Store> openRecords(const std::vector<Record>& records) {
    fs::create_directories(file().parent_path());
    auto store = openWith(file(), records, clock_);
    current_ = store.get();
    return store;
  }
  // The file's text once the store last opened has written what is pending.
  std::string disk() {
    // Null when no store was opened through the helpers; the file is then read as it lies. After a
    // test resets its store, this pointer dangles until it is set again.
    if (current_ != nullptr) {
      EXPECT_TRUE(current_->Flush());
    }
    return readFile(file());
  }
  std::vector<Record> diskRecords() {
    if (current_ != nullptr) {
      EXPECT_TRUE(current_->Flush());
    }
    return readStoreFile(file());
  }
  // The record of `address` in the file (after a flush), or one with an empty address.
  Record onDisk(std::string_view address) {
    // The file is flushed and decoded anew on each call, so two calls in a row see two separate
    // reads.
    for (Record& r : diskRecords())
      if (r.Address == address) return r;
    return {};
  }

  // The folder and the clock are fixture members, so they outlive a store held in a test's body,
  // which may still write while it is being destroyed.
  TempDir dir_;
  FakeClock clock_{at("2026-01-05T09:30:00Z")};
  Store* current_ = nullptr;
};

// The file is read without a flush, so the text must come from the opening itself.
TEST_F(HostStoreTest, MissingFileAndNoSeedsWriteAnEmptyStore) {
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Count(), 0);
  // The folder was created and the file written although nothing changed.
  EXPECT_EQ(readFile(file()), kNullStore);
}

TEST_F(HostStoreTest, StoreWritesItsFileByteForByte) {
  auto store = open({"9.9.9.9:1", "a.example:1", "[::2]:1", "10.0.0.1:1"});
  ASSERT_TRUE(store);
  // Moves the clock to 09:30:01.5, which then shows up in a.example's last_seen and last_success
  // but not in its first_seen, nor in the other three records.
  clock_.Advance(1500ms);
  // The agent is stored trimmed, and the vendor code MRLX is derived from it. The three untouched
  // records show that vendor_code, user_agent, role and success_count are left out while empty or
  // zero, whereas zero times and a zero failure_count are written.
  ASSERT_TRUE(store->MarkSuccessIdentity("a.example:1", " Marlix/1.0.2 <dev> & co ", "Ultrapeer"));
  // Ascending byte order of the address; times of the fake clock; HTML escapes.
  EXPECT_EQ(disk(),
            R"({"version":1,"peers":[)"
            R"({"address":"10.0.0.1:1","source":"bootstrap","first_seen":"2026-01-05T09:30:00Z",)"
            R"("last_seen":"2026-01-05T09:30:00Z","last_success":"0001-01-01T00:00:00Z",)"
            R"("failure_count":0,"next_attempt":"0001-01-01T00:00:00Z","address_family":"ipv4"},)"
            R"({"address":"9.9.9.9:1","source":"bootstrap","first_seen":"2026-01-05T09:30:00Z",)"
            R"("last_seen":"2026-01-05T09:30:00Z","last_success":"0001-01-01T00:00:00Z",)"
            R"("failure_count":0,"next_attempt":"0001-01-01T00:00:00Z","address_family":"ipv4"},)"
            R"({"address":"[::2]:1","source":"bootstrap","first_seen":"2026-01-05T09:30:00Z",)"
            R"("last_seen":"2026-01-05T09:30:00Z","last_success":"0001-01-01T00:00:00Z",)"
            R"("failure_count":0,"next_attempt":"0001-01-01T00:00:00Z","address_family":"ipv6"},)"
            R"({"address":"a.example:1","source":"bootstrap","first_seen":"2026-01-05T09:30:00Z",)"
            R"("last_seen":"2026-01-05T09:30:01.5Z","last_success":"2026-01-05T09:30:01.5Z",)"
            R"("failure_count":0,"next_attempt":"0001-01-01T00:00:00Z","vendor_code":"MRLX",)"
            R"("user_agent":"Marlix/1.0.2 \u003cdev\u003e \u0026 co","role":"Ultrapeer",)"
            R"("address_family":"dns","success_count":1}]})"
            "\n");
}

TEST_F(HostStoreTest, EmptiedStoreWritesAnEmptyList) {
  auto store = open({"8.8.8.8:6346"});
  ASSERT_TRUE(store);
  // Comparing with true checks both that the call succeeded and that a record was really removed.
  ASSERT_EQ(store->Discard("8.8.8.8:6346"), true);
  EXPECT_EQ(disk(), "{\"version\":1,\"peers\":[]}\n");
}

// A later program's file is left for it; the start fails and nothing is written.
TEST_F(HostStoreTest, FileOfANewerVersionFailsTheOpenAndStaysUntouched) {
  fs::create_directories(file().parent_path());
  const std::string_view content = R"({"version":2,"peers":null})";
  writeFile(file(), content);
  // Rewriting the same bytes would pass the content check, so the modification time is compared as
  // well.
  const auto mtime = fs::last_write_time(file());
  // The seed gives the opening something to add, so a store that carried on past the version check
  // would change the file.
  auto store = OpenStore(file(), Lines{"8.8.8.8:6346"}, clockOnly());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "unsupported peer store version 2");
  EXPECT_EQ(readFile(file()), content);
  EXPECT_EQ(fs::last_write_time(file()), mtime);
  // Nothing moved aside and no temporary file left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), {}), 1);
}

TEST_F(HostStoreTest, OpenRefusesABlankPathAndAFolderInPlaceOfTheFile) {
  // A path of nothing but blanks counts as empty.
  auto blank = OpenStore("  ", {});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "peer store path is empty");

  // This makes peers.json itself a directory, so it exists but cannot be read as a file.
  fs::create_directories(file());
  auto folder = OpenStore(file(), {});
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().message().starts_with("read peer store: "))
      << folder.error().message();
}

TEST_F(HostStoreTest, RecordsAreNormalisedWhenRead) {
  // An IPv4 address mapped into IPv6 is reduced to its plain IPv4 form, and the blank family is
  // then filled in from it.
  Record mapped = makeRecord("[::ffff:1.2.3.4]:6346");
  mapped.AddressFamily = "";
  // Port 0 makes the record unusable, and it is dropped while the rest of the file is still read.
  Record port_zero = makeRecord("5.6.7.8:0");
  Record first = makeRecord("9.9.9.9:06346");
  first.FailureCount = 1;
  Record later = makeRecord("9.9.9.9:6346");
  later.FailureCount = 2;
  Record host = makeRecord("Peer.Example:6346");
  host.AddressFamily = "IPv4";  // hand-edited: kept as it is
  auto store = openRecords({mapped, port_zero, first, later, host});
  ASSERT_TRUE(store);

  // Five records go in; one falls to port 0 and one to the duplicate, which leaves three.
  EXPECT_EQ(store->Count(), 3);
  // Read without a flush: the opening has already written the normalised records back.
  const std::vector<Record> on_disk = readStoreFile(file());
  ASSERT_EQ(on_disk.size(), 3u);
  EXPECT_EQ(on_disk[0].Address, "1.2.3.4:6346");
  EXPECT_EQ(on_disk[0].AddressFamily, "ipv4");
  EXPECT_EQ(on_disk[1].Address, "9.9.9.9:6346");
  EXPECT_EQ(on_disk[1].FailureCount, 2);  // the later duplicate wins
  EXPECT_EQ(on_disk[2].Address, "peer.example:6346");
  EXPECT_EQ(on_disk[2].AddressFamily, "IPv4");
}

TEST_F(HostStoreTest, SeedsAreNormalisedAndKnownOnesOnlyRefreshed) {
  Record known = makeRecord("8.8.8.8:6346", "manual");
  auto store = openRecords({known});
  ASSERT_TRUE(store);
  // The first store has to be gone before the second opens the same file, since a store writes
  // pending changes when destroyed. From here until current_ is set again, the disk helpers must
  // not be called.
  store.reset();

  clock_.Advance(1h);
  auto reopened =
      OpenStore(file(), Lines{" EXAMPLE.org:6346 ", "8.8.8.8:06346", "10.0.0.1:6346"}, clockOnly());
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_EQ((*reopened)->Count(), 3);
  // This store was opened without the fixture's helper, so it is registered by hand; onDisk below
  // flushes through this pointer.
  current_ = reopened->get();

  Record seeded = onDisk("example.org:6346");
  EXPECT_EQ(seeded.Source, "bootstrap");
  EXPECT_EQ(seeded.AddressFamily, "dns");
  EXPECT_EQ(seeded.FirstSeen, clock_.Now());
  // Seeds are the user's own: private addresses are allowed.
  EXPECT_EQ(onDisk("10.0.0.1:6346").AddressFamily, "ipv4");
  // The seed was spelt with port 06346 but matched the known record. Only the sighting moves, to
  // 10:30; the source and first sighting stay.
  Record refreshed = onDisk("8.8.8.8:6346");
  EXPECT_EQ(refreshed.Source, "manual");
  EXPECT_EQ(refreshed.FirstSeen, known.FirstSeen);
  EXPECT_EQ(refreshed.LastSeen, clock_.Now());
}

TEST_F(HostStoreTest, InvalidSeedFailsTheOpenNamingIt) {
  writeFile(dir_ / "peers.json", kNullStore);
  // The first seed is valid and the last two are not; the message names the first bad one, and one
  // bad seed is enough to fail the whole opening.
  auto store = OpenStore(dir_ / "peers.json", Lines{"8.8.8.8:6346", "1.2.3.4", "also bad"});
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(),
            "invalid bootstrap peer \"1.2.3.4\": address 1.2.3.4: missing port in address");
}

TEST_F(HostStoreTest, AddCandidatesKeepsOnlyNumericPublicAddresses) {
  auto store = open();
  ASSERT_TRUE(store);
  const std::vector<std::string> learned = {"10.0.0.1:6346",         "example.org:6346",
                                            "198.51.100.7:6346",     "8.8.8.8:6346",
                                            "[::ffff:8.8.8.8]:6346", "240.1.2.3:6346"};
  auto added = store->AddCandidates(learned, " pong-host-vector ");
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(*added, 1);
  EXPECT_EQ(store->Count(), 1);
  Record r = onDisk("8.8.8.8:6346");
  EXPECT_EQ(r.Source, "pong-host-vector");
  EXPECT_EQ(r.AddressFamily, "ipv4");
  EXPECT_EQ(r.FirstSeen, clock_.Now());
}

TEST_F(HostStoreTest, AddCandidatesWritesOnlyWhenSomethingIsNew) {
  auto store = open({"8.8.8.8:6346"});
  ASSERT_TRUE(store);
  // With the file gone, a flush that has nothing pending leaves it gone, so its absence below
  // proves that no write was due.
  fs::remove(file());
  clock_.Advance(1min);
  const std::vector<std::string> known = {"8.8.8.8:6346"};
  // The result counts new hosts, not sightings: a known host gives 0 although its LastSeen is
  // refreshed in memory.
  EXPECT_EQ(store->AddCandidates(known, "guess-ipp"), 0);
  ASSERT_TRUE(store->Flush());
  EXPECT_FALSE(fs::exists(file()));

  // The refreshed sighting rides along with the next write.
  const Time refreshed_at = clock_.Now();
  // Separates the sighting at 09:31 from the write after 09:32, so the value found on disk has to
  // be the remembered sighting and not the time of the later change.
  clock_.Advance(1min);
  const std::vector<std::string> fresh = {"9.9.9.9:6346"};
  EXPECT_EQ(store->AddCandidates(fresh, "guess-ipp"), 1);
  EXPECT_EQ(onDisk("8.8.8.8:6346").LastSeen, refreshed_at);
}

TEST_F(HostStoreTest, SourcesOfAdditions) {
  auto store = open();
  ASSERT_TRUE(store);
  const std::vector<std::string> a = {"1.1.1.1:1"}, b = {"1.1.1.2:1"}, c = {"1.1.1.3:1"};
  // A blank source is an error here and nothing is added, while AddBootstrap below accepts one and
  // falls back to "bootstrap".
  auto blank = store->AddCandidates(a, " \t ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "peer source is empty");
  EXPECT_EQ(store->Count(), 0);

  EXPECT_EQ(store->AddBootstrap(a, "  "), 1);
  EXPECT_EQ(store->AddBootstrap(b, " udp-host-cache "), 1);
  EXPECT_EQ(store->AddLearnedFromProven(c), 1);
  // Returns the canonical address instead of a count, so a caller learns under which spelling the
  // host is kept.
  EXPECT_EQ(store->AddManualCandidate("1.1.1.4:1"), "1.1.1.4:1");
  EXPECT_EQ(onDisk("1.1.1.1:1").Source, "bootstrap");
  EXPECT_EQ(onDisk("1.1.1.2:1").Source, "udp-host-cache");
  EXPECT_EQ(onDisk("1.1.1.3:1").Source, "proven-handshake");
  EXPECT_EQ(onDisk("1.1.1.4:1").Source, "manual");
}

TEST_F(HostStoreTest, ManualAdditionTakesOverAnExistingHost) {
  Record r = makeRecord("8.8.8.8:6346", "pong-host-vector");
  // The manual addition is expected to lift the wait so that the host can be tried at once, while
  // its failure and success counts and first sighting survive.
  r.FailureCount = 4;
  r.NextAttempt = at("2026-02-01T00:00:00Z");
  r.SuccessCount = 3;
  auto store = openRecords({r});
  ASSERT_TRUE(store);

  EXPECT_EQ(store->AddManualCandidate(" 8.8.8.8:06346 "), "8.8.8.8:6346");
  EXPECT_EQ(store->AddManualCandidate("Peer.Example:80"), "peer.example:80");
  auto bad = store->AddManualCandidate("peer.example");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "address peer.example: missing port in address");

  Record got = onDisk("8.8.8.8:6346");
  EXPECT_EQ(got.Source, "manual");
  EXPECT_EQ(got.LastSeen, clock_.Now());
  EXPECT_EQ(got.NextAttempt, kZeroTime);
  EXPECT_EQ(got.FailureCount, 4);
  EXPECT_EQ(got.SuccessCount, 3u);
  EXPECT_EQ(got.FirstSeen, r.FirstSeen);
  EXPECT_EQ(onDisk("peer.example:80").AddressFamily, "dns");
}

TEST_F(HostStoreTest, DiscardDeferAndClearBackoff) {
  Record r = makeRecord("8.8.8.8:6346");
  r.FailureCount = 3;
  r.NextAttempt = at("2026-03-01T00:00:00Z");
  auto store = openRecords({r, makeRecord("9.9.9.9:6346")});
  ASSERT_TRUE(store);

  // Unknown addresses change nothing and write nothing.
  fs::remove(file());
  EXPECT_EQ(store->Discard("7.7.7.7:6346"), false);
  EXPECT_TRUE(store->Defer("7.7.7.7:6346", 10min));
  EXPECT_TRUE(store->ClearBackoff("7.7.7.7:6346"));
  ASSERT_TRUE(store->Flush());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(store->Discard("7.7.7.7"));

  // The spelling 06346 is brought to canonical form before the look-up. Clearing the backoff
  // resets the wait and refreshes LastSeen but keeps the failure count, so the next failure
  // carries on from 3.
  ASSERT_TRUE(store->ClearBackoff("8.8.8.8:06346"));
  EXPECT_EQ(onDisk("8.8.8.8:6346").NextAttempt, kZeroTime);
  EXPECT_EQ(onDisk("8.8.8.8:6346").FailureCount, 3);
  EXPECT_EQ(onDisk("8.8.8.8:6346").LastSeen, clock_.Now());

  clock_.Advance(1s);
  ASSERT_TRUE(store->Defer("8.8.8.8:6346", 10min));
  EXPECT_EQ(onDisk("8.8.8.8:6346").NextAttempt, clock_.Now() + 10min);
  // A negative delay counts as zero: the next attempt is now, not five minutes ago.
  ASSERT_TRUE(store->Defer("8.8.8.8:6346", -5min));
  EXPECT_EQ(onDisk("8.8.8.8:6346").NextAttempt, clock_.Now());
  // Adding the largest duration to the present time would overflow; the result is held at the
  // largest time instead.
  ASSERT_TRUE(store->Defer("8.8.8.8:6346", Duration::max()));
  EXPECT_EQ(onDisk("8.8.8.8:6346").NextAttempt, Time::max());

  EXPECT_EQ(store->Discard("8.8.8.8:6346"), true);
  EXPECT_EQ(store->Count(), 1);
  EXPECT_EQ(diskRecords().size(), 1u);
}

TEST_F(HostStoreTest, MarkSuccessIdentityRecordsTheSession) {
  Record r = makeRecord("8.8.8.8:6346");
  r.FailureCount = 7;
  r.NextAttempt = at("2026-03-01T00:00:00Z");
  r.VendorCode = "GTKG";
  r.UserAgent = "gtk-gnutella/1.2";
  r.SuccessCount = 2;
  // A blank family, though already filled when the file is read, must come out as ipv4 after the
  // success.
  r.AddressFamily = "";
  auto store = openRecords({r});
  ASSERT_TRUE(store);
  clock_.Advance(5s);

  // Found through its canonical form; an unknown client keeps the old vendor code.
  ASSERT_TRUE(store->MarkSuccessIdentity("8.8.8.8:06346", " NewClient/2.0 ", "  "));
  // A success wipes the failure count and the wait together and raises the success count from 2 to
  // 3.
  Record got = onDisk("8.8.8.8:6346");
  EXPECT_EQ(got.LastSuccess, clock_.Now());
  EXPECT_EQ(got.LastSeen, clock_.Now());
  EXPECT_EQ(got.FailureCount, 0);
  EXPECT_EQ(got.NextAttempt, kZeroTime);
  EXPECT_EQ(got.SuccessCount, 3u);
  EXPECT_EQ(got.UserAgent, "NewClient/2.0");
  EXPECT_EQ(got.VendorCode, "GTKG");
  EXPECT_EQ(got.Role, "");
  EXPECT_EQ(got.AddressFamily, "ipv4");

  // Without an identity the stored user agent is kept, and the session still counts.
  ASSERT_TRUE(store->MarkSuccess("8.8.8.8:6346"));
  EXPECT_EQ(onDisk("8.8.8.8:6346").UserAgent, "NewClient/2.0");
  EXPECT_EQ(onDisk("8.8.8.8:6346").SuccessCount, 4u);

  // A proven address without a record is recovered.
  ASSERT_TRUE(store->MarkSuccessIdentity("[2A0B:1A6::1]:6346", "Marlix/1.0.2", "Ultrapeer"));
  // The look-up uses lower-case hex because the address was stored in canonical form, not as it
  // was passed in.
  Record recovered = onDisk("[2a0b:1a6::1]:6346");
  EXPECT_EQ(recovered.Source, "active-session-recovery");
  EXPECT_EQ(recovered.SuccessCount, 1u);
  EXPECT_EQ(recovered.FirstSeen, clock_.Now());
  EXPECT_EQ(recovered.VendorCode, "MRLX");
  EXPECT_EQ(recovered.Role, "Ultrapeer");
  EXPECT_EQ(recovered.AddressFamily, "ipv6");

  auto bad = store->MarkSuccessIdentity("no port", "", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "address no port: missing port in address");
}

// Each case replays a run of failures against one host. Below the limit the delay starts at min
// and doubles up to max; from the limit on, an unproven host waits 30 minutes. A proven host
// ignores the limit and climbs through longer fixed waits instead.
TEST_F(HostStoreTest, MarkFailureLadders) {
  struct Case {
    std::string_view name;
    bool proven;
    Duration min, max;
    int limit;
    std::vector<Duration> want;  // delay after failure 1, 2, ...
  };
  const auto m30 = Duration(30min), h2 = Duration(2h), h6 = Duration(6h), h24 = Duration(24h);
  // The loop variables are failure numbers: 1 to 5 double from 2s, 6 to 11 wait 30 minutes, 12 to
  // 23 two hours, 24 to 47 six hours, and 48 to 50 a day. That makes 50 entries.
  std::vector<Duration> proven_defaults = {2s, 4s, 8s, 16s, 32s};
  for (int i = 6; i <= 11; ++i) proven_defaults.push_back(m30);
  for (int i = 12; i <= 23; ++i) proven_defaults.push_back(h2);
  for (int i = 24; i <= 47; ++i) proven_defaults.push_back(h6);
  proven_defaults.insert(proven_defaults.end(), 3, h24);
  // Worked values: doubling 64s gives 128s, which the 2min cap cuts. From 1ns, failure 17 reaches
  // 65536ns and failure 18 stays there. From 2^50, failure 13 gives 2^62, and failure 14 would
  // need 2^63, which does not fit a signed 64-bit count.
  const Case cases[] = {
      {"never succeeded, defaults", false, 2s, 2min, 3, {2s, 4s, m30, m30, m30}},
      {"proven, defaults", true, 2s, 2min, 3, proven_defaults},
      {"unproven under a high limit doubles to the cap",
       false,
       2s,
       2min,
       100,
       {2s, 4s, 8s, 16s, 32s, 64s, 2min, 2min, 2min}},
      {"limit 1: the first failure already waits", false, 2s, 2min, 1, {m30, m30}},
      // 2^16 is the largest factor; the product overflowing gives the maximum.
      {"doublings stop at 2^16", false, 1ns, 1h, 1000,
       std::vector<Duration>{1ns, 2ns, 4ns, 8ns, 16ns, 32ns, 64ns, 128ns, 256ns, 512ns, 1024ns,
                             2048ns, 4096ns, 8192ns, 16384ns, 32768ns, 65536ns, 65536ns}},
      {"overflow gives the maximum",
       false,
       Duration(std::int64_t{1} << 50),
       Duration::max(),
       1000,
       {Duration(std::int64_t{1} << 50), Duration(std::int64_t{1} << 51),
        Duration(std::int64_t{1} << 52), Duration(std::int64_t{1} << 53),
        Duration(std::int64_t{1} << 54), Duration(std::int64_t{1} << 55),
        Duration(std::int64_t{1} << 56), Duration(std::int64_t{1} << 57),
        Duration(std::int64_t{1} << 58), Duration(std::int64_t{1} << 59),
        Duration(std::int64_t{1} << 60), Duration(std::int64_t{1} << 61),
        Duration(std::int64_t{1} << 62), Duration::max()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets its own folder and store, so no failure count carries over. The store is not
    // known to the fixture, hence the explicit flush below.
    TempDir dir;
    Record r = makeRecord("8.8.8.8:6346");
    // A LastSuccess other than zero is what makes the host proven.
    if (c.proven) r.LastSuccess = at("2026-01-01T00:00:00Z");
    auto store = openWith(dir / "peers.json", {r}, clock_);
    ASSERT_TRUE(store);
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      // A second per step gives each failure its own LastSeen. The waits do not have to run out
      // first: a failure reported early still counts.
      clock_.Advance(1s);
      auto delay = store->MarkFailure("8.8.8.8:6346", c.min, c.max, c.limit);
      ASSERT_TRUE(delay) << delay.error().message();
      EXPECT_EQ(*delay, c.want[i]) << "failure " << i + 1;
      ASSERT_TRUE(store->Flush());
      Record got = testing::readStoreFile(dir / "peers.json").at(0);
      EXPECT_EQ(got.FailureCount, static_cast<std::int64_t>(i + 1));
      EXPECT_EQ(got.LastSeen, clock_.Now());
      // Adding Duration::max() to the clock's time would overflow in the test itself, so the
      // expected time is the maximum too.
      const Time want_next = c.want[i] == Duration::max() ? Time::max() : clock_.Now() + c.want[i];
      EXPECT_EQ(got.NextAttempt, want_next) << "failure " << i + 1;
    }
  }
}

TEST_F(HostStoreTest, MarkFailureChecksArgumentsFirstAndIgnoresUnknownHosts) {
  struct Case {
    Duration min, max;
    int limit;
    std::string_view want;
  };
  const Case cases[] = {
      {0s, 2min, 3, "invalid reconnect backoff"},
      {-1s, 2min, 3, "invalid reconnect backoff"},
      {2min, 1min, 3, "invalid reconnect backoff"},
      {2s, 2min, 0, "unproven failure limit must be positive"},
      {2s, 2min, -3, "unproven failure limit must be positive"},
  };
  Record negative = makeRecord("8.8.8.8:6346");
  negative.FailureCount = -5;
  auto store = openRecords({negative});
  ASSERT_TRUE(store);
  for (const Case& c : cases) {
    // Bad arguments fail for the unknown host as well, which shows that they are checked before
    // the address is looked up.
    for (std::string_view address : {"8.8.8.8:6346", "7.7.7.7:6346"}) {
      auto got = store->MarkFailure(address, c.min, c.max, c.limit);
      ASSERT_FALSE(got) << address;
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
  // None of the refused calls touched the record.
  EXPECT_EQ(onDisk("8.8.8.8:6346").FailureCount, -5);

  // The address is taken as given: a non-canonical spelling is unknown.
  fs::remove(file());
  // A zero delay with a successful result is how an unknown host is reported. Callers that pass a
  // spelling other than the canonical one end up here, unlike with ClearBackoff or Defer.
  EXPECT_EQ(store->MarkFailure("8.8.8.8:06346", 2s, 2min, 3), Duration::zero());
  EXPECT_EQ(store->MarkFailure("7.7.7.7:6346", 2s, 2min, 3), Duration::zero());
  ASSERT_TRUE(store->Flush());
  EXPECT_FALSE(fs::exists(file()));

  // A negative count read from a hand-edited file starts the ladder at the bottom.
  EXPECT_EQ(store->MarkFailure("8.8.8.8:6346", 2s, 2min, 3), Duration(2s));
  // Counting on from -5 would have given -4; the 1 shows that the negative count was taken as zero
  // first.
  EXPECT_EQ(onDisk("8.8.8.8:6346").FailureCount, 1);
}

// A record goes only if its source is exactly "handshake" and it has no success. The other three
// each miss that by one detail: a past success, a capital letter, a longer source.
TEST_F(HostStoreTest, PruneLegacyUnprovenLearned) {
  Record legacy = makeRecord("1.1.1.1:1", "handshake");
  Record legacy_proven = makeRecord("1.1.1.2:1", "handshake");
  legacy_proven.LastSuccess = at("2025-07-01T00:00:00Z");
  Record other_case = makeRecord("1.1.1.3:1", "Handshake");
  Record referral = makeRecord("1.1.1.4:1", "handshake-referral");
  auto store = openRecords({legacy, legacy_proven, other_case, referral});
  ASSERT_TRUE(store);

  EXPECT_EQ(store->PruneLegacyUnprovenLearned(), 1);
  EXPECT_EQ(store->Count(), 3);
  // The empty address is onDisk's way of saying that the record is not in the file.
  EXPECT_EQ(onDisk("1.1.1.1:1").Address, "");

  fs::remove(file());
  EXPECT_EQ(store->PruneLegacyUnprovenLearned(), 0);
  ASSERT_TRUE(store->Flush());
  EXPECT_FALSE(fs::exists(file()));
}

// Retention order, built so that each record's rank is known by construction: manual
// hosts, then proven ones by latest success, then the rest by latest sighting, fewest
// failures, most successes and address.
TEST_F(HostStoreTest, PruningKeepsTheBestRecordsInRetentionOrder) {
  std::vector<Record> records;
  std::set<std::string> want_kept;
  // Notes the address before the record is moved away, so the expectation is fixed while the input
  // is being built.
  auto add = [&](Record r, bool kept) {
    if (kept) want_kept.insert(r.Address);
    records.push_back(std::move(r));
  };
  auto address = [](int group, int i) {
    return fmt::format("{}.{}.{}.{}:6346", 20 + group, i / 256 % 256, i % 256, 1);
  };
  // 10 manual hosts, however poor their history ("Manual" in any case, blanks around).
  for (int i = 0; i < 10; ++i) {
    Record r = makeRecord(address(0, i), i % 2 ? " MANUAL " : "manual");
    r.FailureCount = 1000;
    add(r, true);
  }
  // 1000 proven hosts, old successes and many failures notwithstanding.
  for (int i = 0; i < 1000; ++i) {
    Record r = makeRecord(address(1, i), "pong-host-vector");
    // Even the latest of these successes falls in early 2020, long before the sightings of the
    // unproven hosts, so recency alone could not save them.
    r.LastSuccess = at("2020-01-01T00:00:00Z") + std::chrono::hours(i);
    r.FailureCount = 40;
    add(r, true);
  }
  // 1989 unproven hosts in groups of 8 sharing a sighting; within a group failures, then
  // successes, then the address decide, so index order is retention order. 1487 of them
  // fit beside the 3 additions below; the cut falls between the last two of a group,
  // which differ only by address.
  for (int i = 0; i < 1989; ++i) {
    // Position in the group sets the rank: j / 4 puts 0-3 (no failures) before 4-7, j / 2 puts the
    // pair with a success first, and an even j gets 22.x, which sorts before the 23.x of its odd
    // partner. A success count without a LastSuccess does not make a host proven.
    const int j = i % 8;
    Record r = makeRecord(address(j % 2 == 0 ? 2 : 3, i), "guess-ipp");
    r.LastSeen = at("2025-12-01T00:00:00Z") - std::chrono::seconds(i / 8);
    r.FailureCount = j / 4;
    r.SuccessCount = 1 - (j / 2) % 2;
    // Index 1486 has j = 6 and 1487 has j = 7, so the last host kept and the first one dropped
    // differ in address alone.
    add(r, i < 1487);
  }
  ASSERT_EQ(records.size(), 2999u);
  auto store = openRecords(records);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Count(), 2999);  // below 3000 nothing goes

  // Added at the clock's 2026 time, these are the latest sightings among the unproven and lead
  // that group. Kept in all: 10 + 1000 + 3 + 1487 = 2500.
  const std::vector<std::string> fresh = {"8.8.8.1:6346", "8.8.8.2:6346", "8.8.8.3:6346"};
  want_kept.insert(fresh.begin(), fresh.end());
  ASSERT_EQ(store->AddCandidates(fresh, "guess-ipp"), 3);

  // The total reached 3002, and pruning went down to 2500 rather than just below the threshold,
  // dropping 502 hosts.
  EXPECT_EQ(store->Count(), 2500);
  std::set<std::string> kept;
  for (const Record& r : diskRecords()) kept.insert(r.Address);
  EXPECT_EQ(kept, want_kept);
}

TEST_F(HostStoreTest, PruningStartsAtThreeThousand) {
  std::vector<Record> records;
  for (int i = 0; i < 2998; ++i)
    records.push_back(makeRecord(fmt::format("30.0.{}.{}:1", i / 256, i % 256)));
  auto store = openRecords(records);
  ASSERT_TRUE(store);
  const std::vector<std::string> one = {"8.8.8.1:1"}, two = {"8.8.8.2:1"};
  // This makes 2999, one short of the threshold. The next addition reaches 3000 exactly, which is
  // enough to prune to 2500.
  ASSERT_EQ(store->AddCandidates(one, "guess-ipp"), 1);
  EXPECT_EQ(store->Count(), 2999);
  ASSERT_EQ(store->AddCandidates(two, "guess-ipp"), 1);
  EXPECT_EQ(store->Count(), 2500);
}

// Writers and readers at once: every change lands whole, in memory and in the file.
TEST_F(HostStoreTest, ConcurrentCallersSeeWholeChanges) {
  auto store = open();
  ASSERT_TRUE(store);
  constexpr int kWriters = 4, kHostsEach = 15;
  // Tells the readers when to stop; each writer takes one off after its last step.
  std::atomic<int> writers_left{kWriters};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // The writer's number is copied because the loop goes on changing it; everything else is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, w] {
      for (int i = 0; i < kHostsEach; ++i) {
        // The writer's number is part of the address, so no two threads add the same host and
        // every addition must count as 1.
        const std::string host = fmt::format("8.8.{}.{}:6346", w, i);
        const std::vector<std::string> one = {host};
        EXPECT_EQ(store->AddCandidates(one, "guess-ipp"), 1);
        EXPECT_TRUE(store->MarkFailure(host, 2s, 2min, 3));
      }
      // The checks above are EXPECT and not ASSERT: an early return from the thread would skip
      // this step and leave the readers looping for good.
      --writers_left;
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      // Bounded: the writers finish after a fixed number of steps.
      while (writers_left > 0) {
        // All hosts are IPv4, so the two counts match in any consistent view; a snapshot taken
        // halfway through a change could tell them apart.
        const StoreStats stats = store->Stats();
        EXPECT_EQ(stats.IPv4, stats.Total);
        for (const Record& rec : store->GuessCandidates(kWriters * kHostsEach, nullptr))
          EXPECT_EQ(rec.AddressFamily, "ipv4");
      }
    });
  }
  // Joining comes before the asserts, since destroying a thread that is still joinable terminates
  // the program.
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(store->Count(), kWriters * kHostsEach);
  const std::vector<Record> on_disk = diskRecords();
  ASSERT_EQ(on_disk.size(), static_cast<std::size_t>(kWriters * kHostsEach));
  // Each host was failed once by its own writer, so a 0 here would mean that a change was lost on
  // the way to the file.
  for (const Record& r : on_disk) EXPECT_EQ(r.FailureCount, 1) << r.Address;
}

}  // namespace
}  // namespace marlix::peers
