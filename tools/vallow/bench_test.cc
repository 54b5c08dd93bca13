// Runs the built tool's benchmark commands on small databases and checks
// their reports, their refusals of bad flags, and the debug listener that
// runs beside every command.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/temp_dir_testutil.h"
#include "vallow/debug_http_testutil.h"
#include "vallow/run_tool_testutil.h"

namespace {

using vallow::TempDir;
using vallow::cmd::testing::HttpGet;
using vallow::cmd::testing::LastPort;
using vallow::cmd::testing::RunningTool;
using vallow::cmd::testing::RunTool;
using vallow::cmd::testing::StripDiagnostics;
using vallow::cmd::testing::ToolRun;

// The lines of `text` that match `re` as a whole.
std::vector<std::string> Matching(const std::string& text, const std::string& re) {
  std::vector<std::string> out;
  std::istringstream in(text);
  const std::regex r(re);
  for (std::string line; std::getline(in, line);) {
    if (std::regex_match(line, r)) out.push_back(line);
  }
  return out;
}

const std::string kSize = R"([0-9]+(\.[0-9])? (B|KiB|MiB|GiB))";
const std::string kBanner(57, '*');

std::string Throughput(const std::string& prefix, const std::string& verb,
                       const std::string& entries) {
  return prefix + R"(Time elapsed: ([0-9]{2,}h)?([0-9]{2}m)?[0-9]{2}s, bytes )" + verb + ": " +
         kSize + ", speed: " + kSize + "/sec, entries " + verb + ": " + entries +
         R"(, speed: [0-9]+/sec)";
}

TEST(BenchmarkCommands, WriteThenReadTheSameDirectory) {
  TempDir tmp;
  const std::string dir = tmp.Path("db");
  ToolRun w = RunTool({"benchmark", "write", "--dir", dir, "-m", "0.002", "-k", "16", "--val-size",
                       "64", "--show-dir", "--show-keys", "--gc-every", "50ms"});
  ASSERT_EQ(w.status, 0) << w.out << w.err;
  EXPECT_EQ(w.out.rfind("Opening vallow with options = {Dir:" + dir + " ", 0), 0u) << w.out;
  EXPECT_NE(w.out.find(kBanner + "\nStarting to benchmark Writes\n" + kBanner + "\n"),
            std::string::npos);
  // The closing line counts every key.
  EXPECT_FALSE(
      Matching(w.out, Throughput(R"(\[WRITE\] )", "written", "2000") + ", jemalloc: " + kSize)
          .empty())
      << w.out;
  EXPECT_NE(w.out.find("Level 0 ["), std::string::npos);
  EXPECT_NE(w.err.find("DB.Close. Error: <nil>. Time taken to close: "), std::string::npos);
  EXPECT_NE(w.err.find("Num Allocated Bytes at program end: 0 B\n"), std::string::npos) << w.err;

  ToolRun r =
      RunTool({"benchmark", "read", "--dir", dir, "-d", "1s", "-g", "4", "--sample-size", "500"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("ReadOnly:true"), std::string::npos);
  EXPECT_NE(r.out.find(kBanner + "\nStarting to benchmark Reads\n" + kBanner + "\n"),
            std::string::npos);
  EXPECT_EQ(Matching(r.out, "Total Sampled Keys: 500, read in time: .+").size(), 1u) << r.out;
  std::vector<std::string> reads =
      Matching(r.out, Throughput(R"(\[READ\] )", "read", "[1-9][0-9]*"));
  EXPECT_FALSE(reads.empty()) << r.out;

  ToolRun scan = RunTool({"benchmark", "read", "--dir", dir, "--full-scan"});
  ASSERT_EQ(scan.status, 0) << scan.out << scan.err;
  EXPECT_FALSE(Matching(scan.out, Throughput("", "read", "2000")).empty()) << scan.out;

  ToolRun pick = RunTool({"benchmark", "picktable", "--dir", dir, "--sample-size", "50"});
  ASSERT_EQ(pick.status, 0) << pick.out << pick.err;
  EXPECT_EQ(Matching(pick.out, "Created [1-9][0-9]* mock tables.").size(), 1u) << pick.out;
  EXPECT_NE(pick.out.find("Running benchmark...\n***** BenchmarkPickTables *****\n"),
            std::string::npos);
  EXPECT_EQ(Matching(pick.out, "[1-9][0-9]*\t[0-9]+ ns/op").size(), 1u) << pick.out;
  EXPECT_NE(pick.out.find("\n" + std::string(31, '*') + "\n"), std::string::npos);

  // Bad flags fail before anything is opened: one error line, exit 1, and
  // the stored keys are all still there.
  struct Bad {
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Bad> bad = {
      {{"benchmark", "write", "-k", "0"}, "--key-size must be at least 1"},
      {{"benchmark", "write", "--val-size", "-3"}, "--val-size must be at least 1"},
      {{"benchmark", "write", "-m", "-1"}, "--keys-mil"},
      {{"benchmark", "write", "--block-cache-mb", "-1"}, "--block-cache-mb"},
      {{"benchmark", "write", "--dropall", "-1s"}, "--dropall must not be negative"},
      {{"benchmark", "write", "-g", "-5m"}, "--gc-every must not be negative"},
      {{"benchmark", "read", "-g", "0"}, "--goroutines must be at least 1"},
      {{"benchmark", "read", "--sample-size", "-1"}, "--sample-size"},
      {{"benchmark", "read", "--index-cache", "-2"}, "--index-cache"},
      {{"benchmark", "read", "-d", "-1s"}, "--duration must not be negative"},
      {{"benchmark", "picktable", "--sample-size", "-1"}, "--sample-size"},
  };
  for (Bad b : bad) {
    b.args.insert(b.args.end(), {"--dir", dir});
    ToolRun run = RunTool(b.args);
    EXPECT_EQ(run.status, 1) << b.want;
    EXPECT_NE(run.out.find(b.want), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
  }
  scan = RunTool({"benchmark", "read", "--dir", dir, "--full-scan"});
  EXPECT_FALSE(Matching(scan.out, Throughput("", "read", "2000")).empty()) << scan.out;
}

TEST(BenchmarkCommands, EmptyAndMissingDatabases) {
  TempDir tmp;
  const std::string dir = tmp.Path("db");
  ToolRun w = RunTool({"benchmark", "write", "--dir", dir, "-m", "0"});
  ASSERT_EQ(w.status, 0) << w.out << w.err;
  ToolRun r = RunTool({"benchmark", "read", "--dir", dir, "-d", "1s"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Total Sampled Keys: 0, read in time: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("DB is empty, hence returning\n"), std::string::npos) << r.out;

  for (const char* cmd : {"read", "picktable"}) {
    ToolRun run = RunTool({"benchmark", cmd, "--dir", tmp.Path("missing")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out.rfind("Opening vallow with options = ", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("\nunable to open DB err: "), std::string::npos) << run.out;
  }
}

// The background drops run beside the writer; their lines show they ran.
TEST(BenchmarkCommands, DropTasksRunBesideTheWriter) {
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{"--dropall", "100ms"}, {"[DropAll] Started\n", "[DropAll] Successful\n"}},
      {{"--drop-prefix", "100ms"}, {"[DropPrefix] Started\n", "[DropPrefix] Successful\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags[0]);
    TempDir tmp;
    std::vector<std::string> args = {"benchmark", "write", "--dir", tmp.Path("db"), "-m", "0.2"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    ToolRun run = RunTool(args);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    for (const std::string& w : c.want) EXPECT_NE(run.out.find(w), std::string::npos) << run.out;
  }
}

// Sorted mode splits the keys into four ranges, one stream each, and loads
// them through the stream writer: every key arrives once.
TEST(BenchmarkCommands, SortedModeWritesFourStreams) {
  struct Case {
    std::string keysMil;
    std::string width;
    std::string count;
  };
  for (const Case& c : std::vector<Case>{{"0.000004", "1", "4"}, {"0.002", "500", "2000"}}) {
    SCOPED_TRACE(c.keysMil);
    TempDir tmp;
    const std::string dir = tmp.Path("db");
    ToolRun w = RunTool({"benchmark", "write", "--dir", dir, "-s", "-m", c.keysMil});
    ASSERT_EQ(w.status, 0) << w.out << w.err;
    EXPECT_NE(w.err.find("Max StreamId used: 4. Width: " + c.width + "\n"), std::string::npos)
        << w.err;
    EXPECT_NE(w.err.find("DONE streaming. Flushing...\n"), std::string::npos) << w.err;
    ToolRun scan = RunTool({"benchmark", "read", "--dir", dir, "--full-scan"});
    EXPECT_FALSE(Matching(scan.out, Throughput("", "read", c.count)).empty()) << scan.out;
    // A second load replaces the first: the stream writer drops what was
    // there, so the count stays.
    ToolRun again = RunTool({"benchmark", "write", "--dir", dir, "-s", "-m", c.keysMil});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    scan = RunTool({"benchmark", "read", "--dir", dir, "--full-scan"});
    EXPECT_FALSE(Matching(scan.out, Throughput("", "read", c.count)).empty()) << scan.out;
  }
}

// ---- The debug listener ----

// The sockets listening on `port`: local address (hex, as /proc/net/tcp
// shows it, "0100007F" for 127.0.0.1) to the sockets' inodes. Other tests
// running at the same time may listen on the same port, at another address
// or, once a command has ended, at the same one.
std::map<std::string, std::set<std::string>> ListeningAddrs(int port) {
  std::map<std::string, std::set<std::string>> out;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  char want[8];
  std::snprintf(want, sizeof(want), "%04X", port);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
        inode;
    if (state == "0A" && local.substr(local.find(':') + 1) == want) {
      out[local.substr(0, local.find(':'))].insert(inode);
    }
  }
  return out;
}

TEST(DebugListener, ServesMetricsOnLoopbackWhileACommandRuns) {
  TempDir tmp;
  const std::string dir = tmp.Path("db");
  ASSERT_EQ(RunTool({"benchmark", "write", "--dir", dir, "-m", "0.001", "--debug-addr", ""}).status,
            0);

  struct Case {
    std::vector<std::string> flag;
    std::string host;
    std::string hexAddr;  // as /proc/net/tcp shows it
  };
  const std::vector<Case> cases = {
      {{}, "127.0.0.1", "0100007F"},
      {{"--debug-addr", "127.0.0.2"}, "127.0.0.2", "0200007F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    std::vector<std::string> args = {"benchmark", "read", "--dir", dir, "-d", "3s", "-g", "1"};
    args.insert(args.end(), c.flag.begin(), c.flag.end());
    RunningTool tool(args, tmp.Path("out"));
    // The port is the last one announced once nothing more comes for a while.
    std::string body;
    int port = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (body.empty() && std::chrono::steady_clock::now() < end) {
      // Whatever comes within 200 ms (less only when the tool ends).
      tool.ReadUntil([](const std::string&) { return false; }, std::chrono::milliseconds(200));
      port = LastPort(tool.err());
      if (port != 0) body = HttpGet(c.host, port, "/debug/vars");
    }
    ASSERT_NE(port, 0) << tool.err();
    nlohmann::json vars = nlohmann::json::parse(body, nullptr, false);
    ASSERT_TRUE(vars.is_object()) << body;
    EXPECT_TRUE(vars.contains("vallow_get_num_user")) << body;
    // The same metrics in the Prometheus text format.
    const std::string prom = HttpGet(c.host, port, "/metrics");
    EXPECT_NE(prom.find("# TYPE vallow_get_num_user_total counter\nvallow_get_num_user_total "),
              std::string::npos)
        << prom;
    const auto listening = ListeningAddrs(port);
    ASSERT_EQ(listening.count(c.hexAddr), 1u);
    EXPECT_EQ(listening.count("00000000"), 0u);  // never every interface
    const std::set<std::string> ours = listening.at(c.hexAddr);
    EXPECT_EQ(tool.Wait(), 0) << tool.err();
    // Stopped and joined with the command: the socket it listened on is gone
    // (another test's command may listen at the same address by now).
    for (const auto& [addr, inodes] : ListeningAddrs(port)) {
      for (const std::string& inode : ours) EXPECT_EQ(inodes.count(inode), 0u) << addr;
    }
    EXPECT_NE(tool.err().find("Num Allocated Bytes at program end: "), std::string::npos);
  }
}

TEST(DebugListener, TakesTheNextPortWhenOneIsBusy) {
  // Hold the first port from 8080 on that is free now.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  int port = 8080;
  for (; port <= 9079; port++) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) break;
  }
  ASSERT_LE(port, 9079);
  ASSERT_EQ(listen(holder, 1), 0);

  TempDir tmp;
  const std::string dir = tmp.Path("db");
  ASSERT_EQ(RunTool({"benchmark", "write", "--dir", dir, "-m", "0.001", "--debug-addr", ""}).status,
            0);
  // A command that runs long enough for the listener to get past the busy
  // port.
  RunningTool tool({"benchmark", "read", "--dir", dir, "-d", "1s", "-g", "1"}, tmp.Path("out"));
  EXPECT_EQ(tool.Wait(), 0) << tool.err();
  // The allocator's statistics may come between the two lines.
  const std::string tried =
      "Listening for /debug HTTP requests at port: " + std::to_string(port) + "\n";
  const size_t at = tool.err().find(tried);
  // The tool never listens on the held port. Tests running beside this one
  // may free a lower port meanwhile; otherwise it must have tried ours.
  const int last = LastPort(tool.err());
  EXPECT_NE(last, port) << tool.err();
  if (last > port) {
    ASSERT_NE(at, std::string::npos) << tool.err();
    EXPECT_NE(tool.err().find("Port busy. Trying another one...\n", at), std::string::npos)
        << tool.err();
  }
  close(holder);
  // The command itself ran as usual.
  EXPECT_NE(vallow::cmd::testing::ReadFile(tmp.Path("out")).find("Total Sampled Keys: 1000,"),
            std::string::npos);
}

}  // namespace
