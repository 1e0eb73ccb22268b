// The application object as the tests drive it: the state that a user's
// choices, a graph or a running conversion would make is opened to them,
// so that a test can set up what it checks without going through every
// step that makes it.  The program itself reaches that state only as the
// run's front end (engine/conversion_run.h).
#pragma once

#include <functional>

#include "app/app.h"
#include "filters/video_resize.h"

class C_test_app : public C_app {
 public:
  using C_app::C_app;
  using C_conversion_run::codec_index;
  using C_conversion_run::codec_list;
  using C_conversion_run::config;
  using C_conversion_run::device_index;
  using C_conversion_run::engine;
  using C_conversion_run::preferences;
  using C_conversion_run::segments;
  using C_conversion_run::subtitle_track_in_use;
  using C_conversion_run::subtitles;
  using C_conversion_run::track_subtitles;

  // Called at each turn of a wait of the run's own, before the window's
  // own handling (which serves the window).
  std::function<void(run_wait)> on_keep_waiting;
  bool keep_waiting(run_wait what) override {
    if (on_keep_waiting) on_keep_waiting(what);
    return C_app::keep_waiting(what);
  }
};

// A resizer whose position the test sets: the progress of a conversion
// without a graph.
class positioned_resizer : public C_video_resize {
 public:
  positioned_resizer() : C_video_resize(160, 240, 0) {}
  LONG GetPosition() override { return position; }
  LONG position = 0;
};
