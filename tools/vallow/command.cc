/*
 * Builds the command tree on top of the command-line parser and renders each node's help.
 * Attaching a command walks from its parent up to the root and replays the flag adders stored on
 * the way, which is why the tree has to grow from the root down. The flags added by that replay
 * are stamped with a group name, and the help text later reads the stamp back to list them apart
 * from the command's own flags.
 */
#include "vallow/command.h"

#include <algorithm>

#include "vallow/flags.h"

namespace vallow::cmd {

namespace {

std::string TrimTrailingSpace(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.pop_back();
  return s;
}

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The key flags are listed by: the long name, or the short one without it.
std::string SortKey(const CLI::Option* opt) {
  if (!opt->get_lnames().empty()) return opt->get_lnames().front();
  return opt->get_snames().empty() ? "" : opt->get_snames().front();
}

// One line per flag: names and value type in a column padded to the widest
// entry, then the help text and the default when it is not a zero value.
std::string FlagUsages(std::vector<const CLI::Option*> opts) {
  std::sort(opts.begin(), opts.end(),
            [](const CLI::Option* a, const CLI::Option* b) { return SortKey(a) < SortKey(b); });
  std::vector<std::pair<std::string, std::string>> rows;
  size_t width = 0;
  for (const CLI::Option* opt : opts) {
    const std::vector<std::string>& shorts = opt->get_snames();
    const std::vector<std::string>& longs = opt->get_lnames();
    std::string left = "  ";
    if (!shorts.empty()) {
      left += "-" + shorts.front();
      if (!longs.empty()) left += ", ";
    } else {
      // Four blanks take the place of "-x, ", so that long names line up whether or not a flag has
      // a short one.
      left += "    ";
    }
    if (!longs.empty()) left += "--" + longs.front();
    const std::string type = opt->get_type_name();
    if (!type.empty()) left += " " + type;

    std::string right = opt->get_description();
    const std::string def = opt->get_default_str();
    // Only an empty default string is left out here. A string default is quoted, so abc shows as
    // (default "abc"), and other types are printed bare.
    if (!def.empty()) right += " (default " + (type == "string" ? Quote(def) : def) + ")";
    width = std::max(width, left.size());
    rows.emplace_back(std::move(left), std::move(right));
  }
  std::string out;
  for (const auto& [left, right] : rows) {
    // The widest entry gets 3 blanks after it and the others more: with a width of 20, an entry of
    // 12 characters gets 11, and both help texts start at the same column.
    out += left + std::string(width - left.size() + 3, ' ') + right + "\n";
  }
  return out;
}

}  // namespace

Command::Command(std::string name, std::string short_help, std::string long_help, Action action)
    : CLI::App(std::move(short_help), name),
      long_help_(std::move(long_help)),
      action_(std::move(action)) {
  // The name is copied into the base class, not moved, because it is read again here.
  set_help_flag("-h,--help", "help for " + name);
  // At most one subcommand per level: a second command name is an unknown
  // argument, not a second command to run.
  require_subcommand(0, 1);
}

Command* Command::AddCommand(std::shared_ptr<Command> sub) {
  // Taken before the pointer is moved into the parser, which leaves `sub` empty.
  Command* raw = sub.get();
  add_subcommand(std::move(sub));
  for (const Command* c = this; c != nullptr; c = c->ParentCommand()) {
    for (const FlagAdder& add : c->persistent_) {
      // An adder returns nothing, so its flags are found by position: with 3 options before and 5
      // after, indexes 3 and 4 are the new ones and get the global group.
      const size_t before = raw->get_options().size();
      add(raw);
      std::vector<CLI::Option*> opts = raw->get_options([](CLI::Option*) { return true; });
      for (size_t i = before; i < opts.size(); i++) {
        opts[i]->group(std::string(kGlobalFlagsGroup));
      }
    }
  }
  return raw;
}

void Command::AddPersistentFlags(FlagAdder add) {
  // Added directly, these flags keep the default group, so this command's help shows them under
  // "Flags" and its descendants' help under "Global Flags".
  add(this);
  persistent_.push_back(std::move(add));
}

std::string Command::Use() const {
  return usage_args_.empty() ? get_name() : get_name() + " " + usage_args_;
}

std::string Command::CommandPath() const {
  const Command* parent = ParentCommand();
  return parent == nullptr ? get_name() : parent->CommandPath() + " " + get_name();
}

Command* Command::ParentCommand() const {
  // Every node of the tree is a Command: AddCommand is the only way in.
  return static_cast<Command*>(const_cast<CLI::App*>(get_parent()));
}

Command* Command::FindSubcommand(std::string_view name) const {
  // The filter that accepts everything is needed: called without one, the parser returns only the
  // subcommands it met on the command line.
  for (const CLI::App* sub : get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->get_name() == name) return static_cast<Command*>(const_cast<CLI::App*>(sub));
  }
  return nullptr;
}

std::string Command::HelpText() const {
  std::string out;
  const std::string intro = TrimTrailingSpace(long_help_.empty() ? get_description() : long_help_);
  if (!intro.empty()) out += intro + "\n\n";

  std::vector<const CLI::App*> subs = get_subcommands([](const CLI::App*) { return true; });
  std::sort(subs.begin(), subs.end(),
            [](const CLI::App* a, const CLI::App* b) { return a->get_name() < b->get_name(); });

  out += "Usage:\n";
  const Command* parent = ParentCommand();
  // A group without an action gets only the "[command]" form below; a runnable command that also
  // has subcommands gets both lines.
  if (Runnable()) {
    out += "  " + (parent == nullptr ? "" : parent->CommandPath() + " ") + Use() + " [flags]\n";
  }
  if (!subs.empty()) out += "  " + CommandPath() + " [command]\n";

  if (!subs.empty()) {
    size_t width = 0;
    for (const CLI::App* sub : subs) width = std::max(width, sub->get_name().size());
    out += "\nAvailable Commands:\n";
    for (const CLI::App* sub : subs) {
      out += "  " + sub->get_name() + std::string(width - sub->get_name().size() + 1, ' ') +
             sub->get_description() + "\n";
    }
  }

  std::vector<const CLI::Option*> local;
  std::vector<const CLI::Option*> global;
  for (const CLI::Option* opt : get_options()) {
    if (opt->get_positional()) continue;  // described by the usage line
    (opt->get_group() == kGlobalFlagsGroup ? global : local).push_back(opt);
  }
  if (!local.empty()) out += "\nFlags:\n" + FlagUsages(local);
  if (!global.empty()) out += "\nGlobal Flags:\n" + FlagUsages(global);

  if (!subs.empty()) {
    out +=
        "\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.\n";
  }
  return out;
}

}  // namespace vallow::cmd
