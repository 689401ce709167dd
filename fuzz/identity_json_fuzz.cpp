// The node identity, identity.json in the data folder, as the node opens it at start. A
// file that opens is a valid identity: version 1, a node ID of 16 bytes not all zero, and a
// nickname that already passes the nickname rules; a file that does not is set aside and a
// new valid identity stored in its place. Whatever opens writes back to a file opening as
// the same identity, in the same bytes each time, and takes a new nickname as the user
// sets it.
#include <filesystem>

#include "base/clock.h"
#include "fuzz_support.h"
#include "sharing/identity.h"

using namespace marlix;
using namespace marlix::sharing;

namespace {

void checkValid(const Identity& id) {
  MARLIX_FUZZ_CHECK(id.Version == kIdentityVersion);
  MARLIX_FUZZ_CHECK(id.NodeIDBytes().has_value());
  auto nickname = normalizeNickname(id.Nickname);
  MARLIX_FUZZ_CHECK(nickname.has_value() && *nickname == id.Nickname);
  MARLIX_FUZZ_CHECK(!id.Nickname.empty() && id.Nickname.size() <= kMaxNicknameBytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::ScratchDir dir;
  static const FakeClock clock;
  (void)dir.Fresh();
  const auto path = dir.Write("identity.json", {data, size});
  const std::string text(reinterpret_cast<const char*>(data), size);

  auto opened = OpenIdentity(path, Logger(), clock);
  MARLIX_FUZZ_CHECK(opened.has_value());
  checkValid(*opened);
  const std::string stored = fuzz::ScratchDir::ReadBack(path);
  // A valid file is not rewritten; any other is set aside beside the new identity's file.
  const bool set_aside = stored != text;
  if (set_aside) MARLIX_FUZZ_CHECK(fuzz::ScratchDir::SetAsideBeside(path));

  // Written back, it opens as itself, and writing that again gives the same bytes.
  MARLIX_FUZZ_CHECK(saveIdentity(path, *opened).has_value());
  const std::string written = fuzz::ScratchDir::ReadBack(path);
  auto again = OpenIdentity(path, Logger(), clock);
  MARLIX_FUZZ_CHECK(again.has_value() && *again == *opened);
  MARLIX_FUZZ_CHECK(fuzz::ScratchDir::ReadBack(path) == written);
  MARLIX_FUZZ_CHECK(saveIdentity(path, *again).has_value());
  MARLIX_FUZZ_CHECK(fuzz::ScratchDir::ReadBack(path) == written);

  // The user's new nickname is stored trimmed with the same node ID; one the rules refuse
  // leaves the file as it was.
  auto renamed = SetNickname(path, *again, "  Renamed node ");
  MARLIX_FUZZ_CHECK(renamed.has_value() && renamed->Nickname == "Renamed node" &&
                    renamed->NodeID == again->NodeID);
  auto reopened = OpenIdentity(path, Logger(), clock);
  MARLIX_FUZZ_CHECK(reopened.has_value() && *reopened == *renamed);
  const std::string after_rename = fuzz::ScratchDir::ReadBack(path);
  MARLIX_FUZZ_CHECK(!SetNickname(path, *reopened, "a<b").has_value());
  MARLIX_FUZZ_CHECK(fuzz::ScratchDir::ReadBack(path) == after_rename);
  return 0;
}
