// The AVI writer: the input is a script of what its two pins receive -
// frames of any size with any times (or none), audio of any size, the ends
// of the streams in any order, or none before the writer is destroyed.
// Every file the writer leaves with a header must open in libavformat,
// with the streams it announced, and read to its end without an error.
extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <cstdint>
#include <string>
#include <vector>

#include "filters/avi_writer.h"
#include "fuzz/fuzz_support.h"
#include "platform/win/messages.h"
#include "tests/filters/pin_harness.h"

namespace {

constexpr REFERENCE_TIME ms = 10000;

void check_file(const std::string& path, bool audio) {
  const std::vector<uint8_t> bytes = fuzz::read_file(path);
  if (bytes.empty()) return;  // no sample was ever accepted: nothing was written
  AVFormatContext* format = nullptr;
  FUZZ_CHECK(avformat_open_input(&format, path.c_str(), nullptr, nullptr) == 0);
  FUZZ_CHECK(format->nb_streams == (audio ? 2u : 1u));
  AVPacket* packet = av_packet_alloc();
  int result = 0;
  for (int n = 0; n < 1000000 && (result = av_read_frame(format, packet)) >= 0; ++n) {
    FUZZ_CHECK(packet->stream_index >= 0 && static_cast<unsigned>(packet->stream_index) < format->nb_streams);
    av_packet_unref(packet);
  }
  FUZZ_CHECK(result == AVERROR_EOF);
  av_packet_free(&packet);
  avformat_close_input(&format);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    av_log_set_level(AV_LOG_QUIET);
    // A full disk would show a message box; none is expected here.
    set_message_box_handler([](HWND, const char*, const char*, UINT) { return IDOK; });
    return true;
  }();
  (void)quiet;
  fuzz::fuzz_input in(data, size);
  const uint8_t shape = in.u8();
  const bool with_audio = shape & 1;
  const float rates[] = {25.0f, 29.97f, 0.0f, 15.0f, 1.0f, 60.0f, -1.0f, 12.5f};
  const float frame_rate = rates[(shape >> 2) & 7];
  const LONG time_limit_ms = static_cast<LONG>(in.u16()) * 2;
  const DWORD kbps[] = {32, 64, 8, 128};

  const std::string path = fuzz::scratch_folder() + "/output.avi";
  IBaseFilter* filter = nullptr;
  FUZZ_CHECK(C_avi_writer::create(path.c_str(), frame_rate, time_limit_ms, &filter) == S_OK);
  auto* writer = static_cast<C_avi_writer*>(filter);
  harness::event_graph graph;
  FUZZ_CHECK(graph.AddFilter(writer, u"AVI Writer") == S_OK);
  CMediaType video_type = harness::video_type(176, 144, MAKEFOURCC('X', 'V', 'I', 'D'), shape & 2);
  auto* video = new harness::push_source(video_type, 70000);
  FUZZ_CHECK(video->pin()->Connect(writer->video_pin(), &video_type) == S_OK);
  harness::push_source* audio = nullptr;
  CMediaType audio_type;
  if (with_audio) {
    audio_type = harness::mp3_type(22050, 1, kbps[(shape >> 5) & 3]);
    audio = new harness::push_source(audio_type, 70000);
    FUZZ_CHECK(audio->pin()->Connect(writer->audio_pin(), &audio_type) == S_OK);
  }
  FUZZ_CHECK(writer->Run(0) == S_OK);
  FUZZ_CHECK(video->Pause() == S_OK);
  if (audio) FUZZ_CHECK(audio->Pause() == S_OK);

  std::vector<uint8_t> payload(70000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  bool video_ended = false, audio_ended = !audio;
  REFERENCE_TIME clock = 0;
  for (int op = 0; op < 300 && in.left(); ++op) {
    const uint8_t what = in.u8();
    switch (what % 8) {
      case 0:
      case 1:
      case 2:
      case 3: {
        harness::push_source::sample_desc desc;
        desc.data = payload.data();
        desc.length = in.u16() % 65000;
        const int8_t step = static_cast<int8_t>(in.u8());
        clock += step * 4 * ms + in.u8() * 1000;
        desc.start = clock;
        desc.stop = clock + (static_cast<int8_t>(in.u8())) * 2 * ms;
        desc.timed = !(what & 0x10);
        desc.sync = what & 0x20;
        desc.discontinuity = what & 0x40;
        (void)video->push(desc);
        break;
      }
      case 4:
      case 5:
        if (audio) {
          harness::push_source::sample_desc desc;
          desc.data = payload.data();
          desc.length = in.u16() % 40000;
          desc.timed = what & 0x10;
          (void)audio->push(desc);
        }
        break;
      case 6:
        if (!video_ended) (void)video->end_of_stream();
        video_ended = true;
        break;
      case 7:
        if (!audio_ended) (void)audio->end_of_stream();
        audio_ended = true;
        break;
    }
  }
  // Half the runs end both streams; the rest leave it to the destructor.
  if (shape & 0x80) {
    if (audio && !audio_ended) (void)audio->end_of_stream();
    if (!video_ended) (void)video->end_of_stream();
  }

  // One completion once every connected stream has ended.
  FUZZ_CHECK(graph.count(EC_COMPLETE) == ((video_ended || (shape & 0x80)) && (audio_ended || (shape & 0x80)) ? 1 : 0));

  video->Stop();
  if (audio) audio->Stop();
  writer->Stop();
  video->pin()->Disconnect();
  if (audio) audio->pin()->Disconnect();
  writer->video_pin()->Disconnect();
  writer->audio_pin()->Disconnect();
  graph.RemoveFilter(writer);
  writer->Release();
  video->Release();
  if (audio) audio->Release();

  check_file(path, with_audio);
  return 0;
}
