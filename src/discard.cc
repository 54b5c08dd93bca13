#include "discard.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "y/coding.h"
#include "y/error.h"

namespace vallow {

Result<std::unique_ptr<DiscardStats>> DiscardStats::Open(
    const std::string& value_dir, std::function<void(const std::string&)> info, z::FileSystem* fs,
    std::function<void(const std::string&)> warn) {
  const std::string path = value_dir + "/" + kDiscardFileName;
  Result<z::OpenedMmapFile> opened = z::OpenMmapFile(fs, path, O_RDWR | O_CREAT, kDiscardFileSize);
  if (!opened.ok()) return y::Wrapf(opened.status(), "while opening file: {}\n", kDiscardFileName);
  z::MmapFile file = std::move(opened->file);
  const bool fresh = opened->created;
  // A length that is not whole slots (a power loss between growing the file
  // and the write-back of its pages, or damage) is not refused: the counts
  // only steer garbage collection, so the whole slots that can be read are
  // kept, the rest is zeroed, and the file takes a valid length again.
  std::string rebuilt;
  if (file.size() % kDiscardSlotSize != 0) {
    const size_t oldSize = file.size();
    const size_t whole = oldSize / kDiscardSlotSize;
    size_t used = 0;
    while (used < whole && y::GetBigEndian64(file.data() + used * kDiscardSlotSize) != 0) ++used;
    std::string keep(file.data(), used * kDiscardSlotSize);
    size_t size = kDiscardFileSize;
    while (size / kDiscardSlotSize <= used) size *= 2;
    Status t = file.Truncate(static_cast<int64_t>(size));
    if (!t.ok()) return y::Wrapf(t, "while rebuilding the damaged DISCARD file {}", path);
    std::memset(file.data(), 0, file.size());
    std::memcpy(file.data(), keep.data(), keep.size());
    rebuilt = fmt::format(
        "DISCARD file {} had a wrong size: {} bytes, not a multiple of {}; rebuilt with the {} "
        "slots that could be read, the discard statistics of other value-log files start again "
        "at 0\n",
        path, oldSize, kDiscardSlotSize, used);
  }
  std::unique_ptr<DiscardStats> lf(new DiscardStats(std::move(file)));
  MutexLock l(&lf->mu_);
  if (fresh) lf->ZeroSlot(0);
  const size_t max_slot = lf->MaxSlot();
  size_t slot = 0;
  while (slot < max_slot && lf->Get(slot * kDiscardSlotSize) != 0) ++slot;
  lf->nextEmptySlot_ = static_cast<int>(slot);
  // A table without its zero end slot is damaged but still meaningful:
  // grow it so that the end slot exists again, losing nothing.
  if (slot >= max_slot) {
    VALLOW_RETURN_IF_ERROR(lf->GrowLocked(static_cast<int>(slot)));
    lf->ZeroSlot(static_cast<int>(slot));
  }
  lf->SortLocked();
  if (!rebuilt.empty() && warn) warn(rebuilt);
  if (info) info(fmt::format("Discard stats nextEmptySlot: {}\n", lf->nextEmptySlot_));
  return lf;
}

Result<std::unique_ptr<DiscardStats>> InitDiscardStats(const Options& opt) {
  return DiscardStats::Open(
      opt.ValueDir,
      [logger = opt.Logger](const std::string& s) {
        if (logger) logger->Infof("{}", s);
      },
      opt.FS,
      [logger = opt.Logger](const std::string& s) {
        if (logger) logger->Warningf("{}", s);
      });
}

// A destructor has no caller to report to: owners that care call Close()
// first and check its status.
DiscardStats::~DiscardStats() { (void)Close(); }

Status DiscardStats::Close() {
  MutexLock l(&mu_);
  return file_.Close(-1);
}

uint64_t DiscardStats::Get(size_t off) const { return y::GetBigEndian64(file_.data() + off); }
void DiscardStats::Set(size_t off, uint64_t v) { y::PutBigEndian64(file_.data() + off, v); }

void DiscardStats::ZeroSlot(int slot) {
  size_t off = static_cast<size_t>(slot) * kDiscardSlotSize;
  Set(off, 0);
  Set(off + 8, 0);
}

void DiscardStats::SortLocked() {
  // Slots are 16-byte records; sort copies and write them back.
  const size_t n = static_cast<size_t>(nextEmptySlot_);
  if (n == 0) return;
  std::vector<std::array<char, kDiscardSlotSize>> slots(n);
  std::memcpy(slots.data(), file_.data(), n * kDiscardSlotSize);
  std::sort(slots.begin(), slots.end(), [](const auto& a, const auto& b) {
    return y::GetBigEndian64(a.data()) < y::GetBigEndian64(b.data());
  });
  std::memcpy(file_.data(), slots.data(), n * kDiscardSlotSize);
}

Status DiscardStats::GrowLocked(int end_slot) {
  while (static_cast<size_t>(end_slot) >= MaxSlot()) {
    const size_t size = file_.size();
    Status s = file_.Truncate(static_cast<int64_t>(2 * size));
    // A refused growth keeps the old length mapped (MmapFile::Truncate), so
    // the counts stored so far stay readable and updatable.
    if (!s.ok()) return y::Wrapf(s, "while growing the DISCARD file");
  }
  return Status();
}

Result<int64_t> DiscardStats::Update(uint64_t fid, int64_t discard) {
  MutexLock l(&mu_);
  // First slot in use whose id is at or above fid.
  int lo = 0, hi = nextEmptySlot_;
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    if (Get(static_cast<size_t>(mid) * kDiscardSlotSize) >= fid) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  const size_t off = static_cast<size_t>(lo) * kDiscardSlotSize;
  if (lo < nextEmptySlot_ && Get(off) == fid) {
    uint64_t cur = Get(off + 8);
    if (discard == 0) return static_cast<int64_t>(cur);
    if (discard < 0) {
      Set(off + 8, 0);
      return 0;
    }
    cur += static_cast<uint64_t>(discard);
    Set(off + 8, cur);
    return static_cast<int64_t>(cur);
  }
  if (discard <= 0) return 0;
  // Insert at `lo`, keeping the table sorted: the same result as appending
  // and re-sorting, with one move of the slots above it. The zero end slot
  // moves up with them; growth makes room for it.
  const size_t end = static_cast<size_t>(nextEmptySlot_) * kDiscardSlotSize;
  // The new end slot must fit before anything moves: a growth that fails
  // (a full disk) leaves the table as it was.
  VALLOW_RETURN_IF_ERROR(GrowLocked(nextEmptySlot_ + 1));
  nextEmptySlot_++;
  std::memmove(file_.data() + off + kDiscardSlotSize, file_.data() + off, end - off);
  Set(off, fid);
  Set(off + 8, static_cast<uint64_t>(discard));
  ZeroSlot(nextEmptySlot_);
  return discard;
}

void DiscardStats::Iterate(const std::function<void(uint64_t, uint64_t)>& f) {
  MutexLock l(&mu_);
  for (int slot = 0; slot < nextEmptySlot_; ++slot) {
    size_t off = static_cast<size_t>(slot) * kDiscardSlotSize;
    f(Get(off), Get(off + 8));
  }
}

std::pair<uint64_t, int64_t> DiscardStats::MaxDiscard() {
  MutexLock l(&mu_);
  uint64_t max_fid = 0, max_val = 0;
  for (int slot = 0; slot < nextEmptySlot_; ++slot) {
    size_t off = static_cast<size_t>(slot) * kDiscardSlotSize;
    uint64_t v = Get(off + 8);
    if (v > max_val) {
      max_val = v;
      max_fid = Get(off);
    }
  }
  return {max_fid, static_cast<int64_t>(max_val)};
}

int DiscardStats::nextEmptySlot() {
  MutexLock l(&mu_);
  return nextEmptySlot_;
}

}  // namespace vallow
