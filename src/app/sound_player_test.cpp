#include "app/sound_player.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstring>
#include <thread>

#include "base/eventually_testing.h"
#include "base/mutex.h"
#include "base/scoped_env_testing.h"
#include "base/temp_dir_testing.h"

namespace marlix::app {
namespace {

using testing::Eventually;
using testing::ReadWholeFile;
using testing::WriteWholeFile;

std::uint32_t le32(ByteView b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint16_t le16(ByteView b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

TEST(DownloadCompleteClip, IsAMonoPcmWaveOfTheExpectedLength) {
  ByteView clip = DownloadCompleteClip();
  ASSERT_EQ(clip.size(), 31796u);
  EXPECT_EQ(AsText(clip.subspan(0, 4)), "RIFF");
  EXPECT_EQ(le32(clip, 4), 31796u - 8);
  EXPECT_EQ(AsText(clip.subspan(8, 8)), "WAVEfmt ");
  EXPECT_EQ(le16(clip, 20), 1);  // PCM
  EXPECT_EQ(le16(clip, 22), 1);  // channels
  EXPECT_EQ(le32(clip, 24), 22050u);
  EXPECT_EQ(le16(clip, 34), 16);  // bits per sample
  EXPECT_EQ(AsText(clip.subspan(36, 4)), "data");
  EXPECT_EQ(le32(clip, 40), 31752u);
  // Not silence, and no sample at full scale (no clipping).
  int loudest = 0;
  for (std::size_t i = 44; i < clip.size(); i += 2)
    loudest = std::max(loudest, std::abs(static_cast<std::int16_t>(le16(clip, i))));
  EXPECT_GT(loudest, 8000);
  EXPECT_LT(loudest, 32767);
}

// Records the plays; each play waits until the test lets it end.
class RecordingOutput final : public SoundOutput {
 public:
  void Play(const Context& ctx, ByteView clip) override {
    MutexLock lock(mu_);
    ++playing_;
    max_playing_ = std::max(max_playing_, playing_);
    sizes_.push_back(clip.size());
    threads_.insert(std::this_thread::get_id());
    ctx.Wait(cv_, lock.Native(), [&] { return released_ > 0; });
    if (released_ > 0) --released_;
    --playing_;
  }
  void release(int n) {
    {
      MutexLock lock(mu_);
      released_ += n;
    }
    cv_.notify_all();
  }
  std::size_t started() {
    MutexLock lock(mu_);
    return sizes_.size();
  }
  Mutex mu_;
  std::condition_variable_any cv_;
  int playing_ = 0, max_playing_ = 0, released_ = 0;
  std::vector<std::size_t> sizes_;
  std::set<std::thread::id> threads_;
};

TEST(SoundPlayer, PlaysOneAfterAnotherOnOneThreadAndDropsBeyondTheQueue) {
  auto out = std::make_shared<RecordingOutput>();
  {
    SoundPlayer player(out, DownloadCompleteClip());
    player.Play();
    ASSERT_TRUE(Eventually([&] { return out->started() == 1; }));
    // While the first plays, a burst: the queue keeps its capacity, the rest is dropped.
    for (int i = 0; i < 10; ++i) player.Play();
    out->release(100);
    ASSERT_TRUE(Eventually([&] { return out->started() == 1 + kSoundQueueCapacity; }));
    MutexLock lock(out->mu_);
    EXPECT_EQ(out->max_playing_, 1);
    EXPECT_EQ(out->threads_.size(), 1u);
    EXPECT_NE(*out->threads_.begin(), std::this_thread::get_id());
    for (auto size : out->sizes_) EXPECT_EQ(size, 31796u);
  }
  // Destroying a player whose output is stuck mid-play ends the play.
  auto stuck = std::make_shared<RecordingOutput>();
  {
    SoundPlayer player(stuck, DownloadCompleteClip());
    player.Play();
    player.Play();
    ASSERT_TRUE(Eventually([&] { return stuck->started() == 1; }));
  }
  EXPECT_EQ(stuck->started(), 1u);
}

TEST(SoundPlayer, AnEmptyClipPlaysNothing) {
  auto out = std::make_shared<RecordingOutput>();
  {
    SoundPlayer player(out, ByteView{});
    player.Play();
  }
  EXPECT_EQ(out->started(), 0u);
}

// The system output runs the sound tool found in PATH: a stand-in tool shows what it was
// given.
class SystemOutputTest : public ::testing::Test {
 protected:
  void tool(const std::string& name, const std::string& script) {
    auto path = tmp_.path() / name;
    WriteWholeFile(path, "#!/bin/sh\n" + script);
    ::chmod(path.c_str(), 0755);
  }
  testing::TempDir tmp_;
  // Only the stand-in tools: the system's own must not be found.
  testing::ScopedEnv path_{"PATH", tmp_.path().string()};
  testing::ScopedEnv out_{"MARLIX_TEST_SOUND_OUT", (tmp_.path() / "played").string()};
};

TEST_F(SystemOutputTest, FeedsTheClipToPaplayOnItsStandardInput) {
  tool("paplay",
       "printf '%s|' \"$#\" > \"$MARLIX_TEST_SOUND_OUT.args\"\n"
       "/bin/cat > \"$MARLIX_TEST_SOUND_OUT\"\n");
  tool("aplay", "echo aplay > \"$MARLIX_TEST_SOUND_OUT.args\"\n");
  SystemSoundOutput()->Play(Context(), DownloadCompleteClip());
  EXPECT_EQ(ReadWholeFile(tmp_.path() / "played.args"), "0|");
  EXPECT_EQ(ReadWholeFile(tmp_.path() / "played"), AsText(DownloadCompleteClip()));
}

TEST_F(SystemOutputTest, FallsBackToAplayAndSurvivesAToolThatReadsNothing) {
  // The tool exits without reading: writing the clip must not kill the program.
  tool("aplay", "printf '%s ' \"$@\" > \"$MARLIX_TEST_SOUND_OUT.args\"\nexit 1\n");
  SystemSoundOutput()->Play(Context(), DownloadCompleteClip());
  EXPECT_EQ(ReadWholeFile(tmp_.path() / "played.args"), "-q ");
}

TEST_F(SystemOutputTest, AHangingToolIsStoppedWhenThePlayerStops) {
  tool("paplay", "/bin/cat > /dev/null\nexec /bin/sleep 600\n");
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  SystemSoundOutput()->Play(ctx, DownloadCompleteClip());  // returns: the tool was killed
}

TEST_F(SystemOutputTest, WithoutAToolItIsSilent) {
  SystemSoundOutput()->Play(Context(), DownloadCompleteClip());
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() / "played"));
}

}  // namespace
}  // namespace marlix::app
