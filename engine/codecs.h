// The video compressor the conversion uses: which installed compressors can
// make video the handheld plays, the one chosen, what it can do, its
// dialogs and its stored state.
//
// At start every installed video compressor is probed once in a throw-away
// graph: the test source's RGB24 pin is connected to it, and it is kept when
// one of its output types carries an MPEG-4 FOURCC the handheld decodes.
// The result is the codec list: entry 0 (a null moniker) stands for no
// compressor ("<uncompressed>"), the others are the compressors' monikers in
// the order the system lists them.  Later selections bind the stored
// monikers; nothing is probed again.
//
// The chosen compressor's own settings (the bytes its IAMVfwCompressDialogs
// GetState gives) are kept in the registry as the codec state, REG_BINARY
// value "Video codec" under the product key, and handed to every new
// instance before a conversion.
//
// Threads: the user-interface thread only.  Every reference handed out is
// counted (com_ptr releases it).
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/string.h"
#include "platform/dshow/interfaces.h"
#include "platform/win/translate.h"

// The label of entry 0 and of a main window without a chosen compressor.
inline constexpr const char* codec_uncompressed_label = "<uncompressed>";
inline constexpr const char* codec_not_selected_label = N_("<not selected>");

// Entry 0 is null; the rest are compressors' device monikers.
using codec_list = std::vector<com_ptr<IMoniker>>;

// The FOURCCs of the MPEG-4 streams the handheld player decodes, compared
// with the first 32 bits of an output type's subtype as stored.
inline constexpr int accepted_fourcc_count = 8;
extern const DWORD accepted_fourccs[accepted_fourcc_count];
bool is_accepted_fourcc(DWORD fourcc);
// A media type whose subtype carries an accepted FOURCC.
bool is_accepted_subtype(const GUID& subtype);

// What the chosen compressor offers, for the main window (the video bit rate
// list, the size estimate) and the codec dialog (Options and About).
struct codec_caps {
  bool can_set_bitrate = false;
  bool has_config_dialog = false;
  bool has_about_dialog = false;
};

// The entry's friendly name: "<uncompressed>" for the empty entry; else the
// moniker's "FriendlyName" with each 16-bit character cut to its low 8 bits,
// ending at the first character whose low 8 bits are zero.  The property
// read's result (name untouched on failure).
[[nodiscard]] HRESULT codec_name(IMoniker* entry, C_string& name);

// Builds the codec list and finds the entry called `wanted_name` (exact;
// the first of equal names): `selected` becomes its index, 0 when the name
// is "<uncompressed>", else -1.  Compressors that fail to bind, to join the
// probe graph, to accept the probe type, that throw during the probe
// connection, or that offer no accepted FOURCC are left out silently.
// False (the list holds only entry 0 and `selected` is untouched) when the
// system device enumerator or the probe graph cannot be made; the latter
// shows "Cannot create filter graph!" (caption "Cinnabrook", no owner).
// True when the caller should make `selected` current.
[[nodiscard]] bool probe_codecs(const char* wanted_name, codec_list& list, int32_t& selected);

// A new instance of the entry's compressor in *filter: S_FALSE and no filter
// for the empty entry, else the bind's result.
[[nodiscard]] HRESULT create_codec(IMoniker* entry, IBaseFilter** filter);
// What a new instance of the entry says about itself; all false for the
// empty entry or a compressor that cannot be made.
codec_caps query_codec_caps(IMoniker* entry);
// Shows the compressor's configuration dialog (about false) or its about box
// (about true) over `owner`.  The configuration dialog starts from the
// stored codec state and stores the state it ends with; a compressor without
// VfW dialogs shows its property pages instead (not stored).
void configure_codec(IMoniker* entry, HWND owner, bool about);

// The stored codec state; empty when there is none.
std::vector<uint8_t> read_codec_state();
// Stores the state (creating the key when needed); false when that fails.
bool write_codec_state(const std::vector<uint8_t>& state);
// Removes the stored state; false when there was none or it stays.
bool delete_codec_state();
// Hands the stored state to a compressor that takes one (SetState); failures
// are ignored: the compressor then keeps its own defaults.
void apply_codec_state(IBaseFilter* compressor);
