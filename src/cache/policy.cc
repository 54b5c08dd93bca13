#include "cache/policy.h"

#include <algorithm>

namespace vallow::cache {

TinyLFU::TinyLFU(int64_t num_counters)
    : freq_(num_counters),
      door_(z::Bloom::New(static_cast<double>(num_counters), 0.01)),
      reset_at_(num_counters) {}

void TinyLFU::Increment(uint64_t h) {
  if (!door_.AddIfNotHas(h)) freq_.Increment(h);
  if (++incrs_ >= reset_at_) Reset();
}

int64_t TinyLFU::Estimate(uint64_t h) const {
  int64_t hits = freq_.Estimate(h);
  if (door_.Has(h)) hits++;
  return hits;
}

void TinyLFU::Reset() {
  incrs_ = 0;
  door_.Clear();
  freq_.Reset();
}

void TinyLFU::Clear() {
  incrs_ = 0;
  door_.Clear();
  freq_.Clear();
}

int64_t TinyLFU::Bytes() const { return static_cast<int64_t>(freq_.Bytes() + door_.TotalSize()); }

int64_t SampledLFU::Held() const {
  if (!charge_) return 0;
  const int64_t tables =
      static_cast<int64_t>(index_.TableBytes() + keys_.capacity() * sizeof(KeyCost));
  return std::max<int64_t>(
      0, fixed_ + tables + outside_ - static_cast<int64_t>(keys_.size()) * prepaid_);
}

int64_t SampledLFU::GrowthOnAdd() const {
  if (!charge_) return 0;
  // A full vector reallocates to twice its capacity (libstdc++, libc++).
  const size_t keys =
      keys_.size() < keys_.capacity() ? 0 : std::max<size_t>(keys_.capacity(), 1) * sizeof(KeyCost);
  return static_cast<int64_t>(index_.GrowthOnInsert() + keys) - prepaid_;
}

void SampledLFU::FillSample(std::vector<KeyCost>* sample, size_t n, std::mt19937_64* rng) const {
  if (keys_.empty()) return;
  std::uniform_int_distribution<size_t> pick(0, keys_.size() - 1);
  while (sample->size() < n) sample->push_back(keys_[pick(*rng)]);
}

void SampledLFU::Del(uint64_t key) {
  size_t pos = 0;
  if (!index_.Erase(key, &pos)) return;
  int64_t cost = keys_[pos].cost;
  used_ -= cost;
  if (pos + 1 != keys_.size()) {
    keys_[pos] = keys_.back();
    // The moved key is present: its slot gets the new position.
    *index_.Find(keys_[pos].key) = pos;
  }
  keys_.pop_back();
  AddMetric(metrics_, kKeyEvict, key, 1);
  AddMetric(metrics_, kCostEvict, key, static_cast<uint64_t>(cost));
}

void SampledLFU::Add(uint64_t key, int64_t cost) {
  if (size_t* at = index_.Find(key)) {
    *at = keys_.size();
  } else {
    index_.Insert(key, keys_.size());
  }
  keys_.push_back({key, cost});
  used_ += cost;
  AddMetric(metrics_, kCostAdd, key, static_cast<uint64_t>(cost));
}

bool SampledLFU::UpdateIfHas(uint64_t key, int64_t cost) {
  const size_t* at = index_.Find(key);
  if (at == nullptr) return false;
  KeyCost& kc = keys_[*at];
  AddMetric(metrics_, kKeyUpdate, key, 1);
  // A lower cost lowers the counter: the difference wraps around.
  AddMetric(metrics_, kCostAdd, key, static_cast<uint64_t>(cost - kc.cost));
  used_ += cost - kc.cost;
  kc.cost = cost;
  return true;
}

int64_t SampledLFU::Cost(uint64_t key) const {
  const size_t* at = index_.Find(key);
  return at == nullptr ? -1 : keys_[*at].cost;
}

void SampledLFU::Clear() {
  used_ = 0;
  keys_.clear();
  index_ = FlatMap<size_t>();
}

DefaultPolicy::DefaultPolicy(int64_t num_counters, int64_t max_cost, Metrics* metrics)
    : admit_(num_counters),
      evict_(max_cost, metrics),
      rng_(std::random_device{}()),
      items_ch_(3),
      metrics_(metrics),
      closer_(1) {
  closer_.Spawn([this] { ProcessItems(); });
}

void DefaultPolicy::ProcessItems() {
  // Ends when Close closes the queue (after the batches left in it).
  while (std::optional<std::vector<uint64_t>> batch = items_ch_.Recv()) {
    MutexLock l(&mu_);
    admit_.Increment(*batch);
  }
  closer_.Done();
}

bool DefaultPolicy::Push(std::vector<uint64_t>* keys) {
  if (is_closed_.load(std::memory_order_acquire)) {
    keys->clear();
    return false;
  }
  if (keys->empty()) return true;
  uint64_t first = (*keys)[0];
  uint64_t n = keys->size();
  bool taken = items_ch_.TrySend(std::move(*keys));
  keys->clear();
  AddMetric(metrics_, taken ? kKeepGets : kDropGets, first, n);
  return taken;
}

void DefaultPolicy::ChargeBookkeeping(int64_t prepaid) {
  MutexLock l(&mu_);
  evict_.ChargeBookkeeping(admit_.Bytes(), prepaid);
}

DefaultPolicy::AddResult DefaultPolicy::Add(uint64_t key, int64_t cost, int64_t outside_bytes) {
  MutexLock l(&mu_);
  evict_.SetOutside(outside_bytes);
  AddResult res;
  // An entry bigger than the whole cache can never fit.
  if (cost > evict_.MaxCost()) return res;
  if (evict_.UpdateIfHas(key, cost)) return res;  // already present: not a new admission
  // The room is made for what the entry will hold, with the growth of the
  // bookkeeping tables its addition brings (when charged), so that they stay
  // within the max cost after the admission too.
  if (evict_.RoomLeft(cost + evict_.GrowthOnAdd()) >= 0) {
    evict_.Add(key, cost);
    res.admitted = true;
    return res;
  }
  int64_t incoming = admit_.Estimate(key);
  std::vector<SampledLFU::KeyCost> sample;
  sample.reserve(kLfuSample);
  while (evict_.RoomLeft(cost + evict_.GrowthOnAdd()) < 0) {
    evict_.FillSample(&sample, kLfuSample, &rng_);
    // Nothing left to evict: only when the charged bookkeeping alone leaves
    // less than `cost` (cannot happen uncharged while cost <= maxCost).
    if (sample.empty()) break;
    size_t min_idx = 0;
    int64_t min_hits = admit_.Estimate(sample[0].key);
    for (size_t i = 1; i < sample.size(); i++) {
      int64_t hits = admit_.Estimate(sample[i].key);
      if (hits < min_hits) {
        min_hits = hits;
        min_idx = i;
      }
    }
    if (incoming < min_hits) {
      AddMetric(metrics_, kRejectSets, key, 1);
      return res;
    }
    SampledLFU::KeyCost victim = sample[min_idx];
    // A key sampled twice may already be gone; Del then changes nothing.
    bool present = evict_.Has(victim.key);
    evict_.Del(victim.key);
    sample[min_idx] = sample.back();
    sample.pop_back();
    if (present) res.victims.push_back({victim.key, victim.cost});
  }
  evict_.Add(key, cost);
  res.admitted = true;
  return res;
}

bool DefaultPolicy::Has(uint64_t key) {
  MutexLock l(&mu_);
  return evict_.Has(key);
}

void DefaultPolicy::Del(uint64_t key) {
  MutexLock l(&mu_);
  evict_.Del(key);
}

void DefaultPolicy::Update(uint64_t key, int64_t cost) {
  MutexLock l(&mu_);
  evict_.UpdateIfHas(key, cost);
}

int64_t DefaultPolicy::Cost(uint64_t key) {
  MutexLock l(&mu_);
  return evict_.Cost(key);
}

int64_t DefaultPolicy::Cap() {
  MutexLock l(&mu_);
  return evict_.MaxCost() - evict_.used() - evict_.Held();
}

void DefaultPolicy::Clear() {
  MutexLock l(&mu_);
  admit_.Clear();
  evict_.Clear();
}

void DefaultPolicy::Close() {
  MutexLock l(&close_mu_);
  if (is_closed_.exchange(true, std::memory_order_acq_rel)) return;
  items_ch_.Close();
  closer_.SignalAndWait();
}

}  // namespace vallow::cache
