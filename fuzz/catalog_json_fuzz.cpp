// The content catalog's file, content-catalog.json, opened as at start-up and then written
// twice: by the catalog that read it (reusing the job bytes of its own last write) and by
// a catalog opened on that write (encoding every job). Both must write the same bytes, and
// what the catalog answers about each entry must keep its promises.
#include <filesystem>
#include <unordered_set>

#include "base/clock.h"
#include "base/text.h"
#include "downloads/catalog.h"
#include "downloads/detail/catalog_file.h"
#include "downloads/detail/sources.h"
#include "fuzz_support.h"

using namespace marlix;
using namespace marlix::downloads;

namespace {

constexpr std::int64_t kMaxSize = kMaxCatalogFileSize;

Job fixedJob(char first, std::int64_t size) {
  Source s;
  s.Endpoint = "8.8.8.8:6346";
  s.MeshGood = true;
  return Job{"fixed.bin", size, std::string(1, first) + std::string(31, '7'), {s}};
}

// Every entry of a written file is found again, and its mesh endpoints are public
// endpoints of delivering sources, never the requester's, at most the limit.
void checkAnswers(const Catalog& catalog, const std::string& written) {
  auto entries = detail::decodeCatalogFile(written);
  MARLIX_FUZZ_CHECK(entries.has_value());
  MARLIX_FUZZ_CHECK(std::ssize(*entries) == catalog.Len());
  for (const detail::CatalogFileEntry& e : *entries) {
    const ContentID id{e.job.SHA1, e.job.Size};
    auto found = catalog.Lookup(id);
    MARLIX_FUZZ_CHECK(found.has_value() && *found == e.job);
    auto same = catalog.FindBySHA1(e.job.SHA1);
    MARLIX_FUZZ_CHECK(same.has_value() &&
                      std::find(same->begin(), same->end(), e.job) != same->end());
    const std::string requester =
        e.job.Sources.empty() ? std::string() : e.job.Sources.front().Endpoint;
    const auto mesh = catalog.MeshEndpoints(id, requester, 50);
    MARLIX_FUZZ_CHECK(std::ssize(mesh) <= kMaxMeshEndpoints);
    std::unordered_set<std::string> seen;
    for (const std::string& m : mesh) {
      MARLIX_FUZZ_CHECK(m != requester && detail::isPublicEndpoint(m));
      MARLIX_FUZZ_CHECK(seen.insert(AsciiToLower(m)).second);
      MARLIX_FUZZ_CHECK(
          std::any_of(e.job.Sources.begin(), e.job.Sources.end(),
                      [&](const Source& s) { return s.MeshGood && s.Endpoint == m; }));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::ScratchDir dir;
  static const FakeClock clock;
  dir.Fresh();
  const auto path = dir.Write("content-catalog.json", {data, size});
  CatalogOptions options;
  options.clock = &clock;

  auto first = OpenCatalog(path.string(), kMaxSize, options);
  MARLIX_FUZZ_CHECK(first.has_value());
  auto written = (*first)->RememberMany({fixedJob('Z', 1)});
  MARLIX_FUZZ_CHECK(written.has_value());
  // The input may hold that SHA-1 with another size: then nothing was written.
  if (*written == 0) return 0;
  const std::string file = fuzz::ScratchDir::ReadBack(path);
  checkAnswers(**first, file);

  const auto copy = dir.Write("copy.json", AsBytes(file));
  auto second = OpenCatalog(copy.string(), kMaxSize, options);
  MARLIX_FUZZ_CHECK(second.has_value());
  MARLIX_FUZZ_CHECK((*second)->Len() == (*first)->Len());

  const std::vector<Job> change = {fixedJob('Y', 2), fixedJob('Z', 1)};
  const int a = (*first)->RememberMany(change).value_or(-1);
  const int b = (*second)->RememberMany(change).value_or(-1);
  MARLIX_FUZZ_CHECK(a == b);
  MARLIX_FUZZ_CHECK(fuzz::ScratchDir::ReadBack(path) == fuzz::ScratchDir::ReadBack(copy));
  return 0;
}
