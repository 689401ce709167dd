/*
 * Converts between JSON text and a Config through one table that pairs each key and its help text
 * with a setter and a writer. Reading parses the whole text first, then finds each key's row and
 * lets its setter check the JSON type and store the value in a copy of the base record; the first
 * failure ends it. Writing walks the same table, so the key list, the full text and the text of a
 * single value agree on names and form. The table is built on first use and does not change
 * afterwards.
 */
#include "node/config_file.h"

#include <fmt/format.h>

#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json_fields.h"
#include "base/json_writer.h"
#include "base/timefmt.h"
#include "core/settings_table.h"
#include "downloads/content_id.h"

namespace marlix::node {
namespace {

using core::Config;
using nlohmann::json;

// Handed to ReadFileText, so it bounds files only; text given straight to ApplyConfigText is not
// measured.
constexpr std::size_t kMaxConfigBytes = 1 << 20;

using Setter = std::function<Result<>(const json& v, Config& c)>;
using Writer = std::function<void(JsonWriter& w, const Config& c)>;

// How one field is read from the file and written to it.
struct Access {
  // Checks the value before it assigns, so a refused value leaves the field as it was. Its error
  // does not name the key; ApplyConfigText puts the name in front.
  Setter set;
  // Writes exactly one JSON value and no key, because ConfigText has already written the key and
  // ConfigValueText wants none. The form must be one that `set` accepts, or a printed
  // configuration would not read back.
  Writer write;
};

// One row of the table. The views in `key` point at string literals, which outlive the table;
// `allowed` owns its text because part of it is put together at run time.
struct Field {
  ConfigKey key;
  Access access;
};

// Gives the tail of a message: want("an integer") under the key ListenPort ends up as "ListenPort:
// want an integer".
Error want(std::string_view what) { return Error(fmt::format("want {}", what)); }

void writeTexts(JsonWriter& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const std::string& s : list) w.String(s);
  w.EndArray();
}

// Takes a pointer to member instead of a reference to a field, so the accessor is built once and
// then works on whichever Config it is given. The lambdas capture `m` by value because they
// outlive this call. The other accessor makers follow the same pattern.
Access text(std::string Config::*m) {
  return {[m](const json& v, Config& c) -> Result<> {
            // Must come before get, which throws on a value of another type; ApplyConfigText
            // catches exceptions only around the parsing.
            if (!v.is_string()) return Fail(want("text"));
            c.*m = v.get<std::string>();
            return {};
          },
          [m](JsonWriter& w, const Config& c) { w.String(c.*m); }};
}

Access texts(std::vector<std::string> Config::*m) {
  return {[m](const json& v, Config& c) -> Result<> {
            if (!v.is_array()) return Fail(want("a list of text"));
            // Collected apart from the record, so a bad element part way through leaves the list
            // untouched: ["a", 1] is refused without storing "a".
            std::vector<std::string> out;
            for (const json& e : v) {
              if (!e.is_string()) return Fail(want("a list of text"));
              out.push_back(e.get<std::string>());
            }
            // Replaces the list rather than adding to it, so [] in the file clears the entries of
            // the base record.
            c.*m = std::move(out);
            return {};
          },
          [m](JsonWriter& w, const Config& c) { writeTexts(w, c.*m); }};
}

// Works for integer fields of different widths and signs, with Int deduced from the member. The
// parser stores a literal without a minus sign as unsigned and one with it as signed, so each
// branch has just one bound to check: the maximum in the first, the minimum in the second.
template <class Int>
Access integer(Int Config::*m) {
  return {[m](const json& v, Config& c) -> Result<> {
            // True for both signed and unsigned integers. It refuses 1.5 and also 1.0, which the
            // parser holds as a double, as it does a literal too large for 64 bits; such a number
            // therefore gets this message and not "want a smaller integer".
            if (!v.is_number_integer()) return Fail(want("an integer"));
            // Has to be tested before the signed read below: an unsigned value of 2^63 or more
            // would turn negative as std::int64_t and escape the check against the maximum.
            if (v.is_number_unsigned()) {
              const auto u = v.get<std::uint64_t>();
              // Compared in 64 bits before narrowing. For a field whose maximum is 4294967295, the
              // value 4294967296 is refused here; cast first, it would have become 0.
              if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
                return Fail(want("a smaller integer"));
              c.*m = static_cast<Int>(u);
              return {};
            }
            const auto i = v.get<std::int64_t>();
            // A parsed value that gets here has a minus sign, so it cannot exceed the maximum. For
            // an unsigned field the minimum is 0, and -1 is refused instead of wrapping to a huge
            // number.
            if (i < static_cast<std::int64_t>(std::numeric_limits<Int>::min()))
              return Fail(want("a larger integer"));
            c.*m = static_cast<Int>(i);
            return {};
          },
          [m](JsonWriter& w, const Config& c) { w.Int(static_cast<std::int64_t>(c.*m)); }};
}

// No conversion from other types: 1, 0 and "true" in quotes are refused.
Access boolean(bool Config::*m) {
  return {[m](const json& v, Config& c) -> Result<> {
            if (!v.is_boolean()) return Fail(want("true or false"));
            c.*m = v.get<bool>();
            return {};
          },
          [m](JsonWriter& w, const Config& c) { w.Bool(c.*m); }};
}

Access duration(Duration Config::*m) {
  return {[m](const json& v, Config& c) -> Result<> {
            // A bare number such as 10 is refused because it carries no unit.
            if (!v.is_string()) return Fail(want("a duration such as \"10s\""));
            auto d = ParseDuration(v.get<std::string>());
            // The parser's own message is passed on, which gives "RunFor: invalid duration
            // \"ten\"" once the key is in front.
            if (!d) return Fail(d.error());
            c.*m = *d;
            return {};
          },
          [m](JsonWriter& w, const Config& c) { w.String(FormatDuration(c.*m)); }};
}

// Like texts, but each element must also parse as an identity. The first bad one ends the reading
// with the parser's message and the old list stays. Order and duplicates are kept as written.
Access contentIDs(std::vector<downloads::ContentID> Config::*m) {
  return {[m](const json& v, Config& c) -> Result<> {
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
          },
          [m](JsonWriter& w, const Config& c) {
            w.BeginArray();
            for (const downloads::ContentID& id : c.*m) w.String(id.String());
            w.EndArray();
          }};
}

// A single token gives both the key's text and the member pointer, so the two cannot drift apart;
// renaming a Config field therefore renames its key in users' files. The note of MARLIX_RULED is
// joined directly to the range, which is why each one starts with a full stop or a space.
#define MARLIX_FIELD(name, kind, make, meaning, allowed) \
  { {#name, kind, meaning, allowed}, make(&Config::name) }
// A key whose values the settings table states: its range, then `note`.
#define MARLIX_RULED(name, kind, make, meaning, note) \
  MARLIX_FIELD(name, kind, make, meaning, core::ConfigSettingFor(#name).RangeText() + note)

// Long because: a table, one row per key of the configuration file with its meaning and
// range; split, it would only be scattered.
const std::vector<Field>& fields() {
  // Built once, on the first call, so the settings table is not consulted during static
  // initialisation, whose order across source files is not fixed. The vector never changes
  // afterwards, which keeps the pointers from findField valid. A new Config field needs a row
  // here, or its key is refused as unknown and left out of the printed text. Row order is print
  // order, and the kind must fit the accessor, since the tests choose a sample value by it.
  static const std::vector<Field> kFields = {
      MARLIX_FIELD(DataDir, "text", text,
                   "Folder of the node's state files: host cache, content catalog, download state, "
                   "runtime-status.json, the control inbox.",
                   "A path, not empty; a relative one starts at the working folder. Default: "
                   "MARLIX_DATA_DIR when set, else \"data\"."),
      MARLIX_FIELD(
          DownloadsDir, "text", text, "Completed downloads and their part files; always shared.",
          "A path, not empty. Default: MARLIX_DOWNLOADS_DIR when set, else \"downloads\"."),
      MARLIX_FIELD(LogDir, "text", text, "Folder of marlix.log (also written to standard output).",
                   "A path, not empty. Default: MARLIX_LOG_DIR when set, else \"logs\"."),
      MARLIX_FIELD(PeerFile, "text", text,
                   "Seed file read once at start: one ultrapeer address (host:port) per line.",
                   "A path; empty means bootstrap-peers.txt in DataDir. A missing file is created "
                   "with an example line."),
      MARLIX_FIELD(SeedPeers, "list of text", texts,
                   "More seed addresses, tried before those of the seed file.",
                   "Addresses as host:port or [IPv6]:port."),
      MARLIX_FIELD(ShutdownTimeout, "duration", duration,
                   "Longest wait for every worker when the node stops.", "Above 0."),
      MARLIX_FIELD(StatusInterval, "duration", duration,
                   "How often runtime-status.json in DataDir is rewritten.", "Above 0."),
      MARLIX_FIELD(RunFor, "duration", duration,
                   "Stops the node by itself after this long; 0 runs until SIGINT or SIGTERM.",
                   "0 to 168h."),
      MARLIX_FIELD(SoakQueries, "list of text", texts,
                   "Queries searched in turn, one every SoakSearchInterval, each logged with its "
                   "statistics (a long search test).",
                   "Each at most 512 bytes without NUL or 0x1C bytes; needs a positive RunFor; not "
                   "together with SearchQuery."),
      MARLIX_FIELD(SoakSearchInterval, "duration", duration,
                   "Pause between two searches of SoakQueries.",
                   "1ns to 24h (checked only with SoakQueries)."),
      MARLIX_FIELD(
          PeerTarget, "integer", integer,
          "Ultrapeer connections to hold: as a leaf its ultrapeers, as an ultrapeer its backbone.",
          fmt::format("{} as a leaf and with AutoRole; {} with UltrapeerMode.",
                      core::ConfigSettingFor("PeerTarget").RangeText(),
                      core::ConfigSettingFor("AutoUltrapeerTarget").RangeText())),
      MARLIX_FIELD(UltrapeerMode, "boolean", boolean, "Start as an ultrapeer.",
                   "true or false; not together with AutoRole."),
      MARLIX_FIELD(AutoRole, "boolean", boolean,
                   "Choose between leaf and ultrapeer by itself, starting as a leaf.",
                   "true or false; not together with UltrapeerMode."),
      MARLIX_RULED(AutoUltrapeerTarget, "integer", integer,
                   "Backbone connections to hold after an automatic promotion to ultrapeer.",
                   " (checked only with AutoRole)."),
      MARLIX_RULED(ListenPort, "integer", integer,
                   "The one port for Gnutella connections and uploads; also the port UPnP maps.",
                   "."),
      MARLIX_RULED(LeafSlots, "integer", integer, "Leaves hosted at most while an ultrapeer.", "."),
      MARLIX_FIELD(UPnPEnabled, "boolean", boolean,
                   "Map ListenPort on the local gateway with UPnP.", "true or false."),
      MARLIX_RULED(NetworkMode, "text", text, "Address families listened on and dialled.",
                   " (any case)."),
      MARLIX_FIELD(SharedFolders, "list of text", texts, "Folders shared besides DownloadsDir.",
                   "Paths."),
      MARLIX_FIELD(DialTimeout, "duration", duration, "Time-out of one TCP connect to a peer.",
                   "Above 0."),
      MARLIX_FIELD(HandshakeTimeout, "duration", duration, "Time-out of a Gnutella handshake.",
                   "Above 0."),
      MARLIX_FIELD(ReadIdleTimeout, "duration", duration,
                   "A Gnutella connection with no input for this long is closed.", "Above 0."),
      MARLIX_FIELD(WriteTimeout, "duration", duration, "Deadline of writing one Gnutella message.",
                   "Above 0."),
      MARLIX_FIELD(KeepAliveInterval, "duration", duration,
                   "Period of the keep-alive pings of a Gnutella connection.", "Above 0."),
      MARLIX_FIELD(ReconnectMin, "duration", duration,
                   "Smallest delay before an ultrapeer is dialled again.", "Above 0."),
      MARLIX_FIELD(ReconnectMax, "duration", duration,
                   "Largest delay before an ultrapeer is dialled again.",
                   "Above 0 and at least ReconnectMin."),
      MARLIX_RULED(UnprovenFailureLimit, "integer", integer,
                   "Failed attempts after which a host that never held a connection is given up.",
                   "."),
      MARLIX_RULED(MaxPayloadBytes, "integer", integer,
                   "Largest Gnutella message payload accepted, in bytes.", "."),
      MARLIX_FIELD(SearchQuery, "text", text,
                   "Searches once for this text at start and logs the results; DownloadContentIDs "
                   "and ProbeContentIDs are then looked up in them first.",
                   "At most 512 bytes without NUL or 0x1C bytes; not together with SoakQueries."),
      MARLIX_FIELD(SearchTimeout, "duration", duration,
                   "How long each search collects results once sent.",
                   "1ns to 5m (checked only with SearchQuery or SoakQueries)."),
      MARLIX_FIELD(SearchPeerWait, "duration", duration,
                   "How long a search waits for a working ultrapeer connection before it fails.",
                   "1ns to 10m (checked only with SearchQuery or SoakQueries)."),
      MARLIX_RULED(SearchTTL, "integer", integer, "TTL (hops) of the node's queries.", "."),
      MARLIX_RULED(SearchMaxGroups, "integer", integer,
                   "Most result groups (distinct files) one search keeps.", "."),
      MARLIX_FIELD(SearchPrintLimit, "integer", integer,
                   "How many results of SearchQuery are logged one by one.",
                   "1..SearchMaxGroups (checked only with SearchQuery or SoakQueries)."),
      MARLIX_FIELD(DownloadContentIDs, "list of \"SHA1:SIZE\"", contentIDs,
                   "Files to queue for download at start, found in this run's SearchQuery results "
                   "or else in the content catalog of earlier runs' searches. Without a "
                   "SearchQuery a file no earlier search found cannot be queued.",
                   "Content identities SHA1:SIZE, each at most DownloadMaxFileSize."),
      MARLIX_FIELD(ProbeContentIDs, "list of \"SHA1:SIZE\"", contentIDs,
                   "Files whose sources are probed together (a small sample from each, nothing "
                   "saved), found as for DownloadContentIDs.",
                   "Content identities SHA1:SIZE, each at most DownloadMaxFileSize."),
      MARLIX_FIELD(CancelDownloadIDs, "list of \"SHA1:SIZE\"", contentIDs,
                   "Paused or queued downloads discarded at start.",
                   "Content identities SHA1:SIZE."),
      MARLIX_RULED(DownloadChunkSize, "integer", integer,
                   "Bytes asked of a source per download request.", "."),
      MARLIX_RULED(DownloadParallel, "integer", integer,
                   "Sources fetched from at once per download; 0 picks the number by itself.", "."),
      MARLIX_RULED(MaxConcurrentDownloads, "integer", integer,
                   "Downloads running at once; 0 is no limit.", "."),
      MARLIX_RULED(MaxConcurrentUploads, "integer", integer, "Upload slots; 0 is no limit.", "."),
      MARLIX_FIELD(DownloadRequestTimeout, "duration", duration,
                   "Time-out of one download request.", "1ns to 5m."),
      MARLIX_RULED(DownloadSourceFailures, "integer", integer,
                   "Failures after which a download gives up a source.", "."),
      MARLIX_RULED(DownloadQueueCapacity, "integer", integer,
                   "Downloads that may wait in the queue.", "."),
      MARLIX_RULED(DownloadMaxFileSize, "integer", integer,
                   "Largest file downloaded or kept in the content catalog, in bytes.",
                   " (64 GiB)."),
      MARLIX_FIELD(BootstrapEnabled, "boolean", boolean,
                   "Refill the host cache from host caches (HTTP and UDP) at all; off, the node "
                   "knows only its seeds and the peers they name.",
                   "true or false."),
      MARLIX_FIELD(
          BootstrapURLs, "list of text", texts, "HTTP host caches.",
          "URLs; with BootstrapEnabled this list or UDPBootstrapEnabled must give a source."),
      MARLIX_FIELD(BootstrapTimeout, "duration", duration,
                   "Time-out of one HTTP host-cache request.",
                   "Above 0 (checked only with BootstrapEnabled)."),
      MARLIX_FIELD(UDPBootstrapEnabled, "boolean", boolean, "Also ask UDP host caches.",
                   "true or false."),
      MARLIX_FIELD(UDPBootstrapHosts, "list of text", texts, "UDP host caches.",
                   "host:port entries; not empty when UDPBootstrapEnabled (checked only with "
                   "BootstrapEnabled)."),
      MARLIX_FIELD(UDPBootstrapTimeout, "duration", duration,
                   "Time limit of one refill from UDP host caches.",
                   "Above 0 (checked only with both bootstrap switches on)."),
      MARLIX_FIELD(
          UDPBootstrapMaxAttempts, "integer", integer, "UDP host caches asked per refill.",
          "1..the number of UDPBootstrapHosts (checked only with both bootstrap switches on)."),
      MARLIX_RULED(UDPBootstrapMaxHosts, "integer", integer,
                   "Most addresses taken from one UDP refill.",
                   " (checked only with both bootstrap switches on)."),
      MARLIX_RULED(UDPBootstrapMaxDatagrams, "integer", integer,
                   "Most datagrams read in one UDP refill.",
                   " (checked only with both bootstrap switches on)."),
      MARLIX_RULED(UDPBootstrapMaxBytes, "integer", integer, "Most bytes read in one UDP refill.",
                   " (checked only with both bootstrap switches on)."),
      MARLIX_FIELD(BootstrapRetryMin, "duration", duration,
                   "Smallest delay before a failed refill is tried again.",
                   "Above 0 (checked only with BootstrapEnabled)."),
      MARLIX_FIELD(BootstrapRetryMax, "duration", duration,
                   "Largest delay before a failed refill is tried again.",
                   "Above 0 and at least BootstrapRetryMin (checked only with BootstrapEnabled)."),
      MARLIX_FIELD(BootstrapRefresh, "duration", duration, "Period of the host-cache refill.",
                   "Above 0 (checked only with BootstrapEnabled)."),
      MARLIX_RULED(BootstrapMaxHosts, "integer", integer,
                   "Most addresses taken from one HTTP host cache.",
                   " (checked only with BootstrapEnabled)."),
      MARLIX_RULED(BootstrapMaxBytes, "integer", integer,
                   "Most bytes read from one HTTP host-cache answer.",
                   " (checked only with BootstrapEnabled)."),
  };
  return kFields;
}

#undef MARLIX_RULED
#undef MARLIX_FIELD

}  // namespace

// Exposes the key half of each row and keeps the accessors private to this file. The copy is made
// once, and the returned reference stays valid until the program ends.
const std::vector<ConfigKey>& ConfigKeys() {
  static const std::vector<ConfigKey> keys = [] {
    std::vector<ConfigKey> out;
    for (const Field& f : fields()) out.push_back(f.key);
    return out;
  }();
  return keys;
}

namespace {

// The comparison is exact, so "listenport" does not find ListenPort. Returns null when no row
// matches; otherwise the pointer refers to the static table and needs no release.
const Field* findField(std::string_view name) {
  for (const Field& f : fields()) {
    if (f.key.name == name) return &f;
  }
  return nullptr;
}

// nlohmann's error without its tag and "parse error at ": "line 3, column 5: syntax error
// while parsing object - unexpected '}'; expected string literal", or for a number beyond a
// double "number overflow parsing '1e400'".
std::string syntaxError(const json::exception& e) {
  std::string_view what = WithoutJsonTag(e.what());
  constexpr std::string_view kAt = "parse error at ";
  // Tested first because not every message has this part: a number overflow comes without a place
  // and is passed on whole.
  if (what.starts_with(kAt)) what.remove_prefix(kAt.size());
  // Copied into a string so that the text does not depend on the exception, which is gone once the
  // catch block ends.
  return std::string(what);
}

}  // namespace

// Works on its own copy of `base`, so a failure half way discards the values already set and the
// caller never sees a mixed record. A key given twice does not fail: the parser keeps the last
// value.
Result<Config> ApplyConfigText(std::string_view text, Config base) {
  json doc;
  try {
    // The whole text is parsed before the first key is applied, so a syntax error on the last line
    // is reported ahead of a wrong value on the first. Empty text fails here too, as an unexpected
    // end of input.
    doc = json::parse(text);
  } catch (const json::exception& e) {
    // Besides syntax errors, a number such as 1e400 throws while the text is read.
    return Fail(fmt::format("not valid JSON: {}", syntaxError(e)));
  }
  // An array, a number or null is valid JSON and gets past the parser. Without this check the loop
  // would take the index "0" of an array for a key and report it as unknown.
  if (!doc.is_object()) return Fail("the file must hold one JSON object");
  // The parser's object is sorted by key, so the keys come in that order and not in the file's.
  // With both {"RunFor": 10, "ListenPort": "x"} wrong, the error names ListenPort.
  for (const auto& [key, value] : doc.items()) {
    const Field* field = findField(key);
    // An unknown key ends the reading instead of being skipped; otherwise a misspelt "ListenPrt"
    // would leave the default port in force without a word.
    if (field == nullptr) return Fail(fmt::format("unknown configuration key \"{}\"", key));
    // Only the type, and what the field's type can hold, is checked at this point. A value outside
    // the range stated in the help text is stored and left for Config::Violations to report.
    if (auto r = field->access.set(value, base); !r) return Fail(key, r.error());
  }
  // Keys that were absent still have the values of the base record, so {} returns it unchanged.
  return base;
}

// Writes each key in the table, defaults included, so reading the text back gives the same record
// whatever base it is applied to.
std::string ConfigText(const Config& cfg) {
  JsonWriter w({.indent = 2, .escape_html = false});
  w.BeginObject();
  for (const Field& f : fields()) {
    // The key has to go first, as the accessor then writes just the value that belongs to it.
    w.Key(f.key.name);
    f.access.write(w, cfg);
  }
  w.EndObject();
  return w.Take() + "\n";
}

std::string ConfigValueText(const Config& cfg, std::string_view key) {
  const Field* field = findField(key);
  // The empty result cannot be mistaken for a value: an empty text field is written as two
  // quotation marks and an empty list as [].
  if (field == nullptr) return "";
  JsonWriter w({.indent = 0, .escape_html = false});
  field->access.write(w, cfg);
  return w.Take();
}

// The three steps depend on their order: read the text, apply it over the defaults, and only then
// fill in the seed file. A missing file is an error and does not fall back to the defaults.
Result<Config> ReadConfigFile(const std::filesystem::path& path) {
  auto text = ReadFileText(path, kMaxConfigBytes);
  if (!text) return Fail(fmt::format("read configuration {}", path.string()), text.error());
  auto cfg = ApplyConfigText(*text, core::DefaultConfig());
  // Puts the path in front of the key's message, as in "configuration <path>: unknown
  // configuration key \"Bogus\"".
  if (!cfg) return Fail(fmt::format("configuration {}", path.string()), cfg.error());
  // Done after the file is applied because DataDir may come from it: with DataDir "/srv/n/data"
  // and no PeerFile the result is "/srv/n/data/bootstrap-peers.txt". An explicit empty PeerFile is
  // treated the same as one left out. ApplyConfigText does not do this, so its direct callers can
  // still see an empty PeerFile.
  if (cfg->PeerFile.empty()) {
    cfg->PeerFile = (std::filesystem::path(cfg->DataDir) / kSeedFileName).string();
  }
  return cfg;
}

}  // namespace marlix::node
