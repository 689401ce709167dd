/*
 * Drives the port-mapping manager through its life: a case builds it with NewManager, runs it on a
 * second thread through Running, waits for a settled snapshot, stops it and then checks snapshot,
 * mapper calls and log records. FakeMapper answers from scripted results, while one case puts a
 * UPnP mapper in front of a loopback gateway. A script must be complete before Running is
 * constructed, because the run may call the mapper at once. The mapper's records are shared with
 * that thread until Stop has joined it.
 */
#include "nat/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/eventually_testing.h"
#include "base/log_records_testing.h"
#include "base/mutex.h"
#include "nat/upnp_testing.h"

namespace marlix::nat {
namespace {

using namespace std::chrono_literals;
using marlix::testing::LogRecords;
using testing::FakeGateway;
using testing::LoopbackUPnPMapper;
using testing::SimpleGatewayDescription;
using testing::SOAPCall;

// A scripted mapper that records how it was called.
class FakeMapper final : public Mapper {
 public:
  // Handed back by MapTCP as it stands. The default is a failure, so a test that wants a mapping
  // has to script one.
  Result<Mapping> map_result = Fail("no gateway scripted");
  // Left at its default this counts as success: the test of a normal stop does not set it and
  // expects the removal to be logged as done.
  Result<> unmap_result;

  Result<Mapping> MapTCP(const Context& ctx, int port, std::string_view description) override {
    MutexLock lock(mu);
    ++map_calls;
    map_port = port;
    map_description = description;
    map_deadline = ctx.Deadline();
    return map_result;
  }
  Result<> UnmapTCP(const Context& ctx, const Mapping& m) override {
    MutexLock lock(mu);
    ++unmap_calls;
    unmapped = m;
    // Sampled during the call. Stop has cancelled the run's context by then, so false here shows
    // that the manager passed a different one.
    unmap_ctx_was_done = ctx.Done();
    unmap_deadline = ctx.Deadline();
    return unmap_result;
  }

  // Guards the records below, which the run's thread writes while a test may be reading them.
  // After Stop the join makes the lock unnecessary.
  Mutex mu;
  int map_calls = 0;
  int map_port = 0;
  std::string map_description;
  std::optional<SteadyTime> map_deadline;
  int unmap_calls = 0;
  Mapping unmapped;
  // Starts as true so that the check for false can pass only if UnmapTCP ran and overwrote it.
  bool unmap_ctx_was_done = true;
  std::optional<SteadyTime> unmap_deadline;
};

// Runs the manager on a thread of its own until Stop.
class Running {
 public:
  explicit Running(Manager& m) : manager_(m) {
    std::tie(ctx_, cancel_) = WithCancel(Context());
    // Started in the body, not in the initializer list: thread_ is declared before tid_, ended_
    // and result_, which the lambda writes, so they must be constructed first.
    thread_ = std::thread([this] {
      tid_ = marlix::testing::CurrentThreadID();
      result_ = manager_.Run(ctx_);
      ended_ = true;
    });
  }
  // Covers a test that returns early through a failed ASSERT: destroying a joinable std::thread
  // would terminate the process. After an explicit Stop the thread is no longer joinable and
  // nothing is left to do.
  ~Running() {
    if (thread_.joinable()) Stop();
  }
  Result<> Stop() {
    cancel_();
    // A plain join would block forever on a run that ignores its cancel, so the join waits until
    // ended_ shows that Run has returned.
    if (!marlix::testing::Eventually([&] { return ended_.load(); }))
      marlix::testing::AbortOnHang("the manager's run after its cancel");
    thread_.join();
    // Needs no lock: the join orders the thread's write of result_ before this read.
    return result_;
  }
  // Whether the run sleeps, as it does once it only waits for its end.
  bool Sleeps() const { return tid_ != 0 && marlix::testing::ThreadSleeps(tid_); }
  // Waits (bounded) until the state leaves the start-up states.
  ManagerSnapshot Settled() {
    (void)marlix::testing::Eventually([&] {
      // One snapshot serves both comparisons, so they judge the same moment.
      const ManagerSnapshot s = manager_.Snapshot();
      return s.state != kStatePending && s.state != kStateDiscovering;
    });
    // If the wait ran out, this still returns the start-up state, and the caller's comparison
    // fails with that state shown.
    return manager_.Snapshot();
  }

 private:
  // Not owned. Tests declare the manager before the Running, so the thread is joined before the
  // manager is destroyed.
  Manager& manager_;
  Context ctx_;
  CancelFunc cancel_;
  std::thread thread_;
  // Zero until the thread has started, which Sleeps takes as not sleeping.
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> ended_{false};
  Result<> result_;
};

// `port` sets the external port alone; the internal one stays 6346. The values are positional and
// must follow the declaration order of Mapping.
Mapping sampleMapping(std::string external_ip = "203.0.113.7", int port = 6346) {
  return Mapping{"http://192.168.1.1:5000/ctl",
                 "urn:schemas-upnp-org:service:WANIPConnection:1",
                 port,
                 6346,
                 "192.168.1.20",
                 std::move(external_ip)};
}

TEST(NewManager, ChecksItsArguments) {
  auto mapper = std::make_shared<FakeMapper>();
  // 0 and 65536 are the nearest values outside the range; 65535 is accepted further down.
  for (int port : {0, -5, 65536}) {
    auto m = NewManager(true, port, mapper, Logger());
    ASSERT_FALSE(m) << port;
    EXPECT_EQ(m.error().message(), "port must be between 1 and 65535");
  }
  auto none = NewManager(true, 6346, nullptr, Logger());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "port mapper is unavailable");

  auto enabled = NewManager(true, 6346, mapper, Logger());
  ASSERT_TRUE(enabled);
  // The states are spelled out instead of using the kState constants, which pins the text a status
  // reader sees.
  EXPECT_EQ((*enabled)->Snapshot(), (ManagerSnapshot{true, "pending", "", 0, ""}));
  // The same null mapper that was refused above is accepted here, so the check depends on the
  // enabled flag.
  auto disabled = NewManager(false, 65535, nullptr, Logger());
  ASSERT_TRUE(disabled);
  EXPECT_EQ((*disabled)->Snapshot(), (ManagerSnapshot{false, "disabled", "", 0, ""}));
}

TEST(Manager, DisabledStaysDisabledForTheWholeRun) {
  auto mapper = std::make_shared<FakeMapper>();
  // A mapping is on offer, so a manager that asked for it despite being disabled would show up as
  // mapped.
  mapper->map_result = sampleMapping();
  auto m = *NewManager(false, 6346, mapper, Logger());
  Running run(*m);
  // Checked once the run has gone as far as it goes.
  ASSERT_TRUE(marlix::testing::Eventually([&] { return run.Sleeps(); }));
  EXPECT_EQ(m->Snapshot().state, kStateDisabled);
  EXPECT_FALSE(m->ExternalEndpoint());
  ASSERT_TRUE(run.Stop());
  EXPECT_EQ(m->Snapshot().state, kStateDisabled);
  EXPECT_EQ(mapper->map_calls, 0);
  EXPECT_EQ(mapper->unmap_calls, 0);
}

TEST(Manager, MapsOnceThenRemovesTheMappingAtStop) {
  auto mapper = std::make_shared<FakeMapper>();
  mapper->map_result = sampleMapping();
  auto sink = std::make_shared<CaptureLogSink>();
  auto m = *NewManager(true, 6346, mapper, Logger(sink));
  // Taken before the thread starts. The manager sets its deadline at some moment between this and
  // the later clock reading, so the two bounds hold however slowly the test runs.
  const SteadyTime before = std::chrono::steady_clock::now();
  Running run(*m);

  EXPECT_EQ(run.Settled(), (ManagerSnapshot{true, "mapped", "203.0.113.7", 6346, ""}));
  auto ep = m->ExternalEndpoint();
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->String(), "203.0.113.7:6346");
  EXPECT_FALSE(ep->ip.IsV6Form());
  {
    // The run is still live here, so the records are read under the lock.
    MutexLock lock(mapper->mu);
    EXPECT_EQ(mapper->map_calls, 1);
    EXPECT_EQ(mapper->map_port, 6346);
    EXPECT_EQ(mapper->map_description, "Marlix Ultrapeer");
    ASSERT_TRUE(mapper->map_deadline);
    EXPECT_GE(*mapper->map_deadline, before + kMapTimeout);
    EXPECT_LE(*mapper->map_deadline, std::chrono::steady_clock::now() + kMapTimeout);
    EXPECT_EQ(mapper->unmap_calls, 0);
  }

  const SteadyTime stopping = std::chrono::steady_clock::now();
  ASSERT_TRUE(run.Stop());
  // Address and port stay in the snapshot after the stop, yet ExternalEndpoint is empty: it
  // depends on the state as well as on the stored values.
  EXPECT_EQ(m->Snapshot(), (ManagerSnapshot{true, "stopped", "203.0.113.7", 6346, ""}));
  EXPECT_FALSE(m->ExternalEndpoint());
  EXPECT_EQ(mapper->unmap_calls, 1);
  // The removal must get the whole mapping back, including the control URL and service type that
  // MapTCP reported.
  EXPECT_EQ(mapper->unmapped, sampleMapping());
  EXPECT_FALSE(mapper->unmap_ctx_was_done) << "removal needs a context of its own";
  ASSERT_TRUE(mapper->unmap_deadline);
  // Its own time-out from the stop, read around it: no pause of the test can break this.
  EXPECT_GE(*mapper->unmap_deadline, stopping + kUnmapTimeout);
  EXPECT_LE(*mapper->unmap_deadline, std::chrono::steady_clock::now() + kUnmapTimeout);

  auto logs = LogRecords(*sink);
  // Asserted before the records are indexed; a missing one would otherwise be read out of bounds.
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0]["level"], "INFO");
  EXPECT_EQ(logs[0]["msg"], "UPnP TCP port mapping active");
  EXPECT_EQ(logs[0]["external_port"], 6346);
  EXPECT_EQ(logs[0]["external_ip"], "203.0.113.7");
  EXPECT_EQ(logs[0]["internal_client"], "192.168.1.20");
  EXPECT_EQ(logs[1]["level"], "INFO");
  EXPECT_EQ(logs[1]["msg"], "UPnP TCP port mapping removed");
  EXPECT_EQ(logs[1]["external_port"], 6346);
}

TEST(Manager, ExternalEndpointNeedsAnIPv4AddressAndAPort) {
  struct Case {
    std::string ip;
    int port;
    std::string want;  // empty: none
  };
  const Case cases[] = {
      {"203.0.113.7", 6346, "203.0.113.7:6346"},
      {"::ffff:203.0.113.7", 6346, "203.0.113.7:6346"},
      {"192.168.0.1", 1, "192.168.0.1:1"},  // the pool decides what is public
      {"2001:db8::1", 6346, ""},
      {"", 6346, ""},
      {"gateway.example", 6346, ""},
      {" 203.0.113.7", 6346, ""},
      {"203.0.113.7", 0, ""},
      {"203.0.113.7", 65536, ""},
  };
  for (const Case& c : cases) {
    auto mapper = std::make_shared<FakeMapper>();
    mapper->map_result = sampleMapping(c.ip, c.port);
    auto m = *NewManager(true, 6346, mapper, Logger());
    Running run(*m);
    // The state is mapped for each row, even with an unusable address or port; only the endpoint
    // is withheld. Port 65536, for example, would turn into 0 if cut to 16 bits, and must give no
    // endpoint instead.
    EXPECT_EQ(run.Settled().state, kStateMapped) << c.ip;
    auto ep = m->ExternalEndpoint();
    EXPECT_EQ(ep ? ep->String() : "", c.want) << c.ip << " " << c.port;
    if (ep) {
      EXPECT_FALSE(ep->ip.IsV6Form()) << c.ip;
    }
  }
}

TEST(Manager, FailureLeavesTheErrorUntilStopWithoutRetry) {
  auto mapper = std::make_shared<FakeMapper>();
  mapper->map_result = Fail("no UPnP Internet Gateway Device discovered");
  auto sink = std::make_shared<CaptureLogSink>();
  auto m = *NewManager(true, 6346, mapper, Logger(sink));
  Running run(*m);
  EXPECT_EQ(run.Settled(),
            (ManagerSnapshot{true, "error", "", 0, "no UPnP Internet Gateway Device discovered"}));
  EXPECT_FALSE(m->ExternalEndpoint());
  ASSERT_TRUE(run.Stop());
  // A failed run is not relabelled as stopped. With nothing mapped there is nothing to remove,
  // hence no unmap call below.
  EXPECT_EQ(m->Snapshot().state, kStateError);
  EXPECT_EQ(mapper->map_calls, 1);
  EXPECT_EQ(mapper->unmap_calls, 0);

  auto logs = LogRecords(*sink);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["level"], "WARN");
  EXPECT_EQ(logs[0]["msg"], "UPnP port mapping unavailable; manual forwarding can still be used");
  EXPECT_EQ(logs[0]["port"], 6346);
  EXPECT_EQ(logs[0]["error"], "no UPnP Internet Gateway Device discovered");
}

TEST(Manager, FailedRemovalIsOnlyLogged) {
  auto mapper = std::make_shared<FakeMapper>();
  mapper->map_result = sampleMapping();
  mapper->unmap_result = Fail("SOAP DeletePortMapping HTTP 500: x");
  auto sink = std::make_shared<CaptureLogSink>();
  auto m = *NewManager(true, 6346, mapper, Logger(sink));
  Running run(*m);
  EXPECT_EQ(run.Settled().state, kStateMapped);
  // Run reports success although the removal failed, and the snapshot's error stays empty; the
  // second log record alone carries the reason.
  ASSERT_TRUE(run.Stop());
  EXPECT_EQ(m->Snapshot(), (ManagerSnapshot{true, "stopped", "203.0.113.7", 6346, ""}));
  auto logs = LogRecords(*sink);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[1]["level"], "WARN");
  EXPECT_EQ(logs[1]["msg"], "UPnP port mapping cleanup failed");
  EXPECT_EQ(logs[1]["error"], "SOAP DeletePortMapping HTTP 500: x");
}

TEST(Manager, WithALoopbackGateway) {
  struct Case {
    std::string name;
    FakeGateway::SOAPHandler soap;
    ManagerSnapshot want;
    bool endpoint;
  };
  const Case cases[] = {
      {"mapped", FakeGateway::defaultSOAP, {true, "mapped", "203.0.113.7", 6346, ""}, true},
      {"no external address",
       [](const SOAPCall& c) {
         // Only the address query fails. AddPortMapping has succeeded by then, so the mapping
         // stands with an empty address and offers no endpoint.
         if (c.action == "GetExternalIPAddress") return testing::SOAPFault(501, "ActionFailed");
         return FakeGateway::defaultSOAP(c);
       },
       {true, "mapped", "", 6346, ""},
       false},
      {"fault",
       [](const SOAPCall&) { return testing::SOAPFault(718, "ConflictInMappingEntry"); },
       {true, "error", "", 0,
        "UPnP AddPortMapping: SOAP AddPortMapping HTTP 500: s:Client UPnPError 718 "
        "ConflictInMappingEntry"},
       false},
  };
  for (const Case& c : cases) {
    // Declared before the manager and the run, so the gateway is still there to answer the removal
    // while they shut down.
    FakeGateway gw(SimpleGatewayDescription(), c.soap);
    auto m = *NewManager(true, 6346, std::make_shared<LoopbackUPnPMapper>(gw.SSDPEndpoint(), 5s),
                         Logger());
    Running run(*m);
    EXPECT_EQ(run.Settled(), c.want) << c.name;
    EXPECT_EQ(m->ExternalEndpoint().has_value(), c.endpoint) << c.name;
    ASSERT_TRUE(run.Stop());

    std::vector<std::string> actions;
    // Collected after Stop, so that the DeletePortMapping sent during shutdown is included.
    for (const auto& call : gw.Calls()) actions.push_back(call.action);
    if (c.want.state == kStateMapped) {
      EXPECT_EQ(actions, (std::vector<std::string>{"AddPortMapping", "GetExternalIPAddress",
                                                   "DeletePortMapping"}))
          << c.name;
      EXPECT_EQ(m->Snapshot().state, kStateStopped) << c.name;
    } else {
      // A refused AddPortMapping ends the exchange: no address query and no removal follow it.
      EXPECT_EQ(actions, std::vector<std::string>{"AddPortMapping"}) << c.name;
    }
  }
}

TEST(WriteJSON, UsesTheRecordKeys) {
  JsonWriter w;
  WriteJSON(w, ManagerSnapshot{true, "mapped", "203.0.113.7", 6346, ""});
  // Compared as raw text, so key order and spacing count, and an empty error is still written as a
  // key.
  EXPECT_EQ(w.str(),
            R"({"enabled":true,"state":"mapped","external_ip":"203.0.113.7","external_port":6346,)"
            R"("error":""})");
  JsonWriter mw;
  WriteJSON(mw, sampleMapping());
  EXPECT_EQ(
      mw.str(),
      R"({"control_url":"http://192.168.1.1:5000/ctl","service_type":)"
      R"("urn:schemas-upnp-org:service:WANIPConnection:1","external_port":6346,)"
      R"("internal_port":6346,"internal_client":"192.168.1.20","external_ip":"203.0.113.7"})");
}

}  // namespace
}  // namespace marlix::nat
