/*
 * Ties the shared library, the identity, the statistics and the upload server together and answers
 * Gnutella queries from them. New loads the stored state, builds the upload server on top of the
 * library and the statistics, and runs the first scan. A query then goes through HandleQuery:
 * match the library, perhaps add one file still downloading, build the hit, send it, count it.
 * Changes to the shared set end in runNotifier, whose receiver can fetch fresh route-table tokens
 * through LeafQRP or InterUPPresence. The identity, the endpoint provider, the partial-file
 * providers and the notifier are shared under mu_; methods copy what they need and release the
 * lock before calling out.
 */
#include "sharing/engine.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <unordered_set>

#include "base/encoding.h"
#include "base/mutex.h"
#include "base/text.h"
#include "gnutella/qrp_update.h"
#include "gnutella/query.h"
#include "gnutella/query_routing.h"
#include "net/buffered_reader.h"
#include "net/conn.h"
#include "netmode/mode.h"
#include "sharing/detail/engine.h"

namespace marlix::sharing {
namespace {

constexpr std::string_view kLeafLabelPrefix = "leaf:";
constexpr std::size_t kLoggedQueryIDBytes = 4;

// The one SHA-1 a query names exactly: only a query of no words that is not a What's New
// query, from its first URN of the form "urn:sha1:" and a valid SHA-1.
std::optional<std::string> exactSHA1Routing(const gnutella::QueryRouting& keys) {
  // A query with words is a text search and a What's New query names no file, so neither may bring
  // in a partial download.
  if (keys.WhatsNew || !keys.Words.empty()) return std::nullopt;
  for (const std::string& urn : keys.URNs) {
    const std::string_view u = TrimSpace(urn);
    // The prefix is compared ignoring case and the hash is upper-cased, so " URN:SHA1:abc..." and
    // "urn:sha1:ABC..." give the same look-up key. A URN that fails either check is passed over
    // and the next one is tried.
    if (!AsciiHasPrefixFold(u, gnutella::kSHA1URNPrefix)) continue;
    const std::string sha1 = ToUpper(TrimSpace(u.substr(gnutella::kSHA1URNPrefix.size())));
    if (validSHA1(sha1)) return sha1;
  }
  return std::nullopt;
}

bool containsSHA1(std::span<const File> files, std::string_view sha1) {
  for (const File& f : files)
    if (EqualFold(TrimSpace(f.SHA1), TrimSpace(sha1))) return true;
  return false;
}

// The record a file still downloading takes in a hit: no path, no metadata, no counters,
// and the index no listed file has.
File partialQueryHitFile(const PartialFile& pf) {
  File f;
  f.Index = kPartialFileIndex;
  f.Name = std::string(TrimSpace(pf.Name));
  f.Size = pf.Size;
  f.SHA1 = ToUpper(TrimSpace(pf.SHA1));
  return f;
}

// The address family of the connection a query came by.
std::string_view routeFamily(std::string_view peer) {
  if (peer.starts_with(kLeafLabelPrefix)) peer.remove_prefix(kLeafLabelPrefix.size());
  return netmode::FamilyOfEndpoint(peer);
}

}  // namespace

namespace detail {

std::vector<std::string> qrpTokenSet(std::vector<std::string> tokens,
                                     const PartialFileListProvider& list) {
  // Without a provider the library's tokens go back unchanged.
  if (!list) return tokens;
  // Only URN tokens can equal the tokens added here.
  std::unordered_set<std::string> present;
  for (const std::string& t : tokens) {
    std::string key = ToLower(TrimSpace(t));
    if (key.starts_with(gnutella::kSHA1URNPrefix)) present.insert(std::move(key));
  }
  for (const PartialFile& pf : list()) {
    if (!partialHasVerifiedChunk(pf)) continue;
    std::string token = std::string(gnutella::kSHA1URNPrefix) + ToLower(TrimSpace(pf.SHA1));
    // The insert fails when the token is already present, so a file that is both in the library
    // and downloading, or listed twice by the provider, adds nothing. The set gets a copy, which
    // leaves the token free to be moved into the result.
    if (present.insert(token).second) tokens.push_back(std::move(token));
  }
  return tokens;
}

}  // namespace detail

// Decides whether a download may be announced and offered in hits; qrpTokenSet and partialResult
// both use it, so the route table and the answers follow one rule. One good chunk is enough.
bool partialHasVerifiedChunk(const PartialFile& pf) {
  if (TrimSpace(pf.Path).empty() || TrimSpace(pf.Name).empty() || pf.Size <= 0 ||
      !validSHA1(pf.SHA1)) {
    return false;
  }
  for (const PartialChunk& c : pf.Chunks) {
    // End is inclusive and must lie inside the file: with Size 100 a chunk 0-99 counts and 0-100
    // does not. A chunk counts as verified when its SHA-256 is not blank; nothing is hashed here.
    if (c.Start >= 0 && c.Start <= c.End && c.End < pf.Size && !TrimSpace(c.SHA256).empty())
      return true;
  }
  return false;
}

// Leaves upload_ unset, since the upload server needs the library and statistics this object owns.
// New fills it in before handing the engine out, and the methods that forward to upload_ rely on
// that.
Engine::Engine(Logger logger, std::filesystem::path identity_path, sharing::Identity identity,
               std::unique_ptr<Library> library, std::unique_ptr<StatsStore> stats,
               const Clock* clock)
    : logger_(std::move(logger)),
      identity_path_(std::move(identity_path)),
      clock_(clock),
      library_(std::move(library)),
      stats_(std::move(stats)),
      identity_(std::move(identity)) {}

Engine::~Engine() = default;

// Fails only when the identity, the library or the upload server cannot be set up. Trouble with
// statistics, upload history, priorities or the first scan is logged as a warning and the engine
// still starts.
Result<std::unique_ptr<Engine>> Engine::New(const std::filesystem::path& data_dir,
                                            std::span<const std::string> folders, Logger logger,
                                            Options options) {
  const Clock* clock = options.clock != nullptr ? options.clock : &SystemClock();
  const std::filesystem::path identity_path = data_dir / kIdentityFileName;
  auto identity = OpenIdentity(identity_path, logger, *clock);
  if (!identity) return Fail(identity.error());

  LibraryOptions library_options = options.library;
  // A clock set in the nested options wins over the engine's; the logger is always replaced by the
  // engine's.
  if (library_options.clock == nullptr) library_options.clock = clock;
  library_options.logger = logger;
  auto library = Library::NewLibrary(data_dir / kLibraryCacheFileName, folders, library_options);
  if (!library) return Fail(library.error());

  const std::filesystem::path stats_path = data_dir / kStatsFileName;
  std::unique_ptr<StatsStore> stats;
  if (auto opened = StatsStore::OpenStatsStore(stats_path, {.clock = clock, .logger = logger});
      opened) {
    stats = std::move(*opened);
  } else {
    logger.Warn("shared statistics could not be loaded; starting with empty counters",
                {{"path", stats_path.string()}, {"error", opened.error()}});
    // Its first write replaces the unreadable file.
    stats = StatsStore::NewEmptyStatsStore(stats_path, {.clock = clock});
  }

  std::unique_ptr<Engine> engine(new Engine(logger, identity_path, std::move(*identity),
                                            std::move(*library), std::move(stats), clock));
  UploadServerOptions upload_options = options.upload;
  if (upload_options.clock == nullptr) upload_options.clock = clock;
  // The upload server gets plain pointers, so the library and the statistics must stay alive for
  // as long as it uses them.
  auto upload = UploadServer::New(engine->library_.get(), engine->stats_.get(), upload_options);
  if (!upload) return Fail(upload.error());
  engine->upload_ = std::move(*upload);
  if (auto r = engine->upload_->SetHistoryPath(data_dir / kCompletedUploadsFileName, logger); !r) {
    logger.Warn(
        "completed upload history could not be loaded; history persistence is disabled for "
        "this run",
        {{"error", r.error()}});
  }
  if (auto r = engine->upload_->SetPriorityPath(data_dir / kUploadPrioritiesFileName, logger); !r) {
    logger.Warn(
        "upload priorities could not be loaded; upload priority persistence is disabled for "
        "this run",
        {{"error", r.error()}});
  }
  // The library's own scan: no notifier is installed yet.
  if (auto r = engine->library_->Rescan(); !r) {
    logger.Warn("initial shared-library scan completed with cache error", {{"error", r.error()}});
  }
  return engine;
}

// ---- Collaborators and settings ----

void Engine::SetEndpointProvider(std::shared_ptr<const EndpointProvider> provider) {
  // Queries copy the shared pointer under this lock, so a provider replaced here lives on until a
  // query already using it is done.
  WriterMutexLock lock(mu_);
  endpoint_ = std::move(provider);
}

Result<> Engine::SetMaxConcurrentUploads(int slots) { return upload_->SetMaxConcurrent(slots); }

Result<> Engine::SetUploadSpeedLimitKiB(int kib) { return upload_->SetUploadSpeedLimitKiB(kib); }

int Engine::UploadSpeedLimitKiB() const { return upload_->UploadSpeedLimitKiB(); }

Result<std::string> Engine::SetUploadPriority(std::string_view sha1, std::int64_t size,
                                              std::string_view priority) {
  return upload_->SetUploadPriority(sha1, size, priority);
}

Result<std::size_t> Engine::RemoveCompletedUploads(std::span<const std::uint64_t> ids) {
  return upload_->RemoveCompletedHistory(ids);
}

Result<std::size_t> Engine::ClearCompletedUploads() { return upload_->ClearCompletedHistory(); }

void Engine::SetAlternateLocations(AlternateLocationProvider provider, AlternateLocationSink sink) {
  upload_->SetAlternateLocations(std::move(provider), std::move(sink));
}

void Engine::SetPartialFileProvider(PartialFileProvider provider) {
  {
    WriterMutexLock lock(mu_);
    // Copied here and moved below: the engine looks partial files up for query hits, and the
    // upload server needs the same provider. Moving it first would leave one of them with an empty
    // function.
    partial_get_ = provider;
  }
  upload_->SetPartialFileProvider(std::move(provider));
}

void Engine::SetPartialFileListProvider(PartialFileListProvider provider) {
  WriterMutexLock lock(mu_);
  partial_list_ = std::move(provider);
}

void Engine::SetQRPNotifier(QRPNotifier notifier) {
  WriterMutexLock lock(mu_);
  on_qrp_ = std::move(notifier);
}

// ---- The shared set and the identity ----

void Engine::runNotifier() const {
  // The notifier runs on a copy with mu_ released. It may therefore call LeafQRP, or even
  // SetQRPNotifier, which take mu_ themselves and could deadlock if it were still held.
  QRPNotifier notify;
  {
    ReaderMutexLock lock(mu_);
    notify = on_qrp_;
  }
  if (notify) notify();
}

bool Engine::HasContent(std::string_view sha1, std::int64_t size) const {
  if (size <= 0) return false;
  return library_->HasCurrentCopy(sha1, size);
}

// The engine does not watch the partial list, so whoever changes which downloads have a verified
// chunk has to call this for the new tokens to be picked up.
void Engine::NotifyPartialAvailability() { runNotifier(); }

sharing::Identity Engine::Identity() const {
  ReaderMutexLock lock(mu_);
  return identity_;
}

Result<sharing::Identity> Engine::SetNickname(std::string_view nickname) {
  // nickname_mu_ spans the whole read, change and store, so two callers cannot both start from the
  // same old identity and lose one change. mu_ is taken inside it, and only briefly: Identity()
  // locks it too, and readers need not wait for the file work. On failure identity_ keeps its old
  // value.
  MutexLock write_lock(nickname_mu_);
  auto changed = sharing::SetNickname(identity_path_, Identity(), nickname);
  if (changed) {
    WriterMutexLock lock(mu_);
    identity_ = *changed;
  }
  return changed;
}

Result<> Engine::SetFolders(std::span<const std::string> folders) {
  // The folders are set before the scan so that it covers them. An error returned is the scan's;
  // the new folders are not taken back.
  library_->SetFolders(folders);
  return Rescan();
}

Result<> Engine::AddCompletedDownload(std::string_view root, std::string_view path,
                                      std::string_view sha1, std::int64_t size) {
  auto added = library_->AddKnownFile(root, path, sha1, size);
  if (!added) return Fail(added.error());
  // Reached only when the file was added; a failed add leaves the route table alone.
  runNotifier();
  return {};
}

Result<> Engine::Rescan() {
  Result<> scanned = library_->Rescan();
  // Runs even after an error, because a scan can complete and still report a cache error, in which
  // case the shared set may have changed.
  runNotifier();
  return scanned;
}

std::vector<std::string> Engine::qrpTokens() const {
  PartialFileListProvider list;
  {
    ReaderMutexLock lock(mu_);
    list = partial_list_;
  }
  // The list provider is called without mu_, as it is foreign code.
  return detail::qrpTokenSet(library_->QRPTokens(), list);
}

Result<std::vector<gnutella::Message>> Engine::LeafQRP() const {
  return gnutella::BuildLeafQRP(qrpTokens());
}

Result<Bytes> Engine::InterUPPresence(int slots) const {
  // Checked before the cast to unsigned, where -1 would turn into 4294967295 slots.
  if (slots <= 0) return Fail(fmt::format("invalid local QRP size {}", slots));
  return gnutella::PresenceBitmapForTokens(qrpTokens(), static_cast<std::uint32_t>(slots));
}

void Engine::ServeHTTPConnection(std::unique_ptr<net::Conn> conn,
                                 std::unique_ptr<net::BufferedReader> reader) {
  upload_->ServeConn(std::move(conn), std::move(reader));
}

void Engine::StopUploads() { upload_->Stop(); }

// ---- Queries ----

std::optional<File> Engine::partialResult(const gnutella::QueryRouting& keys,
                                          std::span<const File> results) const {
  const std::optional<std::string> sha1 = exactSHA1Routing(keys);
  // A complete copy already among the results wins over the partial one, so the hit does not name
  // the same file twice.
  if (!sha1 || containsSHA1(results, *sha1)) return std::nullopt;
  PartialFileProvider get;
  {
    ReaderMutexLock lock(mu_);
    get = partial_get_;
  }
  if (!get) return std::nullopt;
  std::optional<PartialFile> pf = get(*sha1);
  if (!pf || !partialHasVerifiedChunk(*pf)) return std::nullopt;
  return partialQueryHitFile(*pf);
}

// True when the provider has a public endpoint with a non-zero port for IPv4 or IPv6; one family
// is enough.
bool Engine::answering() const {
  std::shared_ptr<const EndpointProvider> endpoint;
  {
    ReaderMutexLock lock(mu_);
    endpoint = endpoint_;
  }
  if (!endpoint) return false;
  for (std::string_view family : {net::kFamilyIPv4, net::kFamilyIPv6}) {
    std::optional<net::Endpoint> ep = endpoint->PublicEndpointForFamily(family);
    if (ep && ep->port != 0) return true;
  }
  return false;
}

void Engine::noteUnanswered(std::string_view peer) {
  // exchange returns the previous value, so only the first of several threads logs and the rest
  // return. Relaxed order suffices because the flag guards no other data. A hit sent later clears
  // it.
  if (unanswered_noted_.exchange(true, std::memory_order_relaxed)) return;
  logger_.Info("not answering searches", {{"peer", peer}, {"reason", kNotAnsweringDescription}});
}

void Engine::HandleQuery(std::string_view peer, const gnutella::Message& message,
                         const QueryHitSendFunc& send) {
  HandleQuery(peer, message, gnutella::LazyQueryRouting(message.Payload), send);
}

void Engine::HandleQuery(std::string_view peer, const gnutella::Message& message,
                         const gnutella::LazyQueryRouting& shared_keys,
                         const QueryHitSendFunc& send) {
  // The cheap tests come before Get(), so a message of another type or a call without a sender
  // does not ask for the parsed keys.
  if (message.Header.Type != gnutella::kTypeQuery || !send) return;
  const Result<gnutella::QueryRouting>& parsed = shared_keys.Get();
  if (!parsed) return;
  // Too many words drop the whole query, while too many URNs are only cut to the limit below.
  if (parsed->Words.size() > kMaxAnsweredQueryWords) return;
  // The shared keys stay as they are: only a query with too many URNs pays for a copy.
  std::optional<gnutella::QueryRouting> capped;
  if (parsed->URNs.size() > kMaxAnsweredQueryURNs) {
    capped = *parsed;
    capped->URNs.resize(kMaxAnsweredQueryURNs);
  }
  const gnutella::QueryRouting* const keys = capped ? &*capped : &*parsed;

  std::vector<File> results = library_->MatchRouting(*keys, kMaxQueryResults);
  // Taken before a partial file is appended, so the statistics can later tell library files from
  // it.
  const std::size_t library_results = results.size();
  bool partial = false;
  // A library result that already fills the limit leaves no room, so the partial look-up is
  // skipped.
  if (results.size() < static_cast<std::size_t>(kMaxQueryResults)) {
    if (std::optional<File> pf = partialResult(*keys, results)) {
      results.push_back(std::move(*pf));
      partial = true;
    }
  }
  if (results.empty()) return;

  sharing::Identity identity;
  std::shared_ptr<const EndpointProvider> endpoint;
  {
    // Identity and endpoint are read under one lock, then used without it while the hit is built
    // and sent.
    ReaderMutexLock lock(mu_);
    identity = identity_;
    endpoint = endpoint_;
  }
  if (!endpoint) {
    noteUnanswered(peer);
    return;
  }

  auto hit = BuildQueryHit(results, identity, message, endpoint.get(), routeFamily(peer));
  if (!hit) {
    if (hit.error().Is(ErrNoSharingEndpoint())) {
      noteUnanswered(peer);
      return;
    }
    logger_.Debug("local QUERY HIT not sent", {{"peer", peer}, {"error", hit.error()}});
    return;
  }
  if (auto sent = send(*hit); !sent) {
    logger_.Debug("local QUERY HIT send failed", {{"peer", peer}, {"error", sent.error()}});
    return;
  }
  // Answering works again, so the next time it stops a new log line is due.
  unanswered_noted_.store(false, std::memory_order_relaxed);
  // Counted once the answer left: a file's search hits are answers the searchers got.
  if (!keys->WhatsNew && library_results > 0) {
    // The partial file is always last, so the first library_results entries are the library's. For
    // a query with two URNs, the first found as a partial and the second in the library, results
    // holds 2 files and 1 is counted.
    const std::span<const File> matched(results.data(), library_results);
    if (auto r = stats_->RecordSearch(message.Header.ID, matched, clock_->Now()); !r) {
      logger_.Debug("shared search-hit counter persistence deferred", {{"error", r.error()}});
    }
  }
  logger_.Info("local shared QUERY HIT sent",
               {{"peer", peer},
                {"results", static_cast<std::int64_t>(results.size())},
                {"partial_results", partial ? 1 : 0},
                {"query_id", EncodeHex(ByteView(message.Header.ID.data(), kLoggedQueryIDBytes))},
                // How far the query came and how far the hit may go back: a hit that dies
                // on the way shows here.
                {"query_ttl", static_cast<std::int64_t>(message.Header.TTL)},
                {"query_hops", static_cast<std::int64_t>(message.Header.Hops)},
                {"hit_ttl", static_cast<std::int64_t>(hit->Header.TTL)}});
}

}  // namespace marlix::sharing
