#include "app/project.h"

#include <algorithm>

#include "foundation/registry.h"
#include "foundation/stream.h"

bool store_project_record(const C_segment_list& list) {
  if (list.empty()) {
    remove_project_record();
    return true;
  }
  C_reg_writer writer;
  if (!writer.open(project_stream_path)) return false;
  writer.write_u32(static_cast<uint32_t>(list.count()));
  for (const C_segment& s : list.entries()) {
    writer.write_string(s.file);
    writer.write_string(s.subtitles);
    writer.write_u32(s.start);
    writer.write_u32(s.end);
  }
  // Subtitle tracks inside the clips follow the entries, where a reader of
  // the older record stops reading: the tag, then one number per entry.  A
  // list of subtitle files only is stored as before.
  const bool any_track = std::any_of(list.entries().begin(), list.entries().end(),
                                     [](const C_segment& s) { return s.subtitle_track > 0; });
  if (any_track) {
    writer.write_u32(project_tracks_tag);
    for (const C_segment& s : list.entries()) writer.write_u32(static_cast<uint32_t>(std::max(0, s.subtitle_track)));
  }
  return writer.close();
}

void remove_project_record() {
  HKEY key = open_key(project_key, 0);
  if (key == invalid_key) return;
  delete_value(key, project_value_name);
  close_key(key);
}

int32_t read_project_record(C_segment_list& list) {
  C_reg_reader reader;
  if (!reader.open(project_stream_path)) return 0;
  int32_t added = 0;
  try {
    const int32_t count = static_cast<int32_t>(reader.read_u32());
    for (int32_t i = 0; i < count; ++i) {
      C_segment s;
      s.file = reader.read_string();
      C_string subtitles = reader.read_string();
      if (!subtitles.empty()) s.subtitles = subtitles;
      s.start = reader.read_u32();
      s.end = reader.read_u32();
      list.entries().push_back(s);
      ++added;
    }
    // A record without the track numbers (an older one) has subtitle files only.
    if (added == 0 || reader.read_u32() != project_tracks_tag) return added;
    for (int32_t i = 0; i < added; ++i) {
      const uint32_t track = reader.read_u32();
      C_segment& s = list.entries()[list.entries().size() - static_cast<size_t>(added - i)];
      if (track > 0 && track < 10000 && !s.subtitles.empty()) s.subtitle_track = static_cast<int32_t>(track);
    }
  } catch (int) {
    // The reader throws 0 at the end of its data: a record cut short keeps
    // what was read before the cut.
  }
  return added;
}
