/*
 * Writes GUIDs in braced upper-case form: 38 characters and a terminator make the 39 both
 * functions count on, and StringFromGUID2 widens the char text one by one.
 */
#include "platform/com/guid.h"

#include <cstdio>

void guid_to_string(REFGUID g, char out[39]) {
  std::snprintf(out, 39, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3, g.Data4[0],
                g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
}

int StringFromGUID2(REFGUID guid, OLECHAR* out, int cchMax) {
  if (!out || cchMax < 39) return 0;
  char text[39];
  guid_to_string(guid, text);
  for (int i = 0; i < 39; ++i) out[i] = static_cast<OLECHAR>(text[i]);
  return 39;
}
