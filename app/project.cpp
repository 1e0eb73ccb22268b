// The stored project: the segment list written at Exit and read back at
// the next start.
#include "app/project.h"

#include "app/app.h"

void C_app::save_project() {
  // Without the setting, a project stored earlier stays as it is.
  if (!config.load_last_project) return;
  store_project_record(segments);
}

void C_app::load_project() {
  if (!config.load_last_project) return;
  read_project_record(segments);
  if (segments.empty()) return;
  segments.current = 0;
  const C_segment first = segments.entries()[0];
  C_string error_text;
  // A clip that no longer opens is reported when the user selects it.
  (void)open_clip(first.file, first.subtitles, error_text, first.subtitle_track);
  refill_list();
  if (engine.state == state_ready) {
    seek(static_cast<int32_t>(first.start), true);
    step_frame();
  }
}
