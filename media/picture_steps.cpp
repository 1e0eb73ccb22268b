/*
 * Runs decoded pictures through a libavfilter graph that turns, deinterlaces and crops them. For
 * each picture the caller asks wanted(), which also discards a graph that no longer fits, then
 * calls send(), which builds the graph when there is none, and receive() to collect results. The
 * graph's text comes from the orientation, the crop and the size of the picture it is built for,
 * so changing the settings drops the graph. A failed build is remembered with the picture's size
 * and format, and such pictures are then passed by.
 */
#include "media/picture_steps.h"

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavcodec/codec_par.h>
#include <libavutil/display.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libavutil/pixdesc.h>
}

#include <cmath>
#include <utility>

namespace media {

namespace {

// The rotation a display matrix gives, clockwise in degrees within [0, 360).
double clockwise_degrees(const int32_t* matrix) {
  // FFmpeg reports the angle counter-clockwise, hence the minus sign. A matrix without a usable
  // rotation gives NaN, which passes through the arithmetic here and is caught by the caller.
  double theta = -std::round(av_display_rotation_get(matrix));
  // Wraps negative angles: for -90 the floor gives -1, so 360 is added and the result is 270.
  theta -= 360 * std::floor(theta / 360 + 0.9 / 360);
  return theta;
}

}  // namespace

picture_orientation orientation_from_matrix(const int32_t* matrix) {
  picture_orientation o;
  if (!matrix) return o;
  const double theta = clockwise_degrees(matrix);
  if (std::isnan(theta)) return o;
  // The matrix maps the stored picture onto the display; its sign pattern
  // tells a mirrored picture from a plain turn.
  if (std::fabs(theta - 90) < 1.0) {
    // Exchanging rows and columns and then mirroring left to right is a clockwise quarter turn;
    // without the mirroring it is a plain transpose.
    o.transpose = true;
    o.hflip = matrix[3] <= 0;  // turned clockwise; a positive entry: turned and mirrored (a plain transpose)
  } else if (std::fabs(theta - 180) < 1.0) {
    // The angle comes from the matrix's first row, so a picture that is only mirrored left to
    // right also reads as 180 degrees. Testing both signs separately tells it from a real half
    // turn, where both entries are negative.
    o.hflip = matrix[0] < 0;
    o.vflip = matrix[4] < 0;
  } else if (std::fabs(theta - 270) < 1.0) {
    o.transpose = true;
    o.vflip = true;
    o.hflip = matrix[3] < 0;  // turned counter-clockwise and mirrored
  } else if (std::fabs(theta) < 1.0) {
    // A left-to-right mirror reads as 180 degrees, so only a top-to-bottom one can remain here.
    o.vflip = matrix[4] < 0;
  }
  return o;
}

// Follows the order in which the picture is turned: transpose first, then the mirrors. For a
// clockwise turn (transpose and hflip), margins of 140 at the top and 100 at the bottom first
// become left 140 and right 100, then left 100 and right 140.
picture_margins turned_margins(const picture_margins& decoded, const picture_orientation& orientation) {
  picture_margins m = decoded;
  if (orientation.transpose) {
    std::swap(m.left, m.top);
    std::swap(m.right, m.bottom);
  }
  if (orientation.hflip) std::swap(m.left, m.right);
  if (orientation.vflip) std::swap(m.top, m.bottom);
  return m;
}

picture_steps::~picture_steps() { reset(); }

void picture_steps::configure(const picture_orientation& orientation, int field_order, int time_base_num,
                              int time_base_den) {
  // An existing graph was built from the old settings. The crop is kept, as neither this method
  // nor reset() clears it.
  reset();
  orientation_ = orientation;
  interlaced_stream_ = field_order == AV_FIELD_TT || field_order == AV_FIELD_BB || field_order == AV_FIELD_TB ||
                       field_order == AV_FIELD_BT;
  top_field_first_ = field_order == AV_FIELD_TT || field_order == AV_FIELD_TB ? 1 : 0;
  seen_interlaced_ = false;
  // An unusable time base leaves the previous one in place, 1/25 at first, so the graph is not
  // given a zero denominator.
  if (time_base_num > 0 && time_base_den > 0) {
    time_base_num_ = time_base_num;
    time_base_den_ = time_base_den;
  }
}

void picture_steps::set_crop(const picture_margins& margins) {
  // Setting the same margins again must not drop a running graph and the pictures it holds.
  if (margins.left == crop_.left && margins.top == crop_.top && margins.right == crop_.right &&
      margins.bottom == crop_.bottom)
    return;
  crop_ = margins;
  reset();
}

bool picture_steps::wanted(const AVFrame* frame) {
  // Stays set until the next configure(), so later pictures without the flag still go through the
  // same graph.
  if (frame->interlaced_frame) seen_interlaced_ = true;
  const bool deinterlace = interlaced_stream_ || seen_interlaced_;
  // The graph is fixed to one size, format and choice of deinterlacing. The first interlaced
  // picture in a clip that was only being cropped therefore also forces a rebuild.
  if (graph_ && (frame->width != built_width_ || frame->height != built_height_ || frame->format != built_format_ ||
                 deinterlace != built_deinterlace_)) {
    reset();
  }
  // Avoids another build attempt for each picture of a kind that has already failed; a new size or
  // format gets a fresh try.
  if (failed_) {
    if (frame->width == built_width_ && frame->height == built_height_ && frame->format == built_format_) return false;
    failed_ = false;
  }
  return graph_ || !orientation_.upright() || !crop_.none() || deinterlace;
}

std::string picture_steps::chain() const {
  std::string steps;
  auto add = [&](const std::string& step) {
    if (!steps.empty()) steps += ',';
    steps += step;
  };
  // With transpose set, hflip alone gives "clock", vflip alone "cclock", and neither gives
  // "cclock_flip", which is the plain transpose.
  if (orientation_.transpose) {
    // One transpose filter does the turn and any mirroring with it.
    const char* direction = orientation_.hflip ? (orientation_.vflip ? "clock_flip" : "clock")
                                               : (orientation_.vflip ? "cclock" : "cclock_flip");
    add(std::string("transpose=dir=") + direction);
  } else {
    if (orientation_.hflip) add("hflip");
    if (orientation_.vflip) add("vflip");
  }
  if (built_deinterlace_) {
    // One picture out for each picture in, and only the pictures flagged
    // interlaced are touched (the frames of a stream whose field order says
    // so are flagged before they are sent).
    const char* filter = avfilter_get_by_name("bwdif") ? "bwdif" : "yadif";
    add(std::string(filter) + "=mode=send_frame:parity=auto:deint=interlaced");
  }
  // The crop margins are in upright coordinates, so the size must be too: 1920x1080 with a
  // transpose counts as 1080x1920.
  const int upright_width = orientation_.transpose ? built_height_ : built_width_;
  const int upright_height = orientation_.transpose ? built_width_ : built_height_;
  const int kept_width = upright_width - crop_.left - crop_.right;
  const int kept_height = upright_height - crop_.top - crop_.bottom;
  // Margins that would leave less than 16 pixels a side, or start outside the picture, are ignored
  // and the picture stays whole. For 1920x1080 with 140 at top and bottom the step keeps 1920x800
  // from y=140; exact=1 stops the filter from rounding these values for subsampled chroma.
  if (!crop_.none() && kept_width >= 16 && kept_height >= 16 && crop_.left >= 0 && crop_.top >= 0) {
    add("crop=w=" + std::to_string(kept_width) + ":h=" + std::to_string(kept_height) +
        ":x=" + std::to_string(crop_.left) + ":y=" + std::to_string(crop_.top) + ":exact=1");
  }
  if (steps.empty()) add("null");
  return steps;
}

bool picture_steps::build(const AVFrame* frame) {
  // Has to come before the built_ fields are filled, since it clears them, and chain() reads them
  // further down.
  reset();
  built_width_ = frame->width;
  built_height_ = frame->height;
  built_format_ = frame->format;
  built_deinterlace_ = interlaced_stream_ || seen_interlaced_;
  graph_ = avfilter_graph_alloc();
  if (!graph_) return false;
  AVRational sar = frame->sample_aspect_ratio;
  // An unset aspect ratio is passed on as square pixels.
  if (sar.num <= 0 || sar.den <= 0) sar = AVRational{1, 1};
  const std::string source_args =
      "video_size=" + std::to_string(frame->width) + "x" + std::to_string(frame->height) +
      ":pix_fmt=" + std::to_string(frame->format) + ":time_base=" + std::to_string(time_base_num_) + "/" +
      std::to_string(time_base_den_) + ":pixel_aspect=" + std::to_string(sar.num) + "/" + std::to_string(sar.den);
  AVFilterInOut* inputs = nullptr;
  AVFilterInOut* outputs = nullptr;
  bool ok =
      avfilter_graph_create_filter(&source_, avfilter_get_by_name("buffer"), "in", source_args.c_str(), nullptr,
                                   graph_) >= 0 &&
      avfilter_graph_create_filter(&sink_, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, graph_) >= 0;
  if (ok) {
    outputs = avfilter_inout_alloc();
    inputs = avfilter_inout_alloc();
    ok = outputs && inputs;
  }
  if (ok) {
    // The names are seen from outside the parsed chain: the source's open output feeds the chain's
    // "in", and the chain's "out" feeds the sink's open input.
    outputs->name = av_strdup("in");
    outputs->filter_ctx = source_;
    outputs->pad_idx = 0;
    outputs->next = nullptr;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = sink_;
    inputs->pad_idx = 0;
    inputs->next = nullptr;
    ok = avfilter_graph_parse_ptr(graph_, chain().c_str(), &inputs, &outputs, nullptr) >= 0 &&
         avfilter_graph_config(graph_, nullptr) >= 0;
  }
  // Parsing updates both lists, so whatever is left is freed here, on success and on failure.
  avfilter_inout_free(&inputs);
  avfilter_inout_free(&outputs);
  if (!ok) {
    reset();
    // reset() has just cleared these; wanted() needs them to recognise the pictures that failed.
    built_width_ = frame->width;
    built_height_ = frame->height;
    built_format_ = frame->format;
    failed_ = true;
  }
  return ok;
}

bool picture_steps::send(AVFrame* frame) {
  if (!frame) {
    if (!graph_) return false;
    return av_buffersrc_add_frame_flags(source_, nullptr, 0) >= 0;
  }
  if (!graph_ && !build(frame)) return false;
  // The deinterlacer is told to touch flagged pictures only, so unflagged ones of an interlaced
  // stream are marked first.
  if (interlaced_stream_ && !frame->interlaced_frame) {
    frame->interlaced_frame = 1;
    frame->top_field_first = top_field_first_;
  }
  // The graph takes a reference of its own and the caller's is released only after success, so a
  // refused picture can still be passed on.
  if (av_buffersrc_add_frame_flags(source_, frame, AV_BUFFERSRC_FLAG_KEEP_REF) < 0) return false;
  av_frame_unref(frame);
  return true;
}

int picture_steps::receive(AVFrame* out) {
  if (!graph_) return AVERROR_EOF;
  const int r = av_buffersink_get_frame(sink_, out);
  if (r < 0) return r;
  // The deinterlacers count in half the stream's time base: back to the stream's own.
  const AVRational from = av_buffersink_get_time_base(sink_);
  const AVRational to{time_base_num_, time_base_den_};
  if (av_cmp_q(from, to) != 0) {
    // With a stream time base of 1/25 and a graph output of 1/50, a timestamp of 10 becomes 5. A
    // missing timestamp is left as it is.
    if (out->pts != AV_NOPTS_VALUE) out->pts = av_rescale_q(out->pts, from, to);
    if (out->pkt_duration > 0) out->pkt_duration = av_rescale_q(out->pkt_duration, from, to);
  }
  return 0;
}

void picture_steps::reset() {
  // Frees the two filter contexts along with the graph, so their pointers are only cleared.
  // Orientation, crop and seen_interlaced_ survive, which lets the next picture after a seek
  // rebuild the same steps.
  avfilter_graph_free(&graph_);
  source_ = sink_ = nullptr;
  built_width_ = built_height_ = 0;
  built_format_ = -1;
  failed_ = false;
}

}  // namespace media
