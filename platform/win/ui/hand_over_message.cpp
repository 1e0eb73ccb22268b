// The hand-over message, read and written without Qt (the fuzz target of
// the receiver's messages builds this file alone).
#include "platform/win/ui/single_instance.h"

namespace {

// Packs a list of paths into one byte message and unpacks it again. The message is a count, then
// each path's length and bytes, with numbers as four bytes, lowest first: the single path "ab"
// takes 4 + 4 + 2 = 10 bytes. Decoding starts afresh on each call, so a receiver can retry with a
// growing buffer while the result is incomplete; invalid means that more bytes cannot help.
void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

bool get_u32(const std::string& in, size_t& at, uint32_t& v) {
  // `at` never passes the end, so the subtraction cannot wrap.
  if (in.size() - at < 4) return false;
  v = 0;
  // Through unsigned char, or a byte above 0x7F could be sign-extended into the higher bytes.
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
  at += 4;
  return true;
}

}  // namespace

std::string encode_hand_over(const std::vector<std::string>& paths) {
  std::string out;
  put_u32(out, static_cast<uint32_t>(paths.size()));
  for (const std::string& p : paths) {
    put_u32(out, static_cast<uint32_t>(p.size()));
    out += p;
  }
  return out;
}

hand_over_decode decode_hand_over(const std::string& message, std::vector<std::string>& paths) {
  paths.clear();
  size_t at = 0;
  uint32_t count = 0;
  if (!get_u32(message, at, count)) return hand_over_decode::incomplete;
  if (count > hand_over_max_paths) return hand_over_decode::invalid;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t length = 0;
    if (!get_u32(message, at, length)) return hand_over_decode::incomplete;
    if (length == 0 || length > hand_over_max_path_bytes) return hand_over_decode::invalid;
    if (message.size() - at < length) return hand_over_decode::incomplete;
    std::string path = message.substr(at, length);
    if (path.find('\0') != std::string::npos) return hand_over_decode::invalid;
    paths.push_back(std::move(path));
    at += length;
  }
  return at == message.size() ? hand_over_decode::complete : hand_over_decode::invalid;
}
