// One launch of a download: the resume state and the part file at the file's final size,
// the missing chunks fetched by the scheduler, the whole file checked against its SHA-1 and
// size, and the verified file published under a safe name that never replaces another.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "downloads/detail/part_files.h"
#include "downloads/detail/prefix_hash.h"
#include "downloads/detail/state_files.h"
#include "downloads/manager.h"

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

}  // namespace

Manager::DownloadOutcome Manager::downloadOne(const Context& ctx, const Job& job) {
  DownloadOutcome out;
  auto failWith = [&](Error e) {
    out.path.clear();
    out.error = std::move(e);
    return out;
  };
  const ContentID id = ContentIDOf(job);
  auto loaded = files_->loadOrCreateStateWithSequence(job, 0);
  if (!loaded) return failWith(loaded.error());
  detail::ResumeState& state = *loaded;
  updateActiveShareable(id, detail::countShareableChunks(state));

  const fs::path part = files_->partPath(id.SHA1);
  PartFile file;
  if (auto r = file.open(part); !r)
    return failWith(Error::Wrap("open partial download", r.error()));
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0)
    return failWith(Error::Wrap("stat partial download", Error::FromErrno(errno)));

  if (st.st_size != job.Size) {
    // A new download, or a part file lost or changed since the state was written: nothing
    // recorded can be trusted.
    if (auto r = resize(file.fd(), job.Size); !r)
      return failWith(Error::Wrap("resize partial download", r.error()));
    const std::size_t n = state.CompletedChunks.size();
    state.CompletedChunks.assign(n, false);
    state.ChunkSources.assign(n, "");
    state.ChunkSHA256.assign(n, "");
    state.ShareableChunks.assign(n, false);
    updateActiveShareable(id, 0);
    if (auto r = files_->persistState(state); !r) return failWith(r.error());
  }
  if (auto r = resize(file.fd(), job.Size); !r)
    return failWith(Error::Wrap("prepare partial download size", r.error()));

  std::vector<int> pending;
  for (std::size_t i = 0; i < state.CompletedChunks.size(); ++i) {
    if (!state.CompletedChunks[i]) pending.push_back(static_cast<int>(i));
  }
  const std::int64_t held = detail::completedBytes(state);
  updateActiveProgress(id, held);
  if (held > 0) {
    logger_.Info("download resumed", {{"name", state.job.Name},
                                      {"sha1", id.SHA1},
                                      {"completed_bytes", held},
                                      {"size", job.Size},
                                      {"remaining_chunks", pending.size()}});
  }

  // Hashes the file as its chunks arrive, so the check below reads only what is left.
  detail::PrefixHasher hasher(file.fd(), job.Size, state.ChunkSize, state.CompletedChunks);
  hasher.Advance();
  if (!pending.empty()) {
    ChunkRunOutcome run = runChunks(ctx, file.fd(), state, std::move(pending), &hasher);
    out.bytes = run.bytes;
    if (run.error) {
      (void)::fdatasync(file.fd());
      (void)file.close();
      return failWith(std::move(*run.error));
    }
  }

  if (::fdatasync(file.fd()) != 0)
    return failWith(Error::Wrap("sync completed partial download", Error::FromErrno(errno)));
  auto hash = hasher.Finish();
  if (auto r = file.close(); !r)
    return failWith(Error::Wrap("close completed partial download", r.error()));
  if (!hash) return failWith(Error::Wrap("hash completed download", hash.error()));
  const fs::path state_path = files_->statePath(id.SHA1);
  if (hash->size != job.Size || hash->sha1 != job.SHA1) {
    (void)detail::removeIfExists(part);
    (void)detail::removeIfExists(state_path);
    return failWith(Error(fmt::format("integrity check failed: size={}/{} sha1={}/{}", hash->size,
                                      job.Size, hash->sha1, job.SHA1)));
  }

  const fs::path folder(cfg_.DownloadsDir);
  const std::string name = detail::safeFinalName(state.job.Name);
  const fs::path existing = folder / name;
  std::error_code ec;
  if (fs::is_regular_file(existing, ec)) {
    auto other = detail::hashFileBase32(existing);
    if (other && other->size == job.Size && other->sha1 == job.SHA1) {
      // The content is already there under its name.
      (void)detail::removeIfExists(part);
      (void)detail::removeIfExists(state_path);
      out.path = existing.string();
      return out;
    }
  }
  auto published = detail::publishFinal(part, folder, name);
  if (!published) return failWith(Error::Wrap("publish verified download", published.error()));

  if (auto r = detail::removeIfExists(state_path); !r) {
    logger_.Warn("verified download published but completed state cleanup failed",
                 {{"sha1", id.SHA1}, {"path", published->string()}, {"error", r.error()}});
  }
  out.path = published->string();
  return out;
}

}  // namespace marlix::downloads
