// The chime played when a download completes: a short clip built in memory, an output that
// plays a clip synchronously, and a player that plays the clips asked for one after another
// on one thread of its own.
//
// On Linux the output hands the clip to the sound tool the system has (paplay, else aplay)
// on its standard input, started with a fixed argument list and no shell; without either
// tool it stays silent.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/io.h"
#include "base/queue.h"
#include "base/task_group.h"

namespace marlix::app {

// RIFF/WAVE, PCM, one channel, 22,050 Hz, 16 bits per sample, 31,752 bytes of samples
// (about 0.72 s): 31,796 bytes in all. Built once, on first use.
ByteView DownloadCompleteClip();

// Plays whole clips. Thread-safety: Play is called from one thread at a time (the player's).
class SoundOutput {
 public:
  virtual ~SoundOutput() = default;
  // Plays the clip and returns when it has been played, or soon after `ctx` ends.
  virtual void Play(const Context& ctx, ByteView clip) = 0;
};

// The system's output: the first of paplay and aplay found in PATH, or silence.
std::shared_ptr<SoundOutput> SystemSoundOutput();

// Plays are queued without waiting; at most this many wait at once, further ones are
// dropped (a burst of completions plays a few chimes, not one per file).
inline constexpr std::size_t kSoundQueueCapacity = 4;

// Thread-safety: Play is safe from any thread. The player's thread starts with the first
// Play and ends in the destructor.
class SoundPlayer {
 public:
  // `clip` must outlive the player.
  SoundPlayer(std::shared_ptr<SoundOutput> output, ByteView clip);
  // Drops the plays still queued, ends the one playing and waits for the thread.
  ~SoundPlayer();
  SoundPlayer(const SoundPlayer&) = delete;
  SoundPlayer& operator=(const SoundPlayer&) = delete;

  // Queues one play of the clip; never blocks. Nothing happens for an empty clip.
  void Play();

 private:
  void run();

  const std::shared_ptr<SoundOutput> output_;
  const ByteView clip_;
  BoundedQueue<char> queue_{kSoundQueueCapacity};
  Context ctx_;
  CancelFunc cancel_;
  std::once_flag started_;
  TaskGroup thread_;
};

}  // namespace marlix::app
