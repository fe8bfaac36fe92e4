/*
 * Reduces IP literals of both families to one 16-byte form, so that the loopback test can work on
 * bytes alone.
 */
#include "httpc/url.h"

#include <arpa/inet.h>

#include <cstring>

namespace korvane::httpc {

bool ParseIP(const std::string& text, unsigned char out[16]) {
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    std::memset(out, 0, 10);
    out[10] = out[11] = 0xff;
    std::memcpy(out + 12, &v4, 4);
    return true;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(out, &v6, 16);
    return true;
  }
  return false;
}

bool IsLoopbackIP(const unsigned char ip[16]) {
  static const unsigned char v4prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip, v4prefix, 12) == 0) return ip[12] == 127;
  static const unsigned char v6loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip, v6loop, 16) == 0;
}

}  // namespace korvane::httpc
