// Editing the filter graph that DirectShow built, and the two diagnostics.
//
// The preview and conversion graphs are made by letting DirectShow render a
// clip and then putting the program's own filters in front of, or in place
// of, the ones it chose; every such edit goes through these operations.
// They run on the user-interface thread with the graph stopped.  Failures
// are reported only by the results (negative HRESULTs are passed up
// unchanged; earlier steps are not undone); nothing here shows a message.
// Every reference handed out is counted (com_ptr releases it).
#pragma once

#include "foundation/string.h"
#include "platform/dshow/interfaces.h"

// The n-th pin of that direction that is connected (unconnected pins are not
// counted), or null.
com_ptr<IPin> find_pin(IBaseFilter* filter, PIN_DIRECTION direction, int n);
// The first pin of that direction that is not connected, or null.
com_ptr<IPin> free_pin(IBaseFilter* filter, PIN_DIRECTION direction);
// The filter at the other end of find_pin(filter, direction, n), or null.
com_ptr<IBaseFilter> neighbour(IBaseFilter* filter, PIN_DIRECTION direction, int n);

// Connects a's first free output to b's first free input with the graph's
// intelligent Connect (which may add converters between them); E_FAIL when
// either pin is missing.
[[nodiscard]] HRESULT connect_filters(IGraphBuilder* graph, IBaseFilter* a, IBaseFilter* b);
// Puts `added` between `old` and the filter feeding old's n-th connected
// input; old stays in the graph.
[[nodiscard]] HRESULT insert_filter(IGraphBuilder* graph, IBaseFilter* added, IBaseFilter* old, int n);
// Puts `added` where `old` was (fed by what fed old's n-th connected input,
// feeding what old's first output fed) and removes old from the graph.
[[nodiscard]] HRESULT replace_filter(IGraphBuilder* graph, IBaseFilter* added, IBaseFilter* old, int n);
// Walks downstream from `start` along first outputs to the video renderer,
// removing the filters on the way.  Returns the renderer, or the chain's
// last filter when no video renderer comes, or null when nothing follows start.
com_ptr<IBaseFilter> find_renderer(IGraphBuilder* graph, IBaseFilter* start);

// The text shown for a failure code in every graph error message:
// DirectShow's own text, or "unknown error: <hr as a signed number>".
C_string error_text(HRESULT hr);

// The log that dump_graph writes by default, in the current directory.
inline constexpr const char* graph_log_name = "Cinnabrook Filter Graph.log";
// The environment variable that asks for a dump of every graph the program
// builds; its value names the log file.
inline constexpr const char* graph_log_variable = "CINNABROOK_GRAPH_LOG";

// Writes every filter of the graph with its class id and its upstream and
// downstream neighbours into the log file (created or overwritten).  Write
// failures are ignored: this is a developer's aid.
void dump_graph(IFilterGraph* graph, const char* log_path = graph_log_name);
// dump_graph into the file named by CINNABROOK_GRAPH_LOG, when it is set and
// not empty; nothing otherwise.  Called once a graph is built.
void dump_graph_if_asked(IFilterGraph* graph);
