/*
 * Wraps another file system so that tests can make chosen calls fail and can simulate a power
 * loss. A call normally passes Check, which logs it and may refuse it, then goes to the base, and
 * on success the wrapper records what changed or became durable. With tracking on, live_ maps
 * names as they are now and durable_ names as of the last directory sync, both to shared nodes
 * holding the last synced bytes and the writes since. The two DropUnsynced calls rebuild the disk
 * from these. Check and AddSyncPoint lock mu_ themselves, so they run before a caller takes it.
 */
#include "z/fault_injection_fs_testutil.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <utility>

namespace vallow::z {

namespace {

// Purely lexical, so that "d/./f" and "d//f" share the one map key "d/f"; the disk is not
// consulted and symbolic links are not resolved.
std::string Normal(const std::string& path) {
  return std::filesystem::path(path).lexically_normal().string();
}

std::string Parent(const std::string& normal_path) {
  return std::filesystem::path(normal_path).parent_path().string();
}

// The whole current contents of `file`.
Result<std::string> ReadWhole(File* file) {
  // Used on files of the base, so these reads are neither counted nor made to fail by a rule.
  // ReadAt may deliver less than Size announced, hence the final resize.
  VALLOW_ASSIGN_OR_RETURN(uint64_t size, file->Size());
  std::string out(size, '\0');
  VALLOW_ASSIGN_OR_RETURN(size_t got, file->ReadAt(0, out.data(), out.size()));
  out.resize(got);
  return out;
}

// The page size of the subsets of mapped writes.
constexpr size_t kPage = 4096;

}  // namespace

// What a file changed since its last sync holds after a messy power loss:
// `synced` its bytes at the last sync, `now` its current bytes, `writes`
// the writes recorded since the sync.
std::string FaultInjectionFileSystem::Survivor(const std::string& synced, const std::string& now,
                                               const std::vector<Node::Write>& writes,
                                               std::mt19937_64* rng) {
  // True only when the file purely grew: the synced bytes are still there unchanged and new ones
  // follow. Only then does cutting the tail make sense.
  const bool extends = now.size() > synced.size() && now.compare(0, synced.size(), synced) == 0;
  const size_t tail = extends ? now.size() - synced.size() : 0;
  switch ((*rng)() % 5) {
    case 0:
      return synced;
    case 1:
      return now;
    case 2:
    case 3: {
      // The modulus is tail + 1 so that cutAt can be 0 (the whole tail lost) up to tail (nothing
      // lost).
      if (!extends) return (*rng)() % 2 == 0 ? synced : now;  // rewritten in place
      // A prefix of the unsynced tail, with zeros in place of the rest in
      // case 3.
      const size_t cutAt = static_cast<size_t>((*rng)() % (tail + 1));
      std::string out = now.substr(0, synced.size() + cutAt);
      // A further draw decides between a file that ends at the cut and one of full length with
      // zeros after it. With 8 synced bytes, 20 now and cutAt 5, the result has 13 bytes, or 20 of
      // which the last 7 are zero.
      if ((*rng)() % 2 == 0) out.append(tail - cutAt, '\0');
      return out;
    }
    default:
      break;
  }
  // Applies `w` to `bytes`; of a write only its first `keep` bytes, zeros
  // in place of the rest (a torn write).
  auto apply = [](const Node::Write& w, size_t keep, std::string* bytes) {
    if (w.truncate) {
      bytes->resize(w.offset);
      return;
    }
    const size_t end = w.offset + w.data.size();
    // When an earlier write was lost, a later one may start past the end; the resize fills the gap
    // with zeros, as a hole in a file reads.
    if (bytes->size() < end) bytes->resize(end);
    std::memcpy(bytes->data() + w.offset, w.data.data(), std::min(keep, w.data.size()));
    if (keep < w.data.size()) std::memset(bytes->data() + w.offset + keep, 0, w.data.size() - keep);
  };
  // Each recorded write kept or lost on its own, the last one kept torn
  // now and then.
  std::vector<bool> kept(writes.size());
  // writes.size() stands for "no write kept": no index equals it, so nothing is torn then.
  size_t last = writes.size();
  for (size_t i = 0; i < writes.size(); i++) {
    kept[i] = (*rng)() % 2 == 0;
    if (kept[i]) last = i;
  }
  // `out` gets the kept writes, `all` gets every one. Where `all` still differs from `now`, the
  // recorded writes do not explain the bytes, so they are taken to come from a mapping.
  std::string out = synced, all = synced;
  for (size_t i = 0; i < writes.size(); i++) {
    apply(writes[i], writes[i].data.size(), &all);
    if (!kept[i]) continue;
    size_t keep = writes[i].data.size();
    // A torn write keeps 0 to keep - 1 bytes, so of "CCCC" at most "CCC" is left. A truncation has
    // no data, so keep is 0 and the test before the modulus spares it a division by zero.
    if (i == last && keep > 0 && (*rng)() % 3 == 0) keep = static_cast<size_t>((*rng)() % keep);
    apply(writes[i], keep, &out);
  }
  // What changed otherwise went through a mapping: each page kept or lost.
  for (size_t at = 0; at < now.size(); at += kPage) {
    const size_t n = std::min(kPage, now.size() - at);
    // The length test comes first because a page that `all` does not fully reach counts as
    // changed. In a file of 5000 bytes the second page has n = 904.
    const bool changed = all.size() < at + n || all.compare(at, n, now, at, n) != 0;
    if (!changed || (*rng)() % 2 != 0) continue;
    // Pages lost before this one leave `out` too short, and the resize turns them into zeros. The
    // page is then copied whole from `now`, which also brings back lost writes that lie within it.
    if (out.size() < at + n) out.resize(at + n);
    std::memcpy(out.data() + at, now.data() + at, n);
  }
  return out;
}

// The names appear in the injected error messages and in SyncPoint::ToString, and tests compare
// both literally, so changing one changes what they must expect. The return after the switch
// serves a value outside the enum.
std::string_view FileOpName(FileOp op) {
  switch (op) {
    case FileOp::kOpen:
      return "open";
    case FileOp::kRead:
      return "read";
    case FileOp::kWrite:
      return "write";
    case FileOp::kSeek:
      return "seek";
    case FileOp::kStat:
      return "stat";
    case FileOp::kTruncate:
      return "truncate";
    case FileOp::kSync:
      return "fsync";
    case FileOp::kMap:
      return "mmap";
    case FileOp::kSyncMapping:
      return "msync";
    case FileOp::kUnmap:
      return "munmap";
    case FileOp::kClose:
      return "close";
    case FileOp::kRename:
      return "rename";
    case FileOp::kRemove:
      return "remove";
    case FileOp::kSyncDir:
      return "syncdir";
    case FileOp::kListDir:
      return "listdir";
    case FileOp::kCreateDir:
      return "mkdir";
    case FileOp::kLock:
      return "flock";
  }
  return "unknown";
}

std::string FaultInjectionFileSystem::SyncPoint::ToString() const {
  return fmt::format("{} {}", FileOpName(op), name);
}

// A File of the wrapper: checks each call, passes it on, and tells the file
// system what was synced.
class FaultInjectionFile final : public File {
 public:
  using Node = FaultInjectionFileSystem::Node;

  // `fs` is kept as a plain pointer, so the file system must outlive the files it opened. `node`
  // is null when nothing is tracked, and RecordWrite and MarkSynced then do nothing.
  FaultInjectionFile(FaultInjectionFileSystem* fs, std::unique_ptr<File> base,
                     std::shared_ptr<Node> node, bool dsync)
      : fs_(fs), base_(std::move(base)), node_(std::move(node)), dsync_(dsync) {}

  const std::string& name() const override { return base_->name(); }

  Result<size_t> ReadAt(uint64_t offset, char* buf, size_t n) override {
    VALLOW_RETURN_IF_ERROR(fs_->Check(FileOp::kRead, name(), false));
    return base_->ReadAt(offset, buf, n);
  }

  Status WriteAt(uint64_t offset, std::string_view data) override {
    bool torn = false;
    Status injected = fs_->Check(FileOp::kWrite, name(), true, std::string(), &torn);
    if (!injected.ok()) {
      // A torn write of 7 bytes stores the first 3. Only what the base really took is recorded,
      // and the caller still gets the injected error.
      if (torn && base_->WriteAt(offset, data.substr(0, data.size() / 2)).ok())
        fs_->RecordWrite(node_, offset, data.substr(0, data.size() / 2));
      return injected;
    }
    VALLOW_RETURN_IF_ERROR(base_->WriteAt(offset, data));
    // The record must come before Written: with O_DSYNC that calls MarkSynced, which clears the
    // list. The other way round, a write already synced would stay listed as unsynced.
    fs_->RecordWrite(node_, offset, data);
    return Written();
  }

  // One write, as WriteAt of the pieces' concatenation: a torn one keeps
  // the first half of all of them.
  Status WriteAtV(uint64_t offset, std::span<const std::string_view> pieces) override {
    std::string all;
    for (std::string_view p : pieces) all.append(p);
    return WriteAt(offset, all);
  }

  Status Append(std::span<const std::string_view> pieces) override {
    bool torn = false;
    Status injected = fs_->Check(FileOp::kWrite, name(), true, std::string(), &torn);
    // Where the pieces go, for the record of unsynced writes (tracking only).
    uint64_t at = 0;
    // The end of the file has to be read before the append moves it. It is asked of the base and
    // not through Size(), which would count a kStat call and could hit a rule for it.
    if (node_ != nullptr) {
      Result<uint64_t> size = base_->Size();
      if (size.ok()) at = *size;
    }
    if (!injected.ok()) {
      if (torn) {
        std::string all;
        for (std::string_view p : pieces) all.append(p);
        // The half is taken over the joined pieces: "abc" and "def" leave "abc", not half of each
        // piece.
        const std::string_view half = std::string_view(all).substr(0, all.size() / 2);
        if (base_->Append(half).ok()) fs_->RecordWrite(node_, at, half);
      }
      return injected;
    }
    VALLOW_RETURN_IF_ERROR(base_->Append(pieces));
    if (node_ != nullptr) {
      std::string all;
      for (std::string_view p : pieces) all.append(p);
      fs_->RecordWrite(node_, at, all);
    }
    return Written();
  }

  Status Seek(uint64_t offset) override {
    VALLOW_RETURN_IF_ERROR(fs_->Check(FileOp::kSeek, name(), false));
    return base_->Seek(offset);
  }

  Result<uint64_t> Size() override {
    VALLOW_RETURN_IF_ERROR(fs_->Check(FileOp::kStat, name(), false));
    return base_->Size();
  }

  Result<std::chrono::system_clock::time_point> ModTime() override {
    VALLOW_RETURN_IF_ERROR(fs_->Check(FileOp::kStat, name(), false));
    return base_->ModTime();
  }

  Status Truncate(uint64_t size) override {
    VALLOW_RETURN_IF_ERROR(fs_->Check(FileOp::kTruncate, name(), true));
    VALLOW_RETURN_IF_ERROR(base_->Truncate(size));
    // A truncation is recorded with the new size as its offset and no data; Survivor replays it as
    // a resize.
    fs_->RecordWrite(node_, size, {}, /*truncate=*/true);
    return Status();
  }

  Status Sync() override {
    VALLOW_RETURN_IF_ERROR(fs_->Check(FileOp::kSync, name(), true));
    VALLOW_RETURN_IF_ERROR(base_->Sync());
    fs_->AddSyncPoint(FileOp::kSync, name());
    // MarkSynced reads through base_, so the synced state is still recorded when the sync point
    // just added triggers a cut.
    fs_->MarkSynced(node_, base_.get());
    return Status();
  }

  Result<char*> Map(size_t size, bool writable) override {
    // A writable mapping counts as a change already when it is made, because later stores into the
    // memory make no call that could be checked.
    VALLOW_RETURN_IF_ERROR(fs_->Check(FileOp::kMap, name(), writable));
    return base_->Map(size, writable);
  }

  Status SyncMapping(char* addr, size_t size) override {
    VALLOW_RETURN_IF_ERROR(fs_->Check(FileOp::kSyncMapping, name(), true));
    VALLOW_RETURN_IF_ERROR(base_->SyncMapping(addr, size));
    fs_->AddSyncPoint(FileOp::kSyncMapping, name());
    // The whole file is read back as synced, whatever range was passed, and the recorded writes
    // are cleared with it.
    fs_->MarkSynced(node_, base_.get());
    return Status();
  }

  // Not a sync point and nothing to lose: the bytes stay in the file.
  Status DropMappedPages(char* addr, size_t size) override {
    return base_->DropMappedPages(addr, size);
  }

  // An injected failure of Unmap or Close still releases the mapping or the
  // descriptor, as the system calls do: the contract says the range or the
  // file is gone either way, and a test must not leak it.
  Status Unmap(char* addr, size_t size) override {
    Status injected = fs_->Check(FileOp::kUnmap, name(), false);
    Status s = base_->Unmap(addr, size);
    return injected.ok() ? s : injected;
  }

  Status Close() override {
    if (closed_) return Status();
    // Set before anything can fail, so that a repeated Close neither reaches the base again nor
    // counts as another call, even after an injected error.
    closed_ = true;
    Status injected = fs_->Check(FileOp::kClose, name(), false);
    Status s = base_->Close();
    return injected.ok() ? s : injected;
  }

 private:
  // After a successful write: with O_DSYNC it is a sync point.
  Status Written() {
    if (!dsync_) return Status();
    fs_->AddSyncPoint(FileOp::kWrite, name());
    fs_->MarkSynced(node_, base_.get());
    return Status();
  }

  FaultInjectionFileSystem* const fs_;
  const std::unique_ptr<File> base_;
  // Shared with live_ and durable_, so writes through an open file still reach the right node
  // after the file was renamed or removed.
  const std::shared_ptr<Node> node_;  // null when not tracked
  const bool dsync_;
  bool closed_ = false;
};

FaultInjectionFileSystem::FaultInjectionFileSystem(FileSystem* base, bool track_unsynced)
    : base_(FileSystem::Or(base)), track_(track_unsynced) {}

FaultInjectionFileSystem::~FaultInjectionFileSystem() = default;

// The first `skip` matching calls pass, the next `times` fail, then the rule is spent: skip 1 and
// times 2 give pass, fail, fail, pass. A negative `times` is not counted down, so the rule does
// not run out. Rules are tried in the order they were added.
void FaultInjectionFileSystem::FailOn(FileOp op, std::string name_part, int skip, int times) {
  MutexLock l(&mu_);
  rules_.push_back(Rule{op, std::move(name_part), skip, times, /*torn=*/false});
}

void FaultInjectionFileSystem::TearWrites(std::string name_part, int skip, int times) {
  MutexLock l(&mu_);
  rules_.push_back(Rule{FileOp::kWrite, std::move(name_part), skip, times, /*torn=*/true});
}

// Removes the rules only; a cut, the fail-all switch and the count of injected faults stay.
void FaultInjectionFileSystem::ClearFaults() {
  MutexLock l(&mu_);
  rules_.clear();
}

void FaultInjectionFileSystem::SetFailAllWrites(bool fail) {
  MutexLock l(&mu_);
  // Passing false lifts a cut that has struck, but not its limit: while the limit is still set,
  // the next change or sync point that finds it reached turns the failures on again.
  fail_all_writes_ = fail;
}

int FaultInjectionFileSystem::InjectedFaults() const {
  MutexLock l(&mu_);
  return injected_;
}

int FaultInjectionFileSystem::Count(FileOp op, std::string_view name_part) const {
  MutexLock l(&mu_);
  int n = 0;
  for (const Call& c : calls_) {
    // Failed calls are counted too, and an empty name_part matches every name. A rename is logged
    // under its source name only.
    if (c.op == op && c.name.find(name_part) != std::string::npos) ++n;
  }
  return n;
}

std::vector<FaultInjectionFileSystem::SyncPoint> FaultInjectionFileSystem::SyncPoints() const {
  MutexLock l(&mu_);
  return sync_points_;
}

void FaultInjectionFileSystem::ResetCounts() {
  MutexLock l(&mu_);
  calls_.clear();
  sync_points_.clear();
  // Limits set by the two Cut calls stay and are from now on measured against the fresh counts.
  // The number of injected faults is not reset.
  mutating_calls_ = 0;
}

Status FaultInjectionFileSystem::Check(FileOp op, const std::string& name, bool mutating,
                                       const std::string& other, bool* torn) {
  MutexLock l(&mu_);
  if (torn != nullptr) *torn = false;
  calls_.push_back(Call{op, name});
  if (mutating) {
    // Compared before counting, so exactly cut_calls_ changes get past the cut: with 1, the first
    // call sees 0 and passes, the second sees 1 and fails. Refused changes are counted as well.
    if (cut_calls_ >= 0 && mutating_calls_ >= cut_calls_) fail_all_writes_ = true;
    ++mutating_calls_;
  }
  // The fail-all switch goes before the rules, so a call it stops uses up no rule's skip or times.
  bool fail = mutating && fail_all_writes_;
  for (Rule& r : rules_) {
    if (fail) break;
    if (r.op != op || r.times == 0) continue;
    if (!r.name_part.empty() && name.find(r.name_part) == std::string::npos &&
        (other.empty() || other.find(r.name_part) == std::string::npos)) {
      continue;
    }
    if (r.skip > 0) {
      --r.skip;
      // A skipped call passes at once; rules added later do not see it and keep their own counts.
      return Status();
    }
    if (r.times > 0) --r.times;
    if (torn != nullptr) *torn = r.torn;
    fail = true;
  }
  if (!fail) return Status();
  ++injected_;
  return Status::IOError(fmt::format("injected fault: {} {}", FileOpName(op), name));
}

void FaultInjectionFileSystem::AddSyncPoint(FileOp op, const std::string& name) {
  MutexLock l(&mu_);
  sync_points_.push_back(SyncPoint{op, name});
  // The sync that reaches the limit has itself succeeded; it is the changes after it that fail.
  if (cut_after_ >= 0 && static_cast<int>(sync_points_.size()) >= cut_after_)
    fail_all_writes_ = true;
}

void FaultInjectionFileSystem::CutAfterSyncPoints(int n) {
  MutexLock l(&mu_);
  cut_after_ = n;
  // A limit already reached, such as n = 0, takes effect at once. A negative n sets no limit, but
  // does not undo a cut that has struck.
  if (n >= 0 && static_cast<int>(sync_points_.size()) >= n) fail_all_writes_ = true;
}

void FaultInjectionFileSystem::CutAfterMutatingCalls(int n) {
  MutexLock l(&mu_);
  cut_calls_ = n;
  if (n >= 0 && mutating_calls_ >= n) fail_all_writes_ = true;
}

int FaultInjectionFileSystem::MutatingCalls() const {
  MutexLock l(&mu_);
  return mutating_calls_;
}

// Returns the node that `path` names now, or null when it is absent or untracked. The caller holds
// mu_ and must call this before the base changes the file, since the first sight takes the bytes
// on disk as durable.
std::shared_ptr<FaultInjectionFileSystem::Node> FaultInjectionFileSystem::Touch(
    const std::string& path) {
  if (!track_) return nullptr;
  if (known_.count(path) != 0) {
    auto it = live_.find(path);
    return it == live_.end() ? nullptr : it->second;
  }
  // An absent path stays in known_ too. If it is created later without a directory sync, the drop
  // finds it there without a durable entry and removes it.
  known_.insert(path);
  // First sight: what is on disk now counts as durable.
  Result<Opened> f = base_->OpenFile(path, O_RDONLY, 0);
  if (!f.ok()) return nullptr;  // absent (or unreadable: then it is not tracked)
  Result<std::string> bytes = ReadWhole(f->file.get());
  if (!bytes.ok()) {
    // Forgotten again, so that the next Touch tries anew instead of taking the file for absent.
    known_.erase(path);
    return nullptr;
  }
  auto node = std::make_shared<Node>();
  node->synced = std::move(bytes).value();
  // One node in both maps means that the name itself is durable; the maps part when a rename,
  // removal or creation changes live_ alone.
  live_[path] = node;
  durable_[path] = node;
  return node;
}

void FaultInjectionFileSystem::MarkSynced(const std::shared_ptr<Node>& node, File* file) {
  if (node == nullptr) return;
  Result<std::string> bytes = ReadWhole(file);
  if (!bytes.ok()) return;  // then the older synced state stays: the pessimistic choice
  MutexLock l(&mu_);
  node->synced = std::move(bytes).value();
  // These writes are now contained in `synced`; left in the list, they would be replayed on top of
  // it.
  node->unsynced.clear();
}

void FaultInjectionFileSystem::RecordWrite(const std::shared_ptr<Node>& node, uint64_t offset,
                                           std::string_view data, bool truncate) {
  if (node == nullptr) return;
  MutexLock l(&mu_);
  // The data is copied because the caller's view need not outlive the call.
  node->unsynced.push_back(Node::Write{offset, std::string(data), truncate});
}

Result<FileSystem::Opened> FaultInjectionFileSystem::OpenFile(const std::string& name, int flags,
                                                              uint32_t mode) {
  // O_CREAT and O_TRUNC can change the disk even with O_RDONLY, so such an open counts as a change
  // as well.
  const bool mutating = (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0;
  VALLOW_RETURN_IF_ERROR(Check(FileOp::kOpen, name, mutating));
  const std::string path = Normal(name);
  std::shared_ptr<Node> node;
  {
    MutexLock l(&mu_);
    // Has to precede the base's open: with O_TRUNC the old bytes, which a power loss must bring
    // back, would be gone afterwards.
    node = Touch(path);
  }
  VALLOW_ASSIGN_OR_RETURN(Opened opened, base_->OpenFile(name, flags, mode));
  if (track_) {
    MutexLock l(&mu_);
    if (opened.created || node == nullptr) {
      // A new file holds nothing durable; one that appeared behind our back
      // counts as durable as it is.
      node = std::make_shared<Node>();
      if (!opened.created) {
        Result<std::string> bytes = ReadWhole(opened.file.get());
        if (bytes.ok()) node->synced = std::move(bytes).value();
        durable_[path] = node;
      }
      // A created file enters live_ only. Until SyncDir copies the entry to durable_, a power loss
      // removes the file even if its bytes were synced.
      live_[path] = node;
      known_.insert(path);
    }
  }
  opened.file = std::make_unique<FaultInjectionFile>(this, std::move(opened.file), node,
                                                     (flags & O_DSYNC) != 0);
  return opened;
}

Status FaultInjectionFileSystem::Rename(const std::string& from, const std::string& to) {
  VALLOW_RETURN_IF_ERROR(Check(FileOp::kRename, from, true, to));
  const std::string f = Normal(from), t = Normal(to);
  if (track_) {
    MutexLock l(&mu_);
    // Both names are looked at first, because the rename destroys the target's old bytes and takes
    // the source's name away.
    Touch(f);
    Touch(t);
  }
  VALLOW_RETURN_IF_ERROR(base_->Rename(from, to));
  if (track_) {
    MutexLock l(&mu_);
    auto it = live_.find(f);
    if (it != live_.end()) {
      // durable_ is left as it was: without a directory sync, a power loss shows the source under
      // its old name again and the target with its old bytes.
      live_[t] = it->second;
      live_.erase(it);
    } else {
      // The source could not be tracked, so the target's former node no longer describes what is
      // there.
      live_.erase(t);
    }
  }
  return Status();
}

Status FaultInjectionFileSystem::Remove(const std::string& name) {
  VALLOW_RETURN_IF_ERROR(Check(FileOp::kRemove, name, true));
  const std::string path = Normal(name);
  if (track_) {
    MutexLock l(&mu_);
    // Loads the bytes of a file not seen before into its node; after the removal, that copy is
    // what a power loss restores the file from.
    Touch(path);
  }
  VALLOW_RETURN_IF_ERROR(base_->Remove(name));
  if (track_) {
    MutexLock l(&mu_);
    live_.erase(path);
  }
  return Status();
}

Status FaultInjectionFileSystem::SyncDir(const std::string& dir) {
  VALLOW_RETURN_IF_ERROR(Check(FileOp::kSyncDir, dir, true));
  VALLOW_RETURN_IF_ERROR(base_->SyncDir(dir));
  AddSyncPoint(FileOp::kSyncDir, dir);
  if (track_) {
    const std::string d = Normal(dir);
    MutexLock l(&mu_);
    // Makes names durable, not contents: a file created but not synced itself comes back empty.
    // Only files directly in `dir` count, not those in its subdirectories.
    for (const std::string& p : known_) {
      if (Parent(p) != d) continue;
      auto it = live_.find(p);
      if (it != live_.end()) {
        durable_[p] = it->second;
      } else {
        durable_.erase(p);
      }
    }
  }
  return Status();
}

Result<std::vector<std::string>> FaultInjectionFileSystem::ListDir(const std::string& dir) {
  VALLOW_RETURN_IF_ERROR(Check(FileOp::kListDir, dir, false));
  return base_->ListDir(dir);
}

// Counts as a change for the cuts, but directories are not tracked, so a power loss leaves a
// created one in place.
Status FaultInjectionFileSystem::CreateDir(const std::string& dir, uint32_t mode) {
  VALLOW_RETURN_IF_ERROR(Check(FileOp::kCreateDir, dir, true));
  return base_->CreateDir(dir, mode);
}

Result<bool> FaultInjectionFileSystem::Exists(const std::string& name) {
  VALLOW_RETURN_IF_ERROR(Check(FileOp::kStat, name, false));
  return base_->Exists(name);
}

Result<uint64_t> FaultInjectionFileSystem::FileSize(const std::string& name) {
  VALLOW_RETURN_IF_ERROR(Check(FileOp::kStat, name, false));
  return base_->FileSize(name);
}

Result<std::unique_ptr<FileLock>> FaultInjectionFileSystem::LockFile(const std::string& name,
                                                                     bool shared) {
  // Not counted as a change, so locking still works after a cut; only a rule for kLock stops it.
  VALLOW_RETURN_IF_ERROR(Check(FileOp::kLock, name, false));
  return base_->LockFile(name, shared);
}

// Works on the base directly, so neither rules nor a cut disturb it. An error does not stop the
// loop: the remaining files are still restored and the first error is returned. Files of the
// wrapper should be closed before, since their nodes leave the maps here.
Status FaultInjectionFileSystem::DropUnsyncedData() {
  MutexLock l(&mu_);
  if (!track_) return Status::FailedPrecondition("DropUnsyncedData without tracking");
  Status first;
  auto keep = [&first](Status s) {
    if (first.ok() && !s.ok()) first = std::move(s);
  };
  for (const std::string& p : known_) {
    auto d = durable_.find(p);
    // Known but without a durable entry: the name was created, or its removal synced, so it must
    // not exist afterwards.
    if (d == durable_.end()) {
      Result<bool> exists = base_->Exists(p);
      if (exists.ok() && *exists) keep(base_->Remove(p));
      if (!exists.ok()) keep(exists.status());
      continue;
    }
    Result<Opened> f = base_->OpenFile(p, O_RDWR | O_CREAT | O_TRUNC, 0666);
    if (!f.ok()) {
      keep(f.status());
      continue;
    }
    keep(f->file->Append(d->second->synced));
    keep(f->file->Sync());
    keep(f->file->Close());
  }
  // From here on the disk is what survived: it all counts as synced.
  known_.clear();
  live_.clear();
  durable_.clear();
  return first;
}

Status FaultInjectionFileSystem::DropUnsyncedDataExploring(uint64_t seed) {
  MutexLock l(&mu_);
  if (!track_) return Status::FailedPrecondition("DropUnsyncedDataExploring without tracking");
  // One generator serves all the draws, and they use plain remainders because the results of the
  // standard distributions differ between libraries. The same calls with the same seed can thus be
  // repeated to study a state.
  std::mt19937_64 rng(seed);
  Status first;
  auto keep = [&first](Status s) {
    if (first.ok() && !s.ok()) first = std::move(s);
  };
  for (const std::string& p : known_) {
    auto d = durable_.find(p);
    auto lv = live_.find(p);
    const bool hasDurable = d != durable_.end() && d->second != nullptr;
    const bool hasLive = lv != live_.end() && lv->second != nullptr;
    // A creation, rename or removal since the directory's last sync is
    // kept or lost at random.
    bool useLive = hasLive;
    // Each name draws for itself. After an unsynced rename of "from" to "to", "from" may be
    // present or absent and "to" old or new, in all four combinations.
    if (hasDurable != hasLive || (hasDurable && d->second != lv->second)) useLive = rng() % 2 == 0;
    if (useLive ? !hasLive : !hasDurable) {  // the name is absent in the chosen state
      Result<bool> exists = base_->Exists(p);
      if (exists.ok() && *exists) keep(base_->Remove(p));
      if (!exists.ok()) keep(exists.status());
      continue;
    }
    std::string bytes = useLive ? lv->second->synced : d->second->synced;
    if (useLive) {
      // The bytes on disk belong to the live node, so they matter only when that state was chosen;
      // a durable entry that won instead gets exactly its synced bytes.
      Result<Opened> cur = base_->OpenFile(p, O_RDONLY, 0);
      if (cur.ok()) {
        Result<std::string> now = ReadWhole(cur->file.get());
        keep(cur->file->Close());
        // A file equal to its synced bytes has nothing to lose and takes no draw from the
        // generator.
        if (now.ok() && *now != bytes) bytes = Survivor(bytes, *now, lv->second->unsynced, &rng);
      }
    }
    Result<Opened> f = base_->OpenFile(p, O_RDWR | O_CREAT | O_TRUNC, 0666);
    if (!f.ok()) {
      keep(f.status());
      continue;
    }
    keep(f->file->Append(bytes));
    keep(f->file->Sync());
    keep(f->file->Close());
  }
  known_.clear();
  live_.clear();
  durable_.clear();
  return first;
}

}  // namespace vallow::z
