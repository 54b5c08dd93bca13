// The root command `vallow`: the process-wide directory flags every command
// uses to find the database, the pre-run check that makes "dir" mandatory,
// and Execute, which parses the command line and runs the chosen command.
//
// Every subcommand lives in a file of its own and is attached to the root by
// its Add...Command function before the command line is parsed. A runnable
// command keeps its flags in a small options record of its own and passes
// that record to its action function; the action returns the command's error.
//
// Thread safety: everything here runs on the main thread, before and while
// the one chosen command runs; commands read sstDir and vlogDir only.
#ifndef VALLOW_TOOLS_VALLOW_ROOT_H_
#define VALLOW_TOOLS_VALLOW_ROOT_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "options.h"
#include "vallow/command.h"

namespace vallow::cmd {

// Value of "dir": the directory of the LSM tree (manifest, tables, memtable
// logs, key registry). Set by the parser.
extern std::string sstDir;
// Value of "vlog-dir": the directory of the value-log files. Never empty once
// the pre-run check has passed (it takes sstDir when not given).
extern std::string vlogDir;
// Value of "debug-addr": where the debug HTTP listener binds (loopback by
// default); empty starts none.
extern std::string debugAddr;
// Value of "quiet": long commands write no progress lines. Errors and the
// commands' own reports are still printed.
extern bool quiet;

// Parses argv with `vallow` as the root and runs the chosen command. Help
// requests print help to standard output. On any error (a malformed or
// unknown flag, an unknown command, a failed check or action) prints the
// error text on a line on standard output and ends the process with status
// 1; returns only when the command succeeded.
void Execute(int argc, char** argv);

// The root's pre-run check, run before the action of whichever command was
// chosen: nothing to check for the built-in help command; otherwise an empty
// sstDir fails with "--dir not specified", and an empty vlogDir takes sstDir.
Status validateRootCmdArgs(const Command& cmd, const std::vector<std::string>& args);

// The engine's default options for sstDir with the value directory vlogDir:
// where every command that opens a database starts before applying its own
// flags.
// REQUIRES: the pre-run check has passed.
Options DBOptionsFromRootFlags();

// The error a command returns when it has already printed its own report
// of the failure (a JSON document, say): the tool exits with status 1 and
// prints nothing more.
extern const Status ErrReported;

// From now on the tool's own messages (the error line of a failed command)
// go to standard error instead of standard output: for a command whose
// standard output carries data, such as a backup written to "-".
void MessagesToStandardError();

// The error of a command whose action is not built yet.
Status NotAvailableYet(std::string_view command_path);

// Subcommands of the root, each defined in its own file.
void AddBackupCommand(Command* root);
void AddRestoreCommand(Command* root);
void AddStreamCommand(Command* root);
void AddFlattenCommand(Command* root);
void AddInfoCommand(Command* root);
void AddRotateCommand(Command* root);
void AddBenchmarkCommand(Command* root);
void AddBankCommand(Command* root);
void AddVerifyCommand(Command* root);

// Subcommands of `benchmark`.
void AddWriteBenchCommand(Command* benchmark);
void AddReadBenchCommand(Command* benchmark);
void AddPickTableBenchCommand(Command* benchmark);

}  // namespace vallow::cmd

#endif  // VALLOW_TOOLS_VALLOW_ROOT_H_
