/*
 * Encodes 16-bit PCM to MP3 through the LAME library, which is loaded at run time. Type
 * negotiation sets the rate, channel mode and input format, and StartStreaming hands the rate and
 * mode to a new encoder record. Transform then places each input sample on a time line counted in
 * frames, filling gaps, dropping overlaps and skipping the codec's delay, before it encodes.
 * EndOfStream drains the encoder, delivers the rest and closes the record, so the next start
 * begins a fresh stream.
 */
#include "filters/mp3_encoder.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

// ---- The LAME library -------------------------------------------------------

namespace lame_api {
// A library must export these to pass load. lame_get_encoder_delay is not among them, because
// priming_frames has a fallback value for it.
const char* const entry_points[6] = {"lame_init",          "lame_init_params",
                                     "lame_encode_buffer", "lame_encode_buffer_interleaved",
                                     "lame_encode_flush",  "lame_close"};
// One name for each row of the parameter table in StartStreaming. A setter added there but not
// here would be found missing only when streaming starts.
const char* const setters[16] = {"lame_set_num_channels",
                                 "lame_set_in_samplerate",
                                 "lame_set_out_samplerate",
                                 "lame_set_brate",
                                 "lame_set_mode",
                                 "lame_set_quality",
                                 "lame_set_error_protection",
                                 "lame_set_original",
                                 "lame_set_extension",
                                 "lame_set_copyright",
                                 "lame_set_VBR",
                                 "lame_set_VBR_q",
                                 "lame_set_VBR_min_bitrate_kbps",
                                 "lame_set_VBR_max_bitrate_kbps",
                                 "lame_set_VBR_hard_min",
                                 "lame_set_bWriteVbrTag"};
}  // namespace lame_api

namespace {
std::mutex library_name_lock;
std::string library_name_override;
}  // namespace

// The name counts at the next load that finds no library loaded; one already in use stays. An
// empty name brings back the default.
void set_mp3_library_name(const std::string& name) {
  std::lock_guard<std::mutex> lock(library_name_lock);
  library_name_override = name;
}

// Returns a copy, so the caller holds no reference to the shared string once the lock is released.
std::string mp3_library_name() {
  std::lock_guard<std::mutex> lock(library_name_lock);
  return library_name_override.empty() ? std::string(default_mp3_library_name) : library_name_override;
}

// Does nothing when the library is already loaded. On failure missing_ holds the library name if
// it could not be opened, or else the first symbol it lacks.
bool C_lame_library::load() {
  if (module_) return true;
  missing_.clear();
  const std::string name = mp3_library_name();
  // RTLD_NOW resolves the library's own undefined symbols here, so a broken dependency fails the
  // load and not a later call. RTLD_LOCAL keeps its symbols from satisfying those of other
  // libraries.
  module_ = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module_) {
    missing_ = name;
    return false;
  }
  // A library that lacks any call the encoder makes is not used at all,
  // rather than failing in the middle of a conversion.
  auto check = [this](const char* symbol) {
    if (missing_.empty() && !lookup(symbol)) missing_ = symbol;
  };
  for (const char* symbol : lame_api::entry_points) check(symbol);
  for (const char* symbol : lame_api::setters) check(symbol);
  if (!missing_.empty()) {
    // Clears module_ as well, so a later load starts over instead of taking the rejected library
    // for a loaded one.
    unload();
    return false;
  }
  return true;
}

void C_lame_library::unload() {
  if (module_) {
    dlclose(module_);
    module_ = nullptr;
  }
}

void* C_lame_library::lookup(const char* name) const { return module_ ? dlsym(module_, name) : nullptr; }

// ---- The filter -------------------------------------------------------------

namespace {

constexpr DWORD accepted_rates[] = {8000, 16000, 22050, 24000, 32000, 44100, 48000};

// The library's documented bound for one call's output.
constexpr size_t worst_case_mp3_bytes(DWORD frames) { return frames + frames / 4 + 7200; }

// Gives the format block, or null when it is of another type, too short or absent; the size check
// keeps every field read through the result inside the block. The pointer refers to memory owned
// by the media type and must not outlive it.
const WAVEFORMATEX* wave_format(const CMediaType* mt) {
  if (!mt || mt->formattype != FORMAT_WaveFormatEx || mt->cbFormat < sizeof(WAVEFORMATEX) || !mt->pbFormat)
    return nullptr;
  return reinterpret_cast<const WAVEFORMATEX*>(mt->pbFormat);
}

}  // namespace

C_mp3_encoder::C_mp3_encoder(int bitrate_kbps)
    : CTransformFilter(mp3_encoder_name, nullptr, CLSID_cinna_mp3_encoder), bitrate_(bitrate_kbps) {}

C_mp3_encoder::~C_mp3_encoder() {
  // The record is freed by a function inside the library, so it must be closed before the library
  // is unloaded.
  close_encoder();
  library_.unload();
}

HRESULT C_mp3_encoder::create(int bitrate_kbps, IBaseFilter** filter) {
  if (!filter) return E_POINTER;
  C_mp3_encoder* encoder = new (std::nothrow) C_mp3_encoder(bitrate_kbps);
  *filter = encoder;
  if (!encoder) return E_OUTOFMEMORY;
  encoder->NonDelegatingAddRef();
  return S_OK;
}

// Every count other than 1 selects stereo; validate_input is what limits the input to one or two
// channels.
void C_mp3_encoder::set_channel_mode(WORD channels) {
  channel_mode_ = channels == 1 ? lame_api::mode_mono : lame_api::mode_stereo;
}

HRESULT C_mp3_encoder::validate_input(const WAVEFORMATEX* format) {
  if (!format || format->wFormatTag != WAVE_FORMAT_PCM || format->wBitsPerSample != 16 ||
      (format->nChannels != 1 && format->nChannels != 2) ||
      std::find(std::begin(accepted_rates), std::end(accepted_rates), format->nSamplesPerSec) ==
          std::end(accepted_rates))
    return E_INVALIDARG;
  // A mere type check through CheckInputType stores the format too. SetMediaType validates again
  // with the agreed type, which puts that one in place; encode and Transform take the channel
  // count and frame size from here.
  input_format_ = *format;
  return S_OK;
}

HRESULT C_mp3_encoder::CheckInputType(const CMediaType* mt_in) {
  if (!mt_in || mt_in->majortype != MEDIATYPE_Audio || mt_in->bTemporalCompression) return E_INVALIDARG;
  const WAVEFORMATEX* format = wave_format(mt_in);
  if (!format) return E_INVALIDARG;
  return SUCCEEDED(validate_input(format)) ? S_OK : E_INVALIDARG;
}

HRESULT C_mp3_encoder::CheckTransform(const CMediaType* mt_in, const CMediaType* mt_out) {
  const WAVEFORMATEX* out = wave_format(mt_out);
  if (!out) return VFW_E_INVALIDMEDIATYPE;
  const WAVEFORMATEX* in = wave_format(mt_in);
  if (!in) return VFW_E_INVALIDMEDIATYPE;
  const DWORD rate = static_cast<DWORD>(rate_);
  // A rate_ of 0 means no rate is known yet: the output rate is then not checked, and the
  // remainder is never taken by zero. With rate_ and the input both at 44100, an output type at
  // 22050 is refused.
  if (rate != 0 && in->nSamplesPerSec % rate == 0 && out->nSamplesPerSec != rate) return VFW_E_TYPE_NOT_ACCEPTED;
  return S_OK;
}

MPEG1WAVEFORMAT C_mp3_encoder::output_format() const {
  MPEG1WAVEFORMAT format{};
  const bool mono = channel_mode_ == lame_api::mode_mono;
  format.wfx.wFormatTag = WAVE_FORMAT_MPEGLAYER3;
  format.wfx.nChannels = mono ? 1 : 2;
  format.wfx.nSamplesPerSec = static_cast<DWORD>(rate_);
  // Bytes per second here, bits per second in dwHeadBitrate below: 128 kbit/s gives 16000 and
  // 128000.
  format.wfx.nAvgBytesPerSec = static_cast<DWORD>(bitrate_) * 1000 / 8;
  format.wfx.nBlockAlign = 1;
  format.wfx.wBitsPerSample = 0;
  // cbSize counts only the bytes that follow the WAVEFORMATEX part.
  format.wfx.cbSize = sizeof(MPEG1WAVEFORMAT) - sizeof(WAVEFORMATEX);
  format.fwHeadLayer = ACM_MPEG_LAYER3;
  format.dwHeadBitrate = static_cast<DWORD>(bitrate_) * 1000;
  format.fwHeadMode = mono ? ACM_MPEG_SINGLECHANNEL : ACM_MPEG_STEREO;
  return format;
}

HRESULT C_mp3_encoder::GetMediaType(int position, CMediaType* mt) {
  if (position < 0) return E_INVALIDARG;
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  if (!mt) return E_POINTER;
  mt->InitMediaType();
  mt->SetType(&MEDIATYPE_Audio);
  mt->SetSubtype(&MEDIASUBTYPE_MP3);
  // Before the input is connected its rate and channels are unknown, so the type carries no format
  // block. SetMediaType would refuse such a type, since wave_format finds nothing in it.
  if (!m_pInput || !m_pInput->IsConnected()) {
    mt->SetFormatType(&FORMAT_None);
    return S_OK;
  }
  // Taken afresh from the connected input, because output_format below builds the block from rate_
  // and the channel mode.
  if (const WAVEFORMATEX* in = wave_format(&m_pInput->CurrentMediaType())) {
    rate_ = static_cast<int>(in->nSamplesPerSec);
    set_channel_mode(in->nChannels);
  }
  mt->SetVariableSize();
  mt->SetTemporalCompression(FALSE);
  mt->SetFormatType(&FORMAT_WaveFormatEx);
  const MPEG1WAVEFORMAT format = output_format();
  if (!mt->SetFormat(reinterpret_cast<const BYTE*>(&format), sizeof(format))) return E_OUTOFMEMORY;
  return S_OK;
}

HRESULT C_mp3_encoder::SetMediaType(PIN_DIRECTION direction, const CMediaType* mt) {
  const WAVEFORMATEX* format = wave_format(mt);
  if (!format) return VFW_E_INVALIDMEDIATYPE;
  if (direction == PINDIR_INPUT) {
    (void)validate_input(format);
    rate_ = static_cast<int>(format->nSamplesPerSec);
    set_channel_mode(format->nChannels);
  } else {
    const WAVEFORMATEX* in = m_pInput ? wave_format(&m_pInput->CurrentMediaType()) : nullptr;
    const DWORD in_rate = in ? in->nSamplesPerSec : input_format_.nSamplesPerSec;
    // The output rate must divide the input rate: for 44100 in, 44100 and 22050 pass and 48000
    // does not. Zero is tested first to avoid dividing by it.
    if (format->nSamplesPerSec == 0 || in_rate % format->nSamplesPerSec != 0) return VFW_E_TYPE_NOT_ACCEPTED;
  }
  return CTransformFilter::SetMediaType(direction, mt);
}

HRESULT C_mp3_encoder::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) {
  return request_buffers(allocator, request, output_buffer_count, output_buffer_size, E_INVALIDARG);
}

HRESULT C_mp3_encoder::StartStreaming() {
  // An open record is kept together with its place on the time line.
  if (encoder_) return S_OK;
  if (!library_.load()) return E_MP3_LIBRARY_NOT_LOADED;
  auto init = library_.entry<lame_api::init_fn>("lame_init");
  if (!init) return E_MP3_LIBRARY_NOT_LOADED;
  lame_record* record = init();
  if (!record) return E_OUTOFMEMORY;

  const bool mono = channel_mode_ == lame_api::mode_mono;
  // The record is set to constant bit rate: VBR is off and lame_set_brate decides the rate. Input
  // and output rates are equal, so the library does not resample.
  const struct {
    const char* name;
    int value;
  } parameters[] = {
      {"lame_set_num_channels", mono ? 1 : 2},
      {"lame_set_in_samplerate", rate_},
      {"lame_set_out_samplerate", rate_},
      {"lame_set_brate", bitrate_},
      {"lame_set_mode", channel_mode_},
      {"lame_set_quality", 5},
      {"lame_set_error_protection", 0},
      {"lame_set_original", 0},
      {"lame_set_extension", 0},
      {"lame_set_copyright", 0},
      {"lame_set_VBR", lame_api::vbr_off},
      {"lame_set_VBR_q", 4},
      {"lame_set_VBR_min_bitrate_kbps", 80},
      {"lame_set_VBR_max_bitrate_kbps", 160},
      {"lame_set_VBR_hard_min", 0},
      // An AVI carries no Xing or Info header: written as the stream's
      // first frame, a player would decode it as a frame of silence and
      // play all the sound one frame late.
      {"lame_set_bWriteVbrTag", 0},
  };
  HRESULT hr = S_OK;
  // All setters must run before lame_init_params, which takes over the settings and readies the
  // record for encoding.
  for (const auto& parameter : parameters) {
    auto set = library_.entry<lame_api::set_int_fn>(parameter.name);
    if (!set) {
      hr = E_MP3_LIBRARY_NOT_LOADED;
      break;
    }
    if (set(record, parameter.value) < 0) {
      hr = E_INVALIDARG;
      break;
    }
  }
  if (SUCCEEDED(hr)) {
    auto init_params = library_.entry<lame_api::init_params_fn>("lame_init_params");
    if (!init_params)
      hr = E_MP3_LIBRARY_NOT_LOADED;
    else if (init_params(record) < 0)
      hr = E_INVALIDARG;
  }
  // Stored even after a failure, because close_encoder frees only what encoder_ holds.
  encoder_ = record;
  if (FAILED(hr)) {
    close_encoder();
    return hr;
  }
  // A new record starts a new stream on the segment's time line.
  next_frame_ = 0;
  // Must follow the assignment of encoder_ and lame_init_params, as priming_frames asks the record
  // for its delay.
  skip_left_ = priming_frames();
  return hr;
}

int64_t C_mp3_encoder::priming_frames() const {
  // The library delays its output by its own encoder delay, and every MP3
  // decoder by 529 samples more (measured: a click at sample n of the input
  // decodes at n + 1105 at 22050 Hz from an AVI, where no gapless header
  // can say so).  Skipping that much of the input makes decoded sample n
  // the segment's sample n; the decoder's first samples are then the
  // encoder's own priming.
  constexpr int64_t decoder_delay = 529;
  constexpr int64_t usual_encoder_delay = 576;
  // Optional call: when it is missing, or answers outside 0..8191, the usual 576 is used. That
  // gives 576 + 529 = 1105 frames, about 50 ms at 22050 Hz.
  auto get_delay = library_.entry<lame_api::get_int_fn>("lame_get_encoder_delay");
  const int delay = get_delay && encoder_ ? get_delay(encoder_) : -1;
  return (delay >= 0 && delay < 8192 ? delay : usual_encoder_delay) + decoder_delay;
}

// The record stays open across a stop; EndOfStream and the destructor close it.
HRESULT C_mp3_encoder::StopStreaming() { return S_OK; }

// A second call does nothing. Without a record Transform still passes samples on, with a length of
// 0.
void C_mp3_encoder::close_encoder() {
  if (!encoder_) return;
  if (auto close = library_.entry<lame_api::close_fn>("lame_close")) close(encoder_);
  encoder_ = nullptr;
}

// Returns the number of MP3 bytes written, 0 while the library is still collecting input, or a
// negative value on error. Frames are counted per channel: 1152 stereo frames are 2304 shorts, or
// 4608 bytes.
int C_mp3_encoder::encode(const BYTE* pcm, DWORD frames, BYTE* mp3, int mp3_size) {
  // The library reads the samples only; its interleaved call is declared
  // without const.
  short* samples = reinterpret_cast<short*>(const_cast<BYTE*>(pcm));
  if (input_format_.nChannels == 2) {
    auto encode_interleaved = library_.entry<lame_api::encode_buffer_interleaved_fn>("lame_encode_buffer_interleaved");
    if (!encode_interleaved) return -1;
    return encode_interleaved(encoder_, samples, static_cast<int>(frames), mp3, mp3_size);
  }
  auto encode_buffer = library_.entry<lame_api::encode_buffer_fn>("lame_encode_buffer");
  if (!encode_buffer) return -1;
  return encode_buffer(encoder_, samples, nullptr, static_cast<int>(frames), mp3, mp3_size);
}

// Encodes the spans in order as one continuous sound; a span with a null pcm pointer stands for
// silence of that many frames. On success produced is the number of bytes left in out, not
// counting what was already delivered in extra samples.
HRESULT C_mp3_encoder::encode_in_pieces(const pcm_span* spans, size_t count, IMediaSample* out, LONG* produced) {
  // Two bytes per channel, since validate_input accepts 16-bit samples only.
  const DWORD frame_bytes = 2u * input_format_.nChannels;
  BYTE* out_data = nullptr;
  HRESULT hr = out->GetPointer(&out_data);
  if (FAILED(hr)) return hr;
  const size_t capacity = static_cast<size_t>(std::max<LONG>(out->GetSize(), 1));
  // All but the last buffer-full go downstream as they fill, in order, so
  // that a long gap of silence costs no more memory than a short one; the
  // last one is the output sample the base class delivers with the input's
  // times.
  std::vector<BYTE> staged;
  // Delivers from the front of staged until no more than one buffer-full remains. The comparison
  // is strict, so a last full buffer stays for out: with a capacity of 100, 250 staged bytes leave
  // 50 and 200 leave 100.
  auto deliver_full = [&]() -> HRESULT {
    size_t offset = 0;
    while (staged.size() - offset > capacity) {
      IMediaSample* extra = nullptr;
      // The output sample is still held at this point, so the allocator needs at least one further
      // buffer for this call to return.
      HRESULT e = m_pOutput->GetDeliveryBuffer(&extra, nullptr, nullptr, 0);
      if (FAILED(e)) return e;
      BYTE* extra_data = nullptr;
      e = extra->GetPointer(&extra_data);
      const size_t n = std::min(capacity, static_cast<size_t>(std::max<LONG>(extra->GetSize(), 0)));
      // A buffer without room would leave offset unchanged and the loop would never end.
      if (SUCCEEDED(e) && n == 0) e = VFW_E_BUFFER_OVERFLOW;
      if (SUCCEEDED(e)) {
        std::memcpy(extra_data, staged.data() + offset, n);
        extra->SetActualDataLength(static_cast<LONG>(n));
        extra->SetSyncPoint(TRUE);
        e = m_pOutput->Deliver(extra);
      }
      // Released on success and on failure alike, before the result is looked at.
      extra->Release();
      if (FAILED(e)) return e;
      offset += n;
    }
    // The sent bytes are removed in one move after the loop rather than after each buffer.
    staged.erase(staged.begin(), staged.begin() + static_cast<ptrdiff_t>(offset));
    return S_OK;
  };
  std::vector<BYTE> silence;
  for (size_t i = 0; i < count; ++i) {
    const pcm_span& span = spans[i];
    // One zeroed block of frames_per_call frames, made only when a silent span occurs, serves
    // every silent piece, since no piece is longer.
    if (!span.pcm && silence.empty()) silence.assign(static_cast<size_t>(frames_per_call) * frame_bytes, 0);
    for (int64_t done = 0; done < span.frames;) {
      const DWORD piece = static_cast<DWORD>(std::min<int64_t>(span.frames - done, frames_per_call));
      const BYTE* from = span.pcm ? span.pcm + static_cast<size_t>(done) * frame_bytes : silence.data();
      // staged grows by the worst case before the call and is cut back to the real length after
      // it. For 1152 frames the room is 1152 + 288 + 7200 = 8640 bytes.
      const size_t at = staged.size();
      staged.resize(at + worst_case_mp3_bytes(piece));
      const int result = encode(from, piece, staged.data() + at, static_cast<int>(staged.size() - at));
      // Must be tested before the cast below, which would turn a negative result into a huge size.
      if (result < 0) return E_FAIL;
      staged.resize(at + static_cast<size_t>(result));
      done += piece;
      // Waiting for more than two buffer-fulls saves a delivery pass after each piece, yet keeps
      // staged bounded however long the span is.
      if (staged.size() > 2 * capacity) {
        hr = deliver_full();
        if (FAILED(hr)) return hr;
      }
    }
  }
  hr = deliver_full();
  if (FAILED(hr)) return hr;
  // The last pass left at most capacity bytes, so they fit into out.
  std::memcpy(out_data, staged.data(), staged.size());
  *produced = static_cast<LONG>(staged.size());
  return S_OK;
}

HRESULT C_mp3_encoder::Transform(IMediaSample* in, IMediaSample* out) {
  if (!in || !out) return E_POINTER;
  // S_FALSE tells the base class not to deliver the output sample.
  if (in->IsPreroll() == S_OK) return S_FALSE;
  if (m_State == State_Stopped) {
    out->SetActualDataLength(0);
    return S_OK;
  }

  LONG produced = 0;
  if (encoder_) {
    BYTE* pcm = nullptr;
    HRESULT hr = in->GetPointer(&pcm);
    if (FAILED(hr)) return hr;
    const LONG length = std::max<LONG>(in->GetActualDataLength(), 0);
    const DWORD frame_bytes = input_format_.nChannels * (input_format_.wBitsPerSample / 8u);
    // An incomplete frame at the end of the sample is left out. The frame size is 0 until an input
    // format has been accepted, and then nothing is encoded.
    int64_t frames = frame_bytes ? static_cast<DWORD>(length) / frame_bytes : 0;

    // The sound's place on the segment's time line: a gap before it
    // becomes silence, a part that overlaps what was already encoded is
    // dropped, and the first frames make up for the codec's delay.
    int64_t gap = 0;
    REFERENCE_TIME start = 0, stop = 0;
    if (SUCCEEDED(in->GetTime(&start, &stop)) && rate_ > 0) {
      // Converts 100-ns units to frames, rounded to the nearest. At 44100 Hz a start of 261224 is
      // 1151.998 frames and becomes 1152, where plain division would give 1151 and make the sound
      // seem one frame early.
      const int64_t first = (static_cast<int64_t>(start) * rate_ * 2 + UNITS) / (UNITS * 2);
      // Smaller deviations count as jitter and the sound is joined directly to what came before.
      // next_frame_ counts frames and does not follow the time stamps, so small errors add up
      // until they pass the tolerance and are corrected.
      const int64_t tolerance = rate_ / timeline_tolerance_divisor;
      if (first > next_frame_ + tolerance) {
        gap = first - next_frame_;
      } else if (first < next_frame_ - tolerance) {
        // Limited to the sample's length. If it starts 300 frames early, beyond the tolerance, a
        // sample of 1000 frames keeps its last 700, and one of 200 is dropped whole without moving
        // next_frame_.
        const int64_t overlap = std::min(next_frame_ - first, frames);
        pcm += static_cast<size_t>(overlap) * frame_bytes;
        frames -= overlap;
      }
    }
    // Advanced before the codec's delay is taken off: skipped frames still occupy their place on
    // the time line, otherwise the next sample would look like a gap.
    next_frame_ += gap + frames;
    // The delay is taken from the silence first, then from the sound, and what is left carries
    // over to the next sample. With 1105 to skip, a gap of 500 and 1152 frames, the gap vanishes,
    // 605 frames of sound go and 547 are encoded.
    const int64_t skipped_gap = std::min(gap, skip_left_);
    gap -= skipped_gap;
    skip_left_ -= skipped_gap;
    const int64_t skipped_sound = std::min(frames, skip_left_);
    pcm += static_cast<size_t>(skipped_sound) * frame_bytes;
    frames -= skipped_sound;
    skip_left_ -= skipped_sound;

    // The common case encodes straight into the output sample. A gap or a longer sample may
    // produce more than one buffer holds and goes through the staged path.
    if (gap == 0 && frames <= frames_per_call) {
      BYTE* mp3 = nullptr;
      hr = out->GetPointer(&mp3);
      if (FAILED(hr)) return hr;
      const int result =
          encode(pcm, static_cast<DWORD>(frames), mp3, std::min<LONG>(out->GetSize(), output_buffer_size));
      if (result < 0) return E_FAIL;  // a library error, not a length
      produced = result;
    } else {
      const pcm_span spans[2] = {{nullptr, gap}, {pcm, frames}};
      hr = encode_in_pieces(spans, 2, out, &produced);
      if (FAILED(hr)) return hr;
    }
  }
  // A length of 0 is normal, because the encoder holds input back until it can complete an MP3
  // frame.
  HRESULT hr = out->SetActualDataLength(produced);
  if (FAILED(hr)) return hr;

  LONGLONG media_start = 0, media_stop = 0;
  if (SUCCEEDED(in->GetMediaTime(&media_start, &media_stop))) out->SetMediaTime(&media_start, &media_stop);
  REFERENCE_TIME start = 0, stop = 0;
  // The times are the input sample's, although the bytes may belong partly to earlier sound the
  // encoder had held back.
  if (SUCCEEDED(in->GetTime(&start, &stop))) out->SetTime(&start, &stop);

  hr = in->IsSyncPoint();
  if (FAILED(hr)) return E_UNEXPECTED;
  out->SetSyncPoint(hr == S_OK);

  // The sample hands out a type only when one is attached to it, as a copy that must be freed
  // here.
  AM_MEDIA_TYPE* type = nullptr;
  if (in->GetMediaType(&type) == S_OK && type) {
    out->SetMediaType(type);
    DeleteMediaType(type);
  }
  out->SetPreroll(FALSE);

  hr = in->IsDiscontinuity();
  if (FAILED(hr)) return E_UNEXPECTED;
  out->SetDiscontinuity(hr == S_OK);
  return S_OK;
}

// The order matters: the flush needs the open record, and its bytes must be delivered before the
// base class passes the end of the stream on.
HRESULT C_mp3_encoder::EndOfStream() {
  if (!encoder_) return E_UNEXPECTED;
  HRESULT flush_result = S_OK;
  IMediaSample* sample = nullptr;
  if (SUCCEEDED(m_pOutput->GetDeliveryBuffer(&sample, nullptr, nullptr, 0)) && sample) {
    BYTE* mp3 = nullptr;
    if (SUCCEEDED(sample->GetPointer(&mp3))) {
      auto flush = library_.entry<lame_api::encode_flush_fn>("lame_encode_flush");
      const int result = flush ? flush(encoder_, mp3, std::min<LONG>(sample->GetSize(), output_buffer_size)) : -1;
      if (result > 0 && SUCCEEDED(sample->SetActualDataLength(result)))
        flush_result = m_pOutput->Deliver(sample);
      else if (result < 0)
        flush_result = E_FAIL;  // the last frames are lost; the stream still ends
    }
    sample->Release();
  }
  // Closing here makes the next StartStreaming create a new record and restart next_frame_ and the
  // delay count.
  close_encoder();
  const HRESULT hr = CTransformFilter::EndOfStream();
  // A failure of the base class takes precedence over one from the flush.
  return FAILED(hr) ? hr : (FAILED(flush_result) ? flush_result : hr);
}
