/*
 * Checks how a layer's compression is chosen and how compressed streams are decoded. Two table
 * tests cover the choice, one from a blob's leading bytes and one from its media type string. The
 * decoder tests go through DecompressAll, which detects the format, feeds the decoder in chunks,
 * drains it and then asks whether the stream was complete. Running each blob at several chunk
 * sizes shows that results don't depend on where the input happens to be split.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "layer/archive.h"
#include "layer/decoder.h"
#include "testutil.h"

namespace korvane::layer {
namespace {

using archivetest::Gzip;
using archivetest::SkippableFrame;
using archivetest::Zstd;

// The span borrows the string's storage, so the string must outlive it; a temporary argument is
// good only until the end of the full expression.
std::span<const uint8_t> Bytes(const std::string& s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Some compressible text of a few hundred KiB, larger than any one buffer.
std::string Sample(size_t n = 300000) {
  // Multiplying by 7919 modulo 100003 scatters the line numbers: i = 12 gives 95028, and i = 13
  // gives 102947 - 100003 = 2944. The loop overshoots n by part of a line, and resize cuts it to
  // exactly n bytes.
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i * 7919 % 100003) + " of the sample\n";
  s.resize(n);
  return s;
}

TEST(DetectCompression, ByMagic) {
  struct Case {
    // A head containing a zero byte needs the constructor that takes a length, since a plain
    // literal would end at the zero.
    std::string Head;
    Compression Want;
  } cases[] = {
      {"\x1f\x8b\x08", Compression::Gzip},
      {std::string("\x1f\x8b\x08\x00", 4), Compression::Gzip},
      {"\x1f\x8b\x07", Compression::Uncompressed},  // not deflate
      {"\x1f\x8b", Compression::Uncompressed},      // too short
      {"\x28\xb5\x2f\xfd", Compression::Zstd},
      {"\x50\x2a\x4d\x18", Compression::Zstd},  // skippable frames 0x184D2A50..5F
      {"\x5f\x2a\x4d\x18", Compression::Zstd},
      {"\x60\x2a\x4d\x18", Compression::Uncompressed},
      {"\x28\xb5\x2f", Compression::Uncompressed},
      {"usr/", Compression::Uncompressed},
      {"", Compression::Uncompressed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DetectCompression(Bytes(c.Head)), c.Want) << testing::PrintToString(c.Head);
  }
}

TEST(DecodingForMediaType, Table) {
  struct Case {
    std::string Type;
    bool Ok;
    // Compared only when Ok is true; rows that expect an error carry a filler value.
    Decoding Want;
  } cases[] = {
      {"application/vnd.oci.image.layer.v1.tar", true, Decoding::None},
      {"application/vnd.oci.image.layer.v1.tar+gzip", true, Decoding::Detect},
      {"application/vnd.oci.image.layer.v1.tar+zstd", true, Decoding::Detect},
      {"application/vnd.oci.image.layer.v1.tar+foo", true, Decoding::None},
      {"application/vnd.oci.image.layer.nondistributable.v1.tar", true, Decoding::None},
      {"application/vnd.oci.image.layer.nondistributable.v1.tar+gzip", true, Decoding::Detect},
      {"application/vnd.docker.image.rootfs.diff.tar", true, Decoding::Detect},
      {"application/vnd.docker.image.rootfs.diff.tar+gzip", true, Decoding::None},
      {"application/vnd.docker.image.rootfs.foreign.diff.tar", true, Decoding::Detect},
      {"application/vnd.docker.image.rootfs.diff.tar.gzip", true, Decoding::Detect},
      {"application/vnd.docker.image.rootfs.diff.tar.gzip+x", true, Decoding::None},
      {"application/vnd.docker.image.rootfs.foreign.diff.tar.gzip", true, Decoding::Detect},
      {"application/vnd.oci.image.config.v1+json", false, Decoding::None},
      {"application/octet-stream", false, Decoding::None},
      {"", false, Decoding::None},
  };
  for (const auto& c : cases) {
    auto r = DecodingForMediaType(c.Type);
    // Must stop the test on a mismatch, because the branches below read either the value or the
    // error according to c.Ok.
    ASSERT_EQ(r.ok(), c.Ok) << c.Type;
    if (c.Ok) {
      EXPECT_EQ(*r, c.Want) << c.Type;
    } else {
      EXPECT_TRUE(base::Is(r.error(), ErrNoProcessor())) << c.Type;
      EXPECT_EQ(r.error().Text(), "no processor for media-type");
    }
  }
}

// Decodes blob as the apply does: the first bytes decide, then the decoder
// is fed chunk bytes at a time and drains into a small output buffer.
base::Result<std::string> DecompressAll(const std::string& blob, size_t chunk) {
  // A blob shorter than four bytes, even an empty one, passes whatever it has.
  const Compression c = DetectCompression(Bytes(blob.substr(0, 4)));
  if (c == Compression::Uncompressed) return blob;
  auto dec = NewDecoder(c);
  std::string out;
  std::vector<uint8_t> buf(4096);
  size_t fed = 0;
  std::span<const uint8_t> in;
  while (true) {
    // Input is refilled only once the decoder has taken all of the previous chunk. With chunk
    // 4093, a 10000-byte blob arrives as 4093, 4093 and 1814 bytes.
    if (in.empty()) {
      if (fed == blob.size()) break;
      const size_t n = std::min(chunk, blob.size() - fed);
      in = Bytes(blob).subspan(fed, n);
      fed += n;
    }
    std::span<uint8_t> rest(buf);
    const size_t before = in.size();
    if (base::Error err = dec->Decode(&in, &rest)) return err;
    // Decode shrinks rest from the front as it writes, so 1000 bytes left of 4096 means 3096 were
    // produced.
    const size_t made = buf.size() - rest.size();
    out.append(reinterpret_cast<const char*>(buf.data()), made);
    // Taking input without producing output is legitimate, as when a header arrives bytewise.
    // Neither happening would make this loop spin forever.
    if (made == 0 && in.size() == before) return base::New("decoder made no progress");
  }
  // Drain what the decoder still holds.
  while (true) {
    std::span<const uint8_t> none;
    std::span<uint8_t> rest(buf);
    if (base::Error err = dec->Decode(&none, &rest)) return err;
    const size_t made = buf.size() - rest.size();
    if (made == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), made);
  }
  // Asked only after draining; without it, a stream cut short would return its partial output as
  // success.
  if (!dec->Complete()) return TruncatedStream(c);
  return out;
}

TEST(Decoder, DecodesWhatTheToolsWrite) {
  const std::string a = Sample(), b = Sample(5000) + "tail";
  struct Case {
    std::string Name, Blob, Want;
  } cases[] = {
      {"gzip", Gzip(a), a},
      {"gzip multi-member", Gzip(a) + Gzip(b) + Gzip(""), a + b},
      {"zstd", Zstd(a), a},
      {"zstd two frames", Zstd(a) + Zstd(b), a + b},
      {"zstd skippable frames first, between, last",
       SkippableFrame("meta") + Zstd(a) + SkippableFrame(std::string(70000, 'x'), 15) + Zstd(b) + SkippableFrame(""),
       a + b},
      {"uncompressed", a, a},
      {"uncompressed tiny", "ab", "ab"},
      {"empty blob", "", ""},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t(1), size_t(4093), size_t(1) << 20}) {
      if (chunk == 1 && c.Blob.size() > 100000) continue;  // keep it quick
      auto got = DecompressAll(c.Blob, chunk);
      ASSERT_TRUE(got.ok()) << c.Name << " chunk " << chunk << ": " << got.error().Text();
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing both large strings.
      EXPECT_TRUE(*got == c.Want) << c.Name << " chunk " << chunk << ": " << got->size() << " bytes";
    }
  }
}

TEST(Decoder, BrokenStreamsFail) {
  const std::string a = Sample();
  std::string gz = Gzip(a), zs = Zstd(a);
  std::string gzFlipped = gz;
  gzFlipped[gz.size() / 2] ^= 0x55;
  std::string gzBadCrc = gz;
  // The gzip trailer is eight bytes, CRC32 then length, so size - 6 is the third CRC byte.
  gzBadCrc[gz.size() - 6] ^= 0x01;  // CRC32 of the trailer
  std::string zsFlipped = zs;
  zsFlipped[zs.size() / 2] ^= 0x55;
  struct Case {
    std::string Name, Blob;
    // A lone 0x1f after a member counts as truncated because it could begin another member,
    // whereas "x" cannot.
    bool Truncated;  // an unexpected EOF in the chain
  } cases[] = {
      {"gzip cut in the data", gz.substr(0, gz.size() / 2), true},
      {"gzip cut in the trailer", gz.substr(0, gz.size() - 3), true},
      {"gzip header only", gz.substr(0, 10), true},
      {"gzip corrupt data", gzFlipped, false},
      {"gzip wrong CRC", gzBadCrc, false},
      {"gzip trailing garbage", gz + "garbage", false},
      {"gzip trailing zero padding", gz + std::string(512, '\0'), false},
      {"gzip trailing single byte", gz + "x", false},
      {"gzip trailing partial magic", gz + "\x1f", true},
      {"zstd cut", zs.substr(0, zs.size() / 2), true},
      {"zstd corrupt", zsFlipped, false},
      {"zstd trailing garbage", zs + "garbage!", false},
      {"zstd cut skippable frame", zs + SkippableFrame("abcdef").substr(0, 10), true},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t(7), size_t(1) << 20}) {
      auto got = DecompressAll(c.Blob, chunk);
      ASSERT_FALSE(got.ok()) << c.Name << ": decoded " << got->size() << " bytes without error";
      // A bare EOF could be mistaken for a normal end of stream, so no failure may report one.
      EXPECT_FALSE(base::IsEOF(got.error())) << c.Name;
      if (c.Truncated) {
        EXPECT_TRUE(base::Is(got.error(), base::ErrUnexpectedEOF())) << c.Name << ": " << got.error().Text();
      }
    }
  }
}

}  // namespace
}  // namespace korvane::layer
