// The memory monitor's marks and its handling of bad statm data.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/log.h"
#include "app/memory.h"

namespace korvane::app {
namespace {

TEST(MemoryMonitor, MarksAndMalformedData) {
  struct Case {
    const char* Statm;
    bool Report;
    const char* Error;  // expected error line, or nullptr
  };
  const Case cases[] = {
      {"1000 6401 300 10 0 500 0\n", true, nullptr},
      {"1000 10241 300 10 0 500 0\n", true, nullptr},
      {"1000 6400 300 10 0 500 0\n", false, nullptr},
      {"1000 10240 300 10 0 500 0\n", true, nullptr},
      {"oneword\n", false, "Invalid statm data oneword"},
      {"1000 x12 3\n", false, "Invalid statm data 1000 x12 3"},
      {"", false, nullptr},
  };
  std::string path = ::testing::TempDir() + "statm";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Statm);
    std::ofstream(path, std::ios::trunc) << c.Statm;
    std::vector<std::string> lines;
    log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
    log::SetLevel(log::Level::Debug);
    MemoryPass(path);
    log::SetSink(nullptr);
    bool warned = false;
    for (const auto& l : lines) {
      if (l.find("level=warning") != std::string::npos) {
        warned = true;
        std::string statm(c.Statm);
        statm.pop_back();
        EXPECT_NE(l.find("msg=\"" + path + " " + statm + ", malloc stats {Arena:"), std::string::npos) << l;
      }
    }
    EXPECT_EQ(warned, c.Report);
    if (c.Error) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(std::string("level=error msg=\"") + c.Error + "\""), std::string::npos) << lines[0];
    }
    if (std::string(c.Statm).empty()) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find("Failed to read " + path), std::string::npos);
    }
  }
}

// The monitor makes a pass at once and then one per period until its
// context is done; being cancelled ends the period's wait at once, so the
// service can join the monitor at shutdown.
TEST(MemoryMonitor, RunsUntilItsContextIsDone) {
  std::string path = ::testing::TempDir() + "statm-monitor";
  std::ofstream(path, std::ios::trunc) << "1000 6401 300 10 0 500 0\n";
  std::mutex mu;
  std::condition_variable cv;
  int passes = 0;
  log::SetLevel(log::Level::Debug);
  log::SetSink([&](std::string_view l) {
    if (l.find("level=warning") == std::string_view::npos) return;
    std::lock_guard<std::mutex> g(mu);
    ++passes;
    cv.notify_all();
  });
  const base::Context ctx = base::Context::Background().WithCancel();
  std::thread monitor([&] { DumpMemoryStats(ctx, std::chrono::hours(1), path); });
  {
    std::unique_lock<std::mutex> l(mu);
    EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return passes >= 1; }));
  }
  ctx.Cancel();
  monitor.join();  // well before the hour is up
  EXPECT_EQ(passes, 1);
  DumpMemoryStats(ctx, std::chrono::hours(1), path);  // done already: one pass, then back
  EXPECT_EQ(passes, 2);
  log::SetSink(nullptr);
}

}  // namespace
}  // namespace korvane::app
