/*
 * Keeps one confirmed IPv4 address in a small JSON file between runs. Load reads the file and
 * checks it strictly; Remember replaces it as a whole, and skips the write when the address is the
 * one it wrote last.
 */
#include "core/remembered_address.h"

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json_fields.h"
#include "base/json_writer.h"
#include "base/mutex.h"
#include "net/ip.h"

namespace marlix::core {
namespace {

constexpr std::int64_t kPublicAddressFileVersion = 1;

}  // namespace

Result<std::string> RememberedAddress::Load() const {
  auto text = ReadFileText(path_, kPublicAddressFileMaxBytes);
  if (!text) {
    // A missing file is a success with an empty address; other read errors are failures.
    if (text.error().Is(ErrorCode::kNotExist)) return std::string();
    return Fail("read remembered public address", text.error());
  }
  // With exceptions off, bad JSON comes back as a discarded value, tested next.
  const nlohmann::json doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object())
    return Fail("decode remembered public address: the file is not a JSON object");
  std::int64_t version = 0;
  std::string ip;
  if (auto r = ReadJsonInt(doc, "version", version); !r)
    return Fail("decode remembered public address", r.error());
  if (auto r = ReadJsonText(doc, "ipv4", ip); !r)
    return Fail("decode remembered public address", r.error());
  if (version != kPublicAddressFileVersion)
    return Fail("decode remembered public address: unsupported version");
  auto parsed = net::IpAddr::Parse(ip);
  if (!parsed || !parsed->Is4())
    return Fail("decode remembered public address: ipv4: want an IPv4 address");
  return parsed->Unmap().String();
}

Result<> RememberedAddress::Remember(std::string_view ip, Time at) {
  // Held during the write too, so last_ and the file change together.
  MutexLock lock(mu_);
  if (ip == last_) return {};
  JsonWriter w;
  w.BeginObject();
  w.Key("version").Int(kPublicAddressFileVersion);
  w.Key("ipv4").String(ip);
  w.Key("confirmed_at").Time(at);
  w.EndObject();
  if (w.error()) return Fail("encode remembered public address", *w.error());
  if (auto r = WriteFileAtomic(path_, AsBytes(w.str())); !r)
    return Fail("write remembered public address", r.error());
  // Set only after the write succeeded, so a failed one is tried again at the next confirmation.
  last_ = std::string(ip);
  return {};
}

}  // namespace marlix::core
