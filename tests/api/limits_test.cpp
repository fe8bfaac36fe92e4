// The server's limit values and their overrides ("name=value,...").
#include <gtest/gtest.h>

#include "api/limits.h"
#include "api/reader.h"

namespace korvane::api {
namespace {

TEST(Limits, ServiceValuesAndOverrides) {
  Limits l;
  EXPECT_EQ(l.HeaderTimeout, std::chrono::seconds(1));
  EXPECT_EQ(l.BodyTimeout, std::chrono::seconds(30));
  EXPECT_EQ(l.IdleTimeout, std::chrono::minutes(3));
  EXPECT_EQ(l.WriteTimeout, std::chrono::seconds(30));
  EXPECT_EQ(l.MaxHeaderBytes, 64u * 1024);
  EXPECT_EQ(l.MaxBodyBytes, 32u << 20);
  EXPECT_EQ(l.MaxConns, 4096u);
  EXPECT_EQ(l.MaxBufferedBytes, 16u << 20);
  EXPECT_EQ(l.StopGrace, std::chrono::seconds(5));
  ASSERT_EQ(l.Lanes.size(), 1u);
  EXPECT_EQ(l.Lanes[0].Name, "all");
  EXPECT_TRUE(l.Lanes[0].Paths.empty());
  EXPECT_EQ(ReadLimits().MaxHeaderBytes, l.MaxHeaderBytes);
  EXPECT_EQ(ReadLimits().MaxBodyBytes, l.MaxBodyBytes);

  l.Lanes.push_back(Lane{"resolve", {"/image/resolve"}, 8, 2048});
  ASSERT_FALSE(ParseLimits("bodyTimeout=250,idleTimeout=100,maxConns=4,maxBodyBytes=1024,stopGrace=300,"
                           "maxBufferedBytes=5000,resolve.workers=2,resolve.queue=0,all.queue=9", l));
  EXPECT_EQ(l.BodyTimeout, std::chrono::milliseconds(250));
  EXPECT_EQ(l.IdleTimeout, std::chrono::milliseconds(100));
  EXPECT_EQ(l.MaxConns, 4u);
  EXPECT_EQ(l.MaxBodyBytes, 1024u);
  EXPECT_EQ(l.StopGrace, std::chrono::milliseconds(300));
  EXPECT_EQ(l.MaxBufferedBytes, 5000u);
  EXPECT_EQ(l.Lanes[1].Workers, 2u);
  EXPECT_EQ(l.Lanes[1].Queue, 0u) << "a lane may refuse whatever finds its threads busy";
  EXPECT_EQ(l.Lanes[0].Queue, 9u);
  EXPECT_EQ(l.Lanes[0].Workers, 16u);
  for (const char* bad : {"bodyTimeout", "nosuch=1", "maxConns=0", "bodyTimeout=-1", "bodyTimeout=1x",
                          "resolve.workers=0", "pull.workers=1", "resolve.threads=1", "resolve=1", ".workers=1",
                          "bodyTimeout=1,resolve.workers=0"}) {
    Limits before = l;
    EXPECT_TRUE(ParseLimits(bad, l)) << bad;
    EXPECT_EQ(l.BodyTimeout, before.BodyTimeout) << bad;
    EXPECT_EQ(l.MaxConns, before.MaxConns) << bad;
    EXPECT_EQ(l.Lanes[1].Workers, before.Lanes[1].Workers) << bad;
  }
}

}  // namespace
}  // namespace korvane::api
