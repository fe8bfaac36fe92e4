// Wire records: reading rules, writing rules and the error record.
#include <gtest/gtest.h>

#include "api/protocol/records.h"

namespace korvane::api::protocol {
namespace {

TEST(ErrorRecord, EncodeDecode) {
  EXPECT_EQ(EncodeError(ErrorTypeInvalidArgument, "a<b"), R"({"type":7,"msg":"a\u003cb"})");
  auto [t1, m1] = DecodeError(R"({"TYPE":4,"Msg":"x"})");
  EXPECT_EQ(t1, ErrorTypeAuthorization);
  EXPECT_EQ(m1, "x");
  auto [t2, m2] = DecodeError("404 page not found\n");
  EXPECT_EQ(t2, ErrorTypeUnknown);
  EXPECT_EQ(m2.rfind("Failed to unmarshal error response. Err ", 0), 0u);
  auto [t3, m3] = DecodeError("{}");
  EXPECT_EQ(t3, ErrorTypeUnsupportedImage);
  EXPECT_EQ(m3, "");
  auto [t4, m4] = DecodeError(R"({"type":"7"})");
  EXPECT_EQ(t4, ErrorTypeUnknown);
  EXPECT_EQ((Error{ErrorTypeImageNotFound, "gone"}.Text()), "ErrorType(6) gone");
}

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
  ASSERT_FALSE(Decode(R"({"Image":null,"ProxyConfig":null})", n));
  EXPECT_FALSE(n.ProxyConfig.has_value());
}

TEST(Records, MountListReading) {
  std::vector<DiskMountInfo> l;
  ASSERT_FALSE(Decode(R"([{"Device":"/dev/sdb","MountPath":"/m","Perm":493,"MountFlags":1,"FSType":"ext4",
      "MkfsOptions":["-F","-L","data"]}])", l));
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].Device, "/dev/sdb");
  EXPECT_EQ(l[0].MountPath, "/m");
  EXPECT_EQ(l[0].Perm, 0755u);
  EXPECT_EQ(l[0].MountFlags, 1);
  EXPECT_EQ(l[0].FSType, "ext4");
  EXPECT_EQ(l[0].MkfsOptions, (std::vector<std::string>{"-F", "-L", "data"}));
  std::vector<DiskMountInfo> bad;
  EXPECT_TRUE(Decode(R"({"Device":"/dev/sdb"})", bad));
  EXPECT_TRUE(Decode(R"([{"Perm":-1}])", bad));
  EXPECT_TRUE(Decode(R"([{"MountFlags":2.5}])", bad));
}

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
  ResolvedImageData never;
  EXPECT_EQ(Encode(never), R"({"Layers":null,"ID":"","Config":{}})");
  NetConfigResult r;
  EXPECT_EQ(Encode(r), R"({"IPCidr":null})");
  r.IPCidrSet = true;
  EXPECT_EQ(Encode(r), R"({"IPCidr":[]})");

  ResolvedImageData back;
  ASSERT_FALSE(Decode(Encode(d), back));
  EXPECT_EQ(back.Layers[0].Diff.Data, "hi");
  EXPECT_EQ(Encode(back), Encode(d));
}


TEST(Records, RequestKeysTypesAndErrors) {
  struct Case {
    const char* Body;
    std::string Image;  // expected Image, when it decodes
    const char* Err;    // expected error text prefix, "" when it decodes
  } cases[] = {
      {R"({"image":"a","Image":"b"})", "b", ""},
      {R"({"Image":"b","image":"a"})", "b", ""},
      {R"({"image":"a","IMAGE":"c"})", "c", ""},
      {R"({"Image":"b","Image":null})", "", ""},           // the later exact key, null: empty
      {R"({"image":5,"Image":"b"})", "b", ""},             // a replaced key's type does not matter
      {R"({"Image":"b","image":5})", "b", ""},             // nor does a losing one's
      {R"({"Extra":{"deep":[1,2,{"x":null}]},"Image":"b"})", "b", ""},
      {R"({"Image":5})", "", "json: cannot unmarshal number 5 into Go value of type string (field ImageResolveSpec.Image)"},
      {R"({"Image":5,"PlainHTTP":"x"})", "", "json: cannot unmarshal string into Go value of type bool"},  // field order
      {R"({"Image":5} x)", "", "invalid character 'x' after top-level value"},  // syntax before type
      {R"({"Auth":[]})", "", "json: cannot unmarshal array into Go value of type struct protocol.Credentials"},
      {R"({"ProxyConfig":{"CGI":1}})", "", "json: cannot unmarshal number 1 into Go value of type bool"},
      {"[]", "", "json: cannot unmarshal array into Go value of type protocol.ImageResolveSpec"},
      {"null", "", ""},
      {"", "", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Body);
    ImageResolveSpec s;
    base::Error e = Decode(c.Body, s);
    if (*c.Err) {
      ASSERT_TRUE(e);
      EXPECT_EQ(e.Text().rfind(c.Err, 0), 0u) << e.Text();
    } else {
      ASSERT_FALSE(e) << e.Text();
      EXPECT_EQ(s.Image, c.Image);
    }
  }
}

TEST(Records, PullSpecLayersAndListCaps) {
  ImagePullSpec p;
  ASSERT_FALSE(Decode(R"({"Image":"h/a:b","TargetPath":"/t","Layers":[
      {"Diff":{"mediaType":"m","digest":"sha256:cd","size":-1,"urls":["u"],"annotations":{"k":"v","k2":"w"},
               "data":"aGk=","platform":{"architecture":"amd64","os":"linux","os.features":["f"]},"artifactType":"t"},
       "blob":{"MEDIATYPE":"g","digest":"sha256:ab","size":10}},
      null, {}]})", p));
  ASSERT_EQ(p.Layers.size(), 3u);
  EXPECT_EQ(Encode(p.Layers),
            R"([{"Diff":{"mediaType":"m","digest":"sha256:cd","size":-1,"urls":["u"],"annotations":{"k":"v","k2":"w"},)"
            R"("data":"aGk=","platform":{"architecture":"amd64","os":"linux","os.features":["f"]},"artifactType":"t"},)"
            R"("Blob":{"mediaType":"g","digest":"sha256:ab","size":10}},)"
            R"({"Diff":{"mediaType":"","digest":"","size":0},"Blob":{"mediaType":"","digest":"","size":0}},)"
            R"({"Diff":{"mediaType":"","digest":"","size":0},"Blob":{"mediaType":"","digest":"","size":0}}])");
  ImagePullSpec bad;
  EXPECT_TRUE(Decode(R"({"Layers":[{"Blob":{"data":"***"}}]})", bad));
  EXPECT_TRUE(Decode(R"({"Layers":[{"Blob":{"size":1.5}}]})", bad));

  auto list = [](size_t n, const std::string& item) {
    std::string s = "[";
    for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + item;
    return s + "]";
  };
  std::vector<std::string> paths;
  EXPECT_FALSE(Decode(list(kMaxRequestListEntries, "\"/m\""), paths));
  EXPECT_EQ(paths.size(), kMaxRequestListEntries);
  base::Error e = Decode(list(kMaxRequestListEntries + 1, "\"/m\""), paths);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "json: too many entries in []string (more than 4096)");
  ImagePullSpec many;
  e = Decode("{\"Layers\":" + list(kMaxRequestListEntries + 1, "{}") + "}", many);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "json: too many entries in ImagePullSpec.Layers (more than 4096)");
  NetConfigSpec net;
  EXPECT_TRUE(Decode("{\"DNSSearchDomains\":" + list(kMaxRequestListEntries + 1, "\"d\"") + "}", net));
  std::vector<DiskMountInfo> disks;
  EXPECT_TRUE(Decode("[{\"MkfsOptions\":" + list(kMaxRequestListEntries + 1, "\"-F\"") + "}]", disks));
}

// A request record printed into a log line shows no password: neither the
// registry's, nor the one in the reference, nor a proxy's.
TEST(Records, PrintedWithoutSecrets) {
  ImagePullSpec spec;
  spec.Image = "user:pa55/word@127.0.0.1:5000/x:v1";
  spec.Auth.UserName = "user";
  spec.Auth.Password = "s3cret";
  spec.ProxyConfig = ProxyConfig{"http://pu:pr0xypw@127.0.0.1:3128", "pu:pr0xypw@127.0.0.1:3129", "", false};
  std::string printed = base::Sprintf("{:+} {}", spec, static_cast<const TransportConfig&>(spec));
  EXPECT_EQ(printed.find("pa55"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("s3cret"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("pr0xypw"), std::string::npos) << printed;
  EXPECT_NE(printed.find("{TransportConfig:{Auth:{UserName:user Password:xxxxx} PlainHTTP:false"), std::string::npos)
      << printed;
}

}  // namespace
}  // namespace korvane::api::protocol
