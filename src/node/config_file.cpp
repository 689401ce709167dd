#include "node/config_file.h"

#include <fmt/format.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/timefmt.h"
#include "downloads/content_id.h"

namespace marlix::node {
namespace {

using core::Config;
using nlohmann::json;

constexpr std::size_t kMaxConfigBytes = 1 << 20;

using Setter = std::function<Result<>(const json& v, Config& c)>;

struct Field {
  ConfigKey key;
  Setter set;
};

Error want(std::string_view what) { return Error(fmt::format("want {}", what)); }

Setter text(std::string Config::*m) {
  return [m](const json& v, Config& c) -> Result<> {
    if (!v.is_string()) return Fail(want("text"));
    c.*m = v.get<std::string>();
    return {};
  };
}

Setter texts(std::vector<std::string> Config::*m) {
  return [m](const json& v, Config& c) -> Result<> {
    if (!v.is_array()) return Fail(want("a list of text"));
    std::vector<std::string> out;
    for (const json& e : v) {
      if (!e.is_string()) return Fail(want("a list of text"));
      out.push_back(e.get<std::string>());
    }
    c.*m = std::move(out);
    return {};
  };
}

template <class Int>
Setter integer(Int Config::*m) {
  return [m](const json& v, Config& c) -> Result<> {
    if (!v.is_number_integer()) return Fail(want("an integer"));
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
        return Fail(want("a smaller integer"));
      c.*m = static_cast<Int>(u);
      return {};
    }
    const auto i = v.get<std::int64_t>();
    if (i < static_cast<std::int64_t>(std::numeric_limits<Int>::min()))
      return Fail(want("a larger integer"));
    c.*m = static_cast<Int>(i);
    return {};
  };
}

Setter boolean(bool Config::*m) {
  return [m](const json& v, Config& c) -> Result<> {
    if (!v.is_boolean()) return Fail(want("true or false"));
    c.*m = v.get<bool>();
    return {};
  };
}

Setter duration(Duration Config::*m) {
  return [m](const json& v, Config& c) -> Result<> {
    if (!v.is_string()) return Fail(want("a duration such as \"10s\""));
    auto d = ParseDuration(v.get<std::string>());
    if (!d) return Fail(d.error());
    c.*m = *d;
    return {};
  };
}

Setter contentIDs(std::vector<downloads::ContentID> Config::*m) {
  return [m](const json& v, Config& c) -> Result<> {
    if (!v.is_array()) return Fail(want("a list of \"SHA1:SIZE\""));
    std::vector<downloads::ContentID> out;
    for (const json& e : v) {
      if (!e.is_string()) return Fail(want("a list of \"SHA1:SIZE\""));
      auto id = downloads::ParseContentID(e.get<std::string>());
      if (!id) return Fail(id.error());
      out.push_back(*id);
    }
    c.*m = std::move(out);
    return {};
  };
}

#define MARLIX_FIELD(name, kind, make) \
  { {#name, kind}, make(&Config::name) }

const std::vector<Field>& fields() {
  static const std::vector<Field> kFields = {
      MARLIX_FIELD(DataDir, "text", text),
      MARLIX_FIELD(DownloadsDir, "text", text),
      MARLIX_FIELD(LogDir, "text", text),
      MARLIX_FIELD(PeerFile, "text", text),
      MARLIX_FIELD(SeedPeers, "list of text", texts),
      MARLIX_FIELD(ShutdownTimeout, "duration", duration),
      MARLIX_FIELD(StatusInterval, "duration", duration),
      MARLIX_FIELD(RunFor, "duration", duration),
      MARLIX_FIELD(SoakQueries, "list of text", texts),
      MARLIX_FIELD(SoakSearchInterval, "duration", duration),
      MARLIX_FIELD(PeerTarget, "integer", integer),
      MARLIX_FIELD(UltrapeerMode, "boolean", boolean),
      MARLIX_FIELD(AutoRole, "boolean", boolean),
      MARLIX_FIELD(AutoUltrapeerTarget, "integer", integer),
      MARLIX_FIELD(ListenPort, "integer", integer),
      MARLIX_FIELD(LeafSlots, "integer", integer),
      MARLIX_FIELD(UPnPEnabled, "boolean", boolean),
      MARLIX_FIELD(NetworkMode, "text", text),
      MARLIX_FIELD(SharedFolders, "list of text", texts),
      MARLIX_FIELD(DialTimeout, "duration", duration),
      MARLIX_FIELD(HandshakeTimeout, "duration", duration),
      MARLIX_FIELD(ReadIdleTimeout, "duration", duration),
      MARLIX_FIELD(WriteTimeout, "duration", duration),
      MARLIX_FIELD(KeepAliveInterval, "duration", duration),
      MARLIX_FIELD(ReconnectMin, "duration", duration),
      MARLIX_FIELD(ReconnectMax, "duration", duration),
      MARLIX_FIELD(UnprovenFailureLimit, "integer", integer),
      MARLIX_FIELD(MaxPayloadBytes, "integer", integer),
      MARLIX_FIELD(SearchQuery, "text", text),
      MARLIX_FIELD(SearchTimeout, "duration", duration),
      MARLIX_FIELD(SearchPeerWait, "duration", duration),
      MARLIX_FIELD(SearchTTL, "integer", integer),
      MARLIX_FIELD(SearchMaxGroups, "integer", integer),
      MARLIX_FIELD(SearchPrintLimit, "integer", integer),
      MARLIX_FIELD(DownloadContentIDs, "list of \"SHA1:SIZE\"", contentIDs),
      MARLIX_FIELD(ProbeContentIDs, "list of \"SHA1:SIZE\"", contentIDs),
      MARLIX_FIELD(CancelDownloadIDs, "list of \"SHA1:SIZE\"", contentIDs),
      MARLIX_FIELD(DownloadChunkSize, "integer", integer),
      MARLIX_FIELD(DownloadParallel, "integer", integer),
      MARLIX_FIELD(MaxConcurrentDownloads, "integer", integer),
      MARLIX_FIELD(MaxConcurrentUploads, "integer", integer),
      MARLIX_FIELD(DownloadRequestTimeout, "duration", duration),
      MARLIX_FIELD(DownloadSourceFailures, "integer", integer),
      MARLIX_FIELD(DownloadQueueCapacity, "integer", integer),
      MARLIX_FIELD(DownloadMaxFileSize, "integer", integer),
      MARLIX_FIELD(BootstrapEnabled, "boolean", boolean),
      MARLIX_FIELD(BootstrapURLs, "list of text", texts),
      MARLIX_FIELD(BootstrapTimeout, "duration", duration),
      MARLIX_FIELD(UDPBootstrapEnabled, "boolean", boolean),
      MARLIX_FIELD(UDPBootstrapHosts, "list of text", texts),
      MARLIX_FIELD(UDPBootstrapTimeout, "duration", duration),
      MARLIX_FIELD(UDPBootstrapMaxAttempts, "integer", integer),
      MARLIX_FIELD(UDPBootstrapMaxHosts, "integer", integer),
      MARLIX_FIELD(UDPBootstrapMaxDatagrams, "integer", integer),
      MARLIX_FIELD(UDPBootstrapMaxBytes, "integer", integer),
      MARLIX_FIELD(BootstrapRetryMin, "duration", duration),
      MARLIX_FIELD(BootstrapRetryMax, "duration", duration),
      MARLIX_FIELD(BootstrapRefresh, "duration", duration),
      MARLIX_FIELD(BootstrapMaxHosts, "integer", integer),
      MARLIX_FIELD(BootstrapMaxBytes, "integer", integer),
  };
  return kFields;
}

#undef MARLIX_FIELD

}  // namespace

const std::vector<ConfigKey>& ConfigKeys() {
  static const std::vector<ConfigKey> keys = [] {
    std::vector<ConfigKey> out;
    for (const Field& f : fields()) out.push_back(f.key);
    return out;
  }();
  return keys;
}

Result<Config> ApplyConfigText(std::string_view text, Config base) {
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Fail("the file is not valid JSON");
  if (!doc.is_object()) return Fail("the file must hold one JSON object");
  for (const auto& [key, value] : doc.items()) {
    const Field* field = nullptr;
    for (const Field& f : fields()) {
      if (f.key.name == key) field = &f;
    }
    if (field == nullptr) return Fail(fmt::format("unknown configuration key \"{}\"", key));
    if (auto r = field->set(value, base); !r) return Fail(key, r.error());
  }
  return base;
}

Result<Config> ReadConfigFile(const std::filesystem::path& path) {
  auto text = ReadFileText(path, kMaxConfigBytes);
  if (!text) return Fail(fmt::format("read configuration {}", path.string()), text.error());
  auto cfg = ApplyConfigText(*text, core::DefaultConfig());
  if (!cfg) return Fail(fmt::format("configuration {}", path.string()), cfg.error());
  if (cfg->PeerFile.empty()) {
    cfg->PeerFile = (std::filesystem::path(cfg->DataDir) / kSeedFileName).string();
  }
  return cfg;
}

}  // namespace marlix::node
