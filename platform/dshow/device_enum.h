// The system device enumerator (CLSID_SystemDeviceEnum, ICreateDevEnum) and
// the device registry behind it.
//
// Devices are entered per category (CLSID_VideoCompressorCategory...) by
// whoever provides them (the system filters enter the installed video
// compressors at start-up).  CreateClassEnumerator hands out monikers in
// registration order; a moniker binds to a new filter at every
// BindToObject, and to a property bag with the device's "FriendlyName"
// (VT_BSTR) and "CLSID" (VT_BSTR, braced) through BindToStorage.
// Registration and enumeration are thread-safe.
#pragma once

#include <functional>
#include <string>

#include "platform/dshow/interfaces.h"

// Makes a new instance of a device's filter (one reference in *filter).
using device_filter_factory = std::function<HRESULT(IBaseFilter** filter)>;

// Enters a device under category.  kind is the CDEF_DEVMON_ bit that the
// enumerator's selective flags choose it by: CDEF_DEVMON_FILTER for a native
// filter, CDEF_DEVMON_CMGR_DEVICE for a compressor of the video compression
// manager, CDEF_DEVMON_DMO for a media object wrapper.  A device of the same
// category and friendly name is replaced.
void register_device(REFCLSID category, REFCLSID clsid, const std::u16string& friendly_name,
                     device_filter_factory factory, DWORD kind = CDEF_DEVMON_FILTER);
// Convenience for the video compressors the system offers.
void register_video_compressor(REFCLSID clsid, const std::u16string& friendly_name, device_filter_factory factory,
                               DWORD kind = CDEF_DEVMON_FILTER);
// Removes one device; false when there was none of that name.
bool unregister_device(REFCLSID category, const std::u16string& friendly_name);
// Removes every device of a category (tests).
void clear_device_category(REFCLSID category);

// The class-table factory of CLSID_SystemDeviceEnum.
HRESULT create_system_device_enum(IUnknown* outer, REFIID riid, void** ppv);
