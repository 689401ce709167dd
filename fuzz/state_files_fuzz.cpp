// The small state files read back at start. Input: one selector byte (0: the update check's
// state, 1: runtime-status.json, 2: the remembered public address), then the file.
//
// Update check: a file that does not decode is set aside and the state starts empty; what
// loads saves to bytes that load as the same state, and the next check is due now or within
// one interval, whatever time the file names. Runtime status: what reads writes back to a
// file that reads as the same record (its update time the clock's), and the live core it
// names, if any, was updated within the window. Public address: what loads is a canonical
// IPv4 address that is remembered and loads again as itself. Nothing here dials anything.
#include <chrono>
#include <filesystem>
#include <string>

#include "app/update_check.h"
#include "base/clock.h"
#include "core/desktop_port.h"
#include "core/remembered_address.h"
#include "fuzz_support.h"
#include "net/ip.h"
#include "storage/status_store.h"

using namespace marlix;
using namespace std::chrono_literals;

namespace {

void updateCheckState(fuzz::ScratchDir& dir, ByteView file, const FakeClock& clock) {
  const auto path = dir.Write(app::kUpdateCheckStateFile, file);
  auto state = app::loadUpdateCheckState(path, Logger{}, clock);
  MARLIX_FUZZ_CHECK(state.has_value());
  if (!std::filesystem::exists(path)) {
    MARLIX_FUZZ_CHECK(fuzz::ScratchDir::SetAsideBeside(path));
    MARLIX_FUZZ_CHECK(state->last_attempt_at == Time{} && state->last_notified_version.empty());
  }

  // The schedule: due now, or within one interval, even for a time far in the past or future.
  const app::UpdateCheckDelay next = app::nextUpdateCheckDelay(state->last_attempt_at, clock.Now());
  MARLIX_FUZZ_CHECK(next.due ? next.delay == Duration{}
                             : next.delay > Duration{} && next.delay <= app::kUpdateCheckInterval);
  if (state->last_attempt_at == Time{} || state->last_attempt_at <= clock.Now() - 24h)
    MARLIX_FUZZ_CHECK(next.due);

  const auto saved = path.parent_path() / "saved" / app::kUpdateCheckStateFile;
  MARLIX_FUZZ_CHECK(app::saveUpdateCheckState(saved, *state).has_value());
  const std::string bytes = fuzz::ScratchDir::ReadBack(saved);
  auto again = app::loadUpdateCheckState(saved, Logger{}, clock);
  MARLIX_FUZZ_CHECK(again.has_value() && std::filesystem::exists(saved));
  MARLIX_FUZZ_CHECK(again->last_attempt_at == state->last_attempt_at);
  MARLIX_FUZZ_CHECK(again->last_notified_version == state->last_notified_version);
  MARLIX_FUZZ_CHECK(app::saveUpdateCheckState(saved, *again).has_value());
  MARLIX_FUZZ_CHECK(fuzz::ScratchDir::ReadBack(saved) == bytes);

  // A new attempt keeps the version announced last.
  MARLIX_FUZZ_CHECK(app::saveUpdateCheckLastAttempt(saved, clock.Now(), Logger{}, clock));
  auto stamped = app::loadUpdateCheckState(saved, Logger{}, clock);
  MARLIX_FUZZ_CHECK(stamped.has_value() && stamped->last_attempt_at == clock.Now());
  MARLIX_FUZZ_CHECK(stamped->last_notified_version == state->last_notified_version);
}

void runtimeStatus(fuzz::ScratchDir& dir, ByteView file, const FakeClock& clock) {
  const auto folder = dir.Fresh();
  dir.Write(storage::kStatusFileName, file);
  const storage::StatusStore store(folder, clock);
  auto status = store.Read();

  // The live core's check reads the same file: a PID only for a running core updated within
  // the window on either side of now.
  constexpr Duration kWindow = 15s;
  const std::int64_t pid = core::RunningCorePID(folder, clock, kWindow);
  if (pid != 0) {
    MARLIX_FUZZ_CHECK(status.has_value() && pid == status->PID && pid > 0);
    MARLIX_FUZZ_CHECK(status->State == storage::kStateRunning);
    MARLIX_FUZZ_CHECK(status->UpdatedAt >= clock.Now() - kWindow &&
                      status->UpdatedAt <= clock.Now() + kWindow);
  }
  if (!status) return;

  const auto copy_folder = folder / "copy";
  const storage::StatusStore copy(copy_folder, clock);
  MARLIX_FUZZ_CHECK(copy.Write(*status).has_value());
  auto back = copy.Read();
  MARLIX_FUZZ_CHECK(back.has_value());
  storage::RuntimeStatus want = *status;
  want.UpdatedAt = clock.Now();
  MARLIX_FUZZ_CHECK(*back == want);
  auto bytes = storage::EncodeRuntimeStatus(want);
  MARLIX_FUZZ_CHECK(bytes.has_value() && *bytes == fuzz::ScratchDir::ReadBack(copy.Path()));
}

void publicAddress(fuzz::ScratchDir& dir, ByteView file, const FakeClock& clock) {
  const auto path = dir.Write(core::kPublicAddressFileName, file);
  auto ip = core::RememberedAddress(path).Load();
  if (!ip || ip->empty()) return;
  auto parsed = net::IpAddr::Parse(*ip);
  MARLIX_FUZZ_CHECK(parsed.has_value() && parsed->Is4() && !parsed->Is4In6());
  MARLIX_FUZZ_CHECK(parsed->String() == *ip);

  const auto copy = path.parent_path() / "copy.json";
  core::RememberedAddress remembered(copy);
  MARLIX_FUZZ_CHECK(remembered.Remember(*ip, clock.Now()).has_value());
  auto again = core::RememberedAddress(copy).Load();
  MARLIX_FUZZ_CHECK(again.has_value() && *again == *ip);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::ScratchDir dir;
  static const FakeClock clock;
  fuzz::Cursor in({data, size});
  const std::uint8_t selector = in.U8() % 3;
  const ByteView file = in.Rest();
  dir.Fresh();
  switch (selector) {
    case 0:
      updateCheckState(dir, file, clock);
      break;
    case 1:
      runtimeStatus(dir, file, clock);
      break;
    default:
      publicAddress(dir, file, clock);
      break;
  }
  return 0;
}
