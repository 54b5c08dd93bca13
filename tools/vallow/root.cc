#include "vallow/root.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "vallow/debug_listener.h"
#include "vallow/diagnostics.h"
#include "vallow/flags.h"
#include "vallow/stderr_line.h"

namespace vallow::cmd {

std::string sstDir;
std::string vlogDir;
std::string debugAddr;
bool quiet = false;

namespace {

// Where PrintLine writes: standard output unless a command carries data there.
std::FILE* messagesOut = nullptr;

void PrintLine(const std::string& text) {
  std::FILE* out = messagesOut != nullptr ? messagesOut : stdout;
  std::fputs(text.c_str(), out);
  std::fputc('\n', out);
}

// The built-in `help [command]`: prints the help of the command named by the
// words, the root's when there are none.
std::shared_ptr<Command> NewHelpCommand(Command* root) {
  auto topic = std::make_shared<std::vector<std::string>>();
  auto help = std::make_shared<Command>(
      "help", "Help about any command",
      "Help provides help for any command in the application.\n"
      "Simply type vallow help [path to command] for full details.",
      [root, topic]() -> Status {
        Command* target = root;
        for (const std::string& word : *topic) {
          target = target->FindSubcommand(word);
          if (target == nullptr) {
            return Status::InvalidArgument("unknown help topic \"" + word + "\" for \"" +
                                           root->get_name() + "\"");
          }
        }
        std::fputs(target->HelpText().c_str(), stdout);
        return Status();
      });
  help->set_usage_args("[command]");
  help->add_option("command", *topic, "The command to show help for.");
  return help;
}

std::shared_ptr<Command> NewRootCommand() {
  // The root carries no action: alone it prints its help.
  auto root = std::make_shared<Command>("vallow", "Tools to manage Vallow database.", "", nullptr);
  root->AddPersistentFlags([](CLI::App* cmd) {
    StringFlag(cmd, &sstDir, "dir", "", "",
               "Directory where the LSM tree files are located. (required)");
    StringFlag(cmd, &vlogDir, "vlog-dir", "", "",
               "Directory where the value log files are located, if different from --dir");
    StringFlag(cmd, &debugAddr, "debug-addr", "", kDebugDefaultAddr,
               "Address of the debug HTTP listener (status page at /, metrics at /debug/vars, no "
               "authentication): loopback only by default; 0.0.0.0 listens on every "
               "interface, an empty value starts no listener");
    BoolFlag(cmd, &quiet, "quiet", "q", false,
             "Print no progress lines on standard error (errors are still printed)");
  });
  AddBackupCommand(root.get());
  AddRestoreCommand(root.get());
  AddStreamCommand(root.get());
  AddFlattenCommand(root.get());
  AddInfoCommand(root.get());
  AddRotateCommand(root.get());
  AddBenchmarkCommand(root.get());
  AddBankCommand(root.get());
  AddVerifyCommand(root.get());
  root->AddCommand(NewHelpCommand(root.get()));
  return root;
}

// The command the parse selected: the deepest one named on the command line.
Command* ChosenCommand(Command* root) {
  CLI::App* app = root;
  while (!app->get_subcommands().empty()) app = app->get_subcommands().front();
  return static_cast<Command*>(app);
}

// A command name after "--" is parsed by the parser without being selected;
// returns such a command below `app`, or nullptr. It is an argument that no
// command takes, not a command to run.
const CLI::App* StrayCommand(const CLI::App* app) {
  const std::vector<CLI::App*> selected = app->get_subcommands();
  for (const CLI::App* sub : app->get_subcommands([](const CLI::App*) { return true; })) {
    bool is_selected = std::find(selected.begin(), selected.end(), sub) != selected.end();
    if (sub->parsed() && !is_selected) return sub;
  }
  for (const CLI::App* sub : selected) {
    if (const CLI::App* stray = StrayCommand(sub)) return stray;
  }
  return nullptr;
}

// The words left over by the parse, told apart the way an operator reads
// them: an unknown flag, an unknown command of a group, or an argument that a
// command does not take.
std::string ExtrasMessage(Command* root, const CLI::ExtrasError& e) {
  for (Command* c = ChosenCommand(root); c != nullptr; c = c->ParentCommand()) {
    std::vector<std::string> rest = c->remaining();
    if (rest.empty()) continue;
    const std::string& word = rest.front();
    if (word.size() > 1 && word[0] == '-') return "unknown flag: " + word;
    if (c->get_subcommands([](const CLI::App*) { return true; }).empty()) {
      return "unexpected argument \"" + word + "\" for \"" + c->CommandPath() + "\"";
    }
    return "unknown command \"" + word + "\" for \"" + c->CommandPath() + "\"";
  }
  return e.what();
}

// Parses, checks and runs; returns the process exit status. Everything the
// parser or a command throws ends here as an error line.
int RunCommandLine(int argc, char** argv) {
  std::shared_ptr<Command> root = NewRootCommand();
  try {
    root->parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(ChosenCommand(root.get())->HelpText().c_str(), stdout);
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    std::fputs(ChosenCommand(root.get())->HelpText().c_str(), stdout);
    return 0;
  } catch (const CLI::ParseError& e) {
    const CLI::ExtrasError* extras = dynamic_cast<const CLI::ExtrasError*>(&e);
    PrintLine(extras != nullptr ? ExtrasMessage(root.get(), *extras) : std::string(e.what()));
    std::fprintf(stderr, "Run '%s --help' for usage.\n",
                 ChosenCommand(root.get())->CommandPath().c_str());
    return 1;
  }

  Command* chosen = ChosenCommand(root.get());
  if (const CLI::App* stray = StrayCommand(root.get())) {
    PrintLine("unexpected argument \"" + stray->get_name() + "\" for \"" + chosen->CommandPath() +
              "\"");
    return 1;
  }
  if (!chosen->Runnable()) {
    // A group (or the root) named alone lists what it holds.
    std::fputs(chosen->HelpText().c_str(), stdout);
    return 0;
  }
  std::vector<std::string> args;
  for (const CLI::Option* opt : chosen->get_options()) {
    if (opt->get_positional()) {
      args.insert(args.end(), opt->results().begin(), opt->results().end());
    }
  }
  Status s = validateRootCmdArgs(*chosen, args);
  if (s.ok()) {
    // The help command needs no diagnostics.
    if (chosen->Use().starts_with("help ")) {
      s = chosen->Run();
    } else {
      s = RunWithDiagnostics(debugAddr, [chosen] { return chosen->Run(); });
    }
  }
  if (!s.ok()) {
    if (!s.Is(ErrReported)) PrintLine(s.message());
    return 1;
  }
  return 0;
}

}  // namespace

void Execute(int argc, char** argv) {
  int status;
  try {
    status = RunCommandLine(argc, argv);
  } catch (const std::exception& e) {
    PrintLine(e.what());
    status = 1;
  } catch (...) {
    PrintLine("unknown error");
    status = 1;
  }
  // What could not be written (a full disk, a closed pipe) is lost output:
  // the run failed even when the command itself succeeded. Standard error
  // is the only place left to say so.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fprintf(stderr, "error writing to standard output: %s\n", std::strerror(errno));
    status = 1;
  }
  // The tool's own exit status: the command failed and has said why.
  if (status != 0) std::exit(status);
}

Status validateRootCmdArgs(const Command& cmd, const std::vector<std::string>& args) {
  (void)args;
  // The parser's own help command needs no database.
  if (cmd.Use().starts_with("help ")) return Status();
  if (sstDir.empty()) return Status::InvalidArgument("--dir not specified");
  if (vlogDir.empty()) vlogDir = sstDir;
  return Status();
}

void MessagesToStandardError() { messagesOut = stderr; }

Options DBOptionsFromRootFlags() {
  return DefaultOptions(sstDir).WithValueDir(vlogDir).WithLogger(ToolLogger());
}

const Status ErrReported =
    Status::Sentinel(Code::kInternal, "the command has reported its failure");

Status NotAvailableYet(std::string_view command_path) {
  return Status::InvalidArgument("vallow " + std::string(command_path) + " is not available yet");
}

}  // namespace vallow::cmd
