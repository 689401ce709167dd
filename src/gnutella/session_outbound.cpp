#include "gnutella/detail/session_outbound.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "base/mutex.h"
#include "gnutella/session.h"

namespace marlix::gnutella {
namespace {

// Each idle compressor holds a large deflate state; this many are kept for reuse.
constexpr std::size_t kIdleZlibWriterPoolSize = 8;

BoundedQueue<std::unique_ptr<ZlibWriter>>& zlibWriterPool() {
  static BoundedQueue<std::unique_ptr<ZlibWriter>> pool(kIdleZlibWriterPoolSize);
  return pool;
}

// Where idle compressors point while they wait in the pool.
class discardWriter final : public Writer {
 public:
  Result<> Write(ByteView) override { return {}; }
};

Writer& discardSink() {
  static discardWriter sink;
  return sink;
}

// Appends to a byte buffer: the compressor's output goes into the bytes waiting for the
// socket.
class appendWriter final : public Writer {
 public:
  explicit appendWriter(Bytes& dst) : dst_(dst) {}
  Result<> Write(ByteView data) override {
    dst_.insert(dst_.end(), data.begin(), data.end());
    return {};
  }

 private:
  Bytes& dst_;
};

// Takes an idle compressor from the pool without waiting and points it at `dst`, or makes
// a new one at the default level when none is idle.
Result<std::unique_ptr<ZlibWriter>> acquireSessionZlibWriter(Writer& dst) {
  if (auto idle = zlibWriterPool().TryPop()) {
    (*idle)->Reset(dst);
    return std::move(*idle);
  }
  return ZlibWriter::New(dst, kDefaultCompression);
}

thread_local detail::SendPass* t_pass = nullptr;

// A plain batch is copied into one buffer and written with one call: a relayed query is a
// few dozen bytes, and the kernel's cost per part of a vectored write is more than the
// copy. One buffer per writing thread, not per session: idle sessions hold none.
constexpr std::size_t kCoalesceKeepBytes = 4 * detail::kSendBatchBytes;
Bytes& coalesceBuffer() {
  thread_local Bytes buf;
  // A batch of one large message (a route table) leaves no large buffer behind.
  if (buf.capacity() > kCoalesceKeepBytes) Bytes().swap(buf);
  buf.clear();
  return buf;
}

}  // namespace

std::size_t idleSessionZlibWriters() { return zlibWriterPool().size(); }

const Error& ErrSendQueueFull() {
  static const Error e("send queue full");
  return e;
}

namespace detail {

SendClass ClassifySend(const Header& h) {
  if (h.Hops == 0) return SendClass::kOwn;
  return h.Type == kTypeQuery ? SendClass::kForwardedQuery : SendClass::kForwarded;
}

// ---- SendPass ----

SendPass::SendPass() : outer_(t_pass) { t_pass = this; }

SendPass::~SendPass() {
  Flush();
  t_pass = outer_;
}

SendPass* SendPass::Current() { return t_pass; }

void SendPass::Defer(std::function<void()> work) { deferred_.push_back(std::move(work)); }

void SendPass::Flush() {
  // Deferred work first: what it relays joins this flush. Work may defer more.
  while (!deferred_.empty()) {
    std::vector<std::function<void()>> work;
    work.swap(deferred_);
    for (auto& w : work) w();
  }
  // Taken out first: a flush may relay nothing new, but a callback it runs could.
  std::vector<std::shared_ptr<SessionOutbound>> touched;
  touched.swap(touched_);
  for (const auto& out : touched) out->flushPass();
  releases_.Flush();
}

// ---- SessionOutbound ----

SessionOutbound::SessionOutbound(net::Conn& conn, bool deflate, Duration write_timeout,
                                 MessageHandler on_sent,
                                 std::function<void(std::span<const Message* const>)> on_sent_batch)
    : conn_(conn),
      deflate_(deflate),
      write_timeout_(write_timeout),
      on_sent_(std::move(on_sent)),
      on_sent_batch_(std::move(on_sent_batch)),
      wire_sink_(std::make_unique<appendWriter>(wire_)) {}

SessionOutbound::~SessionOutbound() = default;

bool SessionOutbound::queueEmptyLocked() const { return queue_.Empty(); }

bool SessionOutbound::takeWriterLocked() {
  if (writing_ || detached_ || closing_.load(std::memory_order_relaxed)) return false;
  writing_ = true;
  return true;
}

void SessionOutbound::releaseWriterLocked() {
  writing_ = false;
  writer_free_.notify_all();
}

Result<> SessionOutbound::Send(const Message& m) { return send(m, nullptr); }

Result<> SessionOutbound::Send(const SharedMessagePtr& m) { return send(m->message(), &m); }

Result<> SessionOutbound::send(const Message& m, const SharedMessagePtr* shared) {
  if (m.Header.Length != m.Payload.size()) {
    return Fail(fmt::format("payload length mismatch: header={} actual={}", m.Header.Length,
                            m.Payload.size()));
  }
  const SendClass cls = ClassifySend(m.Header);
  SendPass* pass = cls == SendClass::kOwn ? nullptr : SendPass::Current();
  MutexLock lock(mu_);
  // A failed write closed the connection; every later send fails as on a closed one.
  if (write_error_) return Fail(ErrClosed());
  if (finished_ && deflate_) return Fail(ErrSessionEnded());
  if (detached_ || closing_.load(std::memory_order_relaxed)) return Fail(ErrClosed());

  if (!pass && !writing_ && !wire_pending_ && queueEmptyLocked()) {
    // Nothing waits: written now, from the caller's own buffers.
    writing_ = true;
    lock.Unlock();
    Result<> wrote = writeNow(m);
    lock.Lock();
    wire_pending_ = wire_off_ < wire_.size();
    if (!wrote) {
      breakStreamLocked(wrote.error());
      releaseWriterLocked();
      return Fail(wrote.error());
    }
  } else {
    const std::size_t size = kHeaderSize + m.Payload.size();
    if (!queue_.Admit(cls, size)) return Fail(ErrSendQueueFull());
    queue_.Push(cls, shared ? *shared : ShareMessage(m), size);
    if (pass) {
      if (pass_mark_ != pass) {
        pass_mark_ = pass;
        lock.Unlock();
        pass->touched_.push_back(shared_from_this());
      }
      return {};
    }
    // A writer at work (or the drainer) takes the message with the rest.
    if (!takeWriterLocked()) return {};
  }
  return pumpForSenderLocked(lock);
}

std::size_t SessionOutbound::SendEach(std::span<SharedMessagePtr> ms) {
  SendPass* pass = SendPass::Current();
  const bool gather = pass != nullptr && std::none_of(ms.begin(), ms.end(), [](const auto& m) {
                        return ClassifySend(m->message().Header) == SendClass::kOwn;
                      });
  std::size_t accepted = 0;
  if (!gather) {
    // Some may be written at once: each goes its own way.
    for (const SharedMessagePtr& m : ms) accepted += send(m->message(), &m).has_value();
    return accepted;
  }
  MutexLock lock(mu_);
  if (write_error_ || (finished_ && deflate_) || detached_ ||
      closing_.load(std::memory_order_relaxed))
    return 0;
  for (SharedMessagePtr& m : ms) {
    const Message& msg = m->message();
    if (msg.Header.Length != msg.Payload.size()) continue;
    const SendClass cls = ClassifySend(msg.Header);
    const std::size_t size = kHeaderSize + msg.Payload.size();
    if (!queue_.Admit(cls, size)) continue;
    queue_.Push(cls, std::move(m), size);
    ++accepted;
  }
  if (accepted > 0 && pass_mark_ != pass) {
    pass_mark_ = pass;
    lock.Unlock();
    pass->touched_.push_back(shared_from_this());
  }
  return accepted;
}

bool SessionOutbound::WriteLast(const Message& m, SteadyTime deadline) {
  MutexLock lock(mu_);
  if (write_error_ || finished_ || detached_ || closing_.load(std::memory_order_relaxed)) {
    if (!write_error_) write_error_ = ErrClosed();
    return false;
  }
  closing_.store(true, std::memory_order_seq_cst);
  if (writing_) {
    // Another thread holds the writer's role: a sender in the middle of its write, or the
    // drainer waiting for the socket. A deadline change wakes a waiting writer, which then
    // sees closing_ and hands over; one that misses it times out at `deadline`.
    lock.Unlock();
    (void)conn_.SetWriteDeadline(deadline);
    lock.Lock();
    if (!writer_free_.wait_until(lock.Native(), deadline,
                                 [this]() REQUIRES(mu_) { return !writing_; })) {
      if (!write_error_) write_error_ = ErrClosed();
      return false;
    }
  }
  if (write_error_ || detached_) {
    if (!write_error_) write_error_ = ErrClosed();
    return false;
  }
  writing_ = true;
  // What was accepted before the goodbye goes first, as far as the socket takes it now.
  while (!write_error_) {
    if (wire_pending_) {
      lock.Unlock();
      Result<> w = writeWire(Mode::kTry);
      lock.Lock();
      wire_pending_ = wire_off_ < wire_.size();
      if (!w) {
        breakStreamLocked(w.error());
        break;
      }
      if (wire_pending_) break;  // the socket is full
    }
    if (queueEmptyLocked()) break;
    takeBatchLocked();
    lock.Unlock();
    Result<> w = writeBatch();
    batch_.clear();
    lock.Lock();
    wire_pending_ = wire_off_ < wire_.size();
    if (!w) {
      breakStreamLocked(w.error());
      break;
    }
  }
  bool whole = false;
  // Behind a message the socket could not take whole, the goodbye would have to wait.
  if (!write_error_ && !wire_pending_ && queueEmptyLocked()) {
    lock.Unlock();
    Result<> wrote = writeNow(m);
    lock.Lock();
    whole = wrote && wire_off_ >= wire_.size();
    wire_pending_ = wire_off_ < wire_.size();
    if (!wrote && !write_error_) write_error_ = wrote.error();
  }
  // Nothing may follow the goodbye on the wire.
  if (!write_error_) write_error_ = ErrClosed();
  releaseWriterLocked();
  return whole;
}

void SessionOutbound::flushPass() {
  MutexLock lock(mu_);
  if (pass_mark_ == SendPass::Current()) pass_mark_ = nullptr;
  if (!takeWriterLocked()) return;
  (void)pumpForSenderLocked(lock);
}

Result<> SessionOutbound::pumpForSenderLocked(MutexLock& lock) {
  // With no Run thread to drain (after Run, plain streams only), the sender finishes what
  // the socket cannot take now, as a blocking write would.
  return pumpLocked(lock, finished_ ? Mode::kWait : Mode::kTry);
}

Result<> SessionOutbound::pumpLocked(MutexLock& lock, Mode mode) {
  if (write_error_) {
    releaseWriterLocked();
    return Fail(ErrClosed());
  }
  Result<> result;
  // A goodbye waiting for the role takes over after the write in progress.
  for (int batches = 0; !detached_ && !write_error_ && !closing_.load(std::memory_order_relaxed);) {
    if (wire_pending_) {
      Result<> w;
      {
        MutexUnlock unlocked(lock, mu_);
        w = writeWire(mode);
      }
      wire_pending_ = wire_off_ < wire_.size();
      if (!w) {
        breakStreamLocked(w.error());
        break;
      }
      if (wire_pending_) break;  // the socket is full (kTry)
    }
    // After Run nobody takes over the rest: the writer goes on.
    if (queueEmptyLocked() || (batches++ >= kSendBatchesPerTurn && !finished_)) break;
    takeBatchLocked();
    Result<> w;
    {
      MutexUnlock unlocked(lock, mu_);
      w = writeBatch();
      // The references go before the lock is taken again (the last one frees the message),
      // or to the thread's pass, which drops them at its flush.
      releaseBatch();
    }
    wire_pending_ = wire_off_ < wire_.size();
    if (!w) {
      breakStreamLocked(w.error());
      break;
    }
  }
  if (write_error_) result = Fail(*write_error_);
  releaseWriterLocked();
  if (result && draining_ && wake_ && (wire_pending_ || !queueEmptyLocked())) wake_->Notify();
  return result;
}

void SessionOutbound::breakStreamLocked(const Error& e) {
  // Part of a message may be on the wire (or in the deflate stream): whatever followed it
  // would be misread by the peer, so the connection is closed and the reader ends the
  // session; nothing queued can follow either.
  (void)conn_.Close();
  if (!write_error_) write_error_ = e;
  queue_.Clear();
  wire_.clear();
  wire_off_ = 0;
  wire_pending_ = false;
}

Result<> SessionOutbound::writeNow(const Message& m) {
  if (deflate_) {
    if (auto r = compress(m); !r) return r;
    if (auto r = zlib_->Flush(); !r) return Fail("flush outgoing deflate stream", r.error());
    const Message* one = &m;
    notifySent(std::span(&one, 1));
    return writeWire(Mode::kTry);
  }
  std::array<std::uint8_t, kHeaderSize> header;
  EncodeHeader(m.Header, header);
  const ByteView parts[2] = {ByteView(header), ByteView(m.Payload)};
  if (auto r = tryWriteParts(std::span(parts, m.Payload.empty() ? 1 : 2)); !r) return r;
  const Message* one = &m;
  notifySent(std::span(&one, 1));
  return {};
}

void SessionOutbound::notifySent(std::span<const Message* const> sent) {
  if (on_sent_batch_) on_sent_batch_(sent);
  if (on_sent_) {
    for (const Message* m : sent) on_sent_(*m);
  }
}

void SessionOutbound::notifySent(const std::vector<SharedMessagePtr>& batch) {
  if (!on_sent_batch_ && !on_sent_) return;
  sent_.resize(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) sent_[i] = &batch[i]->message();
  notifySent(std::span<const Message* const>(sent_));
}

void SessionOutbound::releaseBatch() {
  // Within a pass the same messages were written to many destinations: their references
  // go per message when the pass flushes.
  if (SendPass* pass = SendPass::Current()) pass->releases_.Release(batch_);
  batch_.clear();
}

void SessionOutbound::takeBatchLocked() { batch_bytes_ = queue_.TakeBatch(batch_); }

Result<> SessionOutbound::compress(const Message& m) {
  if (!zlib_) {
    auto z = acquireSessionZlibWriter(*wire_sink_);
    if (!z) return Fail("start outgoing deflate stream", z.error());
    zlib_ = std::move(*z);
  }
  std::array<std::uint8_t, kHeaderSize> header;
  EncodeHeader(m.Header, header);
  if (auto r = zlib_->Write(header); !r) return r;
  if (!m.Payload.empty()) {
    if (auto r = zlib_->Write(m.Payload); !r) return r;
  }
  return {};
}

Result<> SessionOutbound::writeBatch() {
  if (deflate_) {
    for (const SharedMessagePtr& m : batch_) {
      if (auto r = compress(m->message()); !r) return r;
    }
    // One sync flush for the batch: the peer can decode all of it at once.
    if (auto r = zlib_->Flush(); !r) return Fail("flush outgoing deflate stream", r.error());
    notifySent(batch_);
    return writeWire(Mode::kTry);
  }
  // The batch's size is known: one sizing of the buffer, then plain copies.
  Bytes& buf = coalesceBuffer();
  buf.resize(batch_bytes_);
  std::uint8_t* at = buf.data();
  for (const SharedMessagePtr& m : batch_) {
    const ByteView header = m->header();
    const Bytes& payload = m->message().Payload;
    std::memcpy(at, header.data(), header.size());
    at += header.size();
    if (!payload.empty()) std::memcpy(at, payload.data(), payload.size());
    at += payload.size();
  }
  const ByteView all(buf);
  if (auto r = tryWriteParts(std::span(&all, 1)); !r) return r;
  notifySent(batch_);
  return {};
}

Result<> SessionOutbound::tryWriteParts(std::span<const ByteView> parts) {
  auto n = conn_.TryWritev(parts);
  if (!n) return Fail(n.error());
  std::size_t written = *n;
  for (ByteView part : parts) {
    if (written >= part.size()) {
      written -= part.size();
      continue;
    }
    wire_.insert(wire_.end(), part.begin() + static_cast<std::ptrdiff_t>(written), part.end());
    written = 0;
  }
  return {};
}

Result<> SessionOutbound::writeWire(Mode mode) {
  bool need_deadline = true;
  while (wire_off_ < wire_.size()) {
    const ByteView rest(wire_.data() + wire_off_, wire_.size() - wire_off_);
    auto n = conn_.TryWritev(std::span(&rest, 1));
    if (!n) return Fail(n.error());
    if (*n > 0) {
      wire_off_ += *n;
      need_deadline = true;
      continue;
    }
    if (mode == Mode::kTry) return {};
    // Waiting: the socket must take something within the write time-out.
    if (need_deadline) {
      if (auto r = conn_.SetWriteDeadline(std::chrono::steady_clock::now() + write_timeout_); !r)
        return Fail("set write deadline", r.error());
      need_deadline = false;
    }
    // Looked at after the deadline is set: a goodbye that comes later changes the deadline
    // after this one, which wakes the wait below.
    if (closing_.load(std::memory_order_seq_cst)) return {};
    if (auto w = conn_.WaitWritable(); !w) return Fail(w.error());
  }
  wire_.clear();
  wire_off_ = 0;
  return {};
}

// ---- SendQueue ----

namespace {
// A ring keeps its storage when it empties, up to this many entries (128 KiB): a busy
// destination fills and empties its ring on every reader pass, and storage freed and
// taken again each time costs more than the copies themselves (the allocator hands the
// pages back to the system and faults them in again). Only a queue grown near its caps
// (a peer that has stopped reading) gives its storage back once it drains.
constexpr std::size_t kKeepRingEntries = 4096;
constexpr std::size_t kFirstRingEntries = 16;
}  // namespace

void SendQueue::ring::grow() {
  // Unrolled into a ring twice the size, oldest first.
  std::vector<entry> grown(std::max(kFirstRingEntries, slots_.size() * 2));
  for (std::size_t i = 0; i < count_; ++i)
    grown[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
  slots_ = std::move(grown);
  head_ = 0;
}

void SendQueue::ring::pop_front() {
  slots_[head_].m.reset();
  head_ = (head_ + 1) & (slots_.size() - 1);
  if (--count_ == 0) {
    head_ = 0;
    if (slots_.size() > kKeepRingEntries) std::vector<entry>().swap(slots_);
  }
}

void SendQueue::ring::clear() {
  while (!empty()) pop_front();
}

bool SendQueue::Empty() const {
  return rings_[0].empty() && rings_[1].empty() && rings_[2].empty();
}

void SendQueue::Clear() {
  for (ring& r : rings_) r.clear();
  droppable_bytes_ = total_bytes_ = 0;
  counters_.queued_bytes = 0;
}

std::size_t SendQueue::TakeBatch(std::vector<SharedMessagePtr>& out) {
  std::size_t bytes = 0;
  while (bytes < kSendBatchBytes) {
    // The ring whose front was queued first gives messages until the front of another
    // ring is older than its own.
    ring* first = nullptr;
    std::uint64_t others = UINT64_MAX;
    for (ring& r : rings_) {
      if (r.empty()) continue;
      if (first == nullptr || r.front().seq < first->front().seq) {
        if (first != nullptr) others = std::min(others, first->front().seq);
        first = &r;
      } else {
        others = std::min(others, r.front().seq);
      }
    }
    if (first == nullptr) break;
    std::size_t taken = 0;
    while (!first->empty() && first->front().seq < others && bytes + taken < kSendBatchBytes) {
      entry& e = first->front();
      taken += e.size;
      out.push_back(std::move(e.m));
      first->pop_front();
    }
    bytes += taken;
    total_bytes_ -= taken;
    if (first != &rings_[static_cast<int>(SendClass::kOwn)]) droppable_bytes_ -= taken;
  }
  counters_.queued_bytes = total_bytes_;
  return bytes;
}

bool SendQueue::evictOldest(SendClass up_to) {
  for (int c = 0; c <= static_cast<int>(up_to) && c < static_cast<int>(SendClass::kOwn); ++c) {
    ring& r = rings_[c];
    if (r.empty()) continue;
    const std::size_t size = r.front().size;
    r.pop_front();
    droppable_bytes_ -= size;
    total_bytes_ -= size;
    if (c == static_cast<int>(SendClass::kForwardedQuery)) {
      ++counters_.forwarded_queries_dropped;
    } else {
      ++counters_.forwarded_dropped;
    }
    return true;
  }
  return false;
}

bool SendQueue::Admit(SendClass c, std::size_t size) {
  if (c == SendClass::kOwn) {
    while (total_bytes_ + size > kSendQueueHardBytes && evictOldest(SendClass::kForwarded)) {
    }
    if (total_bytes_ + size <= kSendQueueHardBytes) return true;
    ++counters_.own_refused;
    return false;
  }
  while (droppable_bytes_ + size > kSendQueueBytes && evictOldest(c)) {
  }
  if (droppable_bytes_ + size <= kSendQueueBytes && total_bytes_ + size <= kSendQueueHardBytes)
    return true;
  if (c == SendClass::kForwardedQuery) {
    ++counters_.forwarded_queries_dropped;
  } else {
    ++counters_.forwarded_dropped;
  }
  return false;
}

void SendQueue::Push(SendClass c, SharedMessagePtr m, std::size_t size) {
  rings_[static_cast<int>(c)].push_back(next_seq_++, std::move(m), size);
  total_bytes_ += size;
  if (c != SendClass::kOwn) droppable_bytes_ += size;
  counters_.queued_bytes = total_bytes_;
}

// ---- SessionOutbound, continued ----

void SessionOutbound::StartDraining(std::shared_ptr<Signal> wake) {
  MutexLock lock(mu_);
  draining_ = true;
  wake_ = std::move(wake);
  // Whatever queued before Run started is the drainer's first work.
  if (wire_pending_ || !queueEmptyLocked()) wake_->Notify();
}

bool SessionOutbound::Backlog() const {
  MutexLock lock(mu_);
  return !detached_ && !write_error_ && !closing_.load(std::memory_order_relaxed) &&
         (wire_pending_ || !queueEmptyLocked());
}

Result<> SessionOutbound::Drain() {
  MutexLock lock(mu_);
  if (!takeWriterLocked()) return {};
  return pumpLocked(lock, Mode::kWait);
}

void SessionOutbound::Finish() {
  MutexLock lock(mu_);
  draining_ = false;
  wake_.reset();
  writer_free_.wait(lock.Native(), [this]() REQUIRES(mu_) { return !writing_; });
  queue_.Clear();
  finished_ = true;
  if (detached_ || (!wire_pending_ && !zlib_)) return;
  writing_ = true;
  lock.Unlock();
  // The final block and the Adler-32 trailer reach the peer only while the connection is
  // open; either way the compressor is reusable afterwards.
  (void)conn_.SetWriteDeadline(std::chrono::steady_clock::now() + write_timeout_);
  if (zlib_) (void)zlib_->Close();
  Result<> w = writeWire(Mode::kWait);
  if (zlib_) {
    zlib_->Reset(discardSink());
    (void)zlibWriterPool().TryPush(std::move(zlib_));
  }
  lock.Lock();
  wire_.clear();
  wire_off_ = 0;
  wire_pending_ = false;
  if (!w && !deflate_) breakStreamLocked(w.error());
  releaseWriterLocked();
}

void SessionOutbound::Detach() {
  MutexLock lock(mu_);
  detached_ = true;
  writer_free_.wait(lock.Native(), [this]() REQUIRES(mu_) { return !writing_; });
  queue_.Clear();
  wake_.reset();
}

SendCounters SessionOutbound::Counters() const {
  MutexLock lock(mu_);
  return queue_.Counters();
}

}  // namespace detail
}  // namespace marlix::gnutella
