// Enters the system filters of this folder where the graph finds them:
// the video renderer (CLSID_VideoRenderer) and the audio renderer
// (CLSID_AudioRender) in the COM class table, the FFmpeg source
// (CLSID_FFmpegSource) among the graph's source filters for AddSourceFilter,
// and the three video compressors under CLSID_VideoCompressorCategory of
// the system device enumerator ("XviD encoder", "FFmpeg MPEG-4 encoder",
// "FFmpeg Motion JPEG encoder").  Calls register_framework_classes() first.
// Idempotent and thread-safe; the program calls it once at start-up, tests
// before they build graphs.
#pragma once

void register_system_filters();
