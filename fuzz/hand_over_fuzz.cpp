// The single-instance receiver's messages: the input is what a sender
// writes, read as the receiver reads it, in pieces of the sizes the input's
// first bytes give.  A message is incomplete until whole, then complete or
// invalid for good; a complete one is exactly the encoding of the paths it
// gives, each of them within the limits.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/win/ui/single_instance.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::fuzz_input in(data, size);
  const uint8_t piece = static_cast<uint8_t>(in.u8() | 1);
  const std::vector<uint8_t> bytes = in.rest();
  const std::string message(bytes.begin(), bytes.end());
  std::string received;
  std::vector<std::string> paths;
  hand_over_decode last = hand_over_decode::incomplete;
  for (size_t at = 0; at < message.size(); at += piece) {
    received.append(message, at, piece);
    const hand_over_decode now = decode_hand_over(received, paths);
    // Once invalid, more bytes never mend it.
    if (last == hand_over_decode::invalid) FUZZ_CHECK(now == hand_over_decode::invalid);
    last = now;
    if (now == hand_over_decode::complete) {
      FUZZ_CHECK(encode_hand_over(paths) == received);
      FUZZ_CHECK(paths.size() <= hand_over_max_paths);
      for (const std::string& path : paths) {
        FUZZ_CHECK(!path.empty() && path.size() <= hand_over_max_path_bytes);
        FUZZ_CHECK(path.find('\0') == std::string::npos);
      }
    }
  }
  return 0;
}
