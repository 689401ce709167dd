// The node's configuration file, read as marlix-node reads it at start and checked as it
// then checks it. A file that reads writes back (as --print-config writes) to text that reads
// as the same configuration, with the same broken rules; one the checks accept is one the
// core can be built from: its network mode, ports, targets, limits and timings are usable.
#include <chrono>
#include <string>
#include <vector>

#include "core/config.h"
#include "fuzz_support.h"
#include "netmode/mode.h"
#include "node/config_file.h"

using namespace marlix;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> violationTexts(const core::Config& cfg) {
  std::vector<std::string> out;
  for (const core::ConfigViolation& v : cfg.Violations()) {
    std::string line;
    for (std::string_view field : v.fields) line.append(field).append(",");
    out.push_back(line + v.error.message());
  }
  return out;
}

bool sameIDs(const std::vector<downloads::ContentID>& a,
             const std::vector<downloads::ContentID>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].SHA1 != b[i].SHA1 || a[i].Size != b[i].Size) return false;
  return true;
}

// Same text in every key, and the content identities the same in every byte (the text
// writes a SHA-1 upper-cased, so it alone would hide a change of letter case).
void checkSame(const core::Config& a, const core::Config& b) {
  MARLIX_FUZZ_CHECK(node::ConfigText(a) == node::ConfigText(b));
  MARLIX_FUZZ_CHECK(sameIDs(a.DownloadContentIDs, b.DownloadContentIDs));
  MARLIX_FUZZ_CHECK(sameIDs(a.ProbeContentIDs, b.ProbeContentIDs));
  MARLIX_FUZZ_CHECK(sameIDs(a.CancelDownloadIDs, b.CancelDownloadIDs));
}

// What the core takes for granted of a configuration that passed the checks.
void checkRunnable(const core::Config& c) {
  MARLIX_FUZZ_CHECK(netmode::Normalize(c.NetworkMode).has_value());
  MARLIX_FUZZ_CHECK(!c.DataDir.empty() && !c.DownloadsDir.empty() && !c.LogDir.empty());
  MARLIX_FUZZ_CHECK(!c.PeerFile.empty());
  MARLIX_FUZZ_CHECK(c.ListenPort >= 1 && c.ListenPort <= 65535);
  MARLIX_FUZZ_CHECK(c.PeerTarget >= 1 && c.LeafSlots >= 0 && c.MaxPayloadBytes > 0);
  MARLIX_FUZZ_CHECK(c.DownloadChunkSize > 0 && c.DownloadParallel >= 0);
  MARLIX_FUZZ_CHECK(c.MaxConcurrentDownloads >= 0 && c.MaxConcurrentUploads >= 0);
  MARLIX_FUZZ_CHECK(c.DownloadQueueCapacity > 0 && c.DownloadMaxFileSize > 0);
  MARLIX_FUZZ_CHECK(c.ShutdownTimeout > 0s && c.StatusInterval > 0s && c.RunFor >= 0s);
  for (Duration d : {c.DialTimeout, c.HandshakeTimeout, c.ReadIdleTimeout, c.WriteTimeout,
                     c.KeepAliveInterval, c.ReconnectMin, c.DownloadRequestTimeout})
    MARLIX_FUZZ_CHECK(d > 0s);
  MARLIX_FUZZ_CHECK(c.ReconnectMax >= c.ReconnectMin);
  if (c.AutoRole) MARLIX_FUZZ_CHECK(!c.UltrapeerMode && c.AutoUltrapeerTarget >= 1);
  for (const auto* list : {&c.DownloadContentIDs, &c.ProbeContentIDs, &c.CancelDownloadIDs}) {
    for (const downloads::ContentID& id : *list) MARLIX_FUZZ_CHECK(id.Validate().has_value());
  }
  for (const downloads::ContentID& id : c.DownloadContentIDs)
    MARLIX_FUZZ_CHECK(id.Size <= c.DownloadMaxFileSize);
  if (c.BootstrapEnabled) {
    MARLIX_FUZZ_CHECK(!c.BootstrapURLs.empty() || c.UDPBootstrapEnabled);
    MARLIX_FUZZ_CHECK(c.BootstrapRetryMin > 0s && c.BootstrapRetryMax >= c.BootstrapRetryMin);
    MARLIX_FUZZ_CHECK(c.BootstrapRefresh > 0s && c.BootstrapTimeout > 0s);
    if (c.UDPBootstrapEnabled) {
      MARLIX_FUZZ_CHECK(c.UDPBootstrapMaxAttempts >= 1);
      MARLIX_FUZZ_CHECK(static_cast<std::size_t>(c.UDPBootstrapMaxAttempts) <=
                        c.UDPBootstrapHosts.size());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::ScratchDir dir;
  dir.Fresh();
  const auto path = dir.Write("marlix-node.json", {data, size});

  auto cfg = node::ReadConfigFile(path);
  auto applied = node::ApplyConfigText(AsText({data, size}), core::DefaultConfig());
  // The file is read whole: the reader and the text reader agree (the file is far below the
  // reader's size limit here).
  MARLIX_FUZZ_CHECK(cfg.has_value() == applied.has_value());
  if (!cfg) return 0;
  MARLIX_FUZZ_CHECK(!cfg->PeerFile.empty());
  if (!applied->PeerFile.empty()) MARLIX_FUZZ_CHECK(applied->PeerFile == cfg->PeerFile);

  // Written as --print-config writes it, then read over a record of other values: every key
  // is in the text, and the text is the same configuration.
  const std::string text = node::ConfigText(*cfg);
  auto back = node::ApplyConfigText(text, core::Config{});
  MARLIX_FUZZ_CHECK(back.has_value());
  checkSame(*cfg, *back);
  MARLIX_FUZZ_CHECK(violationTexts(*back) == violationTexts(*cfg));
  // And read from a file as the node reads it.
  const auto written = dir.Write("written.json", AsBytes(text));
  auto reread = node::ReadConfigFile(written);
  MARLIX_FUZZ_CHECK(reread.has_value());
  checkSame(*cfg, *reread);

  if (cfg->Violations().empty()) {
    MARLIX_FUZZ_CHECK(cfg->Validate().has_value());
    checkRunnable(*cfg);
  } else {
    MARLIX_FUZZ_CHECK(!cfg->Validate().has_value());
  }
  return 0;
}
