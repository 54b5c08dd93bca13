// Command: one node of the tool's command tree, a parser application with
// the tool's help texts, its persistent flags and, for a runnable command,
// the action that the root runs once the command line is parsed and the
// pre-run check has passed.
//
// A command owns its subcommands (through the parser). Persistent flags are
// flags a command shares with every command below it: they are added to the
// command itself and again, in the "Global Flags" help group and bound to
// the same variables, to each subcommand added later, so that they may be
// given before or after the subcommand's name.
//
// Thread safety: built and used on one thread.
#ifndef VALLOW_TOOLS_VALLOW_COMMAND_H_
#define VALLOW_TOOLS_VALLOW_COMMAND_H_

#include <CLI/CLI.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace vallow::cmd {

class Command : public CLI::App {
 public:
  // What a runnable command does; returns the command's error.
  using Action = std::function<Status()>;
  // Adds flags to a command; see AddPersistentFlags.
  using FlagAdder = std::function<void(CLI::App*)>;

  // A command named `name`, shown in its parent's command list with
  // `short_help`, and whose own help opens with `long_help` (or `short_help`
  // when `long_help` is empty). An empty `action` makes a group that only
  // prints its help.
  Command(std::string name, std::string short_help, std::string long_help, Action action);

  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Adds `sub` below this command and gives it the persistent flags of this
  // command and of every ancestor. Returns `sub`, owned by this command.
  // REQUIRES: this command is already attached to its own parent.
  Command* AddCommand(std::shared_ptr<Command> sub);

  // Runs `add` on this command now and on every command added below it later.
  // REQUIRES: no subcommand has been added yet.
  void AddPersistentFlags(FlagAdder add);

  // The words after the name in the usage line, for example "[command]".
  void set_usage_args(std::string args) { usage_args_ = std::move(args); }

  // The usage form of the command: the name, then the usage words.
  std::string Use() const;
  // The names from the root down to this command, separated by blanks.
  std::string CommandPath() const;
  bool Runnable() const { return static_cast<bool>(action_); }
  // REQUIRES: Runnable().
  Status Run() const { return action_(); }

  // The complete help text: long help, usage, the subcommands, the flags and
  // the inherited flags, with non-zero defaults.
  std::string HelpText() const;

  // The subcommand named `name`, or nullptr.
  Command* FindSubcommand(std::string_view name) const;
  // The parent command, or nullptr for the root.
  Command* ParentCommand() const;

 private:
  std::string long_help_;
  std::string usage_args_;
  Action action_;
  std::vector<FlagAdder> persistent_;
};

}  // namespace vallow::cmd

#endif  // VALLOW_TOOLS_VALLOW_COMMAND_H_
