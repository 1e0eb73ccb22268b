// What the filter graph manager's source files share: the registered
// filters and the pin helpers, defined in filter_graph.cpp.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/dshow/combase.h"
#include "platform/dshow/interfaces.h"
#include "platform/dshow/media_type.h"
#include "platform/dshow/registration.h"

namespace filter_graph_internal {

struct registered_filter {
  CLSID clsid;
  std::u16string name;
  DWORD merit;
  filter_factory make;                // intermediate filters
  source_filter_factory make_source;  // source filters
};

std::mutex& registry_mutex();
std::vector<registered_filter>& source_registry();
std::vector<registered_filter>& intermediate_registry();
std::vector<registered_filter> by_merit(const std::vector<registered_filter>& table);

std::vector<com_ptr<IPin>> pins_of(IBaseFilter* filter);
std::vector<com_ptr<IPin>> pins_of(IBaseFilter* filter, PIN_DIRECTION direction, bool free_only);
bool is_direction(IPin* pin, PIN_DIRECTION wanted);
com_ptr<IPin> peer_of(IPin* pin);
com_ptr<IBaseFilter> owner_of(IPin* pin);
bool has_output_pins(IBaseFilter* filter);
bool has_connected_rendered_input(IBaseFilter* filter);
std::vector<CMediaType> types_of(IPin* pin);
void disconnect_both(IPin* pin);

}  // namespace filter_graph_internal
