#include "resources/main_icon.h"

#include <vector>

HBITMAP create_main_icon() {
  // A red film frame with a white play mark: recognisable at 16 pixels.
  constexpr int n = main_icon_size;
  std::vector<uint8_t> bits(static_cast<size_t>(n) * n * 4);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      uint8_t r = 210, g = 58, b = 48;  // the frame
      const bool inner = x >= 5 && x < n - 5 && y >= 7 && y < n - 7;
      const bool hole = (x < 4 || x >= n - 4) && (y % 6 == 2 || y % 6 == 3);
      if (inner) r = g = b = 36;
      if (hole) r = g = b = 245;
      // The play triangle inside the picture.
      const int cx = x - 12, cy = y - 16;
      if (inner && cx >= 0 && cx <= 9 && cy >= -(9 - cx) / 2 - 1 && cy <= (9 - cx) / 2) r = g = b = 250;
      uint8_t* p = &bits[(static_cast<size_t>(y) * n + x) * 4];
      p[0] = b;
      p[1] = g;
      p[2] = r;
      p[3] = 0;
    }
  }
  return create_dib_bitmap(n, -n, 32, bits.data());
}
