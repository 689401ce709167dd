// The upload server over real loopback connections: request forms, answers byte for byte,
// slots, keep-alive, partial files and the connection bounds.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/eventually_testing.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/temp_dir_testing.h"
#include "base/text.h"
#include "net/buffered_reader.h"
#include "net/dial.h"
#include "net/http1.h"
#include "net/tcp_listener.h"
#include "sharing/library_testing.h"
#include "sharing/upload_server.h"

namespace marlix::sharing {
namespace {

namespace fs = std::filesystem;
using testing::LibraryFixture;

std::string content(std::size_t n, char seed = 'a') {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
  return s;
}

struct Reply {
  net::HttpReplyHead head;
  std::string body;
  std::string raw_head;  // the status line and header lines as sent
};

// A client on a fake clock that writes its request a byte at a time, `pace` apart: each
// read moves the clock on by `pace` and then hands out one byte, or fails with a time-out
// when the clock has passed the read deadline. After the last byte, reads end the stream.
// What it saw outlives it (the server owns and destroys the connection).
class PacedConn final : public net::Conn {
 public:
  struct Seen {
    Mutex mu;
    std::size_t bytes_read GUARDED_BY(mu) = 0;
    std::string written GUARDED_BY(mu);
    bool closed GUARDED_BY(mu) = false;
  };
  PacedConn(FakeClock& clock, std::string input, Duration pace, std::shared_ptr<Seen> seen)
      : clock_(clock), input_(std::move(input)), pace_(pace), seen_(std::move(seen)) {}

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    MutexLock lock(seen_->mu);
    if (seen_->closed) return Fail(ErrClosed());
    if (buf.empty()) return 0;
    if (seen_->bytes_read == input_.size()) return Fail(ErrEndOfStream());
    clock_.Advance(pace_);
    if (read_deadline_ && clock_.SteadyNow() > *read_deadline_) return Fail(ErrTimeout());
    buf[0] = static_cast<std::uint8_t>(input_[seen_->bytes_read++]);
    return 1;
  }
  Result<> Write(ByteView data) override {
    MutexLock lock(seen_->mu);
    if (seen_->closed) return Fail(ErrClosed());
    seen_->written += AsText(data);
    return {};
  }
  Result<> SetReadDeadline(net::Deadline t) override {
    MutexLock lock(seen_->mu);
    read_deadline_ = t;
    return {};
  }
  Result<> SetWriteDeadline(net::Deadline) override { return {}; }
  Result<> SetDeadline(net::Deadline t) override { return SetReadDeadline(t); }
  Result<> Close() override {
    MutexLock lock(seen_->mu);
    if (seen_->closed) return Fail(ErrClosed());
    seen_->closed = true;
    return {};
  }
  net::Endpoint LocalEndpoint() const override { return {}; }
  net::Endpoint RemoteEndpoint() const override { return *net::Endpoint::Parse("11.0.0.2:40000"); }

 private:
  FakeClock& clock_;
  const std::string input_;
  const Duration pace_;
  const std::shared_ptr<Seen> seen_;
  net::Deadline read_deadline_ GUARDED_BY(seen_->mu);
};

class UploadRequestsTest : public LibraryFixture {
 protected:
  void SetUp() override {
    Put("share/song.mp3", content(1000));
    Put("share/Big File.bin", content(200000, 'A'));
    lib_ = Scanned({S("share")});
    auto server = UploadServer::New(lib_.get(), nullptr, options_);
    ASSERT_TRUE(server);
    server_ = std::move(*server);
    StartListener();
  }
  void TearDown() override {
    if (listener_) (void)listener_->Close();
    if (accept_.joinable()) accept_.join();
    for (auto& t : serving_) t.join();
  }

  // Restarts the server with other options.
  void Restart(UploadServerOptions options) {
    TearDown();
    serving_.clear();
    listener_.reset();
    accepted_.store(0);
    auto server = UploadServer::New(lib_.get(), nullptr, options);
    ASSERT_TRUE(server);
    server_ = std::move(*server);
    StartListener();
  }

  void StartListener() {
    auto l = net::TcpListener::Listen("tcp4", "127.0.0.1:0");
    ASSERT_TRUE(l);
    listener_ = std::move(*l);
    accept_ = std::thread([this] {
      for (;;) {
        auto conn = listener_->Accept(Context::Background());
        if (!conn) return;
        accepted_.fetch_add(1);
        std::unique_ptr<net::Conn> c = std::move(*conn);
        auto reader = std::make_unique<net::BufferedReader>(c.get(), 32768);
        serving_.emplace_back([this, c = std::move(c), r = std::move(reader)]() mutable {
          server_->ServeConn(std::move(c), std::move(r));
        });
      }
    });
  }

  std::unique_ptr<net::TcpConn> Connect() {
    auto c = net::Dial(Context::Background(), "tcp4",
                       fmt::format("127.0.0.1:{}", listener_->Port()), std::chrono::seconds(5));
    EXPECT_TRUE(c);
    (void)(*c)->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    return std::move(*c);
  }

  // Everything the server sends until it closes the connection.
  static std::string ReadToClose(net::Conn& c) {
    std::string out;
    std::array<std::uint8_t, 65536> buf;
    for (;;) {
      auto n = c.Read(buf);
      if (!n) return out;
      out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
  }

  // Sends one request on a new connection and returns all the server sent.
  std::string Exchange(std::string_view request) {
    const int open = server_->OpenConnections();
    auto c = Connect();
    EXPECT_TRUE(c->Write(AsBytes(request)));
    std::string out = ReadToClose(*c);
    Release(*c, open);
    return out;
  }

  // Closes a connection of Exchange or Request and waits until the server, which had `open`
  // connections before it, has let it go: a case that follows at once from the same address
  // would otherwise meet the per-address bound on a busy machine, where the server sees the
  // close a while after the client made it.
  void Release(net::Conn& c, int open) {
    (void)c.Close();
    EXPECT_TRUE(
        marlix::testing::Eventually([&] { return server_->OpenConnections() <= open; }));
  }

  // Reads one reply (no body for HEAD) from a kept connection.
  static Reply ReadReply(net::BufferedReader& r, bool head_request) {
    Reply out;
    auto head = net::ReadHttpReply(r, {});
    EXPECT_TRUE(head) << (head ? "" : head.error().message());
    if (!head) return out;
    out.head = *head;
    out.raw_head = fmt::format("HTTP/{}.{} {}\r\n", head->status.major, head->status.minor,
                               head->status.status);
    for (const auto& [k, v] : head->headers) out.raw_head += fmt::format("{}: {}\r\n", k, v);
    if (head_request) return out;
    net::HttpBodyReader body(&r, head->framing, head->content_length);
    std::array<std::uint8_t, 65536> buf;
    for (;;) {
      auto n = body.Read(buf);
      if (!n) break;
      out.body.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    return out;
  }

  // One request on a new connection, its reply read with the framing it states.
  Reply Request(std::string_view method, std::string_view target,
                std::string_view extra_headers = "") {
    const int open = server_->OpenConnections();
    auto c = Connect();
    EXPECT_TRUE(c->Write(AsBytes(
        fmt::format("{} {} HTTP/1.1\r\nHost: x\r\n{}\r\n", method, target, extra_headers))));
    net::BufferedReader r(c.get(), 65536);
    Reply reply = ReadReply(r, method == "HEAD");
    Release(*c, open);
    return reply;
  }

  std::string SongSHA1() { return lib_->Snapshot().files[1].SHA1; }  // "song.mp3" sorts second

  // The history file at `p` once it lists `items` entries (as read last, if it never does).
  static nlohmann::json HistoryWith(const fs::path& p, std::size_t items) {
    nlohmann::json doc;
    EXPECT_TRUE(marlix::testing::Eventually([&] {
      doc = nlohmann::json::parse(marlix::testing::ReadWholeFile(p), nullptr, false);
      return doc.is_object() && doc["items"].size() == items;
    }));
    return doc;
  }

  UploadServerOptions options_;
  std::unique_ptr<Library> lib_;
  std::unique_ptr<UploadServer> server_;
  std::unique_ptr<net::TcpListener> listener_;
  std::thread accept_;
  std::vector<std::thread> serving_;  // touched by the accept thread until it is joined
  std::atomic<int> accepted_{0};
};

TEST_F(UploadRequestsTest, N2RByQueryInAnyCaseAndByHeader) {
  const std::string sha1 = SongSHA1();
  const std::string song = content(1000);
  for (std::string target : {"/uri-res/N2R?urn:sha1:" + sha1, "/URI-RES/n2r?URN:SHA1:" + sha1,
                             "/uri-res/N2R?urn:sha1:" + AsciiToLower(sha1)}) {
    Reply r = Request("GET", target);
    EXPECT_EQ(r.head.status.code, 200) << target;
    EXPECT_EQ(r.body, song) << target;
    EXPECT_EQ(net::HttpHeaderValue(r.head.headers, "X-Gnutella-Content-URN"), "urn:sha1:" + sha1);
    EXPECT_FALSE(net::HasHttpHeader(r.head.headers, "Content-Range"));
  }
  Reply by_header =
      Request("GET", "/uri-res/N2R", fmt::format("X-Gnutella-Content-URN: urn:sha1:{}\r\n", sha1));
  EXPECT_EQ(by_header.head.status.code, 200);
  EXPECT_EQ(by_header.body, song);
  // "/get/" never consults the header.
  EXPECT_EQ(
      Request("GET", "/get/999/x", fmt::format("X-Gnutella-Content-URN: urn:sha1:{}\r\n", sha1))
          .head.status.code,
      404);
}

TEST_F(UploadRequestsTest, GetLookups) {
  const auto files = lib_->Snapshot().files;
  ASSERT_EQ(files.size(), 2u);
  const std::uint32_t song = files[1].Index;
  struct Case {
    std::string target;
    int code;
  };
  const std::vector<Case> cases = {
      {fmt::format("/get/{}/song.mp3", song), 200},
      {fmt::format("/get/{}/SONG.MP3", song), 200},
      {fmt::format("/get/{}/song.mp3/", song), 200},
      {fmt::format("/get/{}//song.mp3", song), 200},
      {fmt::format("/get/{}/%25zz", song), 200},  // read as "%zz": served by index alone
      {fmt::format("/get/{}/Big%20File.bin", files[0].Index), 200},
      {fmt::format("/get/{}/other.mp3", song), 404},
      {fmt::format("/get/{}", song), 404},
      {"/get/0/song.mp3", 404},
      {"/get/x/song.mp3", 404},
      {"/get/4294967296/song.mp3", 404},
      {fmt::format("/GET/{}/song.mp3", song), 404},
      {"/", 404},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Request("HEAD", c.target).head.status.code, c.code) << c.target;
}

TEST_F(UploadRequestsTest, PlainAnswersByteForByte) {
  EXPECT_EQ(Exchange("POST /get/1/a HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 19\r\nConnection: close\r\n\r\nMethod Not Allowed\n");
  EXPECT_TRUE(Exchange("get / HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 405 "));
  EXPECT_EQ(Exchange("GET /nothing HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 10\r\nConnection: close\r\n\r\nNot Found\n");
  EXPECT_EQ(Exchange(fmt::format(
                "GET /uri-res/N2R?urn:sha1:{} HTTP/1.1\r\nRange: bytes=1000-\r\n\r\n", SongSHA1())),
            "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */1000\r\n"
            "Connection: close\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(server_->Summary().Failed, 4u);
}

// HTTP/1.0 and 1.1 are answered, a later 1.x as 1.1; any other major version gets 505 and
// the connection closes.
TEST_F(UploadRequestsTest, RequestsOfAnotherHTTPVersionAreRefused) {
  struct Case {
    std::string_view version;
    std::string_view want;
  };
  const Case cases[] = {
      {"HTTP/1.0", "HTTP/1.1 200 OK\r\n"},
      {"HTTP/1.1", "HTTP/1.1 200 OK\r\n"},
      {"HTTP/1.2", "HTTP/1.1 200 OK\r\n"},
      {"HTTP/9.9",
       "HTTP/1.1 505 HTTP Version Not Supported\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 27\r\nConnection: close\r\n\r\nHTTP Version Not Supported\n"},
      {"HTTP/2.0", "HTTP/1.1 505 "},
      {"HTTP/0.9", "HTTP/1.1 505 "},
  };
  std::uint64_t failed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    const std::string got = Exchange(fmt::format(
        "HEAD /uri-res/N2R?urn:sha1:{} {}\r\nConnection: close\r\n\r\n", SongSHA1(), c.version));
    EXPECT_TRUE(got.starts_with(c.want)) << got;
    if (c.want.find(" 505 ") != std::string_view::npos) ++failed;
  }
  EXPECT_EQ(server_->Summary().Failed, failed);
}

TEST_F(UploadRequestsTest, HeadSendsTheGetHeadersAndCreatesNoSession) {
  const std::string target = "/uri-res/N2R?urn:sha1:" + SongSHA1();
  Reply head = Request("HEAD", target, "Range: bytes=10-19\r\n");
  EXPECT_EQ(head.head.status.code, 206);
  EXPECT_TRUE(server_->Snapshot().Sessions.empty());
  Reply get = Request("GET", target, "Range: bytes=10-19\r\n");
  EXPECT_EQ(head.raw_head, get.raw_head);
  EXPECT_EQ(net::HttpHeaderValue(get.head.headers, "Content-Range"), "bytes 10-19/1000");
  EXPECT_EQ(get.body, content(1000).substr(10, 10));
}

TEST_F(UploadRequestsTest, TwoHalfRangesCompleteOneSession) {
  const std::string target = "/uri-res/N2R?urn:sha1:" + SongSHA1();
  EXPECT_EQ(Request("GET", target, "Range: bytes=0-499\r\nUser-Agent: Peer/2.0\r\n").body.size(),
            500u);
  EXPECT_EQ(server_->Summary().Completed, 0u);
  EXPECT_EQ(Request("GET", target, "Range: bytes=500-999\r\nUser-Agent: Peer/2.0\r\n").body.size(),
            500u);
  // The reply's last byte may arrive before the server closes the request's books.
  EXPECT_TRUE(marlix::testing::Eventually([&] { return server_->Summary().Completed == 1; }));
  const UploadStats view = server_->Snapshot();
  ASSERT_EQ(view.Sessions.size(), 1u);
  EXPECT_EQ(view.Sessions[0].Status, "completed");
  EXPECT_EQ(view.Sessions[0].CompletedBytes, 1000);
  EXPECT_EQ(view.Sessions[0].Requests, 2u);
  EXPECT_EQ(view.Sessions[0].Client, "Peer");
  EXPECT_EQ(view.UploadedBytes, 1000u);

  // The same halves from two clients complete nothing.
  Request("GET", target, "Range: bytes=0-499\r\nUser-Agent: A\r\n");
  Request("GET", target, "Range: bytes=500-999\r\nUser-Agent: B\r\n");
  EXPECT_EQ(server_->Summary().Completed, 1u);
}

TEST_F(UploadRequestsTest, SessionIDsFollowTheLoadedHistory) {
  const fs::path p = dir_ / "data" / "completed-uploads.json";
  marlix::testing::WriteWholeFile(p, R"({"version":1,"items":[{"id":41,"status":"completed"}]})");
  ASSERT_TRUE(server_->SetHistoryPath(p, Logger()));
  EXPECT_EQ(Request("GET", "/uri-res/N2R?urn:sha1:" + SongSHA1()).body.size(), 1000u);
  EXPECT_TRUE(marlix::testing::Eventually([&] { return server_->Summary().Completed == 1; }));
  const UploadStats view = server_->Snapshot();
  ASSERT_EQ(view.Sessions.size(), 2u);
  EXPECT_EQ(view.Sessions[0].ID, 42u);
  EXPECT_EQ(view.Completed, 1u);
  // The completion is saved at once, through the atomic replace.
  nlohmann::json doc = HistoryWith(p, 2);
  EXPECT_EQ(doc["items"][0]["id"], 42);
  EXPECT_EQ(doc["items"][0]["completed_bytes"], 1000);
}

TEST_F(UploadRequestsTest, HistoryEntriesWithoutAUsableIDAreDropped) {
  const fs::path p = dir_ / "data" / "completed-uploads.json";
  // As a damaged or edited file may hold them: no ID, a repeated one (the newer entry
  // keeps it), one the page cannot name, and one at the end of the counter's range.
  marlix::testing::WriteWholeFile(p, R"({"version":1,"items":[
    {"id":3,"name":"older copy","status":"completed","completed_at":"2026-01-01T00:00:01Z"},
    {"id":3,"name":"kept","status":"completed","completed_at":"2026-01-01T00:00:02Z"},
    {"name":"no id","status":"completed","completed_at":"2026-01-01T00:00:03Z"},
    {"id":9007199254740992,"name":"past 2^53","status":"completed"},
    {"id":18446744073709551615,"name":"last","status":"completed"}]})");
  ASSERT_TRUE(server_->SetHistoryPath(p, Logger()));
  std::vector<UploadSession> loaded = server_->Snapshot().Sessions;
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].ID, 3u);
  EXPECT_EQ(loaded[0].Name, "kept");

  // Two new sessions take new IDs, and the stored entry stays beside them.
  const std::string target = "/uri-res/N2R?urn:sha1:" + SongSHA1();
  EXPECT_EQ(Request("GET", target, "User-Agent: A\r\n").body.size(), 1000u);
  EXPECT_EQ(Request("GET", target, "User-Agent: B\r\n").body.size(), 1000u);
  EXPECT_TRUE(marlix::testing::Eventually([&] { return server_->Summary().Completed == 2; }));
  std::vector<std::uint64_t> ids;
  for (const UploadSession& s : server_->Snapshot().Sessions) ids.push_back(s.ID);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{3, 4, 5}));
}

TEST_F(UploadRequestsTest, StoredPriorityAppliesWhateverTheKeysCase) {
  const fs::path p = dir_ / "data" / "upload-priorities.json";
  marlix::testing::WriteWholeFile(
      p, R"({"version":1,"items":{" )" + ToLower(SongSHA1()) + R"(:1000 ":"high"}})");
  ASSERT_TRUE(server_->SetPriorityPath(p));
  // A session of the file still open (half of it sent) shows the stored priority.
  EXPECT_EQ(
      Request("GET", "/uri-res/N2R?urn:sha1:" + SongSHA1(), "Range: bytes=0-499\r\n").body.size(),
      500u);
  const UploadStats view = server_->Snapshot();
  ASSERT_EQ(view.Sessions.size(), 1u);
  EXPECT_EQ(view.Sessions[0].Priority, "high");
}

TEST_F(UploadRequestsTest, BusyAnswerWhenSlotsAreTaken) {
  ASSERT_TRUE(server_->SetMaxConcurrent(1));
  ASSERT_TRUE(server_->SetUploadSpeedLimitKiB(10));
  const auto files = lib_->Snapshot().files;
  // A slow GET holds the one slot.
  auto slow = Connect();
  ASSERT_TRUE(slow->Write(
      AsBytes(fmt::format("GET /get/{}/Big%20File.bin HTTP/1.1\r\n\r\n", files[0].Index))));
  std::array<std::uint8_t, 1> first;
  ASSERT_TRUE(slow->Read(first));
  const std::string song = "/uri-res/N2R?urn:sha1:" + SongSHA1();
  EXPECT_EQ(Exchange(fmt::format("GET {} HTTP/1.1\r\n\r\n", song)),
            "HTTP/1.1 503 Service Unavailable\r\nServer: Marlix/1.0.2\r\nRetry-After: 15\r\n"
            "X-Queued: position=1; pollMin=15; pollMax=45\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_EQ(Request("HEAD", song).head.status.code, 200);
  EXPECT_EQ(server_->Summary().Failed, 0u);
  (void)slow->Close();
}

TEST_F(UploadRequestsTest, KeepAliveCapAndClosingRequests) {
  const std::string target = "/uri-res/N2R?urn:sha1:" + SongSHA1();
  auto c = Connect();
  net::BufferedReader r(c.get(), 65536);
  for (int i = 1; i <= 64; ++i) {
    ASSERT_TRUE(c->Write(AsBytes(fmt::format("HEAD {} HTTP/1.1\r\n\r\n", target))));
    Reply reply = ReadReply(r, true);
    ASSERT_EQ(reply.head.status.code, 200) << i;
    if (i < 64) {
      EXPECT_EQ(net::HttpHeaderValue(reply.head.headers, "Keep-Alive"),
                fmt::format("timeout=30, max={}", 64 - i));
    } else {
      EXPECT_EQ(net::HttpHeaderValue(reply.head.headers, "Connection"), "close");
    }
  }
  std::array<std::uint8_t, 16> buf;
  EXPECT_FALSE(r.Read(buf));  // closed after the 64th

  EXPECT_TRUE(Exchange(fmt::format("HEAD {} HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", target))
                  .find("Connection: close\r\n") != std::string::npos);
  EXPECT_TRUE(
      Exchange(fmt::format("HEAD {} HTTP/1.0\r\n\r\n", target)).find("Connection: close\r\n") !=
      std::string::npos);
}

TEST_F(UploadRequestsTest, PartialFileChunksOnlyAfterTheirCheck) {
  // A part file of 1 MiB: chunk 0 verified and intact, chunk 1 listed without a digest,
  // chunk 2 with a digest its bytes no longer match.
  const std::string data = content(3 * 262144, 'k');
  const fs::path part = Put("downloads/.marlix-X.part", data);
  auto digest = [&](std::size_t from, std::size_t n) {
    auto d = Sha256(AsBytes(std::string_view(data).substr(from, n)));
    return EncodeHex(ByteView(d.data(), d.size()));
  };
  PartialFile pf;
  pf.Path = part.string();
  pf.Name = "coming.bin";
  pf.SHA1 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  pf.Size = static_cast<std::int64_t>(data.size());
  pf.ChunkSize = 262144;
  pf.Chunks = {{0, 0, 262143, digest(0, 262144)},
               {1, 262144, 524287, ""},
               {2, 524288, 786431, std::string(64, '0')}};
  std::vector<std::vector<std::string>> announced;
  server_->SetPartialFileProvider([&](std::string_view sha1) -> std::optional<PartialFile> {
    if (sha1 == pf.SHA1) return pf;
    return std::nullopt;
  });
  server_->SetAlternateLocations(
      [](const File&, std::string_view, int) { return std::vector<std::string>{"8.8.8.8:6346"}; },
      [&](const File&, const std::vector<std::string>& e) { announced.push_back(e); });
  const std::string target = "/uri-res/N2R?urn:sha1:" + pf.SHA1;

  Reply head = Request("HEAD", target);
  EXPECT_EQ(head.head.status.code, 503);
  EXPECT_EQ(head.head.status.status, "503 Requested Range Not Available");
  EXPECT_EQ(net::HttpHeaderValue(head.head.headers, "X-Available-Ranges"),
            "bytes 0-262143,524288-786431");

  Reply get = Request("GET", target,
                      "Range: bytes=200000-300000\r\nX-Alt: 9.9.9.9:6346, 10.0.0.1:6346\r\n");
  EXPECT_EQ(get.head.status.code, 206);
  EXPECT_EQ(net::HttpHeaderValue(get.head.headers, "Content-Range"), "bytes 200000-262143/786432");
  EXPECT_EQ(net::HttpHeaderValue(get.head.headers, "X-Alt"), "8.8.8.8:6346");
  EXPECT_EQ(get.body, data.substr(200000, 62144));
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0], std::vector<std::string>{"9.9.9.9:6346"});  // public ones only

  const std::uint64_t failed = server_->Summary().Failed;
  Reply bad = Request("GET", target, "Range: bytes=524288-524300\r\n");
  EXPECT_EQ(bad.head.status.code, 503);
  EXPECT_EQ(net::HttpHeaderValue(bad.head.headers, "Connection"), "close");
  EXPECT_TRUE(bad.body.empty());
  EXPECT_TRUE(marlix::testing::Eventually([&] { return server_->Summary().Failed == failed + 1; }));

  // A partial session is kept in the history after each chunk and stays live.
  const UploadStats view = server_->Snapshot();
  ASSERT_FALSE(view.Sessions.empty());
  EXPECT_TRUE(view.Sessions[0].Partial);

  // A part file that changed size is gone.
  pf.Size += 1;
  EXPECT_EQ(Request("GET", target, "Range: bytes=0-10\r\n").head.status.code, 410);
}

// A part file served in small ranges refreshes its history entry after every chunk, but the
// file is rewritten once per interval (or when flushed); a completion is written at once.
TEST_F(UploadRequestsTest, PartialChunksShareOneHistoryWritePerInterval) {
  UploadServerOptions options;
  options.history_write_interval = std::chrono::hours(1);
  Restart(options);
  const fs::path p = dir_ / "data" / "completed-uploads.json";
  ASSERT_TRUE(server_->SetHistoryPath(p, Logger()));
  const std::string data = content(262144, 'k');
  const fs::path part = Put("downloads/.marlix-Y.part", data);
  const auto digest = Sha256(AsBytes(data));
  PartialFile pf;
  pf.Path = part.string();
  pf.Name = "coming.bin";
  pf.SHA1 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  pf.Size = static_cast<std::int64_t>(data.size());
  pf.ChunkSize = 262144;
  pf.Chunks = {{0, 0, 262143, EncodeHex(ByteView(digest.data(), digest.size()))}};
  server_->SetPartialFileProvider([&](std::string_view sha1) -> std::optional<PartialFile> {
    if (sha1 == pf.SHA1) return pf;
    return std::nullopt;
  });
  const std::string target = "/uri-res/N2R?urn:sha1:" + pf.SHA1;
  // The completed bytes of the history file's first entry; -1 while there is none.
  auto saved = [&] {
    const nlohmann::json doc =
        nlohmann::json::parse(marlix::testing::ReadWholeFile(p), nullptr, false);
    if (!doc.is_object() || !doc["items"].is_array() || doc["items"].empty()) return -1;
    return doc["items"][0].value("completed_bytes", -1);
  };
  auto in_view = [&](std::int64_t bytes) {
    const UploadStats view = server_->Snapshot();
    return !view.Sessions.empty() && view.Sessions[0].CompletedBytes == bytes;
  };

  // The first refresh finds the file never written: it goes out at once.
  EXPECT_EQ(Request("GET", target, "Range: bytes=0-99\r\n").body.size(), 100u);
  EXPECT_TRUE(marlix::testing::Eventually([&] { return saved() == 100; }));
  // Later ones within the interval stay in memory until a write is due or forced.
  EXPECT_EQ(Request("GET", target, "Range: bytes=100-199\r\n").body.size(), 100u);
  EXPECT_EQ(Request("GET", target, "Range: bytes=200-299\r\n").body.size(), 100u);
  EXPECT_TRUE(marlix::testing::Eventually([&] { return in_view(300); }));
  EXPECT_EQ(saved(), 100);
  ASSERT_TRUE(server_->FlushHistoryIfDue(false));
  EXPECT_EQ(saved(), 100);
  ASSERT_TRUE(server_->FlushHistoryIfDue(true));
  EXPECT_EQ(saved(), 300);

  // A completed upload is written at once, the pending refresh with it.
  EXPECT_EQ(Request("GET", target, "Range: bytes=300-399\r\n").body.size(), 100u);
  EXPECT_TRUE(marlix::testing::Eventually([&] { return in_view(400); }));
  EXPECT_EQ(Request("GET", "/uri-res/N2R?urn:sha1:" + SongSHA1()).body.size(), 1000u);
  nlohmann::json doc = HistoryWith(p, 2);
  EXPECT_EQ(doc["items"][0]["completed_bytes"], 1000);
  EXPECT_EQ(doc["items"][1]["completed_bytes"], 400);

  // Another completion within the interval waits like a chunk does: a crowd finishing small
  // uploads does not rewrite the whole file for each.
  EXPECT_EQ(
      Request("GET", "/uri-res/N2R?urn:sha1:" + SongSHA1(), "User-Agent: Second/1\r\n").body.size(),
      1000u);
  EXPECT_TRUE(marlix::testing::Eventually([&] { return server_->Summary().Completed == 2; }));
  ASSERT_TRUE(server_->FlushHistoryIfDue(false));
  EXPECT_EQ(HistoryWith(p, 2)["items"].size(), 2u);
  ASSERT_TRUE(server_->FlushHistoryIfDue(true));
  EXPECT_EQ(HistoryWith(p, 3)["items"][0]["client"], "Second");
}

TEST_F(UploadRequestsTest, BoundsOnRequestsAndConnections) {
  // An over-long request line and too many header lines are told so, then closed.
  EXPECT_TRUE(Exchange("GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n")
                  .starts_with("HTTP/1.1 400 Bad Request\r\n"));
  std::string many = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 101; ++i) many += fmt::format("X-H{}: v\r\n", i);
  EXPECT_TRUE(
      Exchange(many + "\r\n").starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"));

  UploadServerOptions options;
  options.max_connections_per_address = 2;
  options.first_read_timeout = std::chrono::milliseconds(1500);
  Restart(options);
  auto a = Connect();
  auto b = Connect();
  ASSERT_TRUE(marlix::testing::Eventually([&] { return server_->OpenConnections() == 2; }));
  auto c = Connect();
  std::array<std::uint8_t, 16> buf;
  auto n = c->Read(buf);  // closed at once, not after the read time-out
  EXPECT_FALSE(n);
  EXPECT_TRUE(marlix::testing::Eventually([&] { return server_->RefusedConnections() == 1; }));
  // The silent ones are dropped after the time-out without an answer or a failure.
  EXPECT_FALSE(a->Read(buf));
  EXPECT_FALSE(b->Read(buf));
  EXPECT_EQ(server_->Summary().Failed, 0u);
}

// A client on a loopback address of its own (the server counts places by address), over a
// plain socket whose reads give up after a guard time rather than hang.
class SourcedClient {
 public:
  SourcedClient(const char* source, std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd_, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << source;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const auto guard =
        std::chrono::duration_cast<std::chrono::seconds>(marlix::testing::kHangGuard);
    timeval limit{.tv_sec = static_cast<time_t>(guard.count()), .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~SourcedClient() { ::close(fd_); }
  SourcedClient(const SourcedClient&) = delete;
  SourcedClient& operator=(const SourcedClient&) = delete;

  bool Send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // The first `n` bytes of the answer ("" if the connection ended first).
  std::string Head(std::size_t n) {
    std::string got(n, '\0');
    const ssize_t r = ::recv(fd_, got.data(), n, MSG_WAITALL);
    got.resize(r > 0 ? static_cast<std::size_t>(r) : 0);
    return got;
  }
  // Whether the server ended the connection (whatever it had sent before); false when the
  // guard time passed with the connection still open.
  bool EndedByServer() {
    std::array<char, 65536> buf;
    for (;;) {
      const ssize_t r = ::recv(fd_, buf.data(), buf.size(), 0);
      if (r == 0) return true;
      if (r < 0) return errno == ECONNRESET;
    }
  }

 private:
  int fd_ = -1;
};

// Under a flood the place that goes is one of an address holding several, even when a lone
// client (slow to send on a busy machine) has waited longer: it is not the one shut out.
TEST_F(UploadRequestsTest, ANewcomerTakesAPlaceFromTheAddressHoldingTheMost) {
  UploadServerOptions options;
  options.max_connections = 3;
  options.max_connections_per_address = 10;
  options.first_read_timeout = options.later_read_timeout = std::chrono::hours(1);
  options.write_timeout = std::chrono::hours(1);
  Restart(options);
  SourcedClient lone("127.0.0.2", listener_->Port());
  ASSERT_TRUE(lone.Send("GET /get/"));
  ASSERT_TRUE(marlix::testing::Eventually([&] { return server_->WaitingConnections() == 1; }));
  // One after the other, so the first has waited longer.
  SourcedClient flood1("127.0.0.1", listener_->Port());
  ASSERT_TRUE(flood1.Send("GET /get/"));
  ASSERT_TRUE(marlix::testing::Eventually([&] { return server_->WaitingConnections() == 2; }));
  SourcedClient flood2("127.0.0.1", listener_->Port());
  ASSERT_TRUE(flood2.Send("GET /get/"));
  ASSERT_TRUE(marlix::testing::Eventually([&] { return server_->WaitingConnections() == 3; }));

  auto newcomer = Connect();  // from 127.0.0.1 too
  ASSERT_TRUE(marlix::testing::Eventually([&] { return server_->DisplacedConnections() == 1; }));
  EXPECT_TRUE(flood1.EndedByServer()) << "the longest waiting of the address holding the most";
  EXPECT_EQ(server_->OpenConnections(), 3);
  // The lone client still holds its place and is answered.
  std::uint32_t song_index = 0;
  for (const File& f : lib_->Snapshot().files)
    if (f.Name == "song.mp3") song_index = f.Index;
  ASSERT_NE(song_index, 0u);
  ASSERT_TRUE(
      lone.Send(fmt::format("{}/song.mp3 HTTP/1.1\r\nConnection: close\r\n\r\n", song_index)));
  EXPECT_EQ(lone.Head(15), "HTTP/1.1 200 OK");
  EXPECT_EQ(server_->DisplacedConnections(), 1u);
  (void)newcomer->Close();
}

// With every place being answered (clients that do not read a large file), a newcomer from
// an address holding no place takes the oldest place of the address holding the most; one
// from an address that already holds a place, or when no address holds two, is closed.
TEST_F(UploadRequestsTest, AnAddressWithoutAPlaceGetsOneWhenEveryPlaceIsAnswering) {
  Put("share/huge.bin", content(32 << 20, 'h'));
  lib_ = Scanned({S("share")});
  UploadServerOptions options;
  options.max_connections = 3;
  options.max_connections_per_address = 10;
  options.first_read_timeout = options.later_read_timeout = std::chrono::hours(1);
  options.write_timeout = std::chrono::hours(1);
  Restart(options);
  std::uint32_t huge = 0;
  for (const File& f : lib_->Snapshot().files)
    if (f.Name == "huge.bin") huge = f.Index;
  ASSERT_NE(huge, 0u);
  const std::string huge_get = fmt::format("GET /get/{}/huge.bin HTTP/1.1\r\n\r\n", huge);
  // Admitted and answered: the first bytes of its answer came.
  auto answered = [&](const char* source) {
    auto c = std::make_unique<SourcedClient>(source, listener_->Port());
    EXPECT_TRUE(c->Send(huge_get));
    EXPECT_EQ(c->Head(15), "HTTP/1.1 200 OK") << source;
    return c;
  };

  auto flood_old = answered("127.0.0.1");
  auto flood_new = answered("127.0.0.1");
  auto lone = answered("127.0.0.2");
  EXPECT_EQ(server_->WaitingConnections(), 0);

  auto newcomer = answered("127.0.0.3");
  EXPECT_EQ(server_->DisplacedConnections(), 1u);
  EXPECT_TRUE(flood_old->EndedByServer()) << "the oldest place of the address holding two";
  EXPECT_EQ(server_->OpenConnections(), 3);

  // Now each address holds one place: nobody gives way.
  SourcedClient second_of_lone("127.0.0.2", listener_->Port());
  ASSERT_TRUE(second_of_lone.Send(huge_get));
  EXPECT_TRUE(second_of_lone.EndedByServer());
  SourcedClient fourth("127.0.0.4", listener_->Port());
  ASSERT_TRUE(fourth.Send(huge_get));
  EXPECT_TRUE(fourth.EndedByServer());
  EXPECT_EQ(server_->RefusedConnections(), 2u);
  EXPECT_EQ(server_->DisplacedConnections(), 1u);
  EXPECT_EQ(server_->OpenConnections(), 3);
}

// At the overall bound a newcomer takes the place of the connection that has waited longest
// for a request it has not finished sending (counted from the start of its current wait, so
// an idle kept connection that was answered a moment ago comes after a slow one); a
// connection being answered keeps its place, and with every place answering the newcomer
// is closed.
TEST_F(UploadRequestsTest, ANewcomerTakesThePlaceOfTheLongestUnfinishedRequest) {
  // Larger than what the socket buffers take: a client that does not read holds its
  // transfer, and its place, in the middle of the answer.
  Put("share/huge.bin", content(32 << 20, 'h'));
  lib_ = Scanned({S("share")});
  UploadServerOptions options;
  options.max_connections = 3;
  options.max_connections_per_address = 10;  // every client here is 127.0.0.1
  options.first_read_timeout = options.later_read_timeout = std::chrono::hours(1);
  options.write_timeout = std::chrono::hours(1);
  Restart(options);
  std::uint32_t huge = 0, song_index = 0;
  for (const File& f : lib_->Snapshot().files) {
    if (f.Name == "huge.bin") huge = f.Index;
    if (f.Name == "song.mp3") song_index = f.Index;
  }
  ASSERT_NE(huge, 0u);
  ASSERT_NE(song_index, 0u);
  const std::string huge_get = fmt::format("GET /get/{}/huge.bin HTTP/1.1\r\n\r\n", huge);
  const std::string song = fmt::format("GET /get/{}/song.mp3 HTTP/1.1\r\n", song_index);
  const std::string song_get = song + "\r\n";
  auto answering = [&](net::Conn& c, const std::string& request) {
    ASSERT_TRUE(c.Write(AsBytes(request)));
    std::array<std::uint8_t, 1> first;
    ASSERT_TRUE(c.Read(first));
  };

  auto transfer = Connect();
  answering(*transfer, huge_get);
  auto kept = Connect();  // admitted before `slow`, but asks only after it
  ASSERT_TRUE(marlix::testing::Eventually([&] { return server_->OpenConnections() == 2; }));
  auto slow = Connect();
  ASSERT_TRUE(slow->Write(AsBytes(song.substr(0, 10))));
  ASSERT_TRUE(marlix::testing::Eventually([&] { return server_->OpenConnections() == 3; }));
  ASSERT_TRUE(kept->Write(AsBytes(song_get)));
  net::BufferedReader kept_reader(kept.get(), 65536);
  EXPECT_TRUE(ReadReply(kept_reader, false).body == content(1000));

  // The slow one gives way, without an answer; the newcomer is served.
  auto newcomer = Connect();
  ASSERT_TRUE(newcomer->Write(AsBytes(song + "Connection: close\r\n\r\n")));
  EXPECT_TRUE(ReadToClose(*newcomer).starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(ReadToClose(*slow), "");
  EXPECT_EQ(server_->DisplacedConnections(), 1u);
  EXPECT_EQ(server_->RefusedConnections(), 0u);
  // The kept connection still has its place and is answered again.
  ASSERT_TRUE(kept->Write(AsBytes(song_get)));
  EXPECT_TRUE(ReadReply(kept_reader, false).body == content(1000));

  // Every place answering: nobody gives way, the newcomer is closed at once.
  ASSERT_TRUE(kept->Write(AsBytes(huge_get)));
  std::array<std::uint8_t, 1> first;
  ASSERT_TRUE(kept_reader.Read(first));
  auto third = Connect();
  answering(*third, huge_get);
  auto refused = Connect();
  ASSERT_TRUE(refused->Write(AsBytes(song_get)));
  EXPECT_EQ(ReadToClose(*refused), "");
  EXPECT_EQ(server_->RefusedConnections(), 1u);
  EXPECT_EQ(server_->DisplacedConnections(), 1u);
  EXPECT_EQ(server_->Summary().Failed, 0u);
  for (auto* c : {transfer.get(), kept.get(), third.get()}) (void)c->Close();
}

// The head of a request has one deadline, not one per byte: a request written a byte a
// second is cut off when the first read time-out has passed since it began, quietly.
TEST_F(UploadRequestsTest, ARequestWrittenSlowlyEndsAtOneDeadline) {
  FakeClock clock;
  UploadServerOptions options;
  options.clock = &clock;
  options.first_read_timeout = std::chrono::seconds(30);
  auto server = UploadServer::New(lib_.get(), nullptr, options);
  ASSERT_TRUE(server);
  const std::string request =
      "GET /uri-res/N2R?urn:sha1:" + std::string(80, 'A') + " HTTP/1.1\r\nHost: example\r\n\r\n";
  auto seen = std::make_shared<PacedConn::Seen>();
  auto conn = std::make_unique<PacedConn>(clock, request, std::chrono::seconds(1), seen);
  auto reader = std::make_unique<net::BufferedReader>(conn.get(), 32768);
  (*server)->ServeConn(std::move(conn), std::move(reader));
  MutexLock lock(seen->mu);
  EXPECT_EQ(seen->bytes_read, 30u);
  EXPECT_EQ(seen->written, "");
  EXPECT_TRUE(seen->closed);
  EXPECT_EQ((*server)->Summary().Failed, 0u);
}

// Steady time that stands still: after its first block a throttled transfer waits for the
// limiter for ever, unless something ends the wait. It stands a day ahead of the real
// steady time, so the connection deadlines the server takes from it never pass (however
// long after its first use a repeated test runs). Wall time is the system's.
class StillClock final : public Clock {
 public:
  Time Now() const override { return SystemClock().Now(); }
  SteadyTime SteadyNow() const override { return at_; }
  bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                 SteadyTime until, std::stop_token stop,
                 const std::function<bool()>& ready) const override {
    if (until <= at_) return ready();
    return cv.wait(lock, stop, ready);
  }

 private:
  const SteadyTime at_ = std::chrono::steady_clock::now() + std::chrono::hours(24);
};

TEST_F(UploadRequestsTest, StopEndsTransfersWaitingForTheLimiterAndIdleConnections) {
  // Static: the server's limiter (and its scheduler thread) outlives the test body.
  static const StillClock still;
  UploadServerOptions options;
  options.clock = &still;
  Restart(options);
  ASSERT_TRUE(server_->SetUploadSpeedLimitKiB(10));
  const auto files = lib_->Snapshot().files;
  auto slow = Connect();
  ASSERT_TRUE(slow->Write(
      AsBytes(fmt::format("GET /get/{}/Big%20File.bin HTTP/1.1\r\n\r\n", files[0].Index))));
  std::array<std::uint8_t, 1> first;
  ASSERT_TRUE(slow->Read(first));
  auto idle = Connect();  // asks nothing: its request read waits until its deadline
  ASSERT_TRUE(marlix::testing::Eventually([&] { return server_->OpenConnections() == 2; }));

  server_->Stop();
  // Neither the transfer held by the limiter nor the idle read waits for its deadline.
  const bool ended = marlix::testing::Eventually([&] { return server_->OpenConnections() == 0; });
  EXPECT_TRUE(ended);
  // Without the stop's wake-up the transfer would wait for ever: lifting the limit frees it.
  if (!ended) {
    ASSERT_TRUE(server_->SetUploadSpeedLimitKiB(0));
  }
  EXPECT_LT(ReadToClose(*slow).size(), 200000u);
  EXPECT_EQ(ReadToClose(*idle), "");
  // A connection handed over after the stop is closed at once, and is no refusal.
  auto late = Connect();
  EXPECT_EQ(ReadToClose(*late), "");
  EXPECT_TRUE(marlix::testing::Eventually([&] { return accepted_.load() == 3; }));
  EXPECT_TRUE(marlix::testing::Eventually([&] { return server_->OpenConnections() == 0; }));
  EXPECT_EQ(server_->RefusedConnections(), 0u);
  EXPECT_EQ(server_->Summary().Failed, 1u) << "the transfer cut short";
  server_->Stop();  // again: nothing more to do
}

}  // namespace
}  // namespace marlix::sharing
