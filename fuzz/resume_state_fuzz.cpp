// A download's resume state, "<SHA1>.json" in the state folder, as the decoder, recovery at
// start and a download that is queued again read it. What decodes must encode to the same
// text again; what the resume path hands on must fit the download: every chunk list as
// long as the file has chunks, only checked chunks shareable, a known size and only usable
// sources, whatever indexes, sizes and counts the file claims.
//
// The first byte chooses the surroundings (bit 0: the rest of the node knows the download;
// bit 1: private addresses are allowed; bit 2: the part file is there); the rest is the
// file.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "downloads/detail/chunk_schedule.h"
#include "downloads/detail/sources.h"
#include "downloads/detail/state_files.h"
#include "downloads/detail/state_salvage.h"
#include "fuzz_support.h"

using namespace marlix;
using namespace marlix::downloads;
using namespace marlix::downloads::detail;

namespace {

const std::string kSHA1 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// Small chunks keep a file of a few chunks small; the largest file recovery accepts stays
// at a thousand chunks, so no input costs much memory.
constexpr std::int64_t kChunk = 1024;
constexpr std::int64_t kSize = 5 * kChunk + 100;  // 6 chunks, the last one short
constexpr std::int64_t kMaxFileSize = 1000 * kChunk;

// The bytes of the part file: byte i is (7 + 31 i) mod 251, so every chunk differs.
std::string partContent() {
  std::string out(static_cast<std::size_t>(kSize), '\0');
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((7 + 31 * i) % 251);
  return out;
}

Job knownJob() {
  Source s;
  s.Endpoint = "8.8.8.8:6346";
  s.Endpoints = {"8.8.8.8:6346"};
  return Job{"known.bin", kSize, kSHA1, {s}};
}

// What the encoder writes of a decoded state reads back as that state, and is the text it
// writes of that again.
void checkRoundTrip(const ResumeState& state) {
  const std::string text = encodeResumeState(state);
  auto again = decodeResumeState(text);
  MARLIX_FUZZ_CHECK(again.has_value());
  MARLIX_FUZZ_CHECK(*again == state);
  MARLIX_FUZZ_CHECK(encodeResumeState(*again) == text);
}

// Every chunk list as long as the chunk map, and a chunk shareable only when complete with
// a digest.
void checkChunkRecords(const ResumeState& state) {
  const std::size_t n = state.CompletedChunks.size();
  MARLIX_FUZZ_CHECK(state.ChunkSources.size() == n && state.ChunkSHA256.size() == n &&
                    state.ShareableChunks.size() == n);
  for (std::size_t i = 0; i < n; ++i) {
    if (state.ShareableChunks[i])
      MARLIX_FUZZ_CHECK(state.CompletedChunks[i] && !TrimSpace(state.ChunkSHA256[i]).empty());
  }
}

// The chunk records of a state made consistent keep checkChunkRecords' promises.
void checkIntegrity(ResumeState state) {
  normalizeResumeIntegrity(state);
  checkChunkRecords(state);
  const int shareable = countShareableChunks(state);
  MARLIX_FUZZ_CHECK(shareable >= 0 &&
                    static_cast<std::size_t>(shareable) <= state.CompletedChunks.size());
}

// A job the resume path hands to the scheduler: named, within the size limit, with
// usable sources (public ones unless private ones are allowed), at most the job's limit.
void checkJob(const Job& job, bool allow_private, bool sources_required) {
  MARLIX_FUZZ_CHECK(!TrimSpace(job.Name).empty());
  MARLIX_FUZZ_CHECK(job.Size >= 1 && job.Size <= kMaxFileSize);
  MARLIX_FUZZ_CHECK(!sources_required || !job.Sources.empty());
  MARLIX_FUZZ_CHECK(job.Sources.size() <= kMaxJobSources);
  for (const Source& s : job.Sources) {
    for (const std::string& e : sourceEndpointCandidates(s))
      MARLIX_FUZZ_CHECK(allow_private || isPublicEndpoint(e));
  }
}

// A state the resume path returns for `job`: its content, the settings' chunk size, one
// record per chunk of the file, and bytes held within the file.
void checkResumed(const ResumeState& state, const Job& job, bool allow_private) {
  MARLIX_FUZZ_CHECK(state.Version == 1);
  MARLIX_FUZZ_CHECK(state.job.SHA1 == job.SHA1 && state.job.Size == job.Size);
  MARLIX_FUZZ_CHECK(state.ChunkSize == kChunk);
  const std::int64_t chunks = chunkCount(job.Size, kChunk);
  MARLIX_FUZZ_CHECK(std::ssize(state.CompletedChunks) == chunks);
  checkChunkRecords(state);
  for (std::int64_t i = 0; i < chunks; ++i) {
    const ByteRange r = chunkBounds(static_cast<int>(i), state.ChunkSize, state.job.Size);
    MARLIX_FUZZ_CHECK(r.Start >= 0 && r.Start <= r.End && r.End < state.job.Size);
  }
  const std::int64_t held = completedBytes(state);
  MARLIX_FUZZ_CHECK(held >= 0 && held <= state.job.Size);
  checkJob(state.job, allow_private, /*sources_required=*/false);
  checkRoundTrip(state);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::ScratchDir dir;
  static const FakeClock clock;
  static const std::string part = partContent();
  fuzz::Cursor in({data, size});
  const std::uint8_t selector = in.U8();
  const std::string_view text = AsText(in.Rest());
  const bool known = (selector & 1) != 0;
  const bool allow_private = (selector & 2) != 0;
  const bool with_part = (selector & 4) != 0;

  auto decoded = decodeResumeState(text);
  if (decoded) {
    checkRoundTrip(*decoded);
    checkIntegrity(*decoded);
  }
  const auto& root = dir.Fresh();
  StateSettings s;
  s.downloads_dir = root / "downloads";
  s.state_dir = root / "state";
  s.chunk_size = kChunk;
  s.max_file_size = kMaxFileSize;
  s.allow_private = allow_private;
  s.clock = &clock;
  s.retry_pause = Duration::zero();
  if (known) s.known_job = [](const std::string&) -> std::optional<Job> { return knownJob(); };
  std::filesystem::create_directories(s.state_dir);
  std::filesystem::create_directories(s.downloads_dir);
  StateFiles files(s);
  dir.Write("state/" + kSHA1 + ".json", AsBytes(text));
  const auto part_path = dir.Write("downloads/.marlix-" + kSHA1 + ".part", AsBytes(part));

  // What salvage rebuilds counts only the chunks whose bytes in the part file have the
  // digest the text records for them.
  const SalvagedState salvaged = salvageResumeState(text, kSHA1);
  if (salvaged.job) MARLIX_FUZZ_CHECK(salvaged.job->SHA1 == kSHA1);
  const ResumeState rebuilt = rebuildResumeState(knownJob(), kChunk, salvaged, part_path);
  checkResumed(rebuilt, knownJob(), false);
  for (std::size_t i = 0; i < rebuilt.CompletedChunks.size(); ++i) {
    if (!rebuilt.CompletedChunks[i]) continue;
    const ByteRange r = chunkBounds(static_cast<int>(i), kChunk, kSize);
    const std::string_view bytes = std::string_view(part).substr(
        static_cast<std::size_t>(r.Start), static_cast<std::size_t>(r.End - r.Start + 1));
    MARLIX_FUZZ_CHECK(rebuilt.ChunkSHA256[i] == EncodeHex(Sha256(AsBytes(bytes))));
  }
  if (!with_part) std::filesystem::remove(part_path);

  // At start: whatever is recovered is a job the queue may run, and its state, read again,
  // is one the download resumes from.
  auto recovered = files.recoverJobs();
  MARLIX_FUZZ_CHECK(recovered.has_value());
  MARLIX_FUZZ_CHECK(recovered->jobs.size() <= 1);
  std::optional<std::vector<bool>> recovered_chunks;
  for (const Job& job : recovered->jobs) {
    MARLIX_FUZZ_CHECK(job.SHA1 == kSHA1);
    checkJob(job, allow_private, /*sources_required=*/true);
    auto state = files.readResumeState(ContentIDOf(job));
    MARLIX_FUZZ_CHECK(state.has_value());
    MARLIX_FUZZ_CHECK(state->ChunkSize == kChunk);
    MARLIX_FUZZ_CHECK(std::ssize(state->CompletedChunks) == chunkCount(job.Size, kChunk));
    const std::int64_t held = completedBytes(*state);
    MARLIX_FUZZ_CHECK(held >= 0 && held <= job.Size);
    recovered_chunks = state->CompletedChunks;
  }

  // The download queued again (a recovered one, else the one the node knows): the state it
  // runs on fits it, and so does the state written for the next start.
  const Job job = recovered->jobs.empty() ? knownJob() : recovered->jobs.front();
  auto resumed = files.loadOrCreateStateWithSequence(job, 4);
  MARLIX_FUZZ_CHECK(resumed.has_value());
  checkResumed(*resumed, job, allow_private);
  // What recovery accepted is resumed, not replaced: its chunks still count and its part
  // file stays.
  if (recovered_chunks) {
    MARLIX_FUZZ_CHECK(resumed->CompletedChunks == *recovered_chunks);
    MARLIX_FUZZ_CHECK(!with_part || std::filesystem::exists(part_path));
  }
  auto stored = files.readResumeState(ContentIDOf(job));
  MARLIX_FUZZ_CHECK(stored.has_value());
  MARLIX_FUZZ_CHECK(*stored == *resumed);
  return 0;
}
