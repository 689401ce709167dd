/*
 * Checks the configuration's defaults, its rules with their messages and order, and the creation
 * of its folders. Most tests start from a default record with a peer file added, change some
 * fields and compare the complete message list, so an extra or missing message fails as surely as
 * a wrong one. Two tests pin the order of the messages, with an all-zero record and with one that
 * breaks nearly every rule; a table then tries single edges. The folder tests work in temporary
 * directories and compare what is on disk afterwards.
 */
#include "core/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/scoped_env_testing.h"
#include "base/temp_dir_testing.h"
#include "base/text.h"

namespace marlix::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A well-formed hash in upper case, so that ToLower gives a different spelling of the same
// identity.
const std::string kSHA1 = "QLFYWY2RI5WZCTEP6MJKR5CAFGP7FQ5X";

// The messages of Validate, one per line; empty when it passes.
std::vector<std::string> messages(const Config& c) {
  auto r = c.Validate();
  if (r) return {};
  // The error holds one message per line, so splitting at line ends gives back the single rules.
  // The pieces are views and are copied into strings for the return.
  const std::vector<std::string_view> lines = Split(r.error().message(), '\n');
  return {lines.begin(), lines.end()};
}

// The smallest change that makes the defaults pass. Tests that start here see only the messages
// caused by their own changes.
Config valid() {
  Config c = DefaultConfig();
  c.PeerFile = "data/bootstrap-peers.txt";
  return c;
}

using Lines = std::vector<std::string>;

// Puts a line end between entries and none after the last, the same shape as the text that
// Validate returns.
std::string joined(const Lines& lines) {
  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// The first line proves that the peer file is the only thing a caller has to add; the second
// proves that adding it is enough. A default moved outside its own range would show up here.
TEST(ConfigTest, DefaultsLackOnlyThePeerFile) {
  EXPECT_EQ(messages(DefaultConfig()), Lines{"peer file is empty"});
  EXPECT_EQ(messages(valid()), Lines{});
}

// A zero does not break every rule. RunFor, DownloadParallel and the two concurrency limits accept
// 0, and the reconnect maximum is not below a minimum that is also 0. Search and bootstrap rules
// are missing because there is no query and bootstrapping is off.
TEST(ConfigTest, ZeroRecordReportsInOrder) {
  EXPECT_EQ(messages(Config{}),
            (Lines{
                "data directory is empty",
                "downloads directory is empty",
                "log directory is empty",
                "peer file is empty",
                "shutdown timeout must be positive",
                "status interval must be positive",
                "leaf ultrapeer target must be between 1 and 8",
                "network mode must be ipv4, ipv6 or dual",
                "listen port must be between 1 and 65535",
                "leaf slots must be between 1 and 100",
                "dial timeout must be positive",
                "handshake timeout must be positive",
                "read idle timeout must be positive",
                "write timeout must be positive",
                "keepalive interval must be positive",
                "reconnect minimum must be positive",
                "reconnect maximum must be positive",
                "unproven peer failure limit must be between 1 and 10",
                "max payload bytes must be between 23 and 16777216",
                "download chunk size must be between 64 KiB and 8 MiB",
                "download request timeout must be positive and at most 5m",
                "download source failure limit must be between 1 and 10",
                "download queue capacity must be between 1 and 128",
                "download maximum file size must be positive and at most 64 GiB",
            }));
}

// One record that breaks every rule it can at once (the role and bootstrap branches that
// exclude each other are in the table below).
TEST(ConfigTest, EveryRuleReportedInOrder) {
  // Many values lie just one step outside their range, such as port 65536 or 22 payload bytes, so
  // this also holds the limits in place.
  Config c = valid();
  c.DataDir = c.DownloadsDir = c.LogDir = c.PeerFile = "";
  c.ShutdownTimeout = 0s;
  c.StatusInterval = -1s;
  c.RunFor = -1ns;
  // The first query is 600 bytes long with its separator and breaks both query rules; the second
  // breaks only the separator rule. That makes three messages. The length 3 is given because a
  // plain C string would end at the zero byte.
  c.SoakQueries = {std::string(599, 'a') + "\x1c", std::string("a\0b", 3)};
  // Harmless as a query, but it conflicts with the soak queries, so only the rule about using both
  // reports it.
  c.SearchQuery = "beatles";
  c.SoakSearchInterval = 24h + 1ns;
  // With both flags set the auto-role branch is taken, which checks PeerTarget as a leaf target
  // and the backbone target as well. That is how one record can break both target rules.
  c.AutoRole = c.UltrapeerMode = true;
  c.PeerTarget = 9;
  c.AutoUltrapeerTarget = 41;
  c.NetworkMode = "ipv5";
  c.ListenPort = 65536;
  c.LeafSlots = 101;
  c.DialTimeout = c.HandshakeTimeout = c.ReadIdleTimeout = c.WriteTimeout = 0s;
  c.KeepAliveInterval = c.ReconnectMin = 0s;
  // Below the minimum of 0s, so this field breaks the sign rule and the comparison.
  c.ReconnectMax = -1s;
  c.UnprovenFailureLimit = 11;
  c.MaxPayloadBytes = 22;
  c.SearchTimeout = 0s;
  c.SearchPeerWait = 10min + 1ns;
  c.SearchTTL = 8;
  c.SearchMaxGroups = 5001;
  // Zero breaks the lower bound, so the message does not depend on SearchMaxGroups being wrong
  // too.
  c.SearchPrintLimit = 0;
  // The first identity has a bad hash, but its size 0 is not above the limit of 0 set below, so it
  // gives one message. The second has a valid hash in spite of the blanks and lower case, and is
  // reported only for its size. The expected texts show the hash trimmed and in upper case.
  c.DownloadContentIDs = {{"bad", 0}, {"  " + ToLower(kSHA1), 100}};
  c.ProbeContentIDs = {{kSHA1, 5}};
  // Only the first entry is wrong. Size 1 exceeds the limit of 0 set below, yet gives no message
  // because cancelled identities are not held to the limit.
  c.CancelDownloadIDs = {{kSHA1, -1}, {kSHA1, 1}};
  c.DownloadChunkSize = 64 * 1024 - 1;
  c.DownloadParallel = 65;
  c.MaxConcurrentDownloads = -1;
  c.MaxConcurrentUploads = 257;
  c.DownloadRequestTimeout = 5min + 1ns;
  c.DownloadSourceFailures = 0;
  c.DownloadQueueCapacity = 129;
  // Breaks its own rule and also makes each positive size in the download and probe lists too
  // large.
  c.DownloadMaxFileSize = 0;
  // An empty list also puts the untouched number of attempts outside its range, hence two
  // messages.
  c.UDPBootstrapHosts.clear();
  c.UDPBootstrapTimeout = 0s;
  c.UDPBootstrapMaxHosts = 2001;
  c.UDPBootstrapMaxDatagrams = 513;
  c.UDPBootstrapMaxBytes = 1023;
  c.BootstrapTimeout = 0s;
  c.BootstrapRetryMin = -1s;
  // Below the minimum of -1s, so it breaks the sign rule and the comparison, like the reconnect
  // pair.
  c.BootstrapRetryMax = -2s;
  c.BootstrapRefresh = 0s;
  c.BootstrapMaxHosts = 0;
  c.BootstrapMaxBytes = 4 * 1024 * 1024 + 1;

  // Kept to show at the end that checking leaves the record as it was.
  const Config before = c;
  // Compared as one text, so a failure shows the lines that differ.
  EXPECT_EQ(c.Validate().error().message(),
            joined({
                "data directory is empty",
                "downloads directory is empty",
                "log directory is empty",
                "peer file is empty",
                "shutdown timeout must be positive",
                "status interval must be positive",
                "run-for must be zero or between 1ns and 168h",
                "soak-query requires a positive run-for duration",
                "search and soak-query cannot be used together",
                "soak search interval must be positive and at most 24h",
                "auto-role must start in Leaf mode",
                "leaf ultrapeer target must be between 1 and 8",
                "ultrapeer backbone target must be between 32 and 40",
                "network mode must be ipv4, ipv6 or dual",
                "listen port must be between 1 and 65535",
                "leaf slots must be between 1 and 100",
                "dial timeout must be positive",
                "handshake timeout must be positive",
                "read idle timeout must be positive",
                "write timeout must be positive",
                "keepalive interval must be positive",
                "reconnect minimum must be positive",
                "reconnect maximum must be positive",
                "reconnect maximum must not be less than reconnect minimum",
                "unproven peer failure limit must be between 1 and 10",
                "max payload bytes must be between 23 and 16777216",
                "search query must not exceed 512 bytes",
                "search query contains a reserved separator",
                "search query contains a reserved separator",
                "search timeout must be between 1ns and 5m",
                "search peer wait must be between 1ns and 10m",
                "search TTL must be between 1 and 7",
                "search max groups must be between 1 and 5000",
                "search print limit must be positive and no greater than search max groups",
                "invalid selected content \"BAD:0\": content identity requires a valid "
                "32-character Base32 SHA-1",
                "selected content \"" + kSHA1 + ":100\" exceeds configured maximum download size",
                "selected content \"" + kSHA1 + ":5\" exceeds configured maximum download size",
                "invalid cancel-download identity \"" + kSHA1 +
                    ":-1\": content identity size must be positive",
                "download chunk size must be between 64 KiB and 8 MiB",
                "download parallel sources must be 0 (automatic swarm) or between 1 and 64",
                "maximum concurrent downloads must be between 0 (unlimited) and 128",
                "maximum concurrent uploads must be between 0 (unlimited) and 256",
                "download request timeout must be positive and at most 5m",
                "download source failure limit must be between 1 and 10",
                "download queue capacity must be between 1 and 128",
                "download maximum file size must be positive and at most 64 GiB",
                "UDP bootstrap host list is empty",
                "UDP bootstrap timeout must be positive",
                "UDP bootstrap max attempts is outside the host list",
                "UDP bootstrap max hosts must be between 1 and 2000",
                "UDP bootstrap max datagrams must be between 1 and 512",
                "UDP bootstrap max bytes must be between 1024 and 4194304",
                "bootstrap timeout must be positive",
                "bootstrap retry minimum must be positive",
                "bootstrap retry maximum must be positive",
                "bootstrap refresh must be positive",
                "bootstrap retry maximum must not be less than bootstrap retry minimum",
                "bootstrap max hosts must be between 1 and 2000",
                "bootstrap max bytes must be between 1024 and 4194304",
            }));
  // Each broken rule names the fields it concerns, the wrong one first: what marlix-node
  // tells a user to look at.
  Lines fields;
  // Violations must match Validate entry by entry, so this list has the same length and order as
  // the messages above. Fields of one rule are joined by commas, which pins their order too.
  for (const ConfigViolation& f : c.Violations()) {
    std::string names;
    for (std::string_view name : f.fields) names += (names.empty() ? "" : ",") + std::string(name);
    fields.push_back(names);
  }
  EXPECT_EQ(joined(fields), joined({"DataDir",
                                    "DownloadsDir",
                                    "LogDir",
                                    "PeerFile",
                                    "ShutdownTimeout",
                                    "StatusInterval",
                                    "RunFor",
                                    "RunFor,SoakQueries",
                                    "SearchQuery,SoakQueries",
                                    "SoakSearchInterval",
                                    "AutoRole,UltrapeerMode",
                                    "PeerTarget",
                                    "AutoUltrapeerTarget",
                                    "NetworkMode",
                                    "ListenPort",
                                    "LeafSlots",
                                    "DialTimeout",
                                    "HandshakeTimeout",
                                    "ReadIdleTimeout",
                                    "WriteTimeout",
                                    "KeepAliveInterval",
                                    "ReconnectMin",
                                    "ReconnectMax",
                                    "ReconnectMax,ReconnectMin",
                                    "UnprovenFailureLimit",
                                    "MaxPayloadBytes",
                                    "SoakQueries",
                                    "SoakQueries",
                                    "SoakQueries",
                                    "SearchTimeout",
                                    "SearchPeerWait",
                                    "SearchTTL",
                                    "SearchMaxGroups",
                                    "SearchPrintLimit,SearchMaxGroups",
                                    "DownloadContentIDs",
                                    "DownloadContentIDs,DownloadMaxFileSize",
                                    "ProbeContentIDs,DownloadMaxFileSize",
                                    "CancelDownloadIDs",
                                    "DownloadChunkSize",
                                    "DownloadParallel",
                                    "MaxConcurrentDownloads",
                                    "MaxConcurrentUploads",
                                    "DownloadRequestTimeout",
                                    "DownloadSourceFailures",
                                    "DownloadQueueCapacity",
                                    "DownloadMaxFileSize",
                                    "UDPBootstrapHosts",
                                    "UDPBootstrapTimeout",
                                    "UDPBootstrapMaxAttempts,UDPBootstrapHosts",
                                    "UDPBootstrapMaxHosts",
                                    "UDPBootstrapMaxDatagrams",
                                    "UDPBootstrapMaxBytes",
                                    "BootstrapTimeout",
                                    "BootstrapRetryMin",
                                    "BootstrapRetryMax",
                                    "BootstrapRefresh",
                                    "BootstrapRetryMax,BootstrapRetryMin",
                                    "BootstrapMaxHosts",
                                    "BootstrapMaxBytes"}));
  EXPECT_EQ(c.SearchQuery, before.SearchQuery);  // Validate reads, never mends
  // This entry was written with blanks and in lower case, so a check that normalised the record in
  // place would be seen here.
  EXPECT_EQ(c.DownloadContentIDs[1].SHA1, before.DownloadContentIDs[1].SHA1);
}

// Changes to a valid record and the messages they give, alone.
TEST(ConfigTest, RuleEdges) {
  // One row is a name for the failure output, a change to a valid record and the exact messages
  // expected; an empty list means the record must still pass.
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    Lines want;
  };
  // With its two blanks the query is 513 bytes, one over the limit. Trimmed first, it would pass,
  // so the row that uses it tells the two ways of counting apart.
  const std::string long_query = " " + std::string(511, 'a') + " ";  // 511 bytes trimmed
  const Case cases[] = {
      {"uploads -1",
       [](Config& c) { c.MaxConcurrentUploads = -1; },
       {"maximum concurrent uploads must be between 0 (unlimited) and 256"}},
      {"uploads 0", [](Config& c) { c.MaxConcurrentUploads = 0; }, {}},
      {"uploads 256", [](Config& c) { c.MaxConcurrentUploads = 256; }, {}},
      {"uploads 257",
       [](Config& c) { c.MaxConcurrentUploads = 257; },
       {"maximum concurrent uploads must be between 0 (unlimited) and 256"}},
      {"run-for 168h", [](Config& c) { c.RunFor = 168h; }, {}},
      {"run-for 168h+1ns",
       [](Config& c) { c.RunFor = 168h + 1ns; },
       {"run-for must be zero or between 1ns and 168h"}},
      {"run-for -1ns",
       [](Config& c) { c.RunFor = -1ns; },
       {"run-for must be zero or between 1ns and 168h"}},
      {"auto-role as ultrapeer",
       [](Config& c) { c.AutoRole = c.UltrapeerMode = true; },
       {"auto-role must start in Leaf mode"}},
      {"auto-role as ultrapeer, targets still checked",
       [](Config& c) {
         // Each target would suit the other role: 32 is a backbone value and 8 a leaf value. Both
         // are reported, which shows that the role conflict does not stop the check and that the
         // auto-role ranges apply.
         c.AutoRole = c.UltrapeerMode = true;
         c.PeerTarget = 32;
         c.AutoUltrapeerTarget = 8;
       },
       {"auto-role must start in Leaf mode", "leaf ultrapeer target must be between 1 and 8",
        "ultrapeer backbone target must be between 32 and 40"}},
      {"ultrapeer target 8",
       [](Config& c) {
         // 8 is the highest leaf target, so this fails only if an ultrapeer's PeerTarget is
         // checked against the backbone range.
         c.UltrapeerMode = true;
         c.PeerTarget = 8;
       },
       {"ultrapeer backbone target must be between 32 and 40"}},
      {"ultrapeer target 40",
       [](Config& c) {
         // The upper end of the backbone range, which a leaf could not use.
         c.UltrapeerMode = true;
         c.PeerTarget = 40;
       },
       {}},
      {"leaf target 0",
       [](Config& c) { c.PeerTarget = 0; },
       {"leaf ultrapeer target must be between 1 and 8"}},
      {"mode Dual with blanks", [](Config& c) { c.NetworkMode = " Dual "; }, {}},
      {"mode ipv5",
       [](Config& c) { c.NetworkMode = "ipv5"; },
       {"network mode must be ipv4, ipv6 or dual"}},
      {"mode alias",
       [](Config& c) { c.NetworkMode = "dual-stack"; },
       {"network mode must be ipv4, ipv6 or dual"}},
      {"blank query is no query",
       [](Config& c) {
         // The timeout of 0s would be reported if the blanks counted as a query.
         c.SearchQuery = "   ";
         c.SearchTimeout = 0s;
       },
       {}},
      {"query checked untrimmed",
       [&](Config& c) { c.SearchQuery = long_query; },
       {"search query must not exceed 512 bytes"}},
      {"query rules apply to a query",
       [](Config& c) {
         // A real query switches the search rules on; the print limit is then one above the
         // record's own number of groups.
         c.SearchQuery = "abc";
         c.SearchPrintLimit = c.SearchMaxGroups + 1;
       },
       {"search print limit must be positive and no greater than search max groups"}},
      {"soak rounds need run-for",
       [](Config& c) { c.SoakQueries = {"a"}; },
       {"soak-query requires a positive run-for duration"}},
      {"soak run",
       [](Config& c) {
         // The same query as in the row before, now with a length for the run. The default soak
         // interval is already within its range.
         c.SoakQueries = {"a"};
         c.RunFor = 1h;
       },
       {}},
      {"content ids valid in any case",
       [](Config& c) {
         // Size 1 is the smallest allowed, and the lower-case hash must be accepted as it stands.
         c.DownloadContentIDs = {{ToLower(kSHA1), 1}};
         c.CancelDownloadIDs = {{kSHA1, 1}};
       },
       {}},
      {"content id both wrong",
       [](Config& c) {
         // The hash is bad and the size is one byte above the default limit of 8589934592 bytes,
         // so the same identity gives two messages, the hash first.
         c.ProbeContentIDs = {{"x", c.DownloadMaxFileSize + 1}};
       },
       {"invalid selected content \"X:8589934593\": content identity requires a valid "
        "32-character Base32 SHA-1",
        "selected content \"X:8589934593\" exceeds configured maximum download size"}},
      {"UDP attempts above hosts",
       [](Config& c) { c.UDPBootstrapMaxAttempts = std::ssize(c.UDPBootstrapHosts) + 1; },
       {"UDP bootstrap max attempts is outside the host list"}},
      {"UDP attempts equal hosts",
       [](Config& c) { c.UDPBootstrapMaxAttempts = std::ssize(c.UDPBootstrapHosts); },
       {}},
      {"no bootstrap source",
       [](Config& c) {
         // Clearing the hosts as well shows that a disabled UDP part is not searched for faults:
         // only the missing source is reported.
         c.BootstrapURLs.clear();
         c.UDPBootstrapEnabled = false;
         c.UDPBootstrapHosts.clear();
       },
       {"all bootstrap sources are disabled or empty"}},
      {"bootstrap off checks nothing of it",
       [](Config& c) {
         // Each of the other changes would give a message if bootstrapping were on.
         c.BootstrapEnabled = false;
         c.BootstrapURLs.clear();
         c.UDPBootstrapHosts.clear();
         c.BootstrapTimeout = 0s;
         c.BootstrapMaxBytes = 0;
       },
       {}},
  };
  for (const Case& tc : cases) {
    // A fresh record for each row, so that no change carries over to the next.
    Config c = valid();
    tc.change(c);
    EXPECT_EQ(messages(c), tc.want) << tc.name;
  }
}

// Covers the three states of a variable: set, empty and absent. Only the first replaces the
// default folder.
TEST(ConfigTest, FoldersFromTheEnvironment) {
  using testing::ScopedEnv;
  // The blanks at the start and inside must survive, since they can be part of a real folder name.
  ScopedEnv data(kDataDirEnv, " /srv/marlix data ");
  ScopedEnv downloads(kDownloadsDirEnv, "");
  ScopedEnv logs(kLogDirEnv, std::nullopt);
  const Config c = DefaultConfig();
  EXPECT_EQ(c.DataDir, " /srv/marlix data ");  // taken as it is
  EXPECT_EQ(c.DownloadsDir, "downloads");
  EXPECT_EQ(c.LogDir, "logs");
  EXPECT_EQ(c.PeerFile, "");
}

// Lists everything below the folder, relative to it. The result is sorted because directory
// iteration has no fixed order.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ConfigTest, PrepareMakesTheFolders) {
  testing::TempDir dir;
  Config c = valid();
  // The doubled slash and the trailing dot must vanish when the path is cleaned.
  c.DataDir = (dir / "root//data/./").string();
  // Cleaning removes "x/.." before anything is created, so the listing must not contain "root/x".
  c.DownloadsDir = (dir / "root/x/../downloads").string();
  c.LogDir = (dir / "root/logs").string();
  // Neither parent exists yet, so both levels have to be made. The file itself is not created, as
  // the listing shows.
  c.PeerFile = (dir / "seeds/list/bootstrap-peers.txt").string();
  ASSERT_TRUE(c.Prepare());
  // Compares the whole tree, so an unexpected folder fails the test as well as a missing one.
  EXPECT_EQ(listing(dir.path()),
            (Lines{"root", "root/data", "root/downloads", "root/logs", "seeds", "seeds/list"}));
  EXPECT_TRUE(c.Prepare());  // existing folders are fine
}

// A peer file without a folder part has an empty parent path. Prepare must accept that and still
// make the other three folders.
TEST(ConfigTest, PrepareWithPeerFileInTheWorkingFolderMakesNothingMore) {
  testing::TempDir dir;
  Config c = valid();
  c.DataDir = (dir / "data").string();
  c.DownloadsDir = (dir / "downloads").string();
  c.LogDir = (dir / "logs").string();
  c.PeerFile = "bootstrap-peers.txt";
  ASSERT_TRUE(c.Prepare());
  EXPECT_EQ(listing(dir.path()), (Lines{"data", "downloads", "logs"}));
}

// Two kinds of failure: a record that breaks a rule, which must leave the disk alone, and a folder
// that cannot be made, which stops the work halfway.
TEST(ConfigTest, PrepareFailures) {
  testing::TempDir dir;
  Config invalid = valid();
  invalid.DataDir = (dir / "data").string();
  // The data folder is usable here, so its absence below shows that the rules are checked before
  // any folder is made.
  invalid.ListenPort = 0;
  EXPECT_EQ(invalid.Prepare().error().message(), "listen port must be between 1 and 65535");
  EXPECT_FALSE(fs::exists(dir / "data"));

  // A regular file where the downloads path needs a folder, which makes creating anything below it
  // fail.
  ASSERT_TRUE(WriteFileAtomic(dir / "file", AsBytes("x")));
  Config c = valid();
  c.DataDir = (dir / "data").string();
  // The trailing slash is there to show that the message quotes the cleaned path.
  c.DownloadsDir = (dir / "file/downloads/").string();
  c.LogDir = (dir / "logs").string();
  auto r = c.Prepare();
  ASSERT_FALSE(r.has_value());
  // The path appears twice in the message: quoted in Prepare's own part, and plain in the cause
  // that it wraps.
  const std::string clean = (dir / "file/downloads").string();
  EXPECT_EQ(r.error().message(),
            "create directory \"" + clean + "\": create folder " + clean + ": not a directory");
  EXPECT_TRUE(fs::is_directory(dir / "data"));  // made before the failure; it stays
  // The log folder comes after the downloads folder, so it is never reached.
  EXPECT_FALSE(fs::exists(dir / "logs"));
}

}  // namespace
}  // namespace marlix::core
