#include "vallow/sample_keys.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <random>

#include "db.h"
#include "item.h"
#include "iterator.h"
#include "txn.h"

namespace vallow::cmd {

Result<std::vector<std::string>> getSampleKeys(DB* db, int64_t sampleSize) {
  if (!db->opt().managedTxns) {
    return Status::InvalidArgument("This API can only be called in managed mode.");
  }
  std::vector<std::string> keys;
  if (sampleSize > 0) {
    std::unique_ptr<Txn> txn = db->NewTransactionAt(std::numeric_limits<uint64_t>::max(), false);
    IteratorOptions io;
    io.PrefetchValues = false;
    std::unique_ptr<Iterator> it = txn->NewIterator(io);
    for (it->Rewind(); it->Valid() && static_cast<int64_t>(keys.size()) < sampleSize; it->Next()) {
      keys.push_back(it->Item()->KeyCopy());
    }
    if (Status s = it->Close(); !s.ok()) return s;
  }
  std::mt19937_64 rng(std::random_device{}());
  std::shuffle(keys.begin(), keys.end(), rng);
  return keys;
}

}  // namespace vallow::cmd
