// Context help: one sentence or two about each control of the main
// window, the options dialog and the video codec dialog, shown in a small
// popup in the tooltip colour just under the control.
//
// The table serves every dialog: their control ids do not collide (8 is
// the "Close" button of the options and codec dialogs, 1 the main window's
// audio settings box).  A row holds a text or the id of another row whose
// text it shares.
//
// User-interface thread.
#pragma once

#include <cstdint>

#include "platform/win/translate.h"
#include "platform/win/types.h"

inline constexpr const char* no_help_text = N_("<no help>");
inline constexpr int help_popup_default_width = 240;
inline constexpr int context_help_width = 250;
inline constexpr const char* help_popup_name = "help popup";

struct C_help_row {
  uint16_t id;       // 0 ends the table
  const char* text;  // null: the row shares the text of `same_as`
  uint16_t same_as;
};

// The table, ending with a row of id 0.
const C_help_row* help_table();

// The text for a control id, following shared rows; "<no help>" when the
// id has no row.
const char* help_text(int control_id);

// Shows the popup under control `control_id` of `parent` (left edge 40
// pixels left of the control's, top 2 pixels under its bottom) and returns
// when it closes.
void show_context_help(HWND parent, int control_id);

// Shows `text` in a popup at (x, y) of parent's client area, `width` pixels
// wide (0: 240), modally: it closes on the first key, character, mouse
// button or loss of focus.  Kept inside the screen.  False only when the
// popup was not created.
bool show_help_popup(const char* text, HWND parent, int x, int y, int width);
