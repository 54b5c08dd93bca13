// `vallow bank`: the bank test of the engine's transactional guarantees.
// `bank test` moves money between accounts concurrently and checks that the
// total never changes; `bank disect` finds, in a database left by a failed
// test, the first commit after which the total is wrong. `bank` alone prints
// its help.
//
// Every account is the key "account:<n>" with its balance as decimal text.
// Update transactions move 5 from one account to another; read-only
// transactions sum all balances. Snapshot reads and conflict detection must
// keep the sum at 100 per account; a wrong sum at any read timestamp is a
// lost or torn transaction. With "check_stream" and "check_subscriber" the
// test also checks copies of the database made through a full stream and
// through a change subscription.
//
// Threads: every task of the test runs under one z::Closer and is joined
// before the databases close; the subscription runs under a Closer of its
// own so that it can be cancelled after the others end.
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/status.h"
#include "db.h"
#include "iterator.h"
#include "logger.h"
#include "options.h"
#include "pb/vallowpb4.pb.h"
#include "stream.h"
#include "txn.h"
#include "vallow/flags.h"
#include "vallow/root.h"
#include "vallow/stderr_line.h"
#include "y/error.h"
#include "z/buffer.h"
#include "z/closer.h"

namespace vallow::cmd {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view keyPrefix = "account:";
constexpr uint64_t kInitialBalance = 100;
constexpr uint64_t kTransferAmount = 5;

const Status errAbandoned =
    Status::Sentinel(Code::kAborted, "Transaction abandonded due to insufficient balance");
const Status errFailure = Status::Sentinel(Code::kInternal, "test failed due to balance mismatch");
// A stored balance that is not a decimal unsigned 64-bit number: never
// written by the test, so the database holds bytes nobody wrote.
const Status errBadBalance = Status::Sentinel(Code::kCorruption, "balance is not a decimal number");

// Above 0 once a sum check found a wrong total; every task then stops.
// Relaxed: it is only a stop request, and the tasks are joined (which orders
// everything they did) before anyone reads the outcome.
std::atomic<int32_t> stopAll{0};

// The process's standard log: one line on standard error, prefixed with the
// local date and time ("2006/01/02 15:04:05 "). A message that ends with a
// newline gets no second one.
template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  std::string msg = fmt::format(format, std::forward<Args>(args)...);
  if (msg.empty() || msg.back() != '\n') msg.push_back('\n');
  char stamp[32];
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  size_t n = strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(stamp, n);
  line += msg;
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Standard output, for the reports of `bank disect`.
template <typename... Args>
void printf_(fmt::format_string<Args...> format, Args&&... args) {
  std::string msg = fmt::format(format, std::forward<Args>(args)...);
  std::fwrite(msg.data(), 1, msg.size(), stdout);
}

// `s` in double quotes with quotes, backslashes and unprintable bytes
// escaped.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  out.push_back('"');
  return out;
}

std::string accountKey(int64_t n) { return std::string(keyPrefix) + std::to_string(n); }

// One account as `bank disect` prints it.
struct Account {
  int64_t Id = 0;
  uint64_t Bal = 0;

  bool operator==(const Account&) const = default;
  std::string ToString() const { return fmt::format("{{Id:{} Bal:{}}}", Id, Bal); }
};

// The pseudo-random source of the process: seeded once from the clock; each
// thread draws from a generator of its own seeded from it, so that transfer
// tasks do not contend on one lock.
std::atomic<uint64_t> randomSeed{0};
std::atomic<uint64_t> randomStreams{0};

std::mt19937_64& rng() {
  thread_local std::mt19937_64 gen(randomSeed.load(std::memory_order_relaxed) +
                                   0x9e3779b97f4a7c15ULL *
                                       (randomStreams.fetch_add(1, std::memory_order_relaxed) + 1));
  return gen;
}

// The value of `key` as `txn` sees it, copied. Half the time a point read,
// half the time an iterator sought to the key: the two read paths of the
// engine answer the same question. ErrKeyNotFound when the key is absent.
Result<std::string> get(Txn* txn, std::string_view key) {
  if (rng()() & 1) {
    Result<Item> item = txn->Get(key);
    if (!item.ok()) return item.status();
    return item->ValueCopy();
  }
  IteratorOptions iopt = DefaultIteratorOptions();
  iopt.PrefetchValues = false;
  std::unique_ptr<Iterator> it = txn->NewIterator(iopt);
  it->Seek(key);
  Result<std::string> out = ErrKeyNotFound;
  if (it->Valid()) {
    if (it->Item()->Key() == key) out = it->Item()->ValueCopy();
  } else if (!it->status().ok()) {
    out = it->status();
  }
  Status closed = it->Close();
  if (out.ok() && !closed.ok()) return closed;
  return out;
}

Result<uint64_t> parseBalance(std::string_view val) {
  uint64_t b = 0;
  const char* end = val.data() + val.size();
  auto [p, ec] = std::from_chars(val.data(), end, b);
  if (val.empty() || ec != std::errc() || p != end) {
    return Status::WithMessage(errBadBalance,
                               fmt::format("balance {} is not a decimal number", quote(val)));
  }
  return b;
}

Result<uint64_t> getBalance(Txn* txn, int64_t n) {
  VALLOW_ASSIGN_OR_RETURN(std::string val, get(txn, accountKey(n)));
  return parseBalance(val);
}

Status putBalance(Txn* txn, int64_t n, uint64_t b) {
  Entry e;
  e.Key = accountKey(n);
  e.Value = std::to_string(b);
  return txn->SetEntry(std::move(e));
}

// Reads every account in `txn` into *accounts (those read before an error
// stay there) and checks the sum. errFailure, after raising stopAll, when
// the sum is wrong; the read's error, logged, when an account cannot be read.
Status seekTotal(Txn* txn, int64_t numAccounts, std::vector<Account>* accounts) {
  accounts->clear();
  uint64_t total = 0;
  for (int64_t n = 0; n < numAccounts; n++) {
    const std::string key = accountKey(n);
    Result<std::string> val = get(txn, key);
    if (!val.ok()) {
      logf("Error for account: {}. err={}. key={}\n", n, val.status().ToString(), quote(key));
      return val.status();
    }
    VALLOW_ASSIGN_OR_RETURN(uint64_t bal, parseBalance(*val));
    accounts->push_back(Account{n, bal});
    total += bal;
  }
  const uint64_t expected = static_cast<uint64_t>(numAccounts) * kInitialBalance;
  if (total == expected) return Status();
  logf("Balance did NOT match up. Expected: {}. Received: {}", expected, total);
  stopAll.fetch_add(1, std::memory_order_relaxed);
  return errFailure;
}

// Writes many keys into a database through update transactions, starting a
// new one whenever the current one is full. The writes are blind (nothing is
// read), so a commit never conflicts. One thread uses a batch.
class TxnBatch {
 public:
  explicit TxnBatch(DB* db) : db_(db), txn_(db->NewTransaction(true)) {}
  TxnBatch(const TxnBatch&) = delete;
  TxnBatch& operator=(const TxnBatch&) = delete;

  Status Set(std::string_view key, std::string_view value) {
    Status s = txn_->Set(key, value);
    if (!s.Is(ErrTxnTooBig)) return s;
    VALLOW_RETURN_IF_ERROR(txn_->Commit());
    txn_ = db_->NewTransaction(true);
    return txn_->Set(key, value);
  }
  // Commits what is pending. The batch takes no more writes afterwards.
  Status Flush() { return txn_->Commit(); }

 private:
  DB* const db_;
  std::unique_ptr<Txn> txn_;
};

// A fresh scratch directory under the system's temporary directory whose
// name begins with `prefix`.
Result<std::string> makeTempDir(std::string_view prefix) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string tmpl = (base / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return Status::IOError(fmt::format("cannot create a temporary directory {}: {}", tmpl,
                                       std::generic_category().message(errno)));
  }
  return tmpl;
}

// A scratch database in a fresh temporary directory; the directory is
// removed when the database is closed by this holder without error.
class ScratchDB {
 public:
  ScratchDB() = default;
  ScratchDB(const ScratchDB&) = delete;
  ScratchDB& operator=(const ScratchDB&) = delete;
  ~ScratchDB() { (void)Close(); }

  Status Open(std::string_view prefix) {
    VALLOW_ASSIGN_OR_RETURN(dir_, makeTempDir(prefix));
    Options opt = DefaultOptions(dir_).WithSyncWrites(false).WithLogger(ToolLogger());
    VALLOW_ASSIGN_OR_RETURN(db_, DB::Open(opt));
    return Status();
  }
  DB* db() const { return db_.get(); }
  Status Close() {
    if (!db_) return Status();
    Status s = db_->Close();
    db_.reset();
    std::error_code ec;
    if (s.ok()) std::filesystem::remove_all(dir_, ec);
    return s;
  }

 private:
  std::string dir_;
  std::unique_ptr<DB> db_;
};

// Copies the newest version of every key of `src` into `dst`, which starts
// empty, through a stream of the whole database: each batch of framed KV
// records is decoded and its keys and values written.
//
// The copy must be one snapshot for its sum to be checked. Each producer of
// a stream reads through a read transaction of its own, so one producer
// reads every range: its transaction is the snapshot. And the test keeps
// every version of every key, so the stream's default list of versions
// would carry each account's whole history, oldest last, and writing them
// in order would leave the opening balances in the copy: only the newest
// version is streamed.
Status streamInto(DB* src, DB* dst) {
  TxnBatch batch(dst);
  std::unique_ptr<Stream> stream = src->NewStream();
  stream->NumGo = 1;
  stream->LogPrefix = "Vallow.Stream";
  stream->MaxSize = maxStreamSize;
  stream->KeyToList = [](std::string_view key, Iterator* itr, vallowpb4::KVList* out) -> Status {
    Item* item = itr->Item();
    if (item->IsDeletedOrExpired()) return Status();
    vallowpb4::KV* kv = out->add_kv();
    kv->set_key(key.data(), key.size());
    VALLOW_RETURN_IF_ERROR(item->ValueCopy(kv->mutable_value()));
    kv->set_version(item->Version());
    return Status();
  };
  stream->Send = [&batch](z::Buffer* buf) -> Status {
    vallowpb4::KVList list;
    VALLOW_RETURN_IF_ERROR(BufferToKVList(*buf, &list));
    for (const vallowpb4::KV& kv : list.kv()) {
      VALLOW_RETURN_IF_ERROR(batch.Set(kv.key(), kv.value()));
    }
    return Status();
  };
  VALLOW_RETURN_IF_ERROR(stream->Orchestrate(Context::Background()));
  return batch.Flush();
}

// The shared state of one `bank test` run.
class BankRun {
 public:
  BankRun(DB* db, int64_t numAccounts, Clock::time_point end, bool verbose)
      : db_(db), numAccounts_(numAccounts), end_(end), verbose_(verbose) {}

  // Whether a task should end: a mismatch was found, a task failed, or the
  // time is up.
  bool ShouldEnd() const {
    return stopAll.load(std::memory_order_relaxed) > 0 || failed_.load(std::memory_order_relaxed) ||
           Clock::now() >= end_;
  }

  // Sleeps until `t`, or less when the run ends meanwhile. Returns
  // ShouldEnd() afterwards.
  bool SleepUntil(Clock::time_point t) EXCLUDES(mu_) {
    {
      MutexLock l(&mu_);
      while (!ShouldEnd() && Clock::now() < t) {
        // Short slices: a mismatch raises stopAll without this lock.
        (void)cv_.WaitUntil(&mu_, std::min(t, Clock::now() + std::chrono::milliseconds(50)));
      }
    }
    return ShouldEnd();
  }

  // Records the first failure of a task (a setup step that cannot go on)
  // and stops every task.
  void Fail(const Status& s) EXCLUDES(mu_) {
    {
      MutexLock l(&mu_);
      if (fatal_.ok()) fatal_ = s;
    }
    failed_.store(true, std::memory_order_relaxed);
    cv_.SignalAll();
  }
  Status fatal() EXCLUDES(mu_) {
    MutexLock l(&mu_);
    return fatal_;
  }

  // A transfer of kTransferAmount from `from` to `to` in one update
  // transaction. errAbandoned when either balance is below the amount;
  // ErrConflict when another transfer committed first.
  Status moveMoney(int64_t from, int64_t to) {
    Status s = db_->Update([&](Txn* txn) -> Status {
      VALLOW_ASSIGN_OR_RETURN(uint64_t fromBal, getBalance(txn, from));
      VALLOW_ASSIGN_OR_RETURN(uint64_t toBal, getBalance(txn, to));
      if (std::min(fromBal, toBal) < kTransferAmount) return errAbandoned;
      VALLOW_RETURN_IF_ERROR(putBalance(txn, from, fromBal - kTransferAmount));
      return putBalance(txn, to, toBal + kTransferAmount);
    });
    if (s.ok() && verbose_) logf("Moved $5. {} -> {}\n", from, to);
    return s;
  }

  // The transfer task: a transfer between two random accounts every 10
  // microseconds. Failed transfers (conflicts, abandoned) are ordinary.
  void transfers() {
    std::uniform_int_distribution<int64_t> pick(0, numAccounts_ - 1);
    Clock::time_point next = Clock::now();
    while (!ShouldEnd()) {
      const int64_t from = pick(rng());
      const int64_t to = pick(rng());
      if (from != to) {
        Status s = moveMoney(from, to);
        if (s.Is(errBadBalance)) Fail(s);
      }
      next = std::max(next + std::chrono::microseconds(10), Clock::now());
      std::this_thread::sleep_until(next);
    }
  }

  // The sum checker: a sum of every balance in a read-only transaction
  // every 10 microseconds.
  void sums() {
    Clock::time_point next = Clock::now();
    while (!ShouldEnd()) {
      Status total;
      std::vector<Account> accounts;
      Status s = db_->View([&](Txn* txn) -> Status {
        total = seekTotal(txn, numAccounts_, &accounts);
        return Status();
      });
      if (!s.ok()) return Fail(s);
      if (!total.ok()) {
        logf("Error while calculating total: {}", total.ToString());
        if (total.Is(errBadBalance)) return Fail(total);
      }
      next = std::max(next + std::chrono::microseconds(10), Clock::now());
      std::this_thread::sleep_until(next);
    }
  }

  // The timer: ticks every second until the run ends.
  void timer() {
    Clock::time_point next = Clock::now();
    do {
      next += std::chrono::seconds(1);
    } while (!SleepUntil(next));
  }

  // The stream checker: every second, a fresh copy of the whole database
  // through a stream into `stream`, then a sum check of the copy.
  void streams(ScratchDB* stream) {
    Clock::time_point next = Clock::now();
    for (;;) {
      next += std::chrono::seconds(1);
      SleepUntil(next);
      logf("Received stream\n");
      if (ShouldEnd()) return;
      Status s = stream->db()->DropAll();
      if (!s.ok()) return Fail(y::Wrapf(s, "while dropping the stream database"));
      s = streamInto(db_, stream->db());
      if (!s.ok()) return Fail(y::Wrapf(s, "while streaming"));
      Status total;
      std::vector<Account> accounts;
      s = stream->db()->View([&](Txn* txn) -> Status {
        total = seekTotal(txn, numAccounts_, &accounts);
        return Status();
      });
      if (!s.ok()) return Fail(s);
      if (!total.ok()) logf("Error while calculating total in stream: {}", total.ToString());
    }
  }

  // Applies one list of published changes to `dst` in order.
  static Status applyChanges(DB* dst, const vallowpb4::KVList& list) {
    TxnBatch batch(dst);
    for (const vallowpb4::KV& kv : list.kv())
      VALLOW_RETURN_IF_ERROR(batch.Set(kv.key(), kv.value()));
    return batch.Flush();
  }

 private:
  DB* const db_;
  const int64_t numAccounts_;
  const Clock::time_point end_;
  const bool verbose_;
  std::atomic<bool> failed_{false};  // relaxed, as stopAll
  Mutex mu_;
  CondVar cv_;  // signalled by Fail
  Status fatal_ GUARDED_BY(mu_);
};

// The shared flag of both bank commands ("accounts", given before or after
// the subcommand's name).
struct BankOptions {
  int64_t numAccounts;
};

// Flags of `bank test`.
struct BankTestOptions {
  int64_t numAccounts;                // accounts, numbered 0 to numAccounts - 1
  int64_t numGoroutines;              // concurrent transfer tasks
  std::chrono::nanoseconds duration;  // how long the test runs
  bool checkStream;                   // also verify a copy made through the stream framework
  bool checkSubscriber;               // also verify a copy made through a subscription
  bool verbose;                       // log every transfer and the database's debug log
  std::string encryptionKey;          // the key's bytes; empty: no encryption
  bool detectConflicts;               // the database's conflict detection
};

// Flags of `bank disect`.
struct BankDisectOptions {
  int64_t numAccounts;        // accounts, numbered 0 to numAccounts - 1
  int64_t numPrevious;        // versions compared before the violating one
  std::string decryptionKey;  // the key's bytes; empty: no encryption
};

Status bankTest(const BankTestOptions& to) {
  if (to.numAccounts < 2) return Status::InvalidArgument("--accounts must be at least 2");
  if (to.numGoroutines < 1) return Status::InvalidArgument("--conc must be at least 1");
  randomSeed.store(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count()),
                   std::memory_order_relaxed);

  // Every version is kept so that `bank disect` can read any past state.
  Options opt = DBOptionsFromRootFlags()
                    .WithNumVersionsToKeep(std::numeric_limits<int32_t>::max())
                    .WithBlockCacheSize(int64_t{1} << 30)
                    .WithIndexCacheSize(int64_t{1} << 30)
                    .WithDetectConflicts(to.detectConflicts);
  if (to.verbose) opt = opt.WithLogger(ToolLogger(LoggingLevel::DEBUG));
  if (!to.encryptionKey.empty()) {
    opt = opt.WithEncryptionKey(to.encryptionKey);
    logf("Using the given encryption key: the data on disk is encrypted.");
  }
  logf("Opening DB with options: {}\n", opt.ToString());
  VALLOW_ASSIGN_OR_RETURN(std::unique_ptr<DB> db, DB::Open(opt));

  ScratchDB subscriberDB;
  ScratchDB streamDB;
  if (to.checkSubscriber) VALLOW_RETURN_IF_ERROR(subscriberDB.Open("bank_subscribe"));
  if (to.checkStream) VALLOW_RETURN_IF_ERROR(streamDB.Open("bank_stream"));

  // The subscription starts before the accounts are written, so that its
  // copy receives the opening balances too: every account of the copy is
  // then there to be summed, not only those some transfer touched.
  std::shared_ptr<Context> subCtx = Context::WithCancel(Context::Background());
  z::Closer subCloser(0);
  Status subErr;
  std::atomic<bool> subEnded{false};  // release: subErr is written before
  if (to.checkSubscriber) {
    std::vector<vallowpb4::Match> matches;
    matches.reserve(static_cast<size_t>(to.numAccounts));
    for (int64_t n = 0; n < to.numAccounts; n++) {
      vallowpb4::Match m;
      m.set_prefix(accountKey(n));
      matches.push_back(std::move(m));
    }
    DB* main = db.get();
    DB* copy = subscriberDB.db();
    subCloser.AddRunning(1);
    subCloser.Spawn([&, main, copy, matches = std::move(matches)] {
      subErr = main->Subscribe(
          subCtx,
          [copy](const vallowpb4::KVList& list) { return BankRun::applyChanges(copy, list); },
          matches);
      subEnded.store(true, std::memory_order_release);
      subCloser.Done();
    });
    // Subscribe registers before it starts delivering; wait for that.
    while (main->pub()->noOfSubscribers() == 0 && !subEnded.load(std::memory_order_acquire)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  auto stopSubscriber = [&]() -> Status {
    if (!to.checkSubscriber) return Status();
    subCtx->Cancel();
    subCloser.Wait();
    if (!subErr.ok() && !subErr.Is(ErrContextCanceled)) {
      return y::Wrapf(subErr, "while copying through the subscription");
    }
    return Status();
  };

  {
    TxnBatch batch(db.get());
    const std::string opening = std::to_string(kInitialBalance);
    for (int64_t n = 0; n < to.numAccounts; n++) {
      Status s = batch.Set(accountKey(n), opening);
      if (!s.ok()) {
        (void)stopSubscriber();
        return y::Wrapf(s, "while setting up the accounts");
      }
    }
    logf("Waiting for writes to be done...");
    Status s = batch.Flush();
    if (!s.ok()) {
      (void)stopSubscriber();
      return y::Wrapf(s, "while setting up the accounts");
    }
  }
  logf("Bank initialization OK. Commencing test.");
  logf("Running with {} accounts, and {} goroutines.\n", to.numAccounts, to.numGoroutines);
  logf("Using keyPrefix: {}\n", keyPrefix);

  const Clock::time_point end = Clock::now() + to.duration;
  BankRun run(db.get(), to.numAccounts, end, to.verbose);
  {
    z::Closer tasks(0);
    tasks.AddRunning(1);
    tasks.Spawn([&] {
      run.timer();
      tasks.Done();
    });
    for (int64_t i = 0; i < to.numGoroutines; i++) {
      tasks.AddRunning(1);
      tasks.Spawn([&] {
        run.transfers();
        tasks.Done();
      });
    }
    if (to.checkStream) {
      tasks.AddRunning(1);
      tasks.Spawn([&] {
        run.streams(&streamDB);
        tasks.Done();
      });
    }
    tasks.AddRunning(1);
    tasks.Spawn([&] {
      run.sums();
      tasks.Done();
    });
    tasks.Wait();
  }

  Status subStatus = stopSubscriber();
  if (to.checkSubscriber && subStatus.ok()) {
    Status total;
    std::vector<Account> accounts;
    Status s = subscriberDB.db()->View([&](Txn* txn) -> Status {
      total = seekTotal(txn, to.numAccounts, &accounts);
      return Status();
    });
    if (!s.ok()) subStatus = s;
    if (!total.ok()) logf("Error while calculating subscriber DB total: {}", total.ToString());
  }

  Status fatal = run.fatal();
  if (fatal.ok()) fatal = subStatus;
  Status closed = y::CombineErrors(streamDB.Close(), subscriberDB.Close());
  closed = y::CombineErrors(closed, db->Close());
  if (!fatal.ok()) {
    logf("Test FAILED: {}", fatal.ToString());
    return fatal;
  }
  if (stopAll.load(std::memory_order_relaxed) > 0) {
    logf("Test FAILED");
    return Status::Internal("Test FAILED");
  }
  VALLOW_RETURN_IF_ERROR(closed);
  logf("Test OK");
  return Status();
}

// The accounts at read timestamp `ts` of a managed database, with
// seekTotal's outcome.
Status totalAt(DB* db, uint64_t ts, int64_t numAccounts, std::vector<Account>* accounts) {
  std::unique_ptr<Txn> txn = db->NewTransactionAt(ts, false);
  Status s = seekTotal(txn.get(), numAccounts, accounts);
  txn->Discard();
  return s;
}

// The first read timestamp in [low, high] at which the sum is wrong, or 0
// when there is none. Bisection: a sum is right at every timestamp before
// the first bad commit and wrong from there on, as long as the bad commit
// is not undone by a later one. Timestamps at which the accounts do not all
// exist yet count as right. A balance that is not a number is an error.
// REQUIRES: low <= high.
Result<uint64_t> findFirstInvalidTxn(DB* db, uint64_t low, uint64_t high, int64_t numAccounts) {
  std::vector<Account> accounts;
  while (low != high) {
    const uint64_t mid = low + (high - low) / 2;
    logf("");
    logf("Checking. low={}. high={}. mid={}\n", low, high, mid);
    Status s = totalAt(db, mid, numAccounts, &accounts);
    if (s.Is(errBadBalance)) return s;
    if (s.ok() || s.Is(ErrKeyNotFound)) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  logf("Checking at lowTs: {}\n", low);
  Status s = totalAt(db, low, numAccounts, &accounts);
  if (s.Is(errFailure)) {
    printf_("Violation at ts: {}\n", low);
    return low;
  }
  if (s.Is(errBadBalance)) return s;
  if (s.ok()) {
    printf_("No violation found at ts: {}\n", low);
  } else {
    logf("Error at lowTs: {}. Err={}\n", low, s.ToString());
  }
  return uint64_t{0};
}

// Prints the accounts that differ between read timestamps `before` and
// `after`. Returns false, printing nothing, when the accounts did not all
// exist yet at `before`: there is no earlier state to compare.
Result<bool> compareTwo(DB* db, uint64_t before, uint64_t after, int64_t numAccounts) {
  std::vector<Account> a, b;
  Status s = totalAt(db, before, numAccounts, &a);
  if (s.Is(ErrKeyNotFound)) return false;
  // A wrong sum is what is being looked at; anything else ends the search.
  if (!s.ok() && !s.Is(errFailure)) return s;
  s = totalAt(db, after, numAccounts, &b);
  if (!s.ok() && !s.Is(errFailure)) return s;
  printf_("Comparing @ts={} with @ts={}\n", before, after);
  for (size_t i = 0; i < a.size() && i < b.size(); i++) {
    if (a[i] != b[i]) {
      printf_("Index: {}. Account [{}] -> [{}]\n", i, a[i].ToString(), b[i].ToString());
    }
  }
  return true;
}

Status bankDisect(const BankDisectOptions& dop) {
  if (dop.numAccounts < 1) return Status::InvalidArgument("--accounts must be at least 1");
  Options opt = DBOptionsFromRootFlags()
                    .WithReadOnly(true)
                    .WithEncryptionKey(dop.decryptionKey)
                    .WithIndexCacheSize(int64_t{1} << 30);
  VALLOW_ASSIGN_OR_RETURN(std::unique_ptr<DB> db, DB::OpenManaged(opt));
  printf_("opened db\n");

  uint64_t min = std::numeric_limits<uint64_t>::max();
  uint64_t max = 0;
  {
    std::unique_ptr<Txn> txn = db->NewTransactionAt(4294967295u, false);
    IteratorOptions iopt = DefaultIteratorOptions();
    iopt.AllVersions = true;
    std::unique_ptr<Iterator> it = txn->NewIterator(iopt);
    for (it->Rewind(); it->Valid(); it->Next()) {
      const uint64_t v = it->Item()->Version();
      min = std::min(min, v);
      max = std::max(max, v);
    }
    Status s = it->Close();
    txn->Discard();
    VALLOW_RETURN_IF_ERROR(s);
  }
  logf("min={}. max={}\n", min, max);

  uint64_t ts = 0;
  // No version at all: nothing to bisect.
  if (min <= max) {
    VALLOW_ASSIGN_OR_RETURN(ts, findFirstInvalidTxn(db.get(), min, max, dop.numAccounts));
  }
  printf_("\n");
  if (ts != 0) {
    // Never below timestamp 0: the states before the first commit hold
    // nothing to compare.
    for (int64_t i = 0; i < dop.numPrevious && static_cast<uint64_t>(i) < ts; i++) {
      const uint64_t after = ts - static_cast<uint64_t>(i);
      VALLOW_ASSIGN_OR_RETURN(bool compared,
                              compareTwo(db.get(), after - 1, after, dop.numAccounts));
      if (!compared) break;
    }
  } else {
    printf_("Nothing found. Exiting.\n");
  }
  return db->Close();
}

}  // namespace

void AddBankCommand(Command* root) {
  auto shared = std::make_shared<BankOptions>();
  auto to = std::make_shared<BankTestOptions>();
  auto dop = std::make_shared<BankDisectOptions>();

  Command* bank = root->AddCommand(std::make_shared<Command>(
      "bank", "Run bank test on Vallow.",
      "This command runs the bank test on Vallow, inspired by Jepsen's bank test for distributed\n"
      "databases. It creates many accounts and moves money among them transactionally. It also\n"
      "reads the sum total of all the accounts, to ensure that the total never changes.",
      nullptr));
  bank->AddPersistentFlags([shared](CLI::App* cmd) {
    IntFlag(cmd, &shared->numAccounts, "accounts", "a", 10000, "Number of accounts in the bank.");
  });

  Command* test = bank->AddCommand(
      std::make_shared<Command>("test", "Execute bank test on Vallow.", "", [shared, to] {
        to->numAccounts = shared->numAccounts;
        return bankTest(*to);
      }));
  IntFlag(test, &to->numGoroutines, "conc", "c", 16, "Number of concurrent transactions to run.");
  DurationFlag(test, &to->duration, "duration", "d", std::chrono::minutes(3),
               "How long to run the test.");
  BoolFlag(test, &to->checkStream, "check_stream", "s", false,
           "If true, the test will send transactions to another vallow instance via the stream "
           "interface in order to verify that all data is streamed correctly.");
  BoolFlag(test, &to->checkSubscriber, "check_subscriber", "w", false,
           "If true, the test will send transactions to another vallow instance via the "
           "subscriber interface in order to verify that all the data is published correctly.");
  BoolFlag(test, &to->verbose, "verbose", "v", false,
           "If true, the test will print all the executed bank transfers to standard output. "
           "This outputs a lot so it's best to turn it off when running the test for a while.");
  StringFlag(test, &to->encryptionKey, "encryption-key", "e", "",
             "If it is true, vallow will encrypt all the data stored on the disk.");
  BoolFlag(test, &to->detectConflicts, "detect_conflicts", "", true,
           "If false, the database commits transactions without conflict detection, so that "
           "concurrent transfers can lose updates: the test is then expected to fail. For "
           "checking the test itself.");

  Command* disect = bank->AddCommand(std::make_shared<Command>(
      "disect", "Disect the bank output.",
      "\nDisect the bank output VallowDB to find the first transaction which causes\n"
      "failure of the total invariant.\n",
      [shared, dop] {
        dop->numAccounts = shared->numAccounts;
        return bankDisect(*dop);
      }));
  IntFlag(disect, &dop->numPrevious, "previous", "p", 12,
          "Starting from the violation txn, how many previous versions to retrieve.");
  StringFlag(disect, &dop->decryptionKey, "decryption-key", "", "",
             "If set, DB will be opened using the provided decryption key.");
}

}  // namespace vallow::cmd
