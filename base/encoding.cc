/*
 * Turns bytes into hexadecimal or Base64 text and back, with malformed text reported as an error
 * in place of partial output. The Base64 encoder packs three bytes into 24 bits and cuts them into
 * four 6-bit digits. The decoder gathers digits in a bit buffer and emits a byte once eight bits
 * are there. Alphabet and padding are chosen separately from the form.
 */
#include "base/encoding.h"

#include <array>

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kStdAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool urlForm(Base64 f) { return f == Base64::kURL || f == Base64::kURLRaw; }
bool padded(Base64 f) { return f == Base64::kStd || f == Base64::kURL; }

}  // namespace

std::string hexEncode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

Result<Bytes> hexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return Failf("hex: odd length {}", hex.size());
  Bytes out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hexValue(hex[2 * i]), lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return Failf("hex: invalid byte at offset {}", 2 * i);
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string base64Encode(std::span<const std::uint8_t> in, Base64 form) {
  const char* alphabet = urlForm(form) ? kURLAlphabet : kStdAlphabet;
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = in[i] << 16 | in[i + 1] << 8 | in[i + 2];
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = in.size() - i;
  if (rest > 0) {
    // The missing low bytes count as zero. For "f" (0x66) the digits are 25 and 32, which gives
    // "Zg" before the padding.
    std::uint32_t v = in[i] << 16 | (rest > 1 ? in[i + 1] << 8 : 0);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (rest > 1) out += alphabet[v >> 6 & 63];
    if (padded(form)) out.append(3 - rest, '=');
  }
  return out;
}

Result<Bytes> base64Decode(std::string_view text, Base64 form) {
  std::array<int, 256> value;
  value.fill(-1);
  const char* alphabet = urlForm(form) ? kURLAlphabet : kStdAlphabet;
  for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(alphabet[i])] = i;

  std::size_t len = text.size();
  if (padded(form)) {
    if (len % 4 != 0) return Failf("base64: length {} is not a multiple of 4", len);
    // At most two '=' come off. "Z===" is cut to "Z=", and the '=' that remains is refused as
    // illegal data.
    if (len >= 1 && text[len - 1] == '=') --len;
    if (len >= 1 && text[len - 1] == '=') --len;
  } else if (len % 4 == 1) {
    // One character beyond full groups carries 6 bits, too few for a byte.
    return Failf("base64: invalid length {}", len);
  }
  Bytes out;
  out.reserve(len * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < len; ++i) {
    int v = value[static_cast<unsigned char>(text[i])];
    if (v < 0) return Failf("base64: illegal data at input byte {}", i);
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // For "Zg", acc is 25 * 64 + 32 = 1632 with 12 bits; shifting out 4 leaves 102, which is
      // 'f'.
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Refuses set bits after the last byte, so a byte string has just one accepted text per form:
  // "Zh==" leaves 1 here.
  if (acc != 0) return Failf("base64: non-zero trailing bits");
  return out;
}

}  // namespace base
