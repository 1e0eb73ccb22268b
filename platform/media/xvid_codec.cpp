// The XviD encoder core, and the settings format all compressors share.
#include <xvid.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/media/video_encoder.h"

namespace media {

namespace {

// put32 stores the low byte first, so 0x53564243 lands in the blob as the bytes 43 42 56 53, which
// read C, B, V, S.
constexpr uint32_t kStateMagic = 0x53564243;  // "CBVS"
constexpr uint32_t kStateVersion = 1;

void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Each byte is widened to uint32_t before its shift, so a top byte of 0x80 or more never reaches
// the sign bit of an int. The caller must have checked that four bytes are there.
uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Effort levels 0..6, as the XviD tools name them.
constexpr int kMotionPresets[7] = {
    0,
    XVID_ME_ADVANCEDDIAMOND16,
    XVID_ME_ADVANCEDDIAMOND16 | XVID_ME_HALFPELREFINE16,
    XVID_ME_ADVANCEDDIAMOND16 | XVID_ME_HALFPELREFINE16 | XVID_ME_ADVANCEDDIAMOND8 | XVID_ME_HALFPELREFINE8,
    XVID_ME_ADVANCEDDIAMOND16 | XVID_ME_HALFPELREFINE16 | XVID_ME_ADVANCEDDIAMOND8 | XVID_ME_HALFPELREFINE8 |
        XVID_ME_CHROMA_PVOP,
    XVID_ME_ADVANCEDDIAMOND16 | XVID_ME_HALFPELREFINE16 | XVID_ME_ADVANCEDDIAMOND8 | XVID_ME_HALFPELREFINE8 |
        XVID_ME_CHROMA_PVOP | XVID_ME_EXTSEARCH16 | XVID_ME_EXTSEARCH8,
    XVID_ME_ADVANCEDDIAMOND16 | XVID_ME_HALFPELREFINE16 | XVID_ME_ADVANCEDDIAMOND8 | XVID_ME_HALFPELREFINE8 |
        XVID_ME_CHROMA_PVOP | XVID_ME_EXTSEARCH16 | XVID_ME_EXTSEARCH8 | XVID_ME_HALFPELREFINE16_RD |
        XVID_ME_HALFPELREFINE8_RD | XVID_ME_EXTSEARCH_RD | XVID_ME_CHECKPREDICTION_RD,
};
// Indexed by the same level as kMotionPresets, so the two tables must stay in step: INTER4V starts
// at level 3 together with the 8x8 search flags, and MODEDECISION_RD at level 6 with the _RD
// refinements. Levels 3 and 4 differ only in the motion table.
constexpr int kVopPresets[7] = {
    0,
    0,
    XVID_VOP_HALFPEL,
    XVID_VOP_HALFPEL | XVID_VOP_INTER4V,
    XVID_VOP_HALFPEL | XVID_VOP_INTER4V,
    XVID_VOP_HALFPEL | XVID_VOP_INTER4V | XVID_VOP_TRELLISQUANT,
    XVID_VOP_HALFPEL | XVID_VOP_INTER4V | XVID_VOP_TRELLISQUANT | XVID_VOP_HQACPRED | XVID_VOP_MODEDECISION_RD,
};

// One encoding session: open creates the XviD handle and sizes the output buffer, encode turns one
// picture at a time into a bitstream, and close ends the session. A null handle_ means closed, and
// encode then returns false.
class xvid_encoder final : public video_encoder {
 public:
  ~xvid_encoder() override { close(); }

  bool open(const encoder_config& config) override {
    // Reopening releases the old handle first; a refused config therefore leaves the encoder
    // closed.
    close();
    static std::once_flag once;
    std::call_once(once, [] {
      xvid_gbl_init_t init{};
      init.version = XVID_VERSION;
      xvid_global(nullptr, XVID_GBL_INIT, &init, nullptr);
    });
    if (config.width <= 0 || config.height <= 0 || config.fps_num <= 0 || config.fps_den <= 0) return false;
    config_ = config;
    xvid_enc_create_t create{};
    create.version = XVID_VERSION;
    create.profile = 0;  // unrestricted: the handheld players take any simple-profile stream
    create.width = config.width;
    create.height = config.height;
    // A frame lasts fincr ticks of a clock with fbase ticks per second: a rate of 30000/1001 gives
    // fbase 30000 and fincr 1001, about 29.97 frames a second.
    create.fincr = config.fps_den;
    create.fbase = config.fps_num;
    create.max_bframes = 0;
    create.max_key_interval = static_cast<int>(std::max<uint32_t>(1, config.settings.key_interval));
    create.num_threads = 0;
    xvid_plugin_single_t single{};
    xvid_enc_plugin_t plugin{};
    // Only a positive bitrate installs single-pass rate control; otherwise no plugin runs and
    // encode sets a fixed quantizer.
    if (config.bitrate > 0) {
      single.version = XVID_VERSION;
      single.bitrate = config.bitrate;
      plugin.func = xvid_plugin_single;
      plugin.param = &single;
      create.plugins = &plugin;
      create.num_plugins = 1;
    }
    if (xvid_encore(nullptr, XVID_ENC_CREATE, &create, nullptr) < 0 || !create.handle) return false;
    handle_ = create.handle;
    // Raw BGR size plus 64 KiB of headroom: 320 x 240 gives 230400 + 65536 = 295936 bytes. The
    // cast comes first so that the product is computed in size_t.
    buffer_.resize(static_cast<size_t>(config.width) * config.height * 3 + 65536);
    return true;
  }

  bool encode(const uint8_t* dib, int stride, std::vector<uint8_t>& out, bool& key) override {
    if (!handle_) return false;
    const int level = static_cast<int>(std::min<uint32_t>(6, config_.settings.quality));
    xvid_enc_frame_t frame{};
    frame.version = XVID_VERSION;
    // The DIB's first row is the picture's bottom row.
    frame.input.csp = XVID_CSP_BGR | XVID_CSP_VFLIP;
    frame.input.plane[0] = const_cast<uint8_t*>(dib);
    frame.input.stride[0] = stride;
    frame.vop_flags = kVopPresets[level];
    frame.motion = kMotionPresets[level];
    frame.type = XVID_TYPE_AUTO;
    // A quantizer of 0 leaves the choice to rate control; a fixed one is forced into MPEG-4's
    // range of 1 to 31.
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

  void close() override {
    if (handle_) xvid_encore(handle_, XVID_ENC_DESTROY, nullptr, nullptr);
    handle_ = nullptr;
  }

 private:
  void* handle_ = nullptr;
  encoder_config config_;
  std::vector<uint8_t> buffer_;
};

}  // namespace

// Five little-endian words: magic at offset 0, version at 4, then key interval, quality and
// quantizer at 8, 12 and 16. unpack_settings reads the same offsets, so a changed layout needs a
// new kStateVersion.
std::vector<uint8_t> pack_settings(const compressor_settings& settings) {
  std::vector<uint8_t> out;
  out.reserve(kCompressorStateSize);
  put32(out, kStateMagic);
  put32(out, kStateVersion);
  put32(out, settings.key_interval);
  put32(out, settings.quality);
  put32(out, settings.quantizer);
  return out;
}

bool unpack_settings(const uint8_t* bytes, size_t size, compressor_settings& settings) {
  // The size test must come before the first get32. A longer blob is accepted and its tail
  // ignored.
  if (!bytes || size < kCompressorStateSize || get32(bytes) != kStateMagic || get32(bytes + 4) != kStateVersion) return false;
  compressor_settings s;
  s.key_interval = get32(bytes + 8);
  s.quality = get32(bytes + 12);
  s.quantizer = get32(bytes + 16);
  // Quality stops at 6 because the preset tables have seven entries. The caller's settings are
  // assigned only after this check, so a refused blob leaves them as they were.
  if (s.key_interval < 1 || s.key_interval > 100000 || s.quality > 6 || s.quantizer < 1 || s.quantizer > 31) return false;
  settings = s;
  return true;
}

std::unique_ptr<video_encoder> make_xvid_encoder() { return std::make_unique<xvid_encoder>(); }

}  // namespace media
