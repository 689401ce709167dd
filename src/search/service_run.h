// The state of one running search, shared by the service's own files (not for other
// code): the registered inbox and the report, group table and publisher of the run.
#pragma once

#include <memory>
#include <string>

#include "base/queue.h"
#include "search/service.h"

namespace marlix::search {

// A running search as the intake sees it.
// Thread-safety: the inbox is a thread-safe queue; everything else is immutable.
struct Service::activeSearch {
  struct inbound {
    std::string peer;  // label of the connection or UDP sender
    gnutella::Message message;
  };

  activeSearch() : inbox(kSearchInboxCapacity) { inbox.Attach(wake); }

  // Notified on every push; the search thread waits on it together with its timers.
  const std::shared_ptr<Signal> wake = std::make_shared<Signal>();
  // Counts its own drops: they are the report's DroppedInbound.
  BoundedQueue<inbound> inbox;
};

// Removes a registered message ID when the run leaves, on every way out.
class Service::registration {
 public:
  registration(Service& service, const gnutella::MessageID& id) : service_(service), id_(id) {}
  registration(const registration&) = delete;
  registration& operator=(const registration&) = delete;
  ~registration() { service_.unregisterActive(id_); }

 private:
  Service& service_;
  const gnutella::MessageID id_;
};

// One search from its registration on.
// Thread-safety: none; it belongs to the thread running the search.
struct Service::searchRun {
  searchRun(const Service& service, std::shared_ptr<activeSearch> active,
            const ReportCallback& callback)
      : table(service.cfg_.MaximumGroups),
        entry(std::move(active)),
        on_report(callback),
        clock(*service.clock_) {}

  // Hands the caller a copy of the report with the current groups; `final` stamps the
  // completion time when it is still unset. Nothing happens without a callback. The copy
  // shares the table's groups (see GroupTable::sharedGroups): publishing after every
  // message costs pointers, not a copy of every group.
  void publish(bool final) {
    if (!on_report) return;
    Report copy = report;
    if (final && IsZero(copy.CompletedAt)) copy.CompletedAt = clock.Now();
    copy.DroppedInbound = entry->inbox.dropped();
    copy.Groups = table.sharedGroups();
    on_report(std::move(copy));
  }

  // Completes the report (time, drops, groups) and publishes it as final.
  void finish() {
    report.CompletedAt = clock.Now();
    report.DroppedInbound = entry->inbox.dropped();
    report.Groups = table.sharedGroups();
    if (on_report) on_report(report);
  }

  Report report;
  GroupTable table;
  const std::shared_ptr<activeSearch> entry;
  const ReportCallback& on_report;
  const Clock& clock;
};

}  // namespace marlix::search
