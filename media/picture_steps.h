// The steps a decoded picture takes before it is converted for the graph:
// turned upright as the stream's display matrix says, deinterlaced when it
// is interlaced, and cut to the area that holds the picture (the black bars
// burnt into it left out).  They run as one libavfilter graph
// (transpose/hflip/vflip, bwdif or yadif, crop), built on the first picture
// that needs it and again when the pictures' size or format changes; a
// picture that needs no step passes untouched.
//
// Threads: the video reader thread only (ffmpeg_reader::read_video).
#pragma once

#include <cstdint>
#include <string>

struct AVFrame;
struct AVFilterGraph;
struct AVFilterContext;

namespace media {

// How a decoded picture is turned upright: first its rows and columns
// exchanged (transpose), then mirrored left to right, then top to bottom.
struct picture_orientation {
  bool transpose = false;
  bool hflip = false;
  bool vflip = false;
  bool upright() const { return !transpose && !hflip && !vflip; }
};

// The orientation a display matrix asks for (FFmpeg's 3x3 fixed-point
// matrix, AV_PKT_DATA_DISPLAYMATRIX): 90, 180 and 270 degrees, each
// possibly mirrored.  Null, or a rotation that is not a multiple of 90
// degrees, gives the upright orientation.
picture_orientation orientation_from_matrix(const int32_t* matrix);

// Rows and columns to leave out at each side of a picture.
struct picture_margins {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool none() const { return left == 0 && top == 0 && right == 0 && bottom == 0; }
};

// The margins of a decoded picture as they lie once it is turned upright.
picture_margins turned_margins(const picture_margins& decoded, const picture_orientation& orientation);

class picture_steps {
 public:
  picture_steps() = default;
  ~picture_steps();
  picture_steps(const picture_steps&) = delete;
  picture_steps& operator=(const picture_steps&) = delete;

  // The clip's orientation, its field order (an AVFieldOrder: an
  // interlaced one makes every picture count as interlaced) and the
  // stream's time base (num/den).
  void configure(const picture_orientation& orientation, int field_order, int time_base_num, int time_base_den);
  // The area to keep, in upright coordinates (after the turn).
  void set_crop(const picture_margins& margins);
  // A picture that must go through the steps (else it passes untouched).
  bool wanted(const AVFrame* frame);
  // Takes the frame's reference (null: no more pictures); false when the
  // steps cannot take it (the picture then passes untouched).
  [[nodiscard]] bool send(AVFrame* frame);
  // 0 with a picture in out; AVERROR(EAGAIN) when the steps need the next
  // picture; AVERROR_EOF once they are drained after the end.
  [[nodiscard]] int receive(AVFrame* out);
  // Drops the pictures held (a seek) and the graph.
  void reset();
  // True while a graph holds pictures or has been sent the end.
  bool running() const { return graph_ != nullptr; }

 private:
  bool build(const AVFrame* frame);
  std::string chain() const;

  picture_orientation orientation_;
  picture_margins crop_;
  bool interlaced_stream_ = false;
  int top_field_first_ = 1;
  bool seen_interlaced_ = false;  // a picture flagged interlaced: deinterlace from now on
  int time_base_num_ = 1, time_base_den_ = 25;
  AVFilterGraph* graph_ = nullptr;
  AVFilterContext* source_ = nullptr;
  AVFilterContext* sink_ = nullptr;
  int built_width_ = 0, built_height_ = 0, built_format_ = -1;
  bool built_deinterlace_ = false;
  bool failed_ = false;  // the graph could not be built for the current pictures
};

}  // namespace media
