// Shorthands the dialog templates are written with: one control or one
// dialog frame per call, in dialog units, as a resource script lists them.
#pragma once

#include "platform/win/ui/window.h"

namespace template_parts {

inline control_template c(int id, control_kind kind, const char* text, int x, int y, int cx, int cy, DWORD style = 0) {
  control_template t;
  t.id = id;
  t.kind = kind;
  t.text = text;
  t.x = x;
  t.y = y;
  t.cx = cx;
  t.cy = cy;
  t.style = style;
  return t;
}

// A dialog of cx x cy dialog units in the given 8-point font.
inline dialog_template frame(const char* caption, int cx, int cy, const char* font, DWORD style = 0) {
  dialog_template d;
  d.caption = caption;
  d.cx = cx;
  d.cy = cy;
  d.style = style;
  d.font_face = font;
  d.font_size = 8;
  return d;
}

}  // namespace template_parts
