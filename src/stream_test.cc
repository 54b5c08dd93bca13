#include "stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/temp_dir_testutil.h"
#include "db.h"
#include "logger.h"
#include "meta.h"
#include "txn.h"
#include "z/buffer.h"

namespace vallow {
namespace {

// Keeps every message, for tests of the progress lines.
class CaptureLog : public Logger {
 public:
  void Log(LoggingLevel, std::string_view msg) override {
    MutexLock l(&mu_);
    lines_.emplace_back(msg);
  }
  std::vector<std::string> lines() {
    MutexLock l(&mu_);
    return lines_;
  }

 private:
  Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

// One streamed record, as a test compares it.
struct Rec {
  std::string key;
  uint64_t version;
  std::string value;
  uint32_t streamId;
  bool done;
};

// A sink that parses every batch; Send runs on one task at a time, and the
// records are read after Orchestrate returned.
struct Sink {
  std::vector<Rec> recs;
  int calls = 0;
  Stream::SendFn fn() {
    return [this](z::Buffer* b) -> Status {
      ++calls;
      vallowpb4::KVList list;
      Status s = BufferToKVList(*b, &list);
      if (!s.ok()) return s;
      for (const auto& kv : list.kv()) {
        recs.push_back({kv.key(), kv.version(), kv.value(), kv.stream_id(), kv.stream_done()});
      }
      return Status();
    };
  }
  // "key@version" of every data record, in stream order.
  std::vector<std::string> Described() const {
    std::vector<std::string> out;
    for (const Rec& r : recs) {
      if (!r.done) out.push_back(r.key + "@" + std::to_string(r.version));
    }
    return out;
  }
};

std::string Key(const std::string& p, int i) {
  char b[32];
  std::snprintf(b, sizeof(b), "%s%06d", p.c_str(), i);
  return b;
}

// A managed database, so that tests fix their versions; small blocks, so
// that a flushed table gives many split keys.
class StreamTest : public ::testing::Test {
 protected:
  virtual Options Opts() {
    return DefaultOptions(dir_.Path(sub_))
        .WithLogger(log_)
        .WithNumVersionsToKeep(10)
        .WithBlockSize(256)
        .WithNumGoroutines(4);
  }
  void Open() {
    auto r = DB::OpenManaged(Opts());
    ASSERT_TRUE(r.ok()) << r.status();
    db_ = std::move(r).value();
  }
  void SetUp() override { Open(); }
  void Reopen() {
    ASSERT_TRUE(db_->Close().ok());
    db_.reset();
    Open();
  }

  struct Write {
    std::string key;
    uint64_t version;
    std::string value;  // with del: ignored
    bool del = false;
    bool discard = false;  // older versions may go
  };
  void Apply(const std::vector<Write>& ws) {
    for (const Write& w : ws) {
      auto txn = db_->NewTransactionAt(w.version, true);
      Status s;
      if (w.del) {
        s = txn->Delete(w.key);
      } else {
        Entry e = NewEntry(w.key, w.value);
        if (w.discard) e.WithDiscard();
        s = txn->SetEntry(std::move(e));
      }
      ASSERT_TRUE(s.ok()) << s;
      ASSERT_TRUE(txn->CommitAt(w.version, nullptr).ok());
    }
  }
  // Keys prefix000000 ... at `version`, in batches.
  void WriteKeys(const std::string& prefix, int n, uint64_t version = 1) {
    for (int i = 0; i < n;) {
      auto txn = db_->NewTransactionAt(version, true);
      for (int j = 0; j < 500 && i < n; ++j, ++i) {
        ASSERT_TRUE(txn->Set(Key(prefix, i), "value-" + std::to_string(i)).ok());
      }
      ASSERT_TRUE(txn->CommitAt(version, nullptr).ok());
    }
  }

  TempDir dir_;
  std::string sub_ = "db";  // the database's directory under dir_
  std::shared_ptr<CaptureLog> log_ = std::make_shared<CaptureLog>();
  std::unique_ptr<DB> db_;
};

TEST_F(StreamTest, EveryKeyOnceAcrossRanges) {
  // Split keys come from flushed tables, or from memtable samples when the
  // tree has no tables. With two versions per key and small blocks, many
  // bounds fall between two versions of one key; read at version 1, such a
  // key's only visible version lies at or after the bound.
  struct Case {
    const char* name;
    bool flush;
    int numKeys;
    std::string prefix;
    int versions;
    uint64_t readTs;
  };
  const std::vector<Case> cases = {
      {"tables", true, 6000, "", 1, 10},
      {"tables with prefix", true, 6000, "b", 1, 10},
      {"memtable samples", false, 12000, "", 1, 10},
      {"memtable samples with prefix", false, 12000, "b", 1, 10},
      {"bounds between versions, all visible", true, 3000, "", 2, 10},
      {"bounds between versions, older visible", true, 3000, "", 2, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.reset();
    sub_ = "db" + std::to_string(n++);
    Open();
    for (int v = 1; v <= c.versions; ++v) {
      WriteKeys("a", c.numKeys / 2, v);
      WriteKeys("b", c.numKeys / 2, v);
    }
    if (c.flush) Reopen();

    auto ranges = db_->Ranges(c.prefix, 16);
    ASSERT_TRUE(ranges.ok()) << ranges.status();
    EXPECT_GT(ranges->size(), 1u) << "the case must exercise several ranges";

    auto st = db_->NewStreamAt(c.readTs);
    st->Prefix = c.prefix;
    Sink sink;
    st->Send = sink.fn();
    ASSERT_TRUE(st->Orchestrate(Context::Background()).ok());

    const size_t perKey = std::min<uint64_t>(c.readTs, c.versions);
    std::multiset<std::string> got;
    for (const Rec& r : sink.recs) got.insert(r.key);
    size_t want = 0;
    for (const char* p : {"a", "b"}) {
      if (!c.prefix.empty() && c.prefix != p) continue;
      for (int i = 0; i < c.numKeys / 2; ++i, want += perKey) {
        ASSERT_EQ(got.count(Key(p, i)), perKey) << Key(p, i);
      }
    }
    EXPECT_EQ(got.size(), want);
  }
}

TEST_F(StreamTest, VersionsDeletesAndSince) {
  Apply({
      {"a", 1, "a1"},
      {"a", 2, "a2"},
      {"a", 3, "a3"},
      {"b", 1, "b1"},
      {"b", 2, "", true},  // newest deleted: nothing
      {"c", 1, "c1"},
      {"c", 2, "", true},
      {"c", 3, "c3"},  // stops before the delete
      {"d", 4, "d4"},
      {"d", 5, "d5", false, true},  // stops after it
      {"e", 1, "e1"},
  });
  struct Case {
    const char* name;
    uint64_t readTs;
    uint64_t since;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"all", 10, 0, {"a@3", "a@2", "a@1", "c@3", "d@5", "e@1"}},
      {"read timestamp", 2, 0, {"a@2", "a@1", "e@1"}},  // b@2 and c@2 deleted
      {"since", 10, 1, {"a@3", "a@2", "c@3", "d@5"}},
      {"since hides all", 10, 5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = db_->NewStreamAt(c.readTs);
    st->SinceTs = c.since;
    Sink sink;
    st->Send = sink.fn();
    ASSERT_TRUE(st->Orchestrate(Context::Background()).ok());
    EXPECT_EQ(sink.Described(), c.want);
  }
}

TEST_F(StreamTest, OneVersionKept) {
  db_.reset();
  // Reopen with NumVersionsToKeep = 1: only the newest version is streamed.
  auto r = DB::OpenManaged(Opts().WithNumVersionsToKeep(1));
  ASSERT_TRUE(r.ok()) << r.status();
  db_ = std::move(r).value();
  Apply({{"a", 1, "a1"}, {"a", 2, "a2"}});
  auto st = db_->NewStreamAt(10);
  Sink sink;
  st->Send = sink.fn();
  ASSERT_TRUE(st->Orchestrate(Context::Background()).ok());
  EXPECT_EQ(sink.Described(), std::vector<std::string>({"a@2"}));
  ASSERT_EQ(sink.recs.size(), 1u);
  EXPECT_EQ(sink.recs[0].value, "a2");
}

TEST_F(StreamTest, ChooseKeySeesNewestVersionOnce) {
  Apply({{"a", 1, "x"}, {"a", 2, "keep"}, {"b", 1, "keep"}, {"b", 2, "drop"}, {"c", 3, "keep"}});
  auto st = db_->NewStreamAt(10);
  std::atomic<int> calls{0};
  st->ChooseKey = [&calls](Item* item) {
    calls.fetch_add(1);
    std::string v;
    EXPECT_TRUE(item->ValueCopy(&v).ok());
    return v == "keep";
  };
  Sink sink;
  st->Send = sink.fn();
  ASSERT_TRUE(st->Orchestrate(Context::Background()).ok());
  EXPECT_EQ(sink.Described(), std::vector<std::string>({"a@2", "a@1", "c@3"}));
  EXPECT_EQ(calls.load(), 3);
}

TEST_F(StreamTest, KeyToListErrorSkipsTheKey) {
  Apply({{"a", 1, "a"}, {"b", 1, "b"}, {"c", 1, "c"}});
  auto st = db_->NewStreamAt(10);
  Stream* raw = st.get();
  st->KeyToList = [raw](std::string_view key, Iterator* itr, vallowpb4::KVList* out) {
    if (key == "b") return Status::IOError("cannot read b");
    return raw->ToList(key, itr, out);
  };
  Sink sink;
  st->Send = sink.fn();
  ASSERT_TRUE(st->Orchestrate(Context::Background()).ok());
  EXPECT_EQ(sink.Described(), std::vector<std::string>({"a@1", "c@1"}));
  bool logged = false;
  for (const std::string& l : log_->lines()) {
    if (l == "While reading key: 62, got error: cannot read b") logged = true;
  }
  EXPECT_TRUE(logged);
}

TEST_F(StreamTest, DoneMarkerPerRange) {
  WriteKeys("k", 6000);
  Reopen();
  auto ranges = db_->Ranges("", 16);
  ASSERT_TRUE(ranges.ok());
  auto st = db_->NewStreamAt(10);
  st->SendDoneMarkers(true);
  Sink sink;
  st->Send = sink.fn();
  ASSERT_TRUE(st->Orchestrate(Context::Background()).ok());

  // One marker per range, ids 1..n; every data record comes before its
  // range's marker.
  std::map<uint32_t, int> markers;
  std::set<uint32_t> closed;
  for (const Rec& r : sink.recs) {
    EXPECT_EQ(closed.count(r.streamId), 0u) << "record after its range's marker";
    if (r.done) {
      EXPECT_TRUE(r.key.empty());
      ++markers[r.streamId];
      closed.insert(r.streamId);
    }
  }
  ASSERT_EQ(markers.size(), ranges->size());
  uint32_t id = 1;
  for (const auto& [sid, n] : markers) {
    EXPECT_EQ(sid, id++);
    EXPECT_EQ(n, 1);
  }
}

TEST_F(StreamTest, EmptyDatabase) {
  auto ranges = db_->Ranges("", 16);
  ASSERT_TRUE(ranges.ok());
  ASSERT_EQ(ranges->size(), 1u);
  EXPECT_TRUE((*ranges)[0].left.empty());
  EXPECT_TRUE((*ranges)[0].right.empty());
  EXPECT_EQ((*ranges)[0].size, 0);

  auto st = db_->NewStreamAt(10);
  st->LogPrefix = "Test.Stream";
  Sink sink;
  st->Send = sink.fn();
  ASSERT_TRUE(st->Orchestrate(Context::Background()).ok());
  EXPECT_EQ(sink.calls, 0);
  std::vector<std::string> lines = log_->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Test.Stream Sent data of size 0 B\n");
}

TEST_F(StreamTest, CancellationAndSendErrorsEndTheStream) {
  WriteKeys("k", 6000);
  Reopen();
  // Small batches, so that the stream has several sends to make.
  struct Case {
    const char* name;
    bool cancelBefore;  // the caller's context is done before the start
    bool cancelInSend;  // the first Send cancels the caller's context
    bool failSend;      // the first Send fails
    Status want;
  };
  const Status sendErr = Status::IOError("disk full");
  const std::vector<Case> cases = {
      {"cancelled before", true, false, false, ErrContextCanceled},
      {"cancelled in Send", false, true, false, ErrContextCanceled},
      {"Send fails", false, false, true, sendErr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = Context::WithCancel(Context::Background());
    if (c.cancelBefore) ctx->Cancel();
    auto st = db_->NewStreamAt(10);
    st->MaxSize = 1;
    int calls = 0;
    st->Send = [&](z::Buffer*) -> Status {
      ++calls;
      if (c.cancelInSend) ctx->Cancel();
      if (c.failSend) return sendErr;
      return Status();
    };
    Status s = st->Orchestrate(ctx);
    EXPECT_EQ(s.code(), c.want.code()) << s;
    EXPECT_EQ(s.message(), c.want.message());
    EXPECT_LE(calls, 1);
  }
}

TEST(StreamBufferTest, FramedRecordsRoundTrip) {
  z::Buffer buf = z::Buffer::NewBuffer(64, "test");
  vallowpb4::KV a, b;
  a.set_key("a");
  a.set_value(std::string(300, 'v'));
  a.set_version(7);
  b.set_stream_id(3);
  b.set_stream_done(true);
  KVToBuffer(a, &buf);
  KVToBuffer(b, &buf);
  // The framing: an 8-byte big-endian length before each marshalled KV.
  auto [first, next] = buf.Slice(buf.StartOffset());
  EXPECT_EQ(first, a.SerializeAsString());
  EXPECT_EQ(buf.Slice(next).first, b.SerializeAsString());

  vallowpb4::KVList list;
  ASSERT_TRUE(BufferToKVList(buf, &list).ok());
  ASSERT_EQ(list.kv_size(), 2);
  EXPECT_EQ(list.kv(0).value(), a.value());
  EXPECT_TRUE(list.kv(1).stream_done());

  // A record that does not parse stops the walk; what came before stays.
  buf.WriteSlice("\xff\xff\xff");
  KVToBuffer(a, &buf);
  vallowpb4::KVList partial;
  Status s = BufferToKVList(buf, &partial);
  EXPECT_TRUE(s.IsCorruption()) << s;
  EXPECT_EQ(partial.kv_size(), 2);
}

}  // namespace
}  // namespace vallow
