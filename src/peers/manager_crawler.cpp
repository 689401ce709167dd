// The census crawler's ping: one ping with TTL 2 over every live proven session, and the
// pongs that come back under those pings' message IDs, collected for a short wait. The
// pongs arrive on the sessions' reader threads through the message hook.
#include <utility>

#include "base/mutex.h"
#include "peers/detail/pool.h"
#include "peers/manager.h"

namespace marlix::peers {

void Manager::captureCrawlerPong(const gnutella::Message& m) {
  if (m.Header.Type != gnutella::kTypePong) return;
  std::shared_ptr<crawlerPingCapture> capture = fan_out_.Capture(m.Header.ID);
  if (!capture) return;
  // Parsed and filed without the part's lock: other sessions' pongs need not wait for this one.
  if (auto report = parseCrawlerPong(m.Payload))
    capture->add(report->Endpoint, report->Files, report->SharedKiB);
}

void Manager::unregisterCrawlerCaptures(std::span<const gnutella::MessageID> ids) {
  fan_out_.RemoveCaptures(ids);
}

CrawlerPingOutcome Manager::RunCrawlerPing(const Context& ctx, Duration wait) {
  if (wait <= Duration::zero()) wait = kDefaultCrawlerPingWait;
  CrawlerPingOutcome out;
  const std::shared_ptr<const detail::ProvenList> targets = liveProvenList();
  if (targets->empty()) {
    out.error = Error("no proven ultrapeer sessions are available for crawler ping");
    return out;
  }

  auto capture = std::make_shared<crawlerPingCapture>();
  std::vector<gnutella::MessageID> ids;
  ids.reserve(targets->size());
  for (std::size_t i = 0; i < targets->size(); ++i) {
    auto id = gnutella::NewMessageID();
    if (!id) {
      unregisterCrawlerCaptures(ids);
      out.result = capture->snapshot(0);
      out.error = id.error();
      return out;
    }
    ids.push_back(*id);
    fan_out_.AddCapture(*id, capture);
  }
  // Every way out from here gives the sample's IDs back.
  struct unregisterOnExit {
    Manager* self;
    const std::vector<gnutella::MessageID>& ids;
    ~unregisterOnExit() { self->unregisterCrawlerCaptures(ids); }
  } unregister{this, ids};

  int sent = 0;
  std::vector<Error> errors;
  for (std::size_t i = 0; i < targets->size(); ++i) {
    const gnutella::Message ping =
        gnutella::MakeMessage(ids[i], gnutella::kTypePing, kCrawlerPingTTL, 0, Bytes{});
    if (auto r = (*targets)[i].session->Send(ping); !r) {
      errors.push_back(r.error());
    } else {
      ++sent;
    }
  }
  if (sent == 0) {
    out.result = capture->snapshot(0);
    out.error = Error::Join(std::move(errors));
    return out;
  }

  auto slept = SleepFor(ctx, wait);
  out.result = capture->snapshot(sent);
  if (!slept) {
    out.error = slept.error();
  } else if (!errors.empty()) {
    out.error = Error::Join(std::move(errors));
  }
  return out;
}

}  // namespace marlix::peers
