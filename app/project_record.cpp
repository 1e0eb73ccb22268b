#include "app/project.h"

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
  } catch (int) {
    // The reader throws 0 at the end of its data: a record cut short keeps
    // what was read before the cut.
  }
  return added;
}
