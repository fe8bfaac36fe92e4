// Decoding of the request and answer records. The first byte chooses the
// record; the rest is the body. A record that decodes is written again,
// and what it writes must read back to the same text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <vector>

#include "base/format.h"
#include "api/convert.h"
#include "api/protocol/records.h"

namespace {

using namespace korvane;
namespace protocol = korvane::api::protocol;

template <typename T>
void RoundTrip(const std::string& body) {
  T rec;
  if (protocol::Decode(body, rec)) return;
  std::string once = protocol::Encode(rec);
  T again;
  if (auto err = protocol::Decode(once, again)) std::abort();
  if (protocol::Encode(again) != once) std::abort();
}

template <typename T>
void DecodeAndPrint(const std::string& body) {
  T rec;
  if (protocol::Decode(body, rec)) return;
  if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    (void)base::Sprintf("{}", rec);  // a list of text has no field names to print
  } else {
    (void)base::Sprintf("{} {:+}", rec, rec);
  }
}

// A mount request is logged in its disk form.
void DecodeAndPrintDisks(const std::string& body) {
  std::vector<protocol::DiskMountInfo> rec;
  if (protocol::Decode(body, rec)) return;
  auto disks = api::MountRequestsOf(rec);
  (void)base::Sprintf("{} {:+}", disks, disks);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0: RoundTrip<protocol::ImageResolveSpec>(body); break;
    case 1: RoundTrip<protocol::ImagePullSpec>(body); break;
    case 2: DecodeAndPrintDisks(body); break;
    case 3: DecodeAndPrint<std::vector<std::string>>(body); break;
    case 4: DecodeAndPrint<protocol::NetConfigSpec>(body); break;
    case 5: RoundTrip<protocol::ResolvedImageData>(body); break;
    case 6: RoundTrip<protocol::NetConfigResult>(body); break;
    default: {
      auto [type, msg] = protocol::DecodeError(body);
      (void)protocol::EncodeError(type, msg);
    }
  }
  return 0;
}
