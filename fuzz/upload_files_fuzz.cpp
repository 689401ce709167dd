// The upload server's two state files as it loads them at start. Input: one selector byte
// (even: completed-uploads.json, odd: upload-priorities.json), then the file.
//
// What decodes encodes to a file decoding as the same, in the same bytes each time. A
// history loads as at most kMaxCompletedUploadHistory completed entries in the history
// form (no peer, priority or ranges) with distinct IDs the page can name, and after a
// removal the file written loads as the entries left. Priorities load under keys as
// sessions look them up (trimmed, upper case, not blank), normal ones left out. A file the
// decoder refuses is set aside; one it accepts stays as it was.
#include <algorithm>
#include <filesystem>
#include <unordered_set>

#include "base/clock.h"
#include "base/text.h"
#include "fuzz_support.h"
#include "sharing/detail/upload_files.h"
#include "sharing/library.h"
#include "sharing/upload_server.h"

using namespace marlix;
using namespace marlix::sharing;
using namespace marlix::sharing::detail;

namespace {

struct Server {
  std::unique_ptr<Library> library;
  std::unique_ptr<UploadServer> server;
};

Server newServer(const std::filesystem::path& root, const Clock& clock) {
  Server s;
  auto library = Library::NewLibrary(root / "cache.json", {}, {.clock = &clock});
  MARLIX_FUZZ_CHECK(library.has_value());
  s.library = std::move(*library);
  auto server = UploadServer::New(s.library.get(), nullptr, {.clock = &clock});
  MARLIX_FUZZ_CHECK(server.has_value());
  s.server = std::move(*server);
  return s;
}

// Whether the file is still there as given, or was set aside and is gone.
void checkKeptOrSetAside(const std::filesystem::path& path, std::string_view given, bool decoded) {
  if (decoded) {
    MARLIX_FUZZ_CHECK(fuzz::ScratchDir::ReadBack(path) == given);
  } else {
    MARLIX_FUZZ_CHECK(!std::filesystem::exists(path));
  }
}

void checkHistory(const std::vector<UploadSession>& sessions) {
  MARLIX_FUZZ_CHECK(sessions.size() <= kMaxCompletedUploadHistory);
  std::unordered_set<std::uint64_t> ids;
  for (const UploadSession& s : sessions) {
    // IDs the page can name one by one, which new sessions (numbered on from the largest)
    // never take.
    MARLIX_FUZZ_CHECK(s.ID >= 1 && s.ID <= (std::uint64_t{1} << 53) - 1);
    MARLIX_FUZZ_CHECK(ids.insert(s.ID).second);
    MARLIX_FUZZ_CHECK(s.Status == "completed");
    MARLIX_FUZZ_CHECK(s.Peer.empty() && s.Priority.empty() && s.Ranges.empty() &&
                      s.CurrentRanges.empty() && s.SpeedBps == 0);
    MARLIX_FUZZ_CHECK(IsZero(s.CompletedAt) || s.UpdatedAt == s.CompletedAt);
  }
}

void fuzzHistory(std::string_view text, const std::filesystem::path& root, const Clock& clock) {
  auto decoded = decodeHistory(text);
  if (decoded) {
    const std::string encoded = encodeHistory(*decoded);
    auto again = decodeHistory(encoded);
    MARLIX_FUZZ_CHECK(again.has_value() && *again == *decoded);
    MARLIX_FUZZ_CHECK(encodeHistory(*again) == encoded);
  }

  const auto path = root / "completed-uploads.json";
  Server first = newServer(root, clock);
  MARLIX_FUZZ_CHECK(first.server->SetHistoryPath(path, Logger()).has_value());
  checkKeptOrSetAside(path, text, decoded && !TrimSpace(text).empty());
  const std::vector<UploadSession> loaded = first.server->Snapshot().Sessions;
  checkHistory(loaded);
  if (loaded.empty()) return;

  // The first entry removed as the page removes it: the file written loads as the rest.
  const std::uint64_t id = loaded.front().ID;
  const std::uint64_t ids[] = {id};
  auto removed = first.server->RemoveCompletedHistory(ids);
  MARLIX_FUZZ_CHECK(removed.has_value());
  std::vector<UploadSession> rest = loaded;
  std::erase_if(rest, [&](const UploadSession& s) { return id != 0 && s.ID == id; });
  MARLIX_FUZZ_CHECK(*removed == loaded.size() - rest.size());
  MARLIX_FUZZ_CHECK(first.server->Snapshot().Sessions == rest);
  if (*removed == 0) return;
  Server second = newServer(root, clock);
  MARLIX_FUZZ_CHECK(second.server->SetHistoryPath(path, Logger()).has_value());
  MARLIX_FUZZ_CHECK(second.server->Snapshot().Sessions == rest);
}

void fuzzPriorities(std::string_view text, const std::filesystem::path& root, const Clock& clock) {
  auto decoded = decodePriorities(text);
  if (decoded) {
    for (const auto& [key, p] : *decoded) {
      MARLIX_FUZZ_CHECK(!key.empty() && key == ToUpper(TrimSpace(key)));
      MARLIX_FUZZ_CHECK(p == bandwidth::Priority::kLow || p == bandwidth::Priority::kHigh);
    }
    auto encoded = encodePriorities(*decoded);
    MARLIX_FUZZ_CHECK(encoded.has_value());
    auto again = decodePriorities(*encoded);
    MARLIX_FUZZ_CHECK(again.has_value() && *again == *decoded);
    auto encoded_again = encodePriorities(*again);
    MARLIX_FUZZ_CHECK(encoded_again.has_value() && *encoded_again == *encoded);
  }

  const auto path = root / "upload-priorities.json";
  Server server = newServer(root, clock);
  MARLIX_FUZZ_CHECK(server.server->SetPriorityPath(path).has_value());
  checkKeptOrSetAside(path, text, decoded.has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::ScratchDir dir;
  static const FakeClock clock;
  fuzz::Cursor in({data, size});
  const bool priorities = (in.U8() & 1) != 0;
  const std::string_view text = AsText(in.Rest());
  const auto& root = dir.Fresh();
  if (priorities) {
    dir.Write("upload-priorities.json", AsBytes(text));
    fuzzPriorities(text, root, clock);
  } else {
    dir.Write("completed-uploads.json", AsBytes(text));
    fuzzHistory(text, root, clock);
  }
  return 0;
}
