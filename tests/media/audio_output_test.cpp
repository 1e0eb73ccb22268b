#include "media/audio_output.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

using namespace media;
using namespace std::chrono;

TEST(AudioOutput, TestRunsNeverOpenADevice) {
  // ctest sets CINNA_TEST; make sure of it for a run by hand too.
  setenv("CINNA_TEST", "1", 1);
  pcm_format format{44100, 2, 16, false};
  EXPECT_EQ(open_pcm_output(format), nullptr);

  int calls = 0;
  pcm_format seen;
  auto previous = set_pcm_output_opener([&](const pcm_format& f) {
    ++calls;
    seen = f;
    return make_silent_output(f);
  });
  auto output = open_pcm_output(format);
  ASSERT_NE(output, nullptr);
  EXPECT_TRUE(output->silent());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen.rate, 44100);
  EXPECT_EQ(seen.channels, 2);
  set_pcm_output_opener(previous);
}

TEST(AudioOutput, SilentOutputPlaysAtTheSystemClocksPace) {
  const pcm_format format{8000, 1, 16, false};
  auto output = make_silent_output(format);
  std::vector<uint8_t> buffer(8000 * 2);
  const auto begin = steady_clock::now();
  int64_t written = 0, last_played = 0;
  while (written < 4000) {  // half a second
    written += output->write(buffer.data(), 4000 - written, 20);
    const int64_t played = output->frames_played();
    EXPECT_GE(played, last_played);
    EXPECT_LE(played, output->frames_written());
    last_played = played;
  }
  // Its buffer holds a fifth of a second: the rest had to play first.
  const double elapsed = duration<double>(steady_clock::now() - begin).count();
  EXPECT_GT(elapsed, 0.25);
  EXPECT_LT(elapsed, 2.0);
  // Paused, it plays nothing and takes nothing once full.
  output->set_paused(true);
  const int64_t held = output->frames_played();
  for (int i = 0; i < 10 && output->write(buffer.data(), 4000, 0) > 0; ++i) {
  }
  EXPECT_EQ(output->write(buffer.data(), 4000, 30), 0);
  EXPECT_EQ(output->frames_played(), held);
  output->set_paused(false);
  // A flush drops what is queued.
  output->flush();
  EXPECT_EQ(output->frames_played(), output->frames_written());
}
