// The XviD encoder core, and the settings format all compressors share.
#include <malloc.h>
#include <xvid.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include "foundation/allocator.h"
#include "media/video_encoder.h"
#include "media/xvid_input.h"

namespace media {

namespace {

constexpr uint32_t kStateMagic = 0x53564243;  // "CBVS"
constexpr uint32_t kStateVersion = 2;

void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Effort levels 0..6, as the XviD tools name them, except that level 5
// (the default) leaves out the extended searches (EXTSEARCH16/8): on the
// 576p clip on two cores they were 7 % of the conversion's CPU time, and
// without them luma SSIM at 144, 320 and 1024 kbit/s on testsrc2, a
// mandelbrot zoom and a noisy source moved by -0.0013 to +0.0001 and stays
// above ffmpeg's libxvid defaults at the same size (docs/performance.md).
constexpr int kMotionPresets[7] = {
    0,
    XVID_ME_ADVANCEDDIAMOND16,
    XVID_ME_ADVANCEDDIAMOND16 | XVID_ME_HALFPELREFINE16,
    XVID_ME_ADVANCEDDIAMOND16 | XVID_ME_HALFPELREFINE16 | XVID_ME_ADVANCEDDIAMOND8 | XVID_ME_HALFPELREFINE8,
    XVID_ME_ADVANCEDDIAMOND16 | XVID_ME_HALFPELREFINE16 | XVID_ME_ADVANCEDDIAMOND8 | XVID_ME_HALFPELREFINE8 |
        XVID_ME_CHROMA_PVOP,
    XVID_ME_ADVANCEDDIAMOND16 | XVID_ME_HALFPELREFINE16 | XVID_ME_ADVANCEDDIAMOND8 | XVID_ME_HALFPELREFINE8 |
        XVID_ME_CHROMA_PVOP,
    XVID_ME_ADVANCEDDIAMOND16 | XVID_ME_HALFPELREFINE16 | XVID_ME_ADVANCEDDIAMOND8 | XVID_ME_HALFPELREFINE8 |
        XVID_ME_CHROMA_PVOP | XVID_ME_EXTSEARCH16 | XVID_ME_EXTSEARCH8 | XVID_ME_HALFPELREFINE16_RD |
        XVID_ME_HALFPELREFINE8_RD | XVID_ME_EXTSEARCH_RD | XVID_ME_CHECKPREDICTION_RD,
};
// Level 5 (the default) decides macroblock modes by rate and distortion in
// the library's fast form, with the better AC prediction: measured against
// plain trellis at 144 kbit/s, luma SSIM +0.002 (1080p source) and +0.004
// (576p) at the same size and about the same encoding time.  Level 6 is the
// full decision, slower by about half and no better on those sources.
constexpr int kVopPresets[7] = {
    0,
    0,
    XVID_VOP_HALFPEL,
    XVID_VOP_HALFPEL | XVID_VOP_INTER4V,
    XVID_VOP_HALFPEL | XVID_VOP_INTER4V,
    XVID_VOP_HALFPEL | XVID_VOP_INTER4V | XVID_VOP_TRELLISQUANT | XVID_VOP_HQACPRED | XVID_VOP_FAST_MODEDECISION_RD,
    XVID_VOP_HALFPEL | XVID_VOP_INTER4V | XVID_VOP_TRELLISQUANT | XVID_VOP_HQACPRED | XVID_VOP_MODEDECISION_RD,
};

// libxvidcore 1.3 reads bytes of its own buffers that it has not written
// yet (a fresh instance's first predicted frames could differ with what the
// memory held before), so the same pictures would not always give the same
// frames.  Its buffers are all made when an instance is created; they are
// made with the allocator filling new memory with one byte value, one
// creation at a time (the setting is the process's; why that is safe:
// media/video_encoder.h), and then the setting the process started with
// is back.
std::mutex& create_mutex() {
  static std::mutex m;
  return m;
}

// Read once, before any creation changes the setting.
const int startup_perturb = malloc_perturb_at_start(std::getenv("MALLOC_PERTURB_"), std::getenv("GLIBC_TUNABLES"));

int create_instance(xvid_enc_create_t& create) {
  std::lock_guard lock(create_mutex());
  mallopt(M_PERTURB, 0x5a);
  const int result = xvid_encore(nullptr, XVID_ENC_CREATE, &create, nullptr);
  mallopt(M_PERTURB, startup_perturb);
  return result;
}

// The allocator's way of reading a number: decimal, 0x hexadecimal or 0
// octal, up to the first other character.
bool perturb_number(const char* text, int& value) {
  if (!text || !*text) return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(text, &end, 0);
  if (end == text || errno != 0 || *text == '-' || *text == '+' || n > 0xff) return false;
  value = static_cast<int>(n);
  return true;
}

void init_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    xvid_gbl_init_t init{};
    init.version = XVID_VERSION;
    xvid_global(nullptr, XVID_GBL_INIT, &init, nullptr);
  });
}

// An encoder plugin that copies the picture the library made of its input.
struct C_original_tap {
  int width = 0, height = 0;
  std::vector<uint8_t>* out = nullptr;
  bool seen = false;
};

int original_tap(void* handle, int opt, void* param1, void* param2) {
  switch (opt) {
    case XVID_PLG_INFO:
      static_cast<xvid_plg_info_t*>(param1)->flags = XVID_REQORIGINAL;
      return 0;
    case XVID_PLG_CREATE:
      *static_cast<void**>(param2) = static_cast<xvid_plg_create_t*>(param1)->param;
      return 0;
    case XVID_PLG_AFTER: {
      auto* tap = static_cast<C_original_tap*>(handle);
      const xvid_image_t& image = static_cast<xvid_plg_data_t*>(param1)->original;
      const int widths[3] = {tap->width, tap->width / 2, tap->width / 2};
      const int heights[3] = {tap->height, tap->height / 2, tap->height / 2};
      tap->out->resize(i420_size(tap->width, tap->height));
      uint8_t* to = tap->out->data();
      for (int plane = 0; plane < 3; ++plane) {
        const auto* from = static_cast<const uint8_t*>(image.plane[plane]);
        if (!from || image.stride[plane] < widths[plane]) return 0;
        for (int row = 0; row < heights[plane]; ++row, to += widths[plane])
          std::memcpy(to, from + static_cast<size_t>(row) * image.stride[plane], widths[plane]);
      }
      tap->seen = true;
      return 0;
    }
    default:
      return 0;
  }
}

class xvid_encoder final : public video_encoder {
 public:
  ~xvid_encoder() override { close(); }

  bool open(const encoder_config& config) override {
    close();
    init_library();
    if (config.width <= 0 || config.height <= 0 || config.fps_num <= 0 || config.fps_den <= 0) return false;
    config_ = config;
    // Even sizes only reach here (the compressor's input rule); I420 needs them.
    takes_i420_ = !config.i420_input && config.width % 2 == 0 && config.height % 2 == 0 && xvid_conversion_matches();
    xvid_enc_create_t create{};
    create.version = XVID_VERSION;
    create.profile = 0;  // unrestricted: the handheld players take any simple-profile stream
    create.width = config.width;
    create.height = config.height;
    create.fincr = config.fps_den;
    create.fbase = config.fps_num;
    create.max_bframes = 0;
    create.max_key_interval = static_cast<int>(std::max<uint32_t>(1, config.settings.key_interval));
    create.num_threads = 0;
    // Quantiser 1 is allowed: at high bit rates on small pictures the rate
    // control otherwise sits at 2 and stays below the asked rate (910
    // kbit/s for 1024 on a 480 x 270 picture).
    for (int type = 0; type < 3; ++type) {
      create.min_quant[type] = 1;
      create.max_quant[type] = 31;
    }
    xvid_plugin_single_t single{};
    xvid_plugin_lumimasking_t masking{};
    xvid_enc_plugin_t plugins[2]{};
    if (config.bitrate > 0) {
      single.version = XVID_VERSION;
      single.bitrate = config.bitrate;
      // The library's defaults (16, 100, 100) react over several seconds:
      // a 10 s clip came out 11 % under or 7 % over the asked rate, a
      // compressor's chunk is at most 10 s long, and each starts afresh.
      single.reaction_delay_factor = 2;
      single.averaging_period = 25;
      single.buffer = 5;
      plugins[create.num_plugins].func = xvid_plugin_single;
      plugins[create.num_plugins++].param = &single;
    }
    if (config.settings.adaptive_quant) {
      masking.version = XVID_VERSION;
      masking.method = 0;
      plugins[create.num_plugins].func = xvid_plugin_lumimasking;
      plugins[create.num_plugins++].param = &masking;
    }
    if (create.num_plugins > 0) create.plugins = plugins;
    if (create_instance(create) < 0 || !create.handle) return false;
    handle_ = create.handle;
    buffer_.resize(static_cast<size_t>(config.width) * config.height * 3 + 65536);
    return true;
  }

  size_t staged_size(int stride, int height) const override {
    return takes_i420_ ? i420_size(config_.width, config_.height) : video_encoder::staged_size(stride, height);
  }

  void stage(const uint8_t* dib, int stride, int height, uint8_t* staged) const override {
    if (takes_i420_)
      bgr_to_i420(dib, stride, config_.width, config_.height, staged);
    else
      video_encoder::stage(dib, stride, height, staged);
  }

  bool encode(const uint8_t* dib, int stride, std::vector<uint8_t>& out, bool& key) override {
    xvid_image_t input{};
    if (config_.i420_input) {
      input.csp = XVID_CSP_I420;
      input.stride[0] = config_.width;
    } else {
      // The DIB's first row is the picture's bottom row.
      input.csp = XVID_CSP_BGR | XVID_CSP_VFLIP;
      input.stride[0] = stride;
    }
    input.plane[0] = const_cast<uint8_t*>(dib);
    return encode_image(input, out, key);
  }

  bool encode_staged(const uint8_t* staged, int stride, std::vector<uint8_t>& out, bool& key) override {
    if (!takes_i420_) return encode(staged, stride, out, key);
    xvid_image_t input{};
    input.csp = XVID_CSP_I420;
    input.plane[0] = const_cast<uint8_t*>(staged);
    input.stride[0] = config_.width;
    return encode_image(input, out, key);
  }

  void close() override {
    if (handle_) xvid_encore(handle_, XVID_ENC_DESTROY, nullptr, nullptr);
    handle_ = nullptr;
  }

 private:
  bool encode_image(const xvid_image_t& input, std::vector<uint8_t>& out, bool& key) {
    if (!handle_) return false;
    const int level = static_cast<int>(std::min<uint32_t>(6, config_.settings.quality));
    xvid_enc_frame_t frame{};
    frame.version = XVID_VERSION;
    frame.input = input;
    frame.vop_flags = kVopPresets[level];
    frame.motion = kMotionPresets[level];
    frame.type = XVID_TYPE_AUTO;
    frame.quant = config_.bitrate > 0 ? 0 : static_cast<int>(std::clamp<uint32_t>(config_.settings.quantizer, 1, 31));
    frame.bitstream = buffer_.data();
    frame.length = static_cast<int>(buffer_.size());
    xvid_enc_stats_t stats{};
    stats.version = XVID_VERSION;
    const int size = xvid_encore(handle_, XVID_ENC_ENCODE, &frame, &stats);
    if (size < 0) return false;
    out.assign(buffer_.begin(), buffer_.begin() + size);
    key = (frame.out_flags & XVID_KEYFRAME) != 0;
    return true;
  }

  void* handle_ = nullptr;
  encoder_config config_;
  bool takes_i420_ = false;
  std::vector<uint8_t> buffer_;
};

}  // namespace

int malloc_perturb_at_start(const char* malloc_perturb, const char* glibc_tunables) {
  // The tunable wins over the older variable; an entry out of range is not taken.
  int value = 0;
  auto valid = [](std::string_view text) {
    int unused = 0;
    return perturb_number(std::string(text).c_str(), unused);
  };
  if (const auto tunable = glibc_tunable(glibc_tunables, "glibc.malloc.perturb", valid);
      tunable && perturb_number(std::string(*tunable).c_str(), value))
    return value;
  return perturb_number(malloc_perturb, value) ? value : 0;
}

void video_encoder::stage(const uint8_t* dib, int stride, int height, uint8_t* staged) const {
  std::memcpy(staged, dib, static_cast<size_t>(stride) * height);
}

bool xvid_library_conversion(const uint8_t* dib, int stride, int width, int height, std::vector<uint8_t>& i420) {
  init_library();
  if (width < 2 || height < 2 || width % 2 || height % 2) return false;
  C_original_tap tap;
  tap.width = width;
  tap.height = height;
  tap.out = &i420;
  xvid_enc_plugin_t plugin{};
  plugin.func = original_tap;
  plugin.param = &tap;
  xvid_enc_create_t create{};
  create.version = XVID_VERSION;
  create.width = width;
  create.height = height;
  create.fincr = 1;
  create.fbase = 25;
  create.max_key_interval = 1;
  create.plugins = &plugin;
  create.num_plugins = 1;
  if (create_instance(create) < 0 || !create.handle) return false;
  std::vector<uint8_t> bitstream(static_cast<size_t>(width) * height * 3 + 65536);
  xvid_enc_frame_t frame{};
  frame.version = XVID_VERSION;
  frame.input.csp = XVID_CSP_BGR | XVID_CSP_VFLIP;
  frame.input.plane[0] = const_cast<uint8_t*>(dib);
  frame.input.stride[0] = stride;
  frame.type = XVID_TYPE_IVOP;
  frame.quant = 4;
  frame.bitstream = bitstream.data();
  frame.length = static_cast<int>(bitstream.size());
  const int size = xvid_encore(create.handle, XVID_ENC_ENCODE, &frame, nullptr);
  xvid_encore(create.handle, XVID_ENC_DESTROY, nullptr, nullptr);
  return size >= 0 && tap.seen;
}

bool xvid_conversion_matches() {
  static const bool matches = [] {
    // Every corner of the colour cube, then random pixels; a width that is
    // no multiple of 16, so that the library's row ends are covered too.
    constexpr int kWidth = 120, kHeight = 68, kStride = (kWidth * 3 + 3) & ~3;
    std::vector<uint8_t> dib(static_cast<size_t>(kStride) * kHeight);
    std::mt19937 random(20261224);
    for (size_t i = 0; i < dib.size(); ++i) dib[i] = static_cast<uint8_t>(random());
    for (int corner = 0; corner < 8; ++corner)  // a 2 x 2 block of each, for the chroma's extremes too
      for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x)
          for (int c = 0; c < 3; ++c) dib[y * kStride + (2 * corner + x) * 3 + c] = (corner >> c & 1) ? 255 : 0;
    std::vector<uint8_t> theirs, ours(i420_size(kWidth, kHeight));
    if (!xvid_library_conversion(dib.data(), kStride, kWidth, kHeight, theirs)) return false;
    bgr_to_i420(dib.data(), kStride, kWidth, kHeight, ours.data());
    return theirs == ours;
  }();
  return matches;
}

std::vector<uint8_t> pack_settings(const compressor_settings& settings) {
  std::vector<uint8_t> out;
  out.reserve(kCompressorStateSize);
  put32(out, kStateMagic);
  put32(out, kStateVersion);
  put32(out, settings.key_interval);
  put32(out, settings.quality);
  put32(out, settings.quantizer);
  put32(out, settings.several_cores ? 1 : 0);
  put32(out, settings.adaptive_quant ? 1 : 0);
  return out;
}

bool unpack_settings(const uint8_t* bytes, size_t size, compressor_settings& settings) {
  if (!bytes || size < kCompressorStateSizeV1 || get32(bytes) != kStateMagic) return false;
  const uint32_t version = get32(bytes + 4);
  if (version != 1 && !(version == kStateVersion && size >= kCompressorStateSize)) return false;
  compressor_settings s;  // a version 1 state leaves the newer fields at their defaults
  s.key_interval = get32(bytes + 8);
  s.quality = get32(bytes + 12);
  s.quantizer = get32(bytes + 16);
  if (s.key_interval < 1 || s.key_interval > 100000 || s.quality > 6 || s.quantizer < 1 || s.quantizer > 31)
    return false;
  if (version == kStateVersion) {
    const uint32_t several = get32(bytes + 20), adaptive = get32(bytes + 24);
    if (several > 1 || adaptive > 1) return false;
    s.several_cores = several != 0;
    s.adaptive_quant = adaptive != 0;
  }
  settings = s;
  return true;
}

std::unique_ptr<video_encoder> make_xvid_encoder() { return std::make_unique<xvid_encoder>(); }

}  // namespace media
