// One launch of a download: the resume state and the part file at the file's final size,
// the missing chunks fetched by the scheduler, the whole file checked against its SHA-1 and
// size, and the verified file published under a safe name that never replaces another.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "downloads/detail/chunk_schedule.h"
#include "downloads/detail/part_files.h"
#include "downloads/detail/prefix_hash.h"
#include "downloads/detail/sources.h"
#include "downloads/detail/state_files.h"
#include "downloads/manager.h"
#include "netmode/mode.h"

namespace marlix::downloads {
namespace {

namespace fs = std::filesystem;

// The part file's descriptor, closed on every path out.
class PartFile {
 public:
  ~PartFile() { (void)close(); }
  Result<> open(const fs::path& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return Fail(Error::FromErrno(errno));
    return {};
  }
  int fd() const { return fd_; }
  Result<> close() {
    if (fd_ < 0) return {};
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return Fail(Error::FromErrno(errno));
    return {};
  }

 private:
  int fd_ = -1;
};

Result<> resize(int fd, std::int64_t size) {
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return Fail(Error::FromErrno(errno));
  return {};
}

// Gives the part file its blocks at once. Left to the writes, the blocks were found by the
// record's flush, an interval's chunks at a time, while it held the file's block map: the
// writes of the chunks arriving meanwhile queued behind it (for tens of milliseconds when
// the allocator had to read its bitmaps), holding their memory and so their sources' next
// requests. Only a head start: where the file system cannot reserve (no support, or not
// the room), the writes find their blocks as before and report a full disk themselves.
void reserve(int fd, std::int64_t size) {
  if (size > 0) (void)::fallocate(fd, 0, 0, static_cast<off_t>(size));
}

}  // namespace

// Finds the sources whose data made the whole-file check fail. The network gives no hash
// per chunk, so the whole-file SHA-1 is the only judge: the chunks of one suspect source at
// a time are fetched again from the others and the file is checked again. Once the file
// matches, every source that had served other bytes for a chunk than the verified file
// holds was lying, and is dropped. A pass over every supplier without a match drops the
// suppliers whose chunks differed from what the others served (or, when none differed, all
// of them: they vouched for one another's wrong data), so every pass drops someone and the
// search ends. A source whose fetches fail only delays its test; it is never judged on that.
class Manager::LiarSearch {
 public:
  LiarSearch(Manager& m, int fd, detail::ResumeState& state)
      : m_(m), fd_(fd), state_(state), id_(ContentIDOf(state.job)), mode_(m.cfg_.NetworkMode) {}

  // The sources the next run must not ask: the one under test.
  const std::set<std::string>& excluded() const { return excluded_; }

  // The file did not match. Returns nothing when the download should fetch its missing
  // chunks and check again, or the error that ends it.
  std::optional<Error> onMismatch(const detail::FileHash& hash) {
    auto failure = [&](std::string_view why) {
      std::string text = fmt::format("integrity check failed: size={}/{} sha1={}/{}", hash.size,
                                     state_.job.Size, hash.sha1, state_.job.SHA1);
      if (!why.empty()) text += fmt::format(": {}", why);
      return Error(std::move(text));
    };
    finishTest();

    // Bytes that changed on disk since they were recorded are nobody's lie.
    auto damaged = recheckLocally();
    if (!damaged) return Error::Wrap("verify partial download", damaged.error());
    if (!damaged->empty()) {
      if (++local_rounds_ > kMaxLocalRechecks) return failure("the part file keeps changing");
      m_.logger_.Warn("downloaded chunks no longer match their recorded SHA-256; fetching again",
                      {{"content_id", id_.String()}, {"chunks", damaged->size()}});
      return persist();
    }

    std::map<std::string, std::vector<int>> by_source;
    for (std::size_t i = 0; i < state_.CompletedChunks.size(); ++i) {
      if (state_.CompletedChunks[i])
        by_source[state_.ChunkSources[i]].push_back(static_cast<int>(i));
    }
    std::vector<std::pair<std::string, std::vector<int>>> suspects;
    for (auto& [key, chunks] : by_source) {
      if (!tested_.contains(key)) suspects.emplace_back(key, chunks);
    }
    // The largest supplier first: it is the likeliest to hold the bad chunks.
    std::stable_sort(suspects.begin(), suspects.end(), [](const auto& a, const auto& b) {
      return a.second.size() > b.second.size();
    });
    if (!suspects.empty()) {
      const auto& [key, chunks] = suspects.front();
      if (usableSources(key) == 0) {
        if (by_source.size() == 1) {
          // The whole file is this source's alone, and it is not the file asked for.
          drop(key, "the file it served does not match the SHA-1");
          if (usableSources({}) == 0) return failWith(failure(detail::kNoHonestSourceLeft));
          return persist();
        }
        // No one else can vouch for this source's chunks: the chunks of the other suppliers,
        // which cannot be asked again, are fetched from it, so that it is judged alone.
        for (auto& [other, list] : by_source) {
          if (other != key) clearChunks(list);
        }
        return persist();
      }
      testing_ = key;
      for (int c : chunks) {
        served_.push_back({c, key, endpointOf(key), state_.ChunkSHA256[c]});
        test_shas_[c] = state_.ChunkSHA256[c];
      }
      excluded_ = {key};
      clearChunks(chunks);
      m_.logger_.Info("download failed verification; fetching one source's chunks from others",
                      {{"content_id", id_.String()},
                       {"source", key},
                       {"endpoint", endpointOf(key)},
                       {"chunks", chunks.size()}});
      return persist();
    }

    // Every supplier was tested in this pass and the file still does not match.
    const bool vouched = differed_.empty();
    const std::set<std::string> guilty = vouched ? tested_ : differed_;
    for (const std::string& key : guilty) {
      drop(key, vouched ? "its chunks agree with other sources' but the file does not match"
                        : "its chunks differ from what other sources served");
    }
    tested_.clear();
    differed_.clear();
    if (usableSources({}) == 0) return failWith(failure(detail::kNoHonestSourceLeft));
    return persist();
  }

  // The file matched: every source that served other bytes than it holds was lying.
  void onMatch() {
    finishTest();
    std::set<std::string> done;
    for (const Served& s : served_) {
      if (done.contains(s.key) || state_.ChunkSHA256[s.chunk] == s.sha256) continue;
      done.insert(s.key);
      drop(s.key, fmt::format("chunk {} it served differs from the verified file", s.chunk),
           s.endpoint);
    }
  }

 private:
  // Rounds of chunks found changed on disk before the download gives up.
  static constexpr int kMaxLocalRechecks = 3;

  struct Served {
    int chunk = 0;
    std::string key;
    std::string endpoint;
    std::string sha256;
  };

  void finishTest() {
    if (testing_.empty()) return;
    for (const auto& [c, sha] : test_shas_) {
      if (state_.CompletedChunks[c] && state_.ChunkSHA256[c] != sha) differed_.insert(testing_);
    }
    tested_.insert(testing_);
    testing_.clear();
    test_shas_.clear();
    excluded_.clear();
  }

  // The complete chunks whose bytes in the part file are not those recorded; they are
  // marked missing.
  Result<std::vector<int>> recheckLocally() {
    std::vector<int> bad;
    std::vector<std::uint8_t> buf;
    for (std::size_t i = 0; i < state_.CompletedChunks.size(); ++i) {
      if (!state_.CompletedChunks[i]) continue;
      const ByteRange r =
          detail::chunkBounds(static_cast<int>(i), state_.ChunkSize, state_.job.Size);
      buf.resize(static_cast<std::size_t>(r.End - r.Start + 1));
      std::size_t done = 0;
      while (done < buf.size()) {
        const ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done,
                                  static_cast<off_t>(r.Start + static_cast<std::int64_t>(done)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail(Error::FromErrno(errno));
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
      }
      if (done != buf.size() || EncodeHex(Sha256(ByteView(buf.data(), buf.size()))) !=
                                    AsciiToLower(TrimSpace(state_.ChunkSHA256[i])))
        bad.push_back(static_cast<int>(i));
    }
    clearChunks(bad);
    return bad;
  }

  void clearChunks(const std::vector<int>& chunks) {
    for (int c : chunks) {
      state_.CompletedChunks[c] = false;
      state_.ChunkSources[c].clear();
      state_.ChunkSHA256[c].clear();
      state_.ShareableChunks[c] = false;
    }
  }

  std::string endpointOf(const std::string& key) const {
    for (const Source& s : state_.job.Sources) {
      if (detail::sourceIdentity(s) == key) return s.Endpoint;
    }
    return "";
  }

  // Sources the scheduler could ask, other than `except`.
  int usableSources(const std::string& except) const {
    int n = 0;
    for (const Source& s : state_.job.Sources) {
      if (detail::isDroppedSource(state_.DroppedSources, s)) continue;
      if (!except.empty() && detail::sourceIdentity(s) == except) continue;
      if (!detail::endpointStatesForSource(mode_, s).empty()) ++n;
    }
    return n;
  }

  void drop(const std::string& key, std::string reason, std::string endpoint = {}) {
    if (endpoint.empty()) endpoint = endpointOf(key);
    detail::DroppedSource d{key, endpoint, std::move(reason), m_.clock_.Now()};
    const bool known = std::any_of(state_.DroppedSources.begin(), state_.DroppedSources.end(),
                                   [&](const detail::DroppedSource& x) { return x.Key == key; });
    if (!known) state_.DroppedSources.push_back(d);
    std::erase_if(state_.job.Sources,
                  [&](const Source& s) { return detail::isDroppedSource({d}, s); });
    std::vector<int> chunks;
    for (std::size_t i = 0; i < state_.ChunkSources.size(); ++i) {
      if (state_.CompletedChunks[i] && state_.ChunkSources[i] == key)
        chunks.push_back(static_cast<int>(i));
    }
    clearChunks(chunks);
    m_.rememberDroppedSource(id_, d);
    if (known) return;
    m_.logger_.Warn("download source dropped: it served data that fails verification",
                    {{"content_id", id_.String()},
                     {"source", key},
                     {"endpoint", d.Endpoint},
                     {"reason", d.Reason}});
  }

  std::optional<Error> persist() {
    m_.updateActiveShareable(id_, detail::countShareableChunks(state_));
    m_.updateActiveProgress(id_, detail::completedBytes(state_));
    if (auto r = m_.files_->persistState(state_); !r) return r.error();
    return std::nullopt;
  }
  std::optional<Error> failWith(Error e) {
    if (auto err = persist()) return err;
    return e;
  }

  Manager& m_;
  const int fd_;
  detail::ResumeState& state_;
  const ContentID id_;
  const netmode::Mode mode_;
  std::set<std::string> excluded_;
  std::string testing_;                   // the source under test; empty when none
  std::map<int, std::string> test_shas_;  // its chunks' SHA-256s before the test
  std::set<std::string> tested_;          // tested in this pass
  std::set<std::string> differed_;        // tested in this pass, and other sources disagreed
  std::vector<Served> served_;            // every chunk version put to the test
  int local_rounds_ = 0;
};

// One launch of a download, held across the waits of a parking run: the resume state, the
// part file, the liar search and the round under way outlive each step.
class Manager::DownloadRun {
 public:
  DownloadRun(Manager& m, const Job& job, bool may_park)
      : m_(m), job_(job), id_(ContentIDOf(job)), may_park_(may_park) {}

  // Runs until the download ends, or, for a parking run, until its chunk run parks.
  std::optional<DownloadOutcome> step(const Context& ctx) {
    if (!state_) {
      if (auto err = prepare()) return failWith(std::move(*err));
    }
    for (;;) {
      if (!chunks_) startRound(ctx);
      if (chunks_) {
        std::optional<ChunkRunOutcome> run =
            chunks_started_ ? resumeChunks(*chunks_) : startChunks(*chunks_, std::move(pending_));
        chunks_started_ = true;
        if (!run) return std::nullopt;
        chunks_.reset();
        out_.bytes += run->bytes;
        if (run->error) {
          (void)::fdatasync(file_.fd());
          (void)file_.close();
          return failWith(std::move(*run->error));
        }
      }
      auto matched = check();
      if (!matched) return failWith(std::move(matched.error()));
      if (*matched) break;
    }
    return publish();
  }

  SteadyTime parkedUntil() const { return chunks_ ? chunksParkedUntil(*chunks_) : SteadyTime{}; }

 private:
  DownloadOutcome failWith(Error e) {
    out_.path.clear();
    out_.error = std::move(e);
    return out_;
  }

  // The resume state and the part file at the file's size.
  std::optional<Error> prepare() {
    auto loaded = m_.files_->loadOrCreateStateWithSequence(job_, 0);
    if (!loaded) return loaded.error();
    state_ = std::move(*loaded);
    detail::ResumeState& state = *state_;
    for (const detail::DroppedSource& d : state.DroppedSources) m_.rememberDroppedSource(id_, d);
    m_.updateActiveShareable(id_, detail::countShareableChunks(state));

    const fs::path part = m_.files_->partPath(id_.SHA1);
    if (auto r = file_.open(part); !r) return Error::Wrap("open partial download", r.error());
    struct stat st {};
    if (::fstat(file_.fd(), &st) != 0)
      return Error::Wrap("stat partial download", Error::FromErrno(errno));

    if (st.st_size != job_.Size) {
      // A new download, or a part file lost or changed since the state was written: nothing
      // recorded can be trusted.
      if (auto r = resize(file_.fd(), job_.Size); !r)
        return Error::Wrap("resize partial download", r.error());
      const std::size_t n = state.CompletedChunks.size();
      state.CompletedChunks.assign(n, false);
      state.ChunkSources.assign(n, "");
      state.ChunkSHA256.assign(n, "");
      state.ShareableChunks.assign(n, false);
      m_.updateActiveShareable(id_, 0);
      if (auto r = m_.files_->persistState(state); !r) return r.error();
    }
    if (auto r = resize(file_.fd(), job_.Size); !r)
      return Error::Wrap("prepare partial download size", r.error());
    reserve(file_.fd(), job_.Size);
    liars_.emplace(m_, file_.fd(), state);
    return std::nullopt;
  }

  // A round: the missing chunks, and the hasher of the file as they arrive. A parking run
  // leaves the fetching to chunks_; the blocking form fetches here.
  void startRound(const Context& ctx) {
    detail::ResumeState& state = *state_;
    pending_.clear();
    for (std::size_t i = 0; i < state.CompletedChunks.size(); ++i) {
      if (!state.CompletedChunks[i]) pending_.push_back(static_cast<int>(i));
    }
    const std::int64_t held = detail::completedBytes(state);
    m_.updateActiveProgress(id_, held);
    if (first_ && held > 0) {
      m_.logger_.Info("download resumed", {{"name", state.job.Name},
                                           {"sha1", id_.SHA1},
                                           {"completed_bytes", held},
                                           {"size", job_.Size},
                                           {"remaining_chunks", pending_.size()}});
    }
    first_ = false;

    // Hashes the file as its chunks arrive, so the check reads only what is left.
    hasher_.emplace(file_.fd(), job_.Size, state.ChunkSize, state.CompletedChunks);
    hasher_->Advance();
    chunks_started_ = false;
    if (pending_.empty()) return;
    if (may_park_) {
      chunks_ = m_.newChunkRun(ctx, file_.fd(), state, &*hasher_, liars_->excluded());
      return;
    }
    ChunkRunOutcome run =
        m_.runChunks(ctx, file_.fd(), state, std::move(pending_), &*hasher_, liars_->excluded());
    out_.bytes += run.bytes;
    if (run.error) {
      (void)::fdatasync(file_.fd());
      (void)file_.close();
      round_error_ = std::move(run.error);
    }
  }

  // The whole file against its SHA-1 and size: true when it matches, false when a new round
  // is to fetch chunks again.
  Result<bool> check() {
    if (round_error_) {
      Error e = std::move(*round_error_);
      round_error_.reset();
      return Fail(std::move(e));
    }
    if (::fdatasync(file_.fd()) != 0)
      return Fail(Error::Wrap("sync completed partial download", Error::FromErrno(errno)));
    auto hash = hasher_->Finish();
    if (!hash) {
      (void)file_.close();
      return Fail(Error::Wrap("hash completed download", hash.error()));
    }
    if (hash->size == job_.Size && hash->sha1 == job_.SHA1) {
      liars_->onMatch();
      return true;
    }
    if (auto err = liars_->onMismatch(*hash)) {
      (void)file_.close();
      return Fail(std::move(*err));
    }
    return false;
  }

  DownloadOutcome publish() {
    // Verified: the file takes the mode the user's umask gives before it appears under its
    // name. A failure costs only its readability by others, not the download.
    const auto mode = detail::finishedFileMode();
    const int chmod_error = mode && ::fchmod(file_.fd(), *mode) != 0 ? errno : 0;
    if (!mode || chmod_error != 0) {
      m_.logger_.Warn(
          "verified download keeps its private file mode",
          {{"sha1", id_.SHA1},
           {"error", mode ? Error::FromErrno(chmod_error).message() : "umask unreadable"}});
    }
    if (auto r = file_.close(); !r)
      return failWith(Error::Wrap("close completed partial download", r.error()));
    const fs::path part = m_.files_->partPath(id_.SHA1);
    const fs::path state_path = m_.files_->statePath(id_.SHA1);

    const fs::path folder(m_.cfg_.DownloadsDir);
    const std::string name = detail::safeFinalName(state_->job.Name);
    const fs::path existing = folder / name;
    std::error_code ec;
    if (fs::is_regular_file(existing, ec)) {
      auto other = detail::hashFileBase32(existing);
      if (other && other->size == job_.Size && other->sha1 == job_.SHA1) {
        // The content is already there under its name.
        (void)detail::removeIfExists(part);
        (void)detail::removeIfExists(state_path);
        out_.path = existing.string();
        return out_;
      }
    }
    auto published = detail::publishFinal(part, folder, name);
    if (!published) return failWith(Error::Wrap("publish verified download", published.error()));

    if (auto r = detail::removeIfExists(state_path); !r) {
      m_.logger_.Warn("verified download published but completed state cleanup failed",
                      {{"sha1", id_.SHA1}, {"path", published->string()}, {"error", r.error()}});
    }
    out_.path = published->string();
    return out_;
  }

  Manager& m_;
  const Job job_;
  const ContentID id_;
  const bool may_park_;
  DownloadOutcome out_;
  std::optional<detail::ResumeState> state_;  // set once prepared
  PartFile file_;
  std::optional<LiarSearch> liars_;
  // The round under way: its hasher, and for a parking run its chunk run (declared after
  // the hasher it writes to, so it ends first).
  std::optional<detail::PrefixHasher> hasher_;
  std::vector<int> pending_;
  std::shared_ptr<ChunkRun> chunks_;
  bool chunks_started_ = false;
  std::optional<Error> round_error_;  // of a blocking round
  bool first_ = true;
};

Manager::DownloadOutcome Manager::downloadOne(const Context& ctx, const Job& job) {
  DownloadRun run(*this, job, /*may_park=*/false);
  return *run.step(ctx);
}

std::shared_ptr<Manager::DownloadRun> Manager::newDownloadRun(const Job& job) {
  return std::make_shared<DownloadRun>(*this, job, /*may_park=*/true);
}

std::optional<Manager::DownloadOutcome> Manager::stepDownload(DownloadRun& run,
                                                              const Context& ctx) {
  return run.step(ctx);
}

SteadyTime Manager::downloadParkedUntil(const DownloadRun& run) { return run.parkedUntil(); }

}  // namespace marlix::downloads
