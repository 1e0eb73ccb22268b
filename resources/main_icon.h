// The program's icon "IDI_MAIN" (a placeholder picture until the drawn
// icon is packed).
#pragma once

#include "platform/win/ui/gdi.h"

inline constexpr int main_icon_size = 32;

// A new 32 x 32 bitmap of the icon; the caller deletes it.
HBITMAP create_main_icon();
