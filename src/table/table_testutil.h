// Helpers shared by the table package's tests: key and value makers, a
// vector-backed iterator and a map-backed block cache.
#ifndef VALLOW_TABLE_TABLE_TESTUTIL_H_
#define VALLOW_TABLE_TABLE_TESTUTIL_H_

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "table/builder.h"
#include "table/iterator.h"
#include "table/table.h"
#include "table/table_cache.h"
#include "y/iterator.h"
#include "y/key.h"

namespace vallow::table::testing {

inline std::string Key(int i, uint64_t version = 1) {
  return y::KeyWithTs(fmt::format("key{:08d}", i), version);
}
inline std::string Val(int i) { return fmt::format("value-{}-{}", i, std::string(i % 37, 'v')); }

inline Options TestOptions() {
  Options o;
  o.BlockSize = 4 * 1024;
  o.TableSize = 64 << 20;
  o.BloomFalsePositive = 0.01;
  return o;
}

// The image of a table holding keys 0 .. n-1 (version 1) with Val(i).
inline std::string BuildImage(const Options& opts, int n) {
  Builder b(opts);
  for (int i = 0; i < n; ++i) {
    y::ValueStruct v;
    std::string val = Val(i);
    v.Value = val;
    v.Meta = static_cast<uint8_t>(i % 3);
    b.Add(Key(i), v, 0);
  }
  return *b.Finish();  // a failed build ends the test binary with its error
}

// A y::Iterator over sorted (key, value) pairs. After FailAt(n, err) it
// cannot read the n-th entry of its direction or any after it: it stops
// there with `err`, as a table whose block fails to read does part-way.
class VecIterator : public y::Iterator {
 public:
  VecIterator(std::vector<std::pair<std::string, std::string>> kv, bool reverse)
      : kv_(std::move(kv)), reverse_(reverse) {
    std::sort(kv_.begin(), kv_.end(),
              [](const auto& a, const auto& b) { return y::CompareKeys(a.first, b.first) < 0; });
    if (reverse_) std::reverse(kv_.begin(), kv_.end());
  }
  void Rewind() override { pos_ = 0; }
  void Seek(std::string_view key) override {
    pos_ = 0;
    while (pos_ < kv_.size()) {
      int c = y::CompareKeys(kv_[pos_].first, key);
      if (reverse_ ? c <= 0 : c >= 0) break;
      ++pos_;
    }
  }
  void Next() override { ++pos_; }
  bool Valid() const override { return pos_ < kv_.size() && pos_ < fail_at_; }
  Status status() const override { return pos_ >= fail_at_ ? fail_err_ : Status(); }
  void FailAt(size_t n, Status err) {
    fail_at_ = n;
    fail_err_ = std::move(err);
  }
  std::string_view Key() const override { return kv_[pos_].first; }
  y::ValueStruct Value() const override {
    y::ValueStruct v;
    v.Value = kv_[pos_].second;
    v.Version = y::ParseTs(kv_[pos_].first);
    return v;
  }
  Status Close() override {
    closed_ = true;
    return Status();
  }

 private:
  std::vector<std::pair<std::string, std::string>> kv_;
  bool reverse_;
  size_t pos_ = 0;
  size_t fail_at_ = SIZE_MAX;
  Status fail_err_;
  bool closed_ = false;
};

class MapBlockCache : public BlockCacheInterface {
 public:
  std::shared_ptr<Block> Get(std::string_view key) override {
    MutexLock l(&mu_);
    auto it = m_.find(std::string(key));
    return it == m_.end() ? nullptr : it->second;
  }
  bool Set(std::string_view key, std::shared_ptr<Block> b, int64_t) override {
    MutexLock l(&mu_);
    m_[std::string(key)] = std::move(b);
    return true;
  }
  void Del(std::string_view key) override {
    MutexLock l(&mu_);
    m_.erase(std::string(key));
  }
  size_t size() {
    MutexLock l(&mu_);
    return m_.size();
  }

 private:
  Mutex mu_;
  std::map<std::string, std::shared_ptr<Block>> m_ GUARDED_BY(mu_);
};

class MapIndexCache : public IndexCacheInterface {
 public:
  std::shared_ptr<const std::string> Get(uint64_t id) override {
    MutexLock l(&mu_);
    auto it = m_.find(id);
    return it == m_.end() ? nullptr : it->second;
  }
  bool Set(uint64_t id, std::shared_ptr<const std::string> ix, int64_t) override {
    MutexLock l(&mu_);
    m_[id] = std::move(ix);
    return true;
  }
  void Del(uint64_t id) override {
    MutexLock l(&mu_);
    m_.erase(id);
  }

 private:
  Mutex mu_;
  std::map<uint64_t, std::shared_ptr<const std::string>> m_ GUARDED_BY(mu_);
};

}  // namespace vallow::table::testing

#endif  // VALLOW_TABLE_TABLE_TESTUTIL_H_

#include "pb/vallowpb4.pb.h"
#include "y/bloom.h"
#include "y/checksum.h"
#include "y/coding.h"

namespace vallow::table::testing {

// Opens arbitrary bytes as a table and reads all of it. The first byte
// picks compression and checksum mode, bit 0x40 encryption with a fixed
// 16-byte key ('k' repeated); with bit 0x80 set, the index
// checksum is recomputed so that damage inside the index gets past it.
// Shared by the fuzz target and the test that replays its findings.
inline void FuzzOneTable(const uint8_t* data, size_t size) {
  if (size < 1) return;
  uint8_t sel = data[0];
  std::string img(reinterpret_cast<const char*>(data + 1), size - 1);
  Options opts;
  opts.BlockSize = 4096;
  MapIndexCache index_cache;
  if (sel & 0x40) {
    auto key = std::make_shared<vallowpb4::DataKey>();
    key->set_key_id(1);
    key->set_data(std::string(16, 'k'));
    opts.DataKey = key;
    opts.IndexCache = &index_cache;
  }
  opts.Compression = static_cast<options::CompressionType>(sel % 3);
  opts.ChkMode = static_cast<options::ChecksumVerificationMode>((sel / 3) % 4);
  if ((sel & 0x80) && img.size() >= 8) {
    uint32_t c = y::GetBigEndian32(img.data() + img.size() - 4);
    if (c <= img.size() - 8) {
      uint32_t i = y::GetBigEndian32(img.data() + img.size() - 8 - c);
      if (i <= img.size() - 8 - c) {
        size_t start = img.size() - 8 - c - i;
        std::string index = img.substr(start, i);
        vallowpb4::Checksum chk;
        chk.set_sum(y::Crc32c(index));
        std::string rec = chk.SerializeAsString();
        img.resize(start + i + 4);
        img += rec;
        char len[4];
        y::PutBigEndian32(len, static_cast<uint32_t>(rec.size()));
        img.append(len, 4);
      }
    }
  }
  auto t = Table::OpenInMemory(std::move(img), 1, opts);
  if (!t.ok()) return;
  (void)(*t)->VerifyChecksum();
  for (IterOptions opt : {IterOptions{}, IterOptions{.reversed = true}}) {
    auto it = (*t)->NewIterator(opt);
    int n = 0;
    for (it->Rewind(); it->Valid() && n < 100000; it->Next(), ++n) {
      (void)it->Value();
    }
    it->Seek((*t)->Smallest());
    if (it->Valid()) (void)it->Key();
    it->Seek((*t)->Biggest());
    (void)it->Close();
  }
  (void)(*t)->DoesNotHave(y::Hash("key"));
  (void)(*t)->KeySplits(3, "");
  (void)(*t)->StaleDataSize();
  (void)(*t)->DecrRef();
}

}  // namespace vallow::table::testing
