#pragma once

// I420 pictures shown on a screen: packed planes (Y rows of width, then U
// and V rows of (width + 1) / 2, (height + 1) / 2 of each) of BT.601
// studio range into a bottom-up RGB24 DIB.

#include <cstddef>
#include <cstdint>

// Bytes of such a picture.
[[nodiscard]] constexpr std::size_t i420_picture_size(std::uint32_t width, std::uint32_t height) {
  const std::size_t cw = (std::size_t(width) + 1) / 2, ch = (std::size_t(height) + 1) / 2;
  return std::size_t(width) * height + 2 * cw * ch;
}

// Rows of the DIB are `stride` bytes apart; each row's padding is zeroed.
void i420_to_rgb24(const std::uint8_t* i420, std::uint32_t width, std::uint32_t height, std::uint8_t* dib,
                   std::ptrdiff_t stride);
