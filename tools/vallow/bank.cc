// `vallow bank`: the bank test of the engine's transactional guarantees.
// `bank test` moves money between accounts concurrently and checks that the
// total never changes; `bank disect` finds, in a database left by a failed
// test, the first commit after which the total is wrong. `bank` alone prints
// its help.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "vallow/flags.h"
#include "vallow/root.h"

namespace vallow::cmd {

namespace {

// The flag both bank commands share ("accounts", given before or after the
// subcommand's name).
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
};

// Flags of `bank disect`.
struct BankDisectOptions {
  int64_t numAccounts;        // accounts, numbered 0 to numAccounts - 1
  int64_t numPrevious;        // versions compared before the violating one
  std::string decryptionKey;  // the key's bytes; empty: no encryption
};

Status bankTest(const BankTestOptions& to) {
  (void)to;
  return NotAvailableYet("bank test");
}

Status bankDisect(const BankDisectOptions& dop) {
  (void)dop;
  return NotAvailableYet("bank disect");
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
