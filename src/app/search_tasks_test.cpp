/*
 * Exercises SearchTasks with real threads but a fake clock, then checks the input, size and JSON
 * functions on their own. A test queues steps on a ScriptedSearch, whose runner hands them to the
 * task on the task's thread, and reads the outcome with polls. Since the tests move time with
 * Advance, a poll that should wait has to be registered with the clock first; pollAsync and the
 * Eventually loops see to that. The fixture owns the routes and ends their threads before its
 * members go.
 */
#include "app/search_tasks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <variant>

#include "base/eventually_testing.h"
#include "base/json_writer.h"
#include "base/mutex.h"
#include "base/text.h"

namespace marlix::app {
namespace {

using ::testing::ElementsAre;
using testing::Eventually;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using namespace std::chrono_literals;

constexpr std::string_view kSHA1 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
constexpr std::string_view kOtherSHA1 = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";

// One search route the test drives step by step: each step is a progressive report or the
// route's end.
class ScriptedSearch {
 public:
  using Step = std::variant<GUISearchReport, Result<GUISearchReport>>;

  // The index is named outright, since a report could also be taken for a successful Result. Index
  // 0 continues the route, index 1 ends it.
  void Progress(GUISearchReport r) { push(Step(std::in_place_index<0>, std::move(r))); }
  void End(Result<GUISearchReport> r) { push(Step(std::in_place_index<1>, std::move(r))); }
  // Steps the route has handed on (progress applied, or returned).
  int Taken() const { return taken_.load(); }
  std::string Query() const {
    MutexLock lock(mu_);
    return query_;
  }

  // The returned function keeps `this`, so the script must live until the route has returned.
  SearchRunner Runner() {
    return [this](const Context& ctx, const std::string& query,
                  const SearchUpdate& update) -> Result<GUISearchReport> {
      {
        MutexLock lock(mu_);
        query_ = query;
      }
      for (;;) {
        MutexLock lock(mu_);
        // Waits for a step or the end of the context; the latter becomes the route's error, which
        // is how closing and shutdown end a scripted search.
        if (!ctx.Wait(cv_, lock.Native(), [this]() REQUIRES(mu_) { return !steps_.empty(); }))
          return Fail(*ctx.Err());
        Step step = std::move(steps_.front());
        steps_.pop_front();
        // Unlocked before the update, so the test can queue further steps or read the query while
        // the task applies this one.
        lock.Unlock();
        if (step.index() == 1) {
          // Counted before the task has seen the result, so a test that needs the task to be
          // complete must watch Running instead.
          ++taken_;
          return std::get<1>(std::move(step));
        }
        update(std::get<0>(std::move(step)));
        // Counted after update returned: a higher Taken means that the report has been applied and
        // its SHA-1s offered.
        ++taken_;
      }
    };
  }

 private:
  void push(Step s) {
    {
      MutexLock lock(mu_);
      steps_.push_back(std::move(s));
    }
    cv_.notify_all();
  }

  mutable Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Step> steps_ GUARDED_BY(mu_);
  std::string query_ GUARDED_BY(mu_);
  std::atomic<int> taken_{0};
};

// The content ID is built from the SHA-1 and not from the name, so two results that differ just in
// name or sources are one result that changed.
GUISearchResult result(std::string_view sha1, std::string name, std::int64_t sources = 1) {
  GUISearchResult r;
  r.sha1 = std::string(sha1);
  r.size = 100;
  r.content_id = std::string(sha1) + ":100";
  r.name = std::move(name);
  r.sources = sources;
  r.downloadable = true;
  return r;
}

// The default query gives even a report without results content, so applying it raises the
// revision; a plain GUISearchReport{} does not.
GUISearchReport report(std::vector<GUISearchResult> results, std::string query = "q") {
  GUISearchReport r;
  r.query = std::move(query);
  r.result_groups = static_cast<std::int64_t>(results.size());
  r.results = std::move(results);
  return r;
}

std::vector<std::string> names(const GUISearchState& s) {
  std::vector<std::string> out;
  for (const auto& r : s.report.results) out.push_back(r.name);
  return out;
}

class SearchTasksTest : public ::testing::Test {
 protected:
  // Cancelling first frees routes that still wait for a step, without which Wait would block for
  // good. Both happen in the destructor body, while the members that the threads use still exist.
  ~SearchTasksTest() override {
    cancel_();
    threads_.Wait();
  }

  // A route that lives as long as the fixture, so a task thread never outlives it.
  ScriptedSearch& newSearch() { return searches_.emplace_back(); }

  // Starts a task on its own scripted route.
  std::string start(ScriptedSearch& search, std::string query = "q",
                    std::vector<GUISearchResult> seed = {}) {
    auto started = tasks_.Start(
        ctx_, {.query = std::move(query)}, [&] { return seed; }, search.Runner());
    EXPECT_TRUE(started) << started.error().message();
    return started ? started->search_id : "";
  }

  // Hands the route a step and waits until the task took it.
  void progress(ScriptedSearch& search, GUISearchReport r) {
    const int before = search.Taken();
    search.Progress(std::move(r));
    ASSERT_TRUE(Eventually([&] { return search.Taken() > before; }));
  }
  // Waits until the count of running tasks falls below running_before_end_, so a test with several
  // running tasks sets that number first.
  void end(ScriptedSearch& search, Result<GUISearchReport> r) {
    search.End(std::move(r));
    ASSERT_TRUE(Eventually([&] { return tasks_.Running() < running_before_end_; }));
  }

  // A poll on a thread of its own, waiting for the clock.
  std::future<Result<GUISearchState>> pollAsync(const std::string& id,
                                                std::optional<std::uint64_t> since,
                                                PollPolicy policy) {
    auto f = std::async(std::launch::async,
                        [this, id, since, policy] { return tasks_.Poll(id, since, policy); });
    // Returns once a deadline is registered with the clock or the poll has answered; advancing
    // earlier would move time before the poll had computed its deadline.
    EXPECT_TRUE(Eventually([&] {
      return clock_.TimedWaiters() > 0 ||
             f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
    return f;
  }

  // The poll is waiting: its deadline is `after` from now.
  void expectWaiting(Duration after) {
    ASSERT_EQ(clock_.TimedWaiters(), 1u);
    EXPECT_EQ(*clock_.NextWaitDeadline(), clock_.SteadyNow() + after);
  }

  // Polls with zero durations, so it does not wait, and gives an empty state after a failure so
  // that the test can go on.
  GUISearchState now(const std::string& id, std::uint64_t since) {
    auto s = tasks_.Poll(id, since, {});
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : GUISearchState{};
  }

  FakeClock clock_;
  std::deque<ScriptedSearch> searches_;
  TaskGroup threads_;
  Mutex offered_mu_;
  std::vector<std::string> offered_ GUARDED_BY(offered_mu_);
  SearchTasks tasks_{{.clock = &clock_, .threads = &threads_, .offer_sha1 = [this](std::string s) {
                        MutexLock lock(offered_mu_);
                        offered_.push_back(std::move(s));
                      }}};
  // Declared before ctx_, whose initialiser assigns it; the other way round its own initialisation
  // would come after that assignment.
  CancelFunc cancel_;
  Context ctx_ = [this] {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    return ctx;
  }();
  std::size_t running_before_end_ = 1;
};

TEST_F(SearchTasksTest, AtMostEightRunning) {
  std::vector<ScriptedSearch*> searches;
  for (int i = 0; i < 9; ++i) searches.push_back(&newSearch());
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(start(*searches[i]));
  EXPECT_THAT(ids, ::testing::Each(MatchesRegex("[0-9a-f]{24}")));
  // Refused without leaving an entry, as the later count of 9 shows: eight running and one ended.
  auto ninth = tasks_.Start(ctx_, {.query = "q"}, {}, searches[8]->Runner());
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error().message(), "maximum of 8 simultaneous searches reached");

  // An ended task that was not closed does not count.
  running_before_end_ = 8;
  end(*searches[0], report({}));
  EXPECT_TRUE(tasks_.Start(ctx_, {.query = "q"}, {}, searches[8]->Runner()));
  EXPECT_EQ(tasks_.Size(), 9u);
}

TEST_F(SearchTasksTest, RevisionsAndDeltas) {
  ScriptedSearch& search = newSearch();
  GUISearchResult seeded = result(kSHA1, "known");
  const std::string id = start(search, "urn:sha1:" + std::string(kSHA1), {seeded});
  ASSERT_TRUE(Eventually([&] { return search.Query() == "urn:sha1:" + std::string(kSHA1); }));

  GUISearchState first = now(id, 0);
  EXPECT_EQ(first.revision, 1u);
  EXPECT_THAT(names(first), ElementsAre("known"));

  // The seed stays in front of every report; only the new result changed.
  GUISearchResult live = result(kOtherSHA1, "live");
  progress(search, report({live}));
  // The seed was stamped 1 and the new result 2, so since 1 leaves the seed out, while
  // result_groups still counts both.
  GUISearchState second = now(id, 1);
  EXPECT_EQ(second.revision, 2u);
  EXPECT_THAT(names(second), ElementsAre("live"));
  EXPECT_EQ(second.report.result_groups, 2);
  EXPECT_THAT(names(now(id, 0)), ElementsAre("known", "live"));

  struct Step {
    const char* what;
    std::vector<GUISearchResult> results;
    std::vector<std::string> changed;
  };
  GUISearchResult reranked = live;
  reranked.rank = 7;
  GUISearchResult more_sources = live;
  more_sources.sources = 5;
  GUISearchResult seed_seen_live = seeded;
  seed_seen_live.endpoints = {"h:1"};
  // The steps build on one another and make revisions 3 to 8. In the fifth the live result is
  // missing, which the delta does not list; in the sixth it returns and is stamped 8, because the
  // report just before had nothing to compare it with.
  Step steps[] = {
      {"the same report again", {live}, {}},
      {"only the rank changed", {reranked}, {}},
      {"a result changed", {more_sources}, {"live"}},
      {"the live side of the seed changed", {seed_seen_live, more_sources}, {"known"}},
      {"a result left and came back", {seed_seen_live}, {}},
      {"", {seed_seen_live, more_sources}, {"live"}},
  };
  std::uint64_t revision = 2;
  for (const auto& step : steps) {
    progress(search, report(step.results));
    GUISearchState delta = now(id, revision);
    EXPECT_EQ(delta.revision, revision + 1) << step.what;  // raised even when nothing changed
    EXPECT_EQ(names(delta), step.changed) << step.what;
    revision = delta.revision;
  }
  // A revision the task never had gives everything.
  EXPECT_THAT(names(now(id, revision + 5)), ElementsAre("known", "live"));
  // A report without content changes nothing at all.
  progress(search, GUISearchReport{});
  EXPECT_EQ(now(id, 0).revision, revision);
}

// What a search did with its query reaches the page in every poll, deltas too: the wait for
// ultrapeers while it lasts, and once it gave up, after the search ended with its error.
TEST_F(SearchTasksTest, HowTheQueryWentOutIsInEveryPoll) {
  ScriptedSearch& search = newSearch();
  const std::string id = start(search);
  GUISearchReport waiting;
  waiting.query = "q";
  waiting.waiting_for_peers = true;
  waiting.required_peers = 1;
  progress(search, waiting);
  GUISearchState s = now(id, 1);
  EXPECT_EQ(s.revision, 2u);
  EXPECT_TRUE(s.report.waiting_for_peers);
  EXPECT_EQ(s.report.proven_peers, 0);
  EXPECT_EQ(s.report.required_peers, 1);

  GUISearchReport gave_up = waiting;
  gave_up.waiting_for_peers = false;
  progress(search, gave_up);
  end(search, Fail(Error("insufficient proven ultrapeers: have 0, need 1")));
  // Giving up made revision 3 and the failed end revision 4, which keeps the values of the last
  // report.
  s = now(id, 2);
  EXPECT_TRUE(s.complete);
  EXPECT_EQ(s.error, "insufficient proven ultrapeers: have 0, need 1");
  EXPECT_FALSE(s.report.waiting_for_peers);
  EXPECT_EQ(s.report.required_peers, 1);
  EXPECT_EQ(s.report.sent_over, "");

  ScriptedSearch& repeated = newSearch();
  const std::string again = start(repeated);
  GUISearchReport guess;
  guess.query = "q";
  guess.sent_over = "guess";
  guess.links_free_in_seconds = 1500;
  progress(repeated, guess);
  s = now(again, 1);
  EXPECT_EQ(s.report.sent_over, "guess");
  EXPECT_EQ(s.report.links_free_in_seconds, 1500);
}

TEST_F(SearchTasksTest, UnchangedTasksAnswerAfterTheMaximumWait) {
  ScriptedSearch& search = newSearch();
  const std::string id = start(search);
  struct Case {
    const char* what;
    PollPolicy policy;
    std::optional<std::uint64_t> since;
  } cases[] = {
      {"shown tab, delta", kForegroundPoll, 1},
      {"background tab, delta", kBackgroundPoll, 1},
      {"shown tab, whole state", kForegroundPoll, std::nullopt},
      {"background tab, whole state", kBackgroundPoll, std::nullopt},
  };
  // Leaves published_revision at 1, so that the whole-state cases below find nothing new and wait
  // too.
  ASSERT_TRUE(tasks_.Poll(id, std::nullopt, kForegroundPoll));  // first whole state: at once
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto poll = pollAsync(id, c.since, c.policy);
    // An unchanged task is held for max_wait, and min_interval plays no part: 750 ms for the
    // foreground policy, not 250.
    expectWaiting(c.policy.max_wait);
    clock_.Advance(c.policy.max_wait);
    auto state = poll.get();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->revision, 1u);
    if (c.since) {
      EXPECT_THAT(state->report.results, IsEmpty());
    }
  }
}

TEST_F(SearchTasksTest, ChangesAreAnsweredAtMostOncePerInterval) {
  for (PollPolicy policy : {kForegroundPoll, kBackgroundPoll}) {
    ScriptedSearch& search = newSearch();
    const std::string id = start(search);
    ASSERT_TRUE(tasks_.Poll(id, 0, policy));  // answered at once, starts the interval

    // A change within the interval is held until the interval is over.
    progress(search, report({result(kSHA1, "a")}));
    // Revision 2 is newer than the 1 held, but the last delta answer was given at this same
    // instant, so the full interval remains.
    auto held = pollAsync(id, 1, policy);
    expectWaiting(policy.min_interval);
    clock_.Advance(policy.min_interval);
    EXPECT_EQ(held.get()->revision, 2u);

    // After the interval a change wakes a waiting poll at once.
    clock_.Advance(policy.min_interval);
    // Revision 2 is already held, so this poll waits for a change, up to max_wait; the interval
    // begun by the last answer is over.
    auto waiting = pollAsync(id, 2, policy);
    expectWaiting(policy.max_wait);
    progress(search, report({result(kSHA1, "b")}));
    auto woken = waiting.get();
    EXPECT_EQ(woken->revision, 3u);
    EXPECT_THAT(names(*woken), ElementsAre("b"));

    // The end of the search is answered at once, even within the interval.
    running_before_end_ = tasks_.Running();
    end(search, report({result(kSHA1, "b")}));
    // Answers although the clock has not moved since the last answer; were the poll held, it would
    // hang, as nothing here advances the clock afterwards.
    auto last = tasks_.Poll(id, 3, policy);
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->complete);
    tasks_.Close(id);
  }
}

TEST_F(SearchTasksTest, WithoutPacingEveryPollAnswersAtOnce) {
  ScriptedSearch& search = newSearch();
  const std::string id = start(search);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(tasks_.Poll(id, 1, {}));
    EXPECT_TRUE(tasks_.Poll(id, std::nullopt, {}));
  }
  EXPECT_EQ(clock_.TimedWaiters(), 0u);
}

TEST_F(SearchTasksTest, ClosingWakesPollersAndEndsTheSearch) {
  ScriptedSearch& search = newSearch();
  const std::string id = start(search);
  auto poll = pollAsync(id, 1, kBackgroundPoll);
  // The spaces show that the ID is trimmed. The wake-up sends the poll round its loop, where the
  // lookup now fails.
  tasks_.Close(" " + id + " ");
  auto state = poll.get();
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().message(), "search not found");
  // The route sees its context end; the task is gone, so nothing is applied.
  ASSERT_TRUE(Eventually([&] { return threads_.Running() == 0; }));
  EXPECT_EQ(tasks_.Size(), 0u);
  tasks_.Close(id);
  tasks_.Close("unknown");
  EXPECT_EQ(tasks_.Poll(id, 0, {}).error().message(), "search not found");
}

TEST_F(SearchTasksTest, AStopEndsAWaitWithAnAnswer) {
  ScriptedSearch& search = newSearch();
  const std::string id = start(search);
  std::stop_source stop;
  // Started directly because pollAsync passes no stop token. The clock is not advanced here, so
  // the stop alone can end the wait.
  auto poll = std::async(std::launch::async,
                         [&] { return tasks_.Poll(id, 1, kForegroundPoll, stop.get_token()); });
  ASSERT_TRUE(Eventually([&] { return clock_.TimedWaiters() == 1; }));
  stop.request_stop();
  EXPECT_EQ(poll.get()->revision, 1u);
}

// Each case ends at revision 3: 1 at the start, 2 for the early report, 3 for the end. A failure
// leaves the early result in place, whereas the successful final report replaces it under the same
// content ID.
TEST_F(SearchTasksTest, EndingKeepsWhatTheSearchFound) {
  struct Case {
    const char* what;
    Result<GUISearchReport> end;
    std::string error;
    std::vector<std::string> names;
  } cases[] = {
      {"failed", Fail("too few proven ultrapeers"), "too few proven ultrapeers", {"early"}},
      {"cancelled by the route", Fail(ErrCanceled()), "Search canceled", {"early"}},
      {"succeeded", report({result(kSHA1, "final")}), "", {"final"}},
  };
  for (auto& c : cases) {
    ScriptedSearch& search = newSearch();
    const std::string id = start(search);
    progress(search, report({result(kSHA1, "early")}));
    running_before_end_ = tasks_.Running();
    end(search, c.end);
    GUISearchState s = now(id, 0);
    EXPECT_TRUE(s.complete) << c.what;
    EXPECT_EQ(s.error, c.error) << c.what;
    EXPECT_EQ(s.revision, 3u) << c.what;
    EXPECT_EQ(names(s), c.names) << c.what;
  }
}

TEST_F(SearchTasksTest, ShutdownCancelsRunningTasks) {
  ScriptedSearch& search = newSearch();
  const std::string id = start(search);
  // Cancels the parent of the task's context, so the route ends with a cancellation; the task
  // stays in the map, complete.
  cancel_();
  ASSERT_TRUE(Eventually([&] { return tasks_.Running() == 0; }));
  GUISearchState s = now(id, 0);
  EXPECT_TRUE(s.complete);
  EXPECT_EQ(s.error, "Search canceled");
}

TEST_F(SearchTasksTest, ResultsWakeTheWantedResolver) {
  ScriptedSearch& search = newSearch();
  const std::string id = start(search);
  GUISearchResult lower = result(kSHA1, "a");
  // One SHA-1 in lower case with a prefix, one empty and one malformed: the first is offered in
  // normal form and the others are skipped.
  lower.sha1 = "urn:sha1:" + AsciiToLower(kSHA1);
  GUISearchResult none = result("", "b");
  GUISearchResult bad = result("NOT-A-SHA1", "c");
  progress(search, report({lower, none, bad}));
  // No wait is needed: progress returned after the route's update had, and apply offers the SHA-1s
  // before it returns.
  MutexLock lock(offered_mu_);
  EXPECT_THAT(offered_, ElementsAre(std::string(kSHA1)));
}

TEST_F(SearchTasksTest, EndedTasksNobodyAsksForAreReaped) {
  ScriptedSearch& ended = newSearch();
  ScriptedSearch& running = newSearch();
  const std::string done = start(ended);
  const std::string live = start(running);
  running_before_end_ = 2;
  end(ended, report({}));

  clock_.Advance(kSearchTaskIdleLimit - 1ns);
  EXPECT_EQ(tasks_.ReapIdle(), 0u);
  ASSERT_TRUE(tasks_.Poll(done, 0, {}));  // asked for again: the idle time starts anew
  clock_.Advance(kSearchTaskIdleLimit - 1ns);
  EXPECT_EQ(tasks_.ReapIdle(), 0u);
  clock_.Advance(1ns);
  EXPECT_EQ(tasks_.ReapIdle(), 1u);
  EXPECT_EQ(tasks_.Poll(done, 0, {}).error().message(), "search not found");

  // A running task stays however long nobody asks; once ended, the reaper takes it.
  clock_.Advance(kSearchTaskIdleLimit * 3);
  EXPECT_EQ(tasks_.ReapIdle(), 0u);
  running_before_end_ = 1;
  end(running, report({}));
  ASSERT_TRUE(tasks_.StartReaper(ctx_));
  clock_.Advance(kSearchTaskIdleLimit);
  // The reaper may have begun its sleep before or after the clock moved by the idle limit, so its
  // first pass can come at different moments; two rounds cover both.
  for (int i = 0; i < 2 && tasks_.Size() > 0; ++i) {
    ASSERT_TRUE(Eventually([&] { return clock_.TimedWaiters() == 1; }));
    clock_.Advance(kSearchTaskReapInterval);
    // Reaped, or the reaper has finished its pass and waits for the next one.
    ASSERT_TRUE(Eventually([&] {
      if (tasks_.Size() == 0) return true;
      const auto next = clock_.NextWaitDeadline();
      // A deadline already reached would belong to the old sleep, so a later one shows that the
      // reaper is waiting anew.
      return clock_.TimedWaiters() == 1 && next && *next > clock_.SteadyNow();
    }));
  }
  EXPECT_EQ(tasks_.Size(), 0u);
  EXPECT_EQ(tasks_.Poll(live, 0, {}).error().message(), "search not found");
}

TEST(SearchInputTest, Normalisation) {
  const std::string sha1(kSHA1);
  // Covers plain text, magnet links in either case, and bare, prefixed and size-suffixed SHA-1s.
  // The suffix ":4096" does not become the size, unlike the xl value of a magnet link.
  struct Case {
    std::string input;
    std::string query, sha1, name;
    std::int64_t size;
  } cases[] = {
      {"  free music  ", "free music", "", "", 0},
      {"magnet:?xt=urn:sha1:" + sha1 + "&dn=Song%20One.mp3&xl=4096", "urn:sha1:" + sha1, sha1,
       "Song One.mp3", 4096},
      {"MAGNET:?xt=urn:sha1:" + sha1, "urn:sha1:" + sha1, sha1, "", 0},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "urn:sha1:" + sha1, sha1, "", 0},
      {"urn:sha1:" + sha1, "urn:sha1:" + sha1, sha1, "", 0},
      {sha1 + ":4096", "urn:sha1:" + sha1, sha1, "", 0},
  };
  for (const auto& c : cases) {
    auto got = NormalizeDesktopSearchInput(c.input);
    ASSERT_TRUE(got) << c.input << ": " << got.error().message();
    EXPECT_EQ(got->query, c.query) << c.input;
    EXPECT_EQ(got->sha1, c.sha1) << c.input;
    EXPECT_EQ(got->name, c.name) << c.input;
    EXPECT_EQ(got->size, c.size) << c.input;
  }
  EXPECT_EQ(NormalizeDesktopSearchInput(" \t").error().message(), "search query is empty");
  EXPECT_THAT(NormalizeDesktopSearchInput("magnet:?dn=x").error().message(),
              ::testing::StartsWith("invalid Magnet link: "));
}

TEST(SearchStateTest, SizeEstimateAndJSON) {
  GUISearchState s;
  GUISearchResult r;
  r.source_details = {GUISearchSource{}};
  s.report.results = {r};
  // The two 2s are the empty endpoint and client lists; the sum is 664, which the next estimate
  // builds on.
  EXPECT_EQ(EstimateGUISearchStateResponseBytes(s), 326 + 198 + 2 + 2 + 136);
  s.search_id = "abc";
  s.error = "e";
  s.report.query = "qq";
  s.report.results[0].endpoints = {"h:1", "h:22"};
  s.report.results[0].source_details[0].metadata = {{"n", "vv"}};
  // Adds 3 + 1 + 2 for ID, error and query, 3 + 3 and 4 + 3 for the two endpoints, and 40 + 1 + 2
  // for the metadata: 726 in all.
  EXPECT_EQ(EstimateGUISearchStateResponseBytes(s), 664 + 6 + (6 + 7) + 43);

  // One writer serves both texts, as Take hands over the first and the second starts afresh. Name
  // and size are absent from the first because they are unset.
  JsonWriter w;
  WriteJSON(w, GUISearchStart{.search_id = "id", .query = "urn:sha1:X", .sha1 = "X"});
  EXPECT_EQ(w.Take(), R"({"search_id":"id","query":"urn:sha1:X","sha1":"X"})");
  WriteJSON(w, GUISearchState{
                   .search_id = "id", .revision = 3, .complete = true, .error = "", .report = {}});
  EXPECT_THAT(w.Take(),
              ::testing::StartsWith(R"({"search_id":"id","revision":3,"complete":true,"error":"",)"
                                    R"("report":{"query":"",)"));
}

}  // namespace
}  // namespace marlix::app
