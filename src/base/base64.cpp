#include "base/base64.h"

#include <array>
#include <cstdint>

#include <openssl/evp.h>

namespace korvane::base {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Decoding table of an alphabet: the value of each character, -1 elsewhere.
constexpr std::array<int8_t, 256> DecodeTable(const char* alphabet) {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kStdTable = DecodeTable(kStd);
constexpr auto kURLTable = DecodeTable(kURL);

Error IllegalAt(size_t i) { return New("illegal base64 data at input byte " + std::to_string(i)); }

// Decodes text in the alphabet of table. With padded, the length must be a
// multiple of four and '=' may close the last quantum; otherwise no '=' is
// allowed and the left-over bits must be zero.
Result<std::string> Decode(std::string_view text, const std::array<int8_t, 256>& table, bool padded) {
  size_t end = text.size();
  if (padded) {
    if (text.size() % 4 != 0) return IllegalAt(text.size());
    if (end > 0 && text[end - 1] == '=') --end;
    if (end > 0 && text[end - 1] == '=' && text.size() - end == 1) --end;
    // "x===" or "====": the padding starts too early.
    if (end % 4 == 1) return IllegalAt(end);
  } else if (text.size() % 4 == 1) {
    return IllegalAt(text.size() - 1);
  }
  std::string out;
  out.reserve(end / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < end; ++i) {
    int v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return IllegalAt(i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if (!padded && bits > 0 && (acc & ((1u << bits) - 1)) != 0) return IllegalAt(text.size() - 1);
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  // OpenSSL's encoder writes the padded standard form and a closing NUL.
  std::string out((data.size() + 2) / 3 * 4 + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> Base64Decode(std::string_view text) { return Decode(text, kStdTable, true); }

Result<std::string> Base64DecodeLines(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f') clean += c;
  }
  return Decode(clean, kStdTable, true);
}

Result<std::string> Base64URLDecodeRaw(std::string_view text) { return Decode(text, kURLTable, false); }

}  // namespace korvane::base
