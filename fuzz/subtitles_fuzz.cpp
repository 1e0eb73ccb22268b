// Subtitle files: the whole input is the file.  It is read with the three
// ways a clip can tell its timing, then the share of a segment is written
// as a ".sub" file, read back, and packed onto an output file.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "subtitles/subtitle_file.h"

namespace {

void check_lookup(const C_subtitle_list& list) {
  int checked = 0;
  for (const auto& [start, entry] : list) {
    if (++checked > 64) break;
    for (DWORD t : {start, entry.end, start + (entry.end - start) / 2}) {
      const auto* shown = find_subtitle(list, t);
      if (shown) FUZZ_CHECK(shown->first <= t && t < shown->second.end);
    }
    auto first = first_segment_subtitle(list, start);
    FUZZ_CHECK(first != list.end());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& folder = fuzz::scratch_folder();
  const std::string path = folder + "/input.srt";
  fuzz::write_file(path, data, size);
  const uint64_t h = fuzz::hash(data, size);

  // The clip timings a source reports: frames with a length, a frame rate
  // only, or nothing usable.
  C_clip_timing timings[3];
  timings[0].frames = 1 + static_cast<int64_t>(h % 500000);
  timings[0].length_ms = static_cast<int64_t>((h >> 20) % 100000000);
  timings[1].frame_rate = 1.0f + static_cast<float>((h >> 8) % 11900) / 50.0f;

  for (const C_clip_timing& timing : timings) {
    C_subtitle_list list;
    const subtitle_load_result result = load_subtitles(path.c_str(), timing, list);
    FUZZ_CHECK(result != subtitle_load_result::not_opened);
    FUZZ_CHECK((result == subtitle_load_result::loaded) == !list.empty());
    check_lookup(list);
    if (list.empty()) continue;

    // A segment around some of the entries.
    const DWORD first = list.begin()->first, last = list.rbegin()->second.end;
    const DWORD span = last > first ? last - first : 1;
    const DWORD segment_start = first + static_cast<DWORD>((h >> 32) % span) / 2;
    const DWORD segment_end = segment_start + 1 + static_cast<DWORD>((h >> 40) % span);
    const std::string sub_path = folder + "/segment.sub";
    C_string error;
    const subtitle_write_result written =
        write_segment_subtitles(list, segment_start, segment_end, sub_path.c_str(), timing, (h >> 3) & 1, error);
    FUZZ_CHECK(written != subtitle_write_result::failed);
    if (written != subtitle_write_result::written) continue;

    // What was written is a frame-numbered file again.
    C_subtitle_list again;
    (void)load_subtitles(sub_path.c_str(), timing, again);
    check_lookup(again);

    const std::string output = folder + "/segment.avi";
    fuzz::write_file(output, "RIFF", 4);
    const size_t sub_length = fuzz::read_file(sub_path).size();
    FUZZ_CHECK(pack_segment_subtitles(sub_path.c_str(), output.c_str()) == subtitle_pack_result::packed);
    FUZZ_CHECK(fuzz::read_file(output).size() == 4 + 8 + sub_length);
  }
  return 0;
}
