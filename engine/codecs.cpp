/*
 * Finds the video compressors that can be used, names them, shows their dialogs and keeps their
 * settings in the registry. probe_codecs connects each installed compressor to a test source in a
 * temporary graph and lists those that then offer an accepted FOURCC. An entry is a moniker, and a
 * null one stands for uncompressed output; the functions that need a filter create a fresh
 * instance from it. Settings therefore pass between instances through a single registry value,
 * which configure_codec writes and apply_codec_state loads into a compressor.
 */
#include "engine/codecs.h"

#include <cstring>

#include "engine/config.h"
#include "engine/graph_helpers.h"
#include "filters/test_source.h"
#include "foundation/registry.h"
#include "platform/com/com.h"
#include "platform/dshow/media_type.h"
#include "platform/win/messages.h"

// The comparison is case-sensitive: DIVX and divx match, Divx does not. Keep the count in the
// header equal to the list, since a larger one would add zero entries that match a FOURCC of 0.
const DWORD accepted_fourccs[accepted_fourcc_count] = {
    MAKEFOURCC('D', 'X', '5', '0'), MAKEFOURCC('3', 'I', 'V', '2'), MAKEFOURCC('3', 'i', 'v', '2'),
    MAKEFOURCC('X', 'V', 'I', 'D'), MAKEFOURCC('3', 'I', 'V', 'X'), MAKEFOURCC('D', 'I', 'V', 'X'),
    MAKEFOURCC('x', 'v', 'i', 'd'), MAKEFOURCC('d', 'i', 'v', 'x'),
};

bool is_accepted_fourcc(DWORD fourcc) {
  for (DWORD accepted : accepted_fourccs)
    if (fourcc == accepted) return true;
  return false;
}

// The remaining 12 bytes of the GUID are not compared.
bool is_accepted_subtype(const GUID& subtype) {
  // The FOURCC is the subtype's first 32 bits as they lie in memory.
  DWORD first;
  std::memcpy(&first, &subtype, sizeof first);
  return is_accepted_fourcc(first);
}

// A null entry gets the label for uncompressed output. On failure the name is left as it was.
HRESULT codec_name(IMoniker* entry, C_string& name) {
  if (!entry) {
    name = codec_uncompressed_label;
    return S_OK;
  }
  com_ptr<IPropertyBag> bag;
  HRESULT hr = entry->BindToStorage(nullptr, nullptr, IID_PPV_ARGS(bag.put()));
  if (FAILED(hr)) return hr;
  if (!bag) return E_FAIL;
  VARIANT value;
  VariantInit(&value);
  hr = bag->Read(u"FriendlyName", &value, nullptr);
  if (SUCCEEDED(hr)) {
    if (value.vt == VT_BSTR) {
      std::string narrow;
      // Keeps the low byte of each UTF-16 unit and stops at the first one that is 0, which the
      // terminator is. A null BSTR is a valid empty string and gives an empty name.
      for (const OLECHAR* c = value.bstrVal; c; ++c) {
        const char low = static_cast<char>(*c & 0xFF);
        if (low == 0) break;
        narrow += low;
      }
      name = C_string(narrow.c_str());
    } else {
      hr = E_FAIL;
    }
  }
  // Frees the string, which has been copied by now. VariantInit makes this valid after a failed
  // read too.
  VariantClear(&value);
  return hr;
}

namespace {

// True when one of the pin's preferred types carries an accepted FOURCC.
bool offers_accepted_type(IPin* pin) {
  com_ptr<IEnumMediaTypes> types;
  if (FAILED(pin->EnumMediaTypes(types.put())) || !types) return false;
  bool found = false;
  for (;;) {
    AM_MEDIA_TYPE* type = nullptr;
    ULONG fetched = 0;
    if (types->Next(1, &type, &fetched) != S_OK || fetched != 1 || !type) {
      DeleteMediaType(type);
      break;
    }
    found = is_accepted_subtype(type->subtype);
    // Each type fetched is ours to free, so this comes before the test that leaves the loop.
    DeleteMediaType(type);
    if (found) break;
  }
  return found;
}

// Connects the probe pin to the compressor with the probe type.  The
// compressors are ours, but a compressor that throws while it negotiates
// must not end the start-up: it simply does not join the list.
HRESULT probe_connection(IGraphBuilder* graph, IPin* probe_pin, IPin* compressor_pin, const AM_MEDIA_TYPE* type) {
  try {
    // ConnectDirect puts no other filter in between, so success means that the compressor itself
    // takes the type.
    return graph->ConnectDirect(probe_pin, compressor_pin, type);
  } catch (...) {
    // As an HRESULT, -1 has the sign bit set, so FAILED is true and the caller treats it as a
    // refused connection.
    return static_cast<HRESULT>(-1);
  }
}

// Whether one compressor takes the probe type and then offers an accepted FOURCC.
bool probe_compressor(IGraphBuilder* graph, IPin* probe_pin, const AM_MEDIA_TYPE* probe_type, IBaseFilter* compressor) {
  bool compatible = false;
  // The compressor has to be in the graph before the graph can connect its pins.
  const HRESULT added = graph->AddFilter(compressor, u"Encoder");
  com_ptr<IPin> input = free_pin(compressor, PINDIR_INPUT);
  if (SUCCEEDED(added) && input) {
    if (FAILED(probe_connection(graph, probe_pin, input, probe_type))) {
      // Frees the probe pin in case the failed attempt left it connected.
      graph->Disconnect(probe_pin);
    } else if (com_ptr<IPin> output = free_pin(compressor, PINDIR_OUTPUT)) {
      // Asked only after the input is connected, because a compressor usually derives its output
      // types from its input type.
      compatible = offers_accepted_type(output);
    }
  }
  // Removing disconnects both ends, so the probe pin is free for the next one.
  graph->RemoveFilter(compressor);
  return compatible;
}

}  // namespace

// Returns false, with selected untouched, when the device enumerator or the graph cannot be
// created. Otherwise selected is the index of the wanted name, or -1 if it is not in the list.
// Without a working test source the result is still true, with uncompressed as the one entry.
bool probe_codecs(const char* wanted_name, codec_list& list, int32_t& selected) {
  list.clear();
  // Index 0 is the uncompressed entry, so the list has at least one entry even when false is
  // returned.
  list.emplace_back(nullptr);

  com_ptr<ICreateDevEnum> devices;
  if (CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(devices.put())) != S_OK)
    return false;

  com_ptr<IGraphBuilder> graph;
  if (FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(graph.put()))) || !graph) {
    MessageBoxA(nullptr, "Cannot create filter graph!", "Cinnabrook", MB_OK);
    return false;
  }

  // -1 also means still searching: the loop below sets an index only while this is -1, so the
  // first of two compressors with the same name wins.
  int32_t found = std::strcmp(wanted_name, codec_uncompressed_label) == 0 ? 0 : -1;

  com_ptr<IFilterGraph2> graph2;
  com_ptr<IBaseFilter> source;
  com_ptr<IPin> probe_pin;
  AM_MEDIA_TYPE* probe_type = nullptr;
  if (SUCCEEDED(graph->QueryInterface(IID_PPV_ARGS(graph2.put())))) {
    if (C_test_source* test_source = create_test_source()) {
      source = static_cast<IBaseFilter*>(test_source);
      if (SUCCEEDED(graph->AddFilter(source, u"Source"))) probe_pin = free_pin(source, PINDIR_OUTPUT);
    }
  }
  if (probe_pin) {
    com_ptr<IEnumMediaTypes> types;
    ULONG fetched = 0;
    // The first type the source prefers is used to probe every compressor.
    if (SUCCEEDED(probe_pin->EnumMediaTypes(types.put())) && types) types->Next(1, &probe_type, &fetched);
  }

  com_ptr<IEnumMoniker> monikers;
  // For an empty category the call returns S_FALSE and no enumerator, which SUCCEEDED would let
  // through; hence the comparison with S_OK.
  if (probe_pin && probe_type &&
      devices->CreateClassEnumerator(CLSID_VideoCompressorCategory, monikers.put(),
                                     CDEF_DEVMON_CMGR_DEVICE | CDEF_DEVMON_FILTER) == S_OK &&
      monikers) {
    for (;;) {
      com_ptr<IMoniker> moniker;
      ULONG fetched = 0;
      if (monikers->Next(1, moniker.put(), &fetched) != S_OK || !moniker) break;
      C_string name;
      // A compressor that cannot be named, created or connected is passed over, and the search
      // goes on with the next.
      if (FAILED(codec_name(moniker, name))) continue;
      com_ptr<IBaseFilter> compressor;
      if (FAILED(moniker->BindToObject(nullptr, nullptr, IID_PPV_ARGS(compressor.put()))) || !compressor) continue;
      if (!probe_compressor(graph, probe_pin, probe_type, compressor)) continue;
      list.push_back(moniker);
      // The entry has just been added, so its index is the size less one: the first compressor
      // accepted makes the size 2 and gets index 1.
      if (found == -1 && std::strcmp(name.c_str(), wanted_name) == 0) found = static_cast<int32_t>(list.size()) - 1;
    }
  }

  DeleteMediaType(probe_type);
  if (source) graph->RemoveFilter(source);
  selected = found;
  return true;
}

// The caller owns the filter returned. A null entry gives S_FALSE and a null filter, which FAILED
// does not catch, so callers must also test the pointer or compare with S_OK.
HRESULT create_codec(IMoniker* entry, IBaseFilter** filter) {
  if (!filter) return E_POINTER;
  *filter = nullptr;
  if (!entry) return S_FALSE;
  return entry->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(filter));
}

namespace {

// The first pin of the filter that answers IAMVideoCompression.
com_ptr<IAMVideoCompression> compression_of(IBaseFilter* filter) {
  // Compressors expose this interface on a pin and not on the filter, so the pins are tried in
  // turn. Null means that none has it.
  com_ptr<IEnumPins> pins;
  if (FAILED(filter->EnumPins(pins.put())) || !pins) return nullptr;
  for (;;) {
    com_ptr<IPin> pin;
    ULONG fetched = 0;
    if (pins->Next(1, pin.put(), &fetched) != S_OK || !pin) return nullptr;
    com_ptr<IAMVideoCompression> compression;
    if (SUCCEEDED(pin->QueryInterface(IID_PPV_ARGS(compression.put()))) && compression) return compression;
  }
}

}  // namespace

// A null entry or a compressor that cannot be created gives the default capabilities.
codec_caps query_codec_caps(IMoniker* entry) {
  codec_caps caps;
  com_ptr<IBaseFilter> compressor;
  if (create_codec(entry, compressor.put()) != S_OK || !compressor) return caps;

  if (com_ptr<IAMVideoCompression> compression = compression_of(compressor)) {
    LONG capabilities = 0;
    // GetInfo takes null for the values that are not wanted. CanCrunch says that the compressor
    // can aim at a given data rate.
    if (SUCCEEDED(compression->GetInfo(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &capabilities)))
      caps.can_set_bitrate = (capabilities & CompressionCaps_CanCrunch) != 0;
  }
  com_ptr<IAMVfwCompressDialogs> dialogs;
  if (SUCCEEDED(compressor->QueryInterface(IID_PPV_ARGS(dialogs.put()))) && dialogs) {
    // The Query values show no window. They answer S_OK for yes and S_FALSE for no, so SUCCEEDED
    // would take both as yes.
    caps.has_about_dialog = dialogs->ShowDialog(VfwCompressDialog_QueryAbout, nullptr) == S_OK;
    caps.has_config_dialog = dialogs->ShowDialog(VfwCompressDialog_QueryConfig, nullptr) == S_OK;
  } else {
    // Property pages stand in for the configuration dialog, in the same order of preference as in
    // configure_codec.
    com_ptr<ISpecifyPropertyPages> pages;
    caps.has_config_dialog = SUCCEEDED(compressor->QueryInterface(IID_PPV_ARGS(pages.put()))) && pages;
  }
  return caps;
}

// Tries the compressor's own dialogs first and falls back to property pages if it lacks that
// interface or a call fails.
void configure_codec(IMoniker* entry, HWND owner, bool about) {
  com_ptr<IBaseFilter> compressor;
  if (FAILED(create_codec(entry, compressor.put())) || !compressor) return;

  com_ptr<IAMVfwCompressDialogs> dialogs;
  if (SUCCEEDED(compressor->QueryInterface(IID_PPV_ARGS(dialogs.put()))) && dialogs) {
    HRESULT hr = dialogs->ShowDialog(about ? VfwCompressDialog_QueryAbout : VfwCompressDialog_QueryConfig, owner);
    if (hr == S_OK) {
      if (!about) {
        // The instance is new, so the saved settings are loaded first for the dialog to start
        // from.
        std::vector<uint8_t> state = read_codec_state();
        if (!state.empty()) dialogs->SetState(state.data(), static_cast<int>(state.size()));
        // From here the registry holds no settings until write_codec_state below stores the new
        // ones.
        delete_codec_state();
      }
      hr = dialogs->ShowDialog(about ? VfwCompressDialog_About : VfwCompressDialog_Config, owner);
      if (SUCCEEDED(hr) && !about) {
        int size = 0;
        // With a null buffer GetState reports the size needed, and the second call fills the
        // buffer.
        if (SUCCEEDED(dialogs->GetState(nullptr, &size)) && size > 0) {
          std::vector<uint8_t> state(static_cast<size_t>(size), 0);
          if (SUCCEEDED(dialogs->GetState(state.data(), &size)) && size > 0) {
            // The second call may report fewer bytes: with 100 allocated and 80 reported, 80 are
            // stored. The minimum keeps a larger report from growing the data.
            state.resize(std::min(state.size(), static_cast<size_t>(size)));
            write_codec_state(state);
          }
        }
      }
    }
    // S_FALSE from the query counts as success here, so a compressor that says it has no such
    // dialog gets no property pages either. This agrees with query_codec_caps.
    if (SUCCEEDED(hr)) return;
  }

  if (about) return;
  com_ptr<ISpecifyPropertyPages> pages;
  if (FAILED(compressor->QueryInterface(IID_PPV_ARGS(pages.put()))) || !pages) return;
  // Zeroed so that CoTaskMemFree at the end gets a null pointer, which it accepts, if GetPages
  // fails.
  CAUUID ids{};
  if (SUCCEEDED(pages->GetPages(&ids))) {
    FILTER_INFO info{};
    compressor->QueryFilterInfo(&info);
    // QueryFilterInfo adds a reference to the graph, which must be released. The name stays usable
    // as the caption.
    QueryFilterInfoReleaseGraph(info);
    IUnknown* object = compressor.get();
    OleCreatePropertyFrame(owner, 0, 0, info.achName, 1, &object, ids.cElems, ids.pElems, 0, 0, nullptr);
  }
  CoTaskMemFree(ids.pElems);
}

// Empty stands alike for no key, no value and a failed read; callers take it as nothing saved.
std::vector<uint8_t> read_codec_state() {
  std::vector<uint8_t> state;
  HKEY key = open_key(product_key, 0);
  if (key == invalid_key) return state;
  const int32_t size = value_size(key, video_codec_value_name);
  if (size > 0) {
    state.resize(static_cast<size_t>(size));
    const int32_t read = read_value(key, video_codec_value_name, state.data(), static_cast<uint32_t>(size));
    // Trims to the bytes actually read, and to nothing when the read fails.
    state.resize(read > 0 ? static_cast<size_t>(read) : 0);
  }
  close_key(key);
  return state;
}

// Creates the key if needed, while reading and deleting open an existing one only.
bool write_codec_state(const std::vector<uint8_t>& state) {
  HKEY key = create_key(product_key, 0);
  if (key == invalid_key) return false;
  const bool written = write_binary(key, video_codec_value_name, state.data(), static_cast<uint32_t>(state.size()));
  close_key(key);
  return written;
}

bool delete_codec_state() {
  HKEY key = open_key(product_key, 0);
  if (key == invalid_key) return false;
  const bool deleted = delete_value(key, video_codec_value_name);
  close_key(key);
  return deleted;
}

// Loads the saved settings into the caller's own instance and, unlike configure_codec, leaves them
// in the registry. With nothing saved, the compressor keeps its defaults.
void apply_codec_state(IBaseFilter* compressor) {
  if (!compressor) return;
  std::vector<uint8_t> state = read_codec_state();
  if (state.empty()) return;
  com_ptr<IAMVfwCompressDialogs> dialogs;
  if (SUCCEEDED(compressor->QueryInterface(IID_PPV_ARGS(dialogs.put()))) && dialogs)
    dialogs->SetState(state.data(), static_cast<int>(state.size()));
}
