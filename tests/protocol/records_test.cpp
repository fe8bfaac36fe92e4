// Wire records: reading rules, writing rules and the error record.
#include <gtest/gtest.h>

#include "protocol/records.h"

namespace korvane::protocol {
namespace {

// A type is a bare number on the wire, such as 7 for ErrorTypeInvalidArgument, and "<" is written
// as an escape.
TEST(ErrorRecord, EncodeDecode) {
  EXPECT_EQ(EncodeError(ErrorTypeInvalidArgument, "a<b"), R"({"type":7,"msg":"a\u003cb"})");
  auto [t1, m1] = DecodeError(R"({"TYPE":4,"Msg":"x"})");
  EXPECT_EQ(t1, ErrorTypeAuthorization);
  EXPECT_EQ(m1, "x");
  // A body that is not JSON still yields a usable error: the type is Unknown and the message tells
  // of the failed parse.
  auto [t2, m2] = DecodeError("404 page not found\n");
  EXPECT_EQ(t2, ErrorTypeUnknown);
  EXPECT_EQ(m2.rfind("Failed to unmarshal error response. Err ", 0), 0u);
  // An empty record is valid. Its type keeps the starting value, which is
  // ErrorTypeUnsupportedImage and not Unknown.
  auto [t3, m3] = DecodeError("{}");
  EXPECT_EQ(t3, ErrorTypeUnsupportedImage);
  EXPECT_EQ(m3, "");
  // A number in quotes is not accepted as a type.
  auto [t4, m4] = DecodeError(R"({"type":"7"})");
  EXPECT_EQ(t4, ErrorTypeUnknown);
  EXPECT_EQ((Error{ErrorTypeImageNotFound, "gone"}.Text()), "ErrorType(6) gone");
}

// Decode returns an error, so false means success. Keys match in any case and unknown ones such as
// "Extra" are skipped.
TEST(Records, ResolveSpecReading) {
  ImageResolveSpec s;
  ASSERT_FALSE(Decode(R"({"image":"h/a:b","Extra":1,"auth":{"username":"u","PASSWORD":"p"},
      "plainhttp":true,"ProxyConfig":{"httpsproxy":"p:1","NoProxy":".x","CGI":true}})", s));
  EXPECT_EQ(s.Image, "h/a:b");
  EXPECT_EQ(s.Auth.UserName, "u");
  EXPECT_EQ(s.Auth.Password, "p");
  EXPECT_TRUE(s.PlainHTTP);
  ASSERT_TRUE(s.ProxyConfig.has_value());
  EXPECT_EQ(s.ProxyConfig->HTTPSProxy, "p:1");
  EXPECT_TRUE(s.ProxyConfig->CGI);
  ImageResolveSpec n;
  // A null proxy record leaves the optional without a value, just as if the key were absent.
  ASSERT_FALSE(Decode(R"({"Image":null,"ProxyConfig":null})", n));
  EXPECT_FALSE(n.ProxyConfig.has_value());
}

TEST(Records, MountListReading) {
  std::vector<DiskMountInfo> l;
  ASSERT_FALSE(Decode(R"([{"Device":"/dev/sdb","MountPath":"/m","Perm":493,"MountFlags":1,"FSType":"ext4",
      "MkfsOptions":["-F","-L","data"]}])", l));
  ASSERT_EQ(l.size(), 1u);
  // Perm 493 is octal 0755, printed as a file mode and not as a number.
  EXPECT_EQ(base::Sprintf("%+v", l),
            "[{Device:/dev/sdb MountPath:/m Perm:-rwxr-xr-x MountFlags:1 FSType:ext4 MkfsOptions:[-F -L data]}]");
  EXPECT_EQ(base::Sprintf("%v", l[0]), "{/dev/sdb /m -rwxr-xr-x 1 ext4 [-F -L data]}");
  EXPECT_EQ(base::Sprintf("%+v", &l[0]).substr(0, 2), "&{");
  std::vector<DiskMountInfo> bad;
  // Refused are a single object where a list is expected, a negative mode and a fractional flag
  // value.
  EXPECT_TRUE(Decode(R"({"Device":"/dev/sdb"})", bad));
  EXPECT_TRUE(Decode(R"([{"Perm":-1}])", bad));
  EXPECT_TRUE(Decode(R"([{"MountFlags":2.5}])", bad));
}

// Empty optional fields are left out, as Blob shows beside Diff. Data goes out as base64 ("hi"
// becomes "aGk="), and each exposed port becomes a key with an empty object, whatever its bool.
TEST(Records, DescriptorAndConfigWriting) {
  ResolvedImageData d;
  Layer l;
  l.Blob = {"application/vnd.oci.image.layer.v1.tar+gzip", "sha256:ab", 10, {}, {}, {}, std::nullopt, ""};
  l.Diff = {"application/vnd.docker.image.rootfs.diff.tar", "sha256:cd", -1, {"u"}, {{"k", "v"}}, "hi", std::nullopt, ""};
  l.Diff.Platform = oci::Platform{"amd64", "linux", "", {}, ""};
  d.Layers = {l};
  d.ID = "sha256:id";
  d.Config.ExposedPorts = {{"80/tcp", true}};
  d.Config.Cmd = {"sh"};
  d.Config.ArgsEscaped = true;
  EXPECT_EQ(Encode(d),
            R"({"Layers":[{"Diff":{"mediaType":"application/vnd.docker.image.rootfs.diff.tar","digest":"sha256:cd","size":-1,)"
            R"("urls":["u"],"annotations":{"k":"v"},"data":"aGk=","platform":{"architecture":"amd64","os":"linux"}},)"
            R"("Blob":{"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","digest":"sha256:ab","size":10}}],)"
            R"("ID":"sha256:id","Config":{"ExposedPorts":{"80/tcp":{}},"Cmd":["sh"],"ArgsEscaped":true}})");
  // Layers and ID are written even when unset, while an untouched Config shrinks to an empty
  // object.
  ResolvedImageData never;
  EXPECT_EQ(Encode(never), R"({"Layers":null,"ID":"","Config":{}})");
  NetConfigResult r;
  EXPECT_EQ(Encode(r), R"({"IPCidr":null})");
  // The flag alone tells an unset list, written as null, from one set but empty, written as [].
  r.ipCidrSet = true;
  EXPECT_EQ(Encode(r), R"({"IPCidr":[]})");

  ResolvedImageData back;
  // Encoding the decoded record again must give the same text, so nothing written is lost on
  // reading.
  ASSERT_FALSE(Decode(Encode(d), back));
  EXPECT_EQ(back.Layers[0].Diff.Data, "hi");
  EXPECT_EQ(Encode(back), Encode(d));
}

}  // namespace
}  // namespace korvane::protocol
