// The sending side of a message session (session.h): a bounded queue in front of the
// connection, so that no sender waits for a peer that reads slowly.
//
// A send first tries to write at once without waiting (one vectored write for header and
// payload). Only what the socket cannot take is queued; the session's Run thread, which
// sleeps between keep-alive pings anyway, waits for the socket and drains the queue. No
// thread is added per connection.
//
// Flow control, in the manner of Gnutella's: while messages wait, the queue holds at most
// kSendQueueBytes of messages relayed for other nodes. When a new message does not fit,
// the oldest relayed queries are dropped first, then other relayed messages (hits, pushes,
// pongs); a relayed query that still does not fit is dropped itself. The node's own
// messages (hops 0: its queries, hits, pings and pongs, route tables, vendor messages)
// are dropped never, and refused only beyond kSendQueueHardBytes, when the peer has
// stopped reading for good. Every drop is counted.
//
// Messages relayed from a session's reader thread while it works through messages that
// had already arrived (a SendPass) are gathered per destination and written when the
// reader is about to wait for the network: one write (and, compressed, one deflate flush)
// per destination for the whole run instead of one per message.
//
// The clock is read only when a writer has to wait: the write deadline is set once per
// stall, and the connection is closed when the socket takes nothing for the write time-out.
//
// Thread-safety: every public method is safe from any thread. mu_ guards the queue and the
// flags; at most one thread at a time (the holder of `writing_`) writes to the connection,
// runs the compressor and calls OnSent, without holding mu_.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/clock.h"
#include "base/compress.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/queue.h"
#include "gnutella/message.h"
#include "net/conn.h"

namespace marlix::gnutella::detail {

// How a waiting message is treated when its peer reads too slowly, lowest first.
enum class SendClass : std::uint8_t {
  kForwardedQuery = 0,  // a query relayed for another node (hops above 0): dropped first
  kForwarded = 1,       // any other relayed message (hops above 0): dropped next
  kOwn = 2,             // made by this node (hops 0): never dropped, refused at the hard cap
};
SendClass ClassifySend(const Header& h);

// Relayed messages a session holds while its peer reads too slowly: some 4,000 typical
// queries, a few seconds of a busy ultrapeer's traffic to one neighbour.
inline constexpr std::size_t kSendQueueBytes = 256 * 1024;
// Everything a session holds, its own messages included (a route table is up to a few
// hundred KiB); beyond it even an own message is refused.
inline constexpr std::size_t kSendQueueHardBytes = 4 * 1024 * 1024;
// Taken from the queue for one write: large enough that a batch costs one system call,
// small enough that the queue keeps deciding what to drop.
inline constexpr std::size_t kSendBatchBytes = 64 * 1024;
// Batches one writer writes before it hands the rest to the Run thread (or, for the Run
// thread, before it looks at its other duties again). After Run a writer writes them all.
inline constexpr int kSendBatchesPerTurn = 16;

// What the queue dropped or refused so far, and what it holds now.
struct SendCounters {
  std::uint64_t forwarded_queries_dropped = 0;
  std::uint64_t forwarded_dropped = 0;
  std::uint64_t own_refused = 0;
  std::size_t queued_bytes = 0;
};

class SendPass;

// The messages a session holds for its peer, by send class, and the rules that bound them
// (above): what is admitted, what is dropped for it, and the order in which they are taken
// to be written, which is the order they were queued in across the classes.
//
// Each class is a ring that keeps its storage between bursts and each message's wire size
// beside it: a fan-out queues and takes hundreds of copies per pass, and neither may cost
// an allocation or a look at the message.
//
// Thread-safety: none of its own; SessionOutbound holds its lock around every call.
class SendQueue {
 public:
  SendQueue() = default;
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  // Whether a message of `size` bytes of class `c` may be queued, after dropping older
  // relayed messages for it as the rules allow; a refusal is counted.
  bool Admit(SendClass c, std::size_t size);
  // Queues `m` (`size` bytes on the wire) after a successful Admit.
  void Push(SendClass c, SharedMessagePtr m, std::size_t size);
  // Moves messages in send order into `out` until kSendBatchBytes is reached (the last one
  // may pass it) or the queue is empty; returns their bytes.
  std::size_t TakeBatch(std::vector<SharedMessagePtr>& out);
  bool Empty() const;
  // Drops everything queued (not counted as drops); the queued figure becomes 0.
  void Clear();
  // The drops and refusals so far; queued_bytes as of the last push, take or clear.
  const SendCounters& Counters() const { return counters_; }

 private:
  struct entry {
    std::uint64_t seq;
    SharedMessagePtr m;
    std::size_t size;
  };
  // One class's messages, oldest first.
  class ring {
   public:
    bool empty() const { return count_ == 0; }
    entry& front() { return slots_[head_]; }
    const entry& front() const { return slots_[head_]; }
    void push_back(std::uint64_t seq, SharedMessagePtr&& m, std::size_t size) {
      if (count_ == slots_.size()) grow();
      entry& e = slots_[(head_ + count_) & (slots_.size() - 1)];
      e.seq = seq;
      e.m = std::move(m);
      e.size = size;
      ++count_;
    }
    // Drops the front entry's reference (if it was not moved out) and the entry.
    void pop_front();
    void clear();

   private:
    void grow();

    std::vector<entry> slots_;  // a power of two in size, or empty
    std::size_t head_ = 0;
    std::size_t count_ = 0;
  };
  bool evictOldest(SendClass up_to);

  std::array<ring, 3> rings_;  // by SendClass
  std::uint64_t next_seq_ = 0;
  std::size_t droppable_bytes_ = 0;
  std::size_t total_bytes_ = 0;
  SendCounters counters_;
};

class SessionOutbound : public std::enable_shared_from_this<SessionOutbound> {
 public:
  // `conn` must outlive the object or its Detach.
  SessionOutbound(net::Conn& conn, bool deflate, Duration write_timeout, MessageHandler on_sent,
                  std::function<void(std::span<const Message* const>)> on_sent_batch = {});
  ~SessionOutbound();
  SessionOutbound(const SessionOutbound&) = delete;
  SessionOutbound& operator=(const SessionOutbound&) = delete;

  // Writes `m` or queues it. Fails when it cannot be queued (ErrSendQueueFull, session.h),
  // with the write error that ended the outgoing stream (the connection is then closed;
  // later sends fail with ErrClosed), or with ErrSessionEnded for a compressed stream that
  // was finished. Without a drainer (after Finish) a plain session writes what is left on
  // the caller's thread within the write time-out, as a blocking write would.
  Result<> Send(const Message& m);
  // Send for a message shared between sessions: queued, it holds a reference rather than
  // a copy.
  Result<> Send(const SharedMessagePtr& m);
  // Sends each of `ms` in order, as one Send each would (each is admitted, queued or
  // dropped by the same rules), and returns how many were accepted. Relayed messages sent
  // within a pass are queued under one hold of the lock, their references moved out of
  // `ms` into the queue.
  std::size_t SendEach(std::span<SharedMessagePtr> ms);

  // Writes `m` as the last message of the stream, after what waits before it, as far as
  // the socket takes all of it at once; whether all of it was taken. A writer at work on
  // another thread is asked to hand over (one waiting for the socket stops waiting) and is
  // waited for until `deadline` at most; the socket itself is never waited for. Later
  // sends fail with ErrClosed either way (the caller closes the connection next).
  bool WriteLast(const Message& m, SteadyTime deadline);

  // Run's thread drains from now on; `wake` is notified whenever there is backlog.
  void StartDraining(std::shared_ptr<Signal> wake);
  // Whether bytes wait for the drainer.
  bool Backlog() const;
  // The drainer's turn: writes the backlog, waiting for the socket. Returns the write
  // error that closed the connection; ok when done, or when another thread is writing.
  Result<> Drain();
  // Run ends: no more draining; queued messages are dropped and the compressed stream is
  // finished (its final block written within the write time-out, errors ignored) and its
  // compressor pooled. A message already partly written is completed first.
  void Finish();
  // The session goes away: waits for a writer in progress; nothing is written afterwards.
  void Detach();

  SendCounters Counters() const;

 private:
  friend class SendPass;
  enum class Mode { kTry, kWait };

  // Send's body; `shared` (may be null) is `m` already shared.
  Result<> send(const Message& m, const SharedMessagePtr* shared);

  // Takes the writer's role when it is free (and the object is live); mu_ held.
  bool takeWriterLocked() REQUIRES(mu_);
  // Writes queued and leftover bytes as the writer; returns with the role released and
  // mu_ held. kTry stops when the socket is full, kWait waits for it. A turn is
  // kSendBatchesPerTurn batches, but after Finish it goes on until the queue is empty.
  Result<> pumpLocked(MutexLock& lock, Mode mode) REQUIRES(mu_);
  // pumpLocked for a sender holding the writer's role: kTry, leaving the rest to the
  // drainer; after Finish, with no drainer left, kWait.
  Result<> pumpForSenderLocked(MutexLock& lock) REQUIRES(mu_);
  // Writes `m` directly (the writer, nothing queued), without waiting; the rest of a
  // partial write stays in wire_.
  Result<> writeNow(const Message& m);
  // Moves a batch out of the queue in send order into batch_ (and its size into
  // batch_bytes_); mu_ held.
  void takeBatchLocked() REQUIRES(mu_);
  // Drops batch_'s references (gathered by the thread's pass, if any).
  void releaseBatch();
  // Encodes batch_ into one buffer (plain) or the compressor (deflate) and writes what
  // the socket takes now in one call; the rest stays in wire_.
  Result<> writeBatch();
  // Tells the hooks what one write committed, in stream order.
  void notifySent(std::span<const Message* const> sent);
  void notifySent(const std::vector<SharedMessagePtr>& batch);
  // Feeds `m` to the compressor, starting it on first use.
  Result<> compress(const Message& m);
  // Writes parts without waiting; keeps the unwritten rest in wire_.
  Result<> tryWriteParts(std::span<const ByteView> parts);
  // Writes wire_ from wire_off_; kWait waits for the socket (deadline per stall), unless
  // the last message asks the writer to hand over.
  Result<> writeWire(Mode mode);
  // After a write failure: closes the connection, keeps the error for later sends and
  // drops everything queued; mu_ held.
  void breakStreamLocked(const Error& e) REQUIRES(mu_);
  bool queueEmptyLocked() const REQUIRES(mu_);
  void releaseWriterLocked() REQUIRES(mu_);
  // Called by a SendPass at its end.
  void flushPass();

  net::Conn& conn_;
  const bool deflate_;
  const Duration write_timeout_;
  const MessageHandler on_sent_;
  const std::function<void(std::span<const Message* const>)> on_sent_batch_;

  mutable Mutex mu_;
  std::condition_variable writer_free_;
  SendQueue queue_ GUARDED_BY(mu_);
  bool writing_ GUARDED_BY(mu_) = false;
  bool wire_pending_ GUARDED_BY(mu_) = false;  // wire_ holds unwritten bytes
  bool draining_ GUARDED_BY(mu_) = false;      // Run drains
  bool finished_ GUARDED_BY(mu_) = false;      // Finish ran
  // The last message waits for the writer's role: nothing new is taken on, and a writer
  // stops after what it is writing. Set under mu_; read by the writer without it.
  std::atomic<bool> closing_{false};
  bool detached_ GUARDED_BY(mu_) = false;
  std::optional<Error> write_error_ GUARDED_BY(mu_);
  std::shared_ptr<Signal> wake_ GUARDED_BY(mu_);
  const SendPass* pass_mark_ GUARDED_BY(mu_) = nullptr;  // the pass it is listed in

  // The writer's own state (whoever holds `writing_`).
  Bytes wire_;  // encoded bytes not yet written, from wire_off_
  std::size_t wire_off_ = 0;
  std::unique_ptr<Writer> wire_sink_;    // appends to wire_: the compressor's destination
  std::unique_ptr<ZlibWriter> zlib_;     // the compressor once the first message is written
  std::vector<SharedMessagePtr> batch_;  // the batch being written; empty between batches
  std::size_t batch_bytes_ = 0;          // its bytes on the wire
  std::vector<const Message*> sent_;     // the batch's messages for the after-send hooks
};

// The relayed messages one thread sends while it handles messages that had already
// arrived: each destination's share is queued, and written when the pass flushes (before
// the thread waits for the network, and when the pass ends). Work deferred to the pass runs
// at the start of its flush, so what it relays goes out in the same writes.
//
// Thread-safety: one per thread, used only by that thread; passes nest (the innermost
// gathers).
class SendPass {
 public:
  SendPass();
  ~SendPass();  // flushes
  SendPass(const SendPass&) = delete;
  SendPass& operator=(const SendPass&) = delete;

  void Flush();
  // Runs `work` once, on this thread, at the start of the next flush.
  void Defer(std::function<void()> work);
  // The calling thread's innermost pass, or nullptr.
  static SendPass* Current();

 private:
  friend class SessionOutbound;
  std::vector<std::shared_ptr<SessionOutbound>> touched_;
  std::vector<std::function<void()>> deferred_;
  SharedMessageReleases releases_;  // the references to what its flushes wrote
  SendPass* const outer_;
};

}  // namespace marlix::gnutella::detail
