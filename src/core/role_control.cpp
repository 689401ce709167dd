// Peer and role control: every change of the peer target or of the network role, from the
// user and from the automatic role, runs under the role lock, so they never interleave.
// Lock order: role_mu, then the automatic-role state's own lock (its Configure and
// SetTargets); the pool and the server lock themselves inside their operations.
#include <fmt/format.h>

#include "base/mutex.h"
#include "base/text.h"
#include "census/auto_role.h"
#include "core/app.h"
#include "core/detail/app_parts.h"
#include "core/settings_table.h"

namespace marlix::core {
namespace {

std::string_view roleName(bool ultrapeer) { return ultrapeer ? "ultrapeer" : "leaf"; }

// The automatic role's targets, checked in this order before any lock is taken, with the
// settings' rules.
Result<> checkRoleTargets(int leaf_target, int ultrapeer_target) {
  if (auto ok = SettingFor("peer_target").Check(leaf_target); !ok) return ok;
  return SettingFor("ultrapeer_target").Check(ultrapeer_target);
}

}  // namespace

namespace detail {

void AppParts::WithRoleLock(const std::function<void()>& fn) {
  MutexLock lock(role_mu);
  fn();
}

Result<> AppParts::SetPeerTargetLocked(int target) {
  if (auto r = network->SetTarget(target); !r) return r;
  // The next classic search waits for one proven ultrapeer only, in either role.
  (void)search->SetMinimumPeers(1);
  return {};
}

Result<> AppParts::SetNetworkRoleLocked(bool ultrapeer, int target) {
  const bool previous = network->IsUltrapeer();
  if (previous == ultrapeer) return SetPeerTargetLocked(target);
  if (auto r = network->SetRole(ultrapeer, target); !r) return r;
  // Off closes every hosted leaf.
  this->ultrapeer->SetEnabled(ultrapeer);
  if (!ultrapeer && census) census->Cancel();
  (void)search->SetMinimumPeers(1);
  if (ultrapeer) this->ultrapeer->NotifyLocalQRP();
  logger.Info(
      "live network role switch complete",
      {{"previous_role", roleName(previous)}, {"role", roleName(ultrapeer)}, {"target", target}});
  return {};
}

}  // namespace detail

Result<std::string> App::AddManualUltrapeer(std::string_view address) {
  return parts_->network->AddManualUltrapeer(address);
}

Result<> App::DisconnectPeer(std::string_view role, std::string_view address) {
  const std::string normal = AsciiToLower(TrimSpace(role));
  if (normal == "leaf") return parts_->ultrapeer->DisconnectLeaf(address);
  if (normal == "ultrapeer") return parts_->network->DisconnectPeer(address);
  return Fail(fmt::format("unknown peer role {}", Quote(role)));
}

bool App::IsUltrapeer() const { return parts_->IsUltrapeer(); }

std::int64_t App::PeerTarget() const { return parts_->network ? parts_->network->Target() : 0; }

Result<> App::SetPeerTarget(int target) {
  detail::AppParts& p = *parts_;
  if (!p.network || !p.search) return Fail("peer target control is unavailable");
  MutexLock lock(p.role_mu);
  return p.SetPeerTargetLocked(target);
}

Result<> App::SetNetworkRole(bool ultrapeer, int target) {
  detail::AppParts& p = *parts_;
  if (!p.network || !p.ultrapeer || !p.search) {
    return Fail("network role control is unavailable");
  }
  MutexLock lock(p.role_mu);
  return p.SetNetworkRoleLocked(ultrapeer, target);
}

Result<> App::SetNetworkRoleMode(std::string_view mode, int leaf_target, int ultrapeer_target) {
  detail::AppParts& p = *parts_;
  if (!p.network || !p.ultrapeer || !p.search || !p.auto_role) {
    return Fail("network role mode control is unavailable");
  }
  const std::string normal = AsciiToLower(TrimSpace(mode));
  if (auto r = checkRoleTargets(leaf_target, ultrapeer_target); !r) return r;
  if (normal != "auto" && normal != "leaf" && normal != "ultrapeer") {
    return Fail("network role mode must be auto, leaf or ultrapeer");
  }
  // "auto" always starts from leaf: promotion is the automatic role's own decision.
  const bool ultrapeer = normal == "ultrapeer";
  MutexLock lock(p.role_mu);
  if (auto r = p.SetNetworkRoleLocked(ultrapeer, ultrapeer ? ultrapeer_target : leaf_target); !r) {
    return r;
  }
  p.auto_role->Configure(normal == "auto", leaf_target, ultrapeer_target, /*reset=*/true);
  return {};
}

Result<> App::SetAutoRoleTargets(int leaf_target, int ultrapeer_target) {
  detail::AppParts& p = *parts_;
  if (!p.auto_role) return Fail("auto role control is unavailable");
  if (auto r = checkRoleTargets(leaf_target, ultrapeer_target); !r) return r;
  p.auto_role->SetTargets(leaf_target, ultrapeer_target);
  return {};
}

census::AutoNetworkRoleStatus App::AutoNetworkRoleStatus() const {
  if (!parts_->auto_role) return census::UnavailableAutoNetworkRoleStatus();
  return parts_->auto_role->Snapshot();
}

}  // namespace marlix::core
