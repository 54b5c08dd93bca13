// The status page of the debug listener, loaded in headless Chromium while a
// command runs: it refreshes from the JSON metrics, and the numbers it shows
// are those of the metrics fetched beside it. Also what it is served with and
// that it needs nothing from outside.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "base/temp_dir_testutil.h"
#include "batch.h"
#include "db.h"
#include "options.h"
#include "vallow/debug_http_testutil.h"
#include "z/histogram.h"

namespace vallow {
namespace {

using cmd::testing::HttpFetch;
using cmd::testing::HttpGet;
using cmd::testing::HttpResponse;
using cmd::testing::LastPort;
using cmd::testing::RunningTool;
using nlohmann::json;

// Debian's chromium on the PATH; "" when absent.
std::string FindChromium() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    for (const char* name : {"chromium", "chromium-browser"}) {
      const std::string p = dirs.substr(start, end - start) + "/" + name;
      if (access(p.c_str(), X_OK) == 0) return p;
    }
    start = end + 1;
  }
  return "";
}

// A database with tables on two levels, several value-log files and garbage
// in them: values overwritten and then compacted away (flatten), then a last
// round left in level 0 (the memtable flushed at close, no compaction then).
void MakeDatabase(const std::string& dir) {
  Options opt = DefaultOptions(dir)
                    .WithMemTableSize(32 << 10)
                    .WithNumMemtables(2)
                    .WithValueThreshold(64)
                    .WithValueLogMaxEntries(400)
                    .WithBaseTableSize(32 << 10)
                    .WithBaseLevelSize(128 << 10)
                    .WithNumLevelZeroTables(2)
                    .WithCompactL0OnClose(false)
                    .WithLogger(nullptr);
  auto db = DB::Open(opt);
  ASSERT_TRUE(db.ok()) << db.status();
  auto write = [&](int n, char fill) {
    std::unique_ptr<WriteBatch> wb = (*db)->NewWriteBatch();
    for (int i = 0; i < n; i++) {
      ASSERT_TRUE(wb->Set("key" + std::to_string(i), std::string(200, fill)).ok());
    }
    ASSERT_TRUE(wb->Flush().ok());
  };
  for (char fill : {'a', 'b', 'c'}) ASSERT_NO_FATAL_FAILURE(write(2000, fill));
  ASSERT_TRUE((*db)->Flatten(1).ok());
  ASSERT_NO_FATAL_FAILURE(write(50, 'd'));
  ASSERT_TRUE((*db)->Close().ok());
}

// Runs chromium on `url` and returns the DOM once the page's timers have run
// for `budgetMs` of virtual time (fetches pause that clock, so the refreshes
// within it complete).
std::string DumpDom(const std::string& chromium, const std::string& url,
                    const std::string& profileDir, int budgetMs) {
  const std::string cmd = chromium +
                          " --headless --no-sandbox --disable-gpu --no-first-run"
                          " --disable-background-networking --disable-component-update"
                          " --user-data-dir=" +
                          profileDir + " --virtual-time-budget=" + std::to_string(budgetMs) +
                          " --dump-dom '" + url + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  std::string out;
  char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::string Unescape(std::string s) {
  const std::pair<const char*, const char*> entities[] = {
      {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&nbsp;", "\xc2\xa0"}, {"&amp;", "&"}};
  for (const auto& [from, to] : entities) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + 1)) {
      s.replace(at, std::string(from).size(), to);
    }
  }
  return s;
}

struct Shown {
  std::string value;  // data-value
  std::string text;
};

// Every shown number of the page, by its data-metric name.
std::map<std::string, Shown> ShownNumbers(const std::string& dom) {
  static const std::regex span(
      R"re(<span data-metric="([^"]*)" data-value="([^"]*)">([^<]*)</span>)re");
  std::map<std::string, Shown> out;
  for (std::sregex_iterator it(dom.begin(), dom.end(), span), end; it != end; ++it) {
    out[Unescape((*it)[1].str())] = {Unescape((*it)[2].str()), Unescape((*it)[3].str())};
  }
  return out;
}

int Refreshes(const std::string& dom) {
  std::smatch m;
  static const std::regex re(R"re(<body data-refreshes="([0-9]+)")re");
  return std::regex_search(dom, m, re) ? std::stoi(m[1].str()) : 0;
}

// What the page shows of the database's state; the same in two fetches of
// the metrics when nothing moved between them.
json State(const json& m) {
  json s;
  for (const char* name :
       {"vallow_size_bytes_level", "vallow_num_tables_level", "vallow_size_bytes_vlog_file",
        "vallow_discard_bytes_vlog_file", "vallow_size_bytes_lsm", "vallow_size_bytes_vlog"}) {
    s[name] = m.value(name, json::object());
  }
  return s;
}

// Counts as the page prints them: digits grouped by commas.
std::string Grouped(int64_t n) {
  std::string d = std::to_string(n), out;
  for (size_t i = 0; i < d.size(); i++) {
    if (i > 0 && (d.size() - i) % 3 == 0) out += ',';
    out += d[i];
  }
  return out;
}

std::string Percent(double r) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%.1f%%", r * 100);
  return buf;
}

// A loopback address of its own: the listener tests beside this one check who
// listens on 127.0.0.1 and 127.0.0.2.
constexpr char kHost[] = "127.0.0.3";

TEST(StatusPage, ShowsTheMetricsInABrowser) {
  const std::string chromium = FindChromium();
  if (chromium.empty()) {
    GTEST_SKIP() << "chromium is not installed (Debian's chromium package; scripts/setup.sh "
                    "installs it): the status page is not checked in a browser";
  }
  TempDir tmp;
  // Names from the database (its file paths) go into the page as text: this
  // one would add an element if inserted as markup.
  const std::string dir = tmp.Path("db <i id=\"injected\">&amp;");
  ASSERT_NO_FATAL_FAILURE(MakeDatabase(dir));

  // Read-write, so that the value log loads its discard statistics; the
  // reads go on beside the page and move the cache and read counters only.
  RunningTool tool({"benchmark", "read", "--dir", dir, "-d", "60s", "-g", "1", "--sample-size",
                    "500", "--read-only=false", "--debug-addr", kHost},
                   tmp.Path("out"));
  // The command would run on for its whole duration after a failed check.
  struct KillAtEnd {
    RunningTool* t;
    ~KillAtEnd() { t->Kill(SIGTERM); }
  } killAtEnd{&tool};
  int port = 0;
  json vars;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    tool.ReadUntil([](const std::string&) { return false; }, std::chrono::milliseconds(200));
    port = LastPort(tool.err());
    if (port == 0) continue;
    vars = json::parse(HttpGet(kHost, port, "/debug/vars"), nullptr, false);
    // The database is open once its files are published.
    if (vars.is_object() && !vars.value("vallow_size_bytes_vlog_file", json::object()).empty()) {
      break;
    }
  }
  ASSERT_TRUE(vars.is_object() && !vars["vallow_size_bytes_vlog_file"].empty()) << tool.err();

  // Served as HTML under a policy that lets it run its own inline code and
  // fetch from its own origin only; nothing in it points elsewhere.
  const HttpResponse page = HttpFetch(kHost, port, "/");
  EXPECT_NE(page.head.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos)
      << page.head;
  EXPECT_NE(page.head.find("Content-Security-Policy: default-src 'self'; "), std::string::npos)
      << page.head;
  for (const char* outside : {"http://", "https://", "//cdn", "src=", "@import", "url("}) {
    EXPECT_EQ(page.body.find(outside), std::string::npos) << outside;
  }

  const std::string url = std::string("http://") + kHost + ":" + std::to_string(port) + "/";
  json before, after;
  std::string dom;
  // A compaction between the page's fetch and ours would move the state;
  // then look again.
  for (int attempt = 0; attempt < 3; attempt++) {
    before = json::parse(HttpGet(kHost, port, "/debug/vars"));
    dom = DumpDom(chromium, url, tmp.Path("profile"), 5000);
    tool.ReadUntil([](const std::string&) { return false; }, std::chrono::milliseconds(10));
    after = json::parse(HttpGet(kHost, port, "/debug/vars"));
    if (State(before) == State(after)) break;
  }
  ASSERT_EQ(State(before), State(after));
  ASSERT_GE(Refreshes(dom), 2) << dom;
  EXPECT_EQ(dom.find("<i id=\"injected\""), std::string::npos);
  const std::map<std::string, Shown> shown = ShownNumbers(dom);

  // Each number the page shows for the state, against the metrics, as raw
  // value and as text.
  struct Want {
    std::string name, value, text;
  };
  std::vector<Want> wants;
  int levelsWithTables = 0;
  for (const auto& [level, tables] : after["vallow_num_tables_level"].items()) {
    const int64_t t = tables.get<int64_t>();
    const int64_t bytes = after["vallow_size_bytes_level"].value(level, int64_t{-1});
    levelsWithTables += t > 0;
    wants.push_back({"level." + level + ".tables", std::to_string(t), Grouped(t)});
    wants.push_back({"level." + level + ".bytes", std::to_string(bytes), z::IBytes(bytes)});
  }
  EXPECT_GE(levelsWithTables, 2) << after.dump();
  int filesWithGarbage = 0;
  for (const auto& [file, size] : after["vallow_size_bytes_vlog_file"].items()) {
    const int64_t s = size.get<int64_t>();
    const int64_t d = after["vallow_discard_bytes_vlog_file"].value(file, int64_t{0});
    filesWithGarbage += d > 0;
    wants.push_back({"vlogfile." + file + ".bytes", std::to_string(s), z::IBytes(s)});
    wants.push_back({"vlogfile." + file + ".discard", std::to_string(d), z::IBytes(d)});
    const double ratio = s > 0 ? std::min(1.0, static_cast<double>(d) / s) : 0;
    const std::string key = "vlogfile." + file + ".ratio";
    ASSERT_EQ(shown.count(key), 1u) << key;
    EXPECT_NEAR(std::stod(shown.at(key).value), ratio, 1e-12) << key;
    EXPECT_EQ(shown.at(key).text, Percent(ratio)) << key;
  }
  EXPECT_GE(after["vallow_size_bytes_vlog_file"].size(), 2u);
  EXPECT_GE(filesWithGarbage, 1) << after.dump();
  int64_t lsm = 0;
  for (const auto& [d, v] : after["vallow_size_bytes_lsm"].items()) lsm += v.get<int64_t>();
  wants.push_back({"lsm.bytes", std::to_string(lsm), z::IBytes(lsm)});
  for (const Want& w : wants) {
    SCOPED_TRACE(w.name);
    ASSERT_EQ(shown.count(w.name), 1u);
    EXPECT_EQ(shown.at(w.name).value, w.value);
    EXPECT_EQ(shown.at(w.name).text, w.text);
  }
  // Nothing shown that the metrics do not hold.
  size_t levelsShown = 0, filesShown = 0;
  for (const auto& [name, s] : shown) {
    levelsShown += name.starts_with("level.");
    filesShown += name.starts_with("vlogfile.");
  }
  EXPECT_EQ(levelsShown, 2 * after["vallow_num_tables_level"].size());
  EXPECT_EQ(filesShown, 3 * after["vallow_size_bytes_vlog_file"].size());

  // Counters that the reads move: the page's value lies between our two
  // fetches, and its ratio is that of the hits and misses it shows.
  auto between = [&](const std::string& shownName, const json& b, const json& a) {
    SCOPED_TRACE(shownName);
    ASSERT_EQ(shown.count(shownName), 1u);
    const int64_t v = std::stoll(shown.at(shownName).value);
    EXPECT_LE(b.get<int64_t>(), v);
    EXPECT_LE(v, a.get<int64_t>());
    EXPECT_EQ(shown.at(shownName).text, Grouped(v));
  };
  between("cache.block.hits", before["vallow_hit_num_cache"]["block"],
          after["vallow_hit_num_cache"]["block"]);
  between("cache.block.misses", before["vallow_miss_num_cache"]["block"],
          after["vallow_miss_num_cache"]["block"]);
  between("total.vallow_iterator_num_user", before["vallow_iterator_num_user"],
          after["vallow_iterator_num_user"]);
  {
    const double h = std::stod(shown.at("cache.block.hits").value);
    const double m = std::stod(shown.at("cache.block.misses").value);
    ASSERT_GT(h + m, 0);
    EXPECT_NEAR(std::stod(shown.at("cache.block.ratio").value), h / (h + m), 1e-12);
    EXPECT_EQ(shown.at("cache.block.ratio").text, Percent(h / (h + m)));
  }
  // After two refreshes every chart has a current rate.
  for (const char* rate : {"rate.write_bytes", "rate.puts", "rate.gets", "rate.iterators"}) {
    SCOPED_TRACE(rate);
    ASSERT_EQ(shown.count(rate), 1u);
    ASSERT_FALSE(shown.at(rate).value.empty());
    EXPECT_GE(std::stod(shown.at(rate).value), 0);
  }
}

}  // namespace
}  // namespace vallow
