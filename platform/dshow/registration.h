// Enters the framework's classes (filter graph manager, system reference
// clock, null renderer, system device enumerator, and the system filters
// that exist) into the COM class table, so that CoCreateInstance finds
// them.  Idempotent and thread-safe; call it once at start-up (and in tests
// before creating those classes).  Static libraries drop unreferenced
// objects, so registration is an explicit call, never a static initialiser.
#pragma once

#include <functional>
#include <string>

#include "platform/dshow/interfaces.h"

void register_framework_classes();

// ---- Filters the graph builder may choose ---------------------------------
// (filter_graph.cpp)  Both tables are thread-safe.  Filters are tried by
// merit, highest first, then in registration order; a filter with merit
// MERIT_DO_NOT_USE or lower is never chosen.  Registering a class again
// replaces its entry.

inline constexpr DWORD MERIT_PREFERRED = 0x800000;
inline constexpr DWORD MERIT_NORMAL = 0x600000;
inline constexpr DWORD MERIT_UNLIKELY = 0x400000;
inline constexpr DWORD MERIT_DO_NOT_USE = 0x200000;

// Makes a new filter (one reference in *filter).
using filter_factory = std::function<HRESULT(IBaseFilter** filter)>;
// Makes a new source filter that has opened file (one reference in
// *filter); a failure (the file cannot be opened or is not understood) is
// returned unchanged by AddSourceFilter when no other source takes the file.
using source_filter_factory = std::function<HRESULT(LPCWSTR file, IBaseFilter** filter)>;

// Sources for IGraphBuilder::AddSourceFilter and RenderFile.
void register_source_filter(REFCLSID clsid, const std::u16string& name, DWORD merit, source_filter_factory factory);
// Filters that intelligent Connect and Render may put between two pins
// (converters, decoders) and, for Render, at the end of a stream (a filter
// without output pins).  The graph adds them under name.
void register_intermediate_filter(REFCLSID clsid, const std::u16string& name, DWORD merit, filter_factory factory);
// Removes a class from both tables (tests).
void unregister_graph_filter(REFCLSID clsid);
