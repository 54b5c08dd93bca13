// `vallow info --json`: the document carries the figures of the text report
// of the same database (compared line by line), as numbers, and a failure
// prints no document, only the error on standard error.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/temp_dir_testutil.h"
#include "db.h"
#include "options.h"
#include "txn.h"
#include "vallow/run_tool_testutil.h"
#include "z/histogram.h"

namespace vallow::cmd {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::RunTool;
using testing::ToolRun;

// Keys "a" (two versions), "bb", "ccc" (deleted) and "big" (its value in
// the value log), and a file the database does not know.
class InfoJsonTest : public ::testing::Test {
 public:
  // Commits run one after another and each takes the next version: "a" gets 1 and 2, "bb" and
  // "ccc" share 3, the delete of "ccc" gets 4 and "big" gets 5. The tests below depend on these
  // numbers and on the count of six entries, so adding or reordering a commit here changes what
  // they must expect.
  void SetUp() override {
    dir_ = tmp_.Path("db");
    // With a threshold of 64 the 100-byte value of "big" goes to the value log, while the values
    // of one to three bytes stay in the tables.
    auto db = DB::Open(DefaultOptions(dir_).WithValueThreshold(64).WithLogger(nullptr));
    ASSERT_TRUE(db.ok()) << db.status();
    // The two writes of "a" need separate transactions, because one transaction would leave a
    // single version of the key.
    for (const auto& fn : std::vector<std::function<Status(Txn*)>>{
             [](Txn* t) { return t->Set("a", "1"); },
             [](Txn* t) { return t->Set("a", "22"); },
             [](Txn* t) {
               Status st = t->Set("bb", "333");
               return st.ok() ? t->Set("ccc", "x") : st;
             },
             [](Txn* t) { return t->Delete("ccc"); },
             [](Txn* t) { return t->Set("big", std::string(100, 'v')); },
         }) {
      Status st = (*db)->Update(fn);
      ASSERT_TRUE(st.ok()) << st;
    }
    // The tool opens this directory itself, so the database has to be closed before the first run.
    ASSERT_TRUE((*db)->Close().ok());
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the tool looks at it.
    std::ofstream(dir_ + "/notes.txt") << "not a database file";
  }

  ToolRun Info(std::vector<std::string> extra) {
    std::vector<std::string> args = {"info", "--dir", dir_, "--debug-addr", ""};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunTool(args);
  }

  TempDir tmp_;
  std::string dir_;
};

// Looks for a plain substring, so neither the position nor the number of occurrences is checked. A
// miss is not fatal, which lets one run list several missing lines.
void ExpectIn(const std::string& text, const std::string& want) {
  EXPECT_NE(text.find(want), std::string::npos) << "missing: " << want << "\n" << text;
}

// Runs the tool twice with the same flags, once for text and once for JSON, then formats the JSON
// figures the way the text report does and searches the text for the resulting lines. The widths
// and precisions in the patterns must therefore follow the text report exactly.
TEST_F(InfoJsonTest, CarriesTheFiguresOfTheTextReport) {
  const std::vector<std::string> flags = {"--show-tables", "--histogram", "--show-keys",
                                          "--history"};
  ToolRun text = Info(flags);
  ASSERT_EQ(text.status, 0) << text.out << text.err;
  std::vector<std::string> jsonFlags = flags;
  jsonFlags.push_back("--json");
  ToolRun run = Info(jsonFlags);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  json j;
  // The parser throws on malformed input and also on anything after the document, so this shows
  // that standard output holds one JSON document and nothing else.
  ASSERT_NO_THROW(j = json::parse(run.out)) << run.out;
  const std::string& t = text.out;

  // Manifest, levels, tables and value-log files.
  const json& m = j.at("manifest");
  // Here and below, at() throws when a key is missing, so a renamed or dropped field fails the
  // test instead of being read as a default.
  EXPECT_FALSE(m.at("missing").get<bool>());
  EXPECT_FALSE(m.at("truncated").get<bool>());
  // A manifest without a torn tail is valid to its last byte, so both lengths agree.
  EXPECT_EQ(m.at("size"), m.at("valid_size"));
  ExpectIn(t, fmt::format("] {:<12} {:>6} MA\n", "MANIFEST", z::IBytes(m.at("size"))));
  // Counted across the levels and compared later with the number of entries under "table_details".
  int tables = 0;
  for (const json& level : j.at("levels")) {
    const int l = level.at("level");
    ExpectIn(t, fmt::format("Level {} size: {:>12}\n", l, z::IBytes(level.at("size"))));
    for (const json& table : level.at("tables")) {
      // A formatted size such as "2.0 KiB" would arrive as a string; this requires a real number.
      ASSERT_TRUE(table.at("size").is_number_unsigned()) << table;
      ExpectIn(t, fmt::format("] {:<12} {:>6} L{} \n", table.at("name").get<std::string>(),
                              z::IBytes(table.at("size")), l));
      tables++;
    }
  }
  // Without this check an empty level list would let the loop above pass without comparing a
  // single table.
  EXPECT_GT(tables, 0);
  ASSERT_FALSE(j.at("value_logs").empty());
  for (const json& v : j.at("value_logs")) {
    ExpectIn(t, fmt::format("] {:<12} {:>6} VL\n", v.at("name").get<std::string>(),
                            z::IBytes(v.at("size"))));
  }
  // Files the manifest does not name, among them ours.
  bool notes = false;
  for (const json& e : j.at("extra")) {
    ExpectIn(t, fmt::format("] {:<12} {:>6}\n", e.at("name").get<std::string>(),
                            z::IBytes(e.at("size"))));
    notes = notes || e.at("name") == "notes.txt";
  }
  EXPECT_TRUE(notes) << j.at("extra");

  // Summary and abnormalities.
  const json& s = j.at("summary");
  ExpectIn(t, fmt::format("Total SST size: {:>10}\n", z::IBytes(s.at("total_sst_size"))));
  ExpectIn(t, fmt::format("Value log size: {:>10}\n", z::IBytes(s.at("value_log_size"))));
  const json& a = j.at("abnormalities");
  // The stray notes.txt alone is enough to make the directory abnormal.
  EXPECT_FALSE(a.at("none").get<bool>());
  EXPECT_EQ(a.at("extra_files").get<size_t>(), j.at("extra").size());
  // The text report uses the singular for a count of one ("1 extra file."), so this plural pattern
  // matches only while no count is one. It relies on the directory holding another extra file
  // besides notes.txt.
  ExpectIn(t, fmt::format("\nAbnormalities:\n{} extra files.\n{} missing files.\n"
                          "{} empty files.\n{} truncated manifests.\n",
                          a.at("extra_files").get<int>(), a.at("missing_files").get<int>(),
                          a.at("empty_files").get<int>(), a.at("truncated_manifests").get<int>()));

  // Table details.
  const json& d = j.at("table_details");
  ASSERT_EQ(d.at("tables").size(), static_cast<size_t>(tables));
  for (const json& tb : d.at("tables")) {
    // Ratios are rounded to two decimals here because the JSON numbers may carry more digits. The
    // pattern stops before the key range, which is not compared.
    ExpectIn(t, fmt::format(
                    "SSTable [L{}, {:03d}, {:07d}] [{:.2f}, {:.2f}, {}, {}, {}]",
                    tb.at("level").get<int>(), tb.at("id").get<uint64_t>(),
                    tb.at("key_count").get<uint64_t>(), tb.at("compression_ratio").get<double>(),
                    tb.at("stale_data_ratio").get<double>(), z::IBytes(tb.at("uncompressed_size")),
                    z::IBytes(tb.at("index_size")), z::IBytes(tb.at("bloom_filter_size"))));
  }
  ExpectIn(t, fmt::format("Total Index Size: {}\n", z::IBytes(d.at("total_index_size"))));
  ExpectIn(t,
           fmt::format("Total BloomFilter Size: {}\n", z::IBytes(d.at("total_bloom_filter_size"))));
  ExpectIn(t, fmt::format("Mean Compression Ratio: {:.2f}\n",
                          d.at("mean_compression_ratio").get<double>()));

  // Histograms.
  const json& h = j.at("histogram");
  for (const char* which : {"key_sizes", "value_sizes"}) {
    const json& hist = h.at(which);
    ExpectIn(t, fmt::format("Total count: {}\nMin value: {}\nMax value: {}\nMean: {:.2f}\n",
                            hist.at("total_count").get<int64_t>(), hist.at("min").get<int64_t>(),
                            hist.at("max").get<int64_t>(), hist.at("mean").get<double>()));
    for (const json& bin : hist.at("bins")) {
      // A null upper bound marks the open last bin. It has to be ruled out first, since reading
      // null as an integer below would throw.
      ASSERT_FALSE(bin.at("high").is_null()) << "no size here reaches the open bin";
      ExpectIn(t, fmt::format("[{:10d}, {:10d}) {:9d}\n", bin.at("low").get<int64_t>(),
                              bin.at("high").get<int64_t>(), bin.at("count").get<int64_t>()));
    }
  }
  // The live keys are "a", "bb" and "big". The deleted "ccc" and the older version of "a" are not
  // counted, although --history is among the flags.
  EXPECT_EQ(h.at("key_sizes").at("total_count"), 3);

  // Keys, every version.
  const json& k = j.at("keys");
  // Two versions of "a", one of "bb", the write and the delete of "ccc", and one of "big" make
  // six.
  EXPECT_EQ(k.at("list").size(), 6u);
  for (const json& key : k.at("list")) {
    // The markers are appended in the order of the text line, {deleted} before {discard}, and the
    // line break added at the end proves that no further marker follows.
    std::string line = fmt::format("Key: {}\tversion: {}\tsize: {}\tmeta: b{:04b}",
                                   key.at("key").get<std::string>(), key.at("version").get<int>(),
                                   key.at("size").get<int64_t>(), key.at("user_meta").get<int>());
    if (key.at("deleted").get<bool>()) line += "\t{deleted}";
    if (key.at("discard_earlier_versions").get<bool>()) line += "\t{discard}";
    ExpectIn(t, line + "\n");
  }
  ExpectIn(t, fmt::format("Total Number of keys: {}\nTotal Size of key-value pairs: {}\n",
                          k.at("total_keys").get<int64_t>(), k.at("total_size").get<int64_t>()));
}

TEST_F(InfoJsonTest, LookupAndDiscard) {
  // Keys are given in hex, so 61 is "a". With --history both versions come back, newest first, and
  // the values are in hex too.
  ToolRun run = Info({"--lookup", "61", "--history", "--json"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const json versions = json::parse(run.out).at("lookup");
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0].at("version"), 2);
  EXPECT_EQ(versions[0].at("value"), "3232");  // "22"
  EXPECT_EQ(versions[1].at("version"), 1);
  EXPECT_EQ(versions[1].at("value"), "31");

  run = Info({"--discard", "--json"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const json doc = json::parse(run.out);
  EXPECT_TRUE(doc.at("discard").is_array()) << doc;
  EXPECT_FALSE(doc.contains("levels")) << "--discard prints the discard statistics alone";
}

// No document on a failure: the error alone, on standard error, status 1.
// The last case removes the manifest for good.
TEST_F(InfoJsonTest, FailuresPrintNoDocument) {
  // The setup step may be null, and the error is a substring expected on standard error.
  struct Case {
    const char* name;
    std::function<void(InfoJsonTest*)> setup;
    std::vector<std::string> args;
    std::string error;
  };
  // 7a7a is valid hex for "zz", a key that was never written, while xyz is not hex at all. All
  // cases share one directory, so a case that damages it has to stay behind those that need it
  // whole.
  const std::vector<Case> cases = {
      {"missing key", nullptr, {"--json", "--lookup", "7a7a"}, "Unable to rewind to key:"},
      {"bad prefix", nullptr, {"--json", "--with-prefix", "xyz"}, "failed to decode hex prefix"},
      {"no manifest",
       [](InfoJsonTest* f) { fs::remove(f->dir_ + "/MANIFEST"); },
       {"--json"},
       "failed to print information in MANIFEST file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.setup) c.setup(this);
    ToolRun run = Info(c.args);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    // Output must be completely empty, so the tool may not start writing a document before it
    // knows that the run succeeds.
    EXPECT_EQ(run.out, "");
    ExpectIn(run.err, c.error);
  }
}

}  // namespace
}  // namespace vallow::cmd
