#include "vallow/stderr_line.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vallow::cmd {
namespace {

// Log lines written while a progress line is shown go above it, and the
// progress line is drawn again below them; once finished, nothing is redrawn.
TEST(StderrLineTest, WholeLinesGoAboveTheShownLine) {
  std::vector<std::string> out;
  StderrLine line([&](std::string_view s) { out.emplace_back(s); });
  line.WriteLine("before");
  line.Show("backup: 1.0 MiB");
  line.WriteLine("vallow 2026/12/20 10:00:00 INFO: a log line\n");
  line.Show("backup: 2.0 MiB");
  line.Finish("backup: done");
  line.WriteLine("after");
  EXPECT_EQ(out, (std::vector<std::string>{
                     "before\n",
                     "\rbackup: 1.0 MiB\x1b[K",
                     "\r\x1b[Kvallow 2026/12/20 10:00:00 INFO: a log line\nbackup: 1.0 MiB\x1b[K",
                     "\rbackup: 2.0 MiB\x1b[K",
                     "\rbackup: done\x1b[K\n",
                     "after\n",
                 }));
}

TEST(StderrLineTest, LoggerWritesTheDefaultLinesAtItsLevel) {
  std::vector<std::string> out;
  StderrLine line([&](std::string_view s) { out.emplace_back(s); });
  StderrLineLog log(LoggingLevel::WARNING, &line);
  log.Infof("not {}", "written");
  log.Warningf("disk {}% full", 91);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].rfind("vallow ", 0), 0u) << out[0];
  EXPECT_NE(out[0].find(" WARNING: disk 91% full\n"), std::string::npos) << out[0];
  EXPECT_EQ(log.ToString(), "{level:WARNING}");
}

// Lines from several threads beside a ticking progress stay whole: every
// write is one whole line above the shown line, or the shown line itself.
TEST(StderrLineTest, ConcurrentWritersNeverSplitALine) {
  std::vector<std::string> out;
  StderrLine line([&](std::string_view s) { out.emplace_back(s); });
  line.Show("p0");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&line, t] {
      for (int i = 0; i < 50; ++i) {
        if (t == 0) {
          line.Show("p" + std::to_string(i));
        } else {
          line.WriteLine("log " + std::to_string(t));
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (size_t i = 1; i < out.size(); ++i) {
    const std::string& s = out[i];
    const bool shown = s.rfind("\rp", 0) == 0 && s.find('\n') == std::string::npos;
    const bool logged = s.rfind("\r\x1b[Klog ", 0) == 0 && s.find("\np") != std::string::npos;
    EXPECT_TRUE(shown || logged) << i << ": " << s;
  }
}

}  // namespace
}  // namespace vallow::cmd
