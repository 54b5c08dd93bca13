/*
 * Binds command-line flags to caller-owned variables through CLI11. Each public helper stores the
 * default at once and registers an option that overwrites the variable during parsing. Numbers,
 * strings and durations share AddValueFlag and differ in the converter they hand it; string lists
 * and booleans register with CLI11 directly. A converter that refuses its text throws a
 * CLI::ValidationError before it assigns, so the variable keeps what it held.
 */
#include "vallow/flags.h"

#include <charconv>
#include <system_error>
#include <type_traits>

#include "vallow/duration.h"

namespace vallow::cmd {

namespace {

// The parser's name list: "-f,--backup-file", "--dir" or "-f".
std::string Names(std::string_view name, std::string_view shorthand) {
  std::string names;
  if (!shorthand.empty()) names += "-" + std::string(shorthand);
  if (!name.empty()) {
    if (!names.empty()) names += ",";
    names += "--" + std::string(name);
  }
  return names;
}

// How errors name the flag: "-f, --backup-file", "--dir" or "-f".
std::string Label(std::string_view name, std::string_view shorthand) {
  std::string label;
  if (!shorthand.empty()) label += "-" + std::string(shorthand);
  if (!name.empty()) {
    if (!label.empty()) label += ", ";
    label += "--" + std::string(name);
  }
  return label;
}

// Never returns, so converters need no path after a refusal. The exception leaves through CLI11's
// parse call, for example: invalid argument "7x" for "-w, --num-workers" flag: invalid syntax.
[[noreturn]] void BadValue(const std::string& label, const std::string& value,
                           std::string_view reason) {
  throw CLI::ValidationError("invalid argument \"" + value + "\" for \"" + label +
                             "\" flag: " + std::string(reason));
}

// The whole of `text` as a number of type T, or a parse error naming the
// flag. Decimal only; a leading '+' is allowed for signed and unsigned types
// alike, but only one sign: "+-5" is refused, not read as -5.
template <typename T>
T ParseNumber(const std::string& label, const std::string& text) {
  std::string_view digits = text;
  // std::from_chars does not accept a leading '+', so it is removed here. The '-' test is needed
  // because from_chars would then accept "-5" for a signed type.
  if (!digits.empty() && digits[0] == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits[0] == '-') BadValue(label, text, "invalid syntax");
  }
  T value{};
  const char* end = digits.data() + digits.size();
  std::from_chars_result r;
  if constexpr (std::is_floating_point_v<T>) {
    r = std::from_chars(digits.data(), end, value, std::chars_format::general);
  } else {
    r = std::from_chars(digits.data(), end, value, 10);
  }
  // Tested first because from_chars has its own code for well-formed numbers that do not fit:
  // "70000" for a uint16_t is out of range, not bad syntax.
  if (r.ec == std::errc::result_out_of_range) BadValue(label, text, "value out of range");
  // from_chars stops at the first character it cannot use, so "12x" parses as 12 with r.ptr at the
  // 'x'; comparing with `end` refuses it. Empty text, a lone "+", and "-1" for an unsigned type
  // fail here too.
  if (r.ec != std::errc() || r.ptr != end || digits.empty()) {
    BadValue(label, text, "invalid syntax");
  }
  return value;
}

// Adds a flag that takes one value; `parse` turns the text into the value.
// `def_text` is the default as the help shows it; empty hides it (zero
// values, as usual for command-line tools).
template <typename Parse>
CLI::Option* AddValueFlag(CLI::App* cmd, std::string_view name, std::string_view shorthand,
                          std::string_view help, std::string_view type_name, std::string def_text,
                          Parse parse) {
  // Built now and copied into the callback, which runs at parse time, when the views passed in may
  // no longer be valid.
  std::string label = Label(name, shorthand);
  CLI::Option* opt = cmd->add_option(
      Names(name, shorthand),
      [label, parse](const CLI::results_t& res) {
        // The policy below leaves exactly the last value given.
        parse(label, res.back());
        return true;
      },
      std::string(help));
  opt->type_name(std::string(type_name));
  opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // This sets the help text only; the caller has already stored the default in its variable.
  opt->default_str(std::move(def_text));
  return opt;
}

// Zero gives an empty text, which hides the default in the help: 0 becomes "", 1 becomes "1".
template <typename T>
std::string DefaultText(T def) {
  if (def == T{}) return "";
  // std::to_chars writes the shortest text that reads back as the same double, so 0.5 shows as
  // "0.5" where std::to_string would give "0.500000". That text fits in 64 characters for every
  // double, so the error code is not checked.
  if constexpr (std::is_floating_point_v<T>) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof(buf), def);
    return std::string(buf, r.ptr);
  } else {
    return std::to_string(def);
  }
}

// T is deduced from both `var` and `def`, so they must have the same type, and that type sets the
// range ParseNumber accepts. The callback keeps the raw pointer.
template <typename T>
void NumberFlag(CLI::App* cmd, T* var, std::string_view name, std::string_view shorthand, T def,
                std::string_view help, std::string_view type_name) {
  *var = def;
  AddValueFlag(cmd, name, shorthand, help, type_name, DefaultText(def),
               [var](const std::string& label, const std::string& text) {
                 *var = ParseNumber<T>(label, text);
               });
}

}  // namespace

// Any text is accepted unchanged, even an empty one, so the converter ignores the label.
void StringFlag(CLI::App* cmd, std::string* var, std::string_view name, std::string_view shorthand,
                std::string_view def, std::string_view help) {
  *var = std::string(def);
  AddValueFlag(cmd, name, shorthand, help, "string", std::string(def),
               [var](const std::string&, const std::string& text) { *var = text; });
}

// The list starts with one element, even when `def` is empty. Parsed values replace it instead of
// being appended: with default "a", giving "b" and "c" leaves {"b", "c"}.
void StringsFlag(CLI::App* cmd, std::vector<std::string>* var, std::string_view name,
                 std::string_view shorthand, std::string_view def, std::string_view help) {
  *var = {std::string(def)};
  CLI::Option* opt = cmd->add_option(
      Names(name, shorthand),
      [var](const CLI::results_t& res) {
        *var = res;
        return true;
      },
      std::string(help));
  opt->type_name("string");
  opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  // Each occurrence takes one argument, so the list grows by repeating the flag and does not
  // swallow the arguments that follow.
  opt->expected(1);
  opt->default_str(std::string(def));
}

void BoolFlag(CLI::App* cmd, bool* var, std::string_view name, std::string_view shorthand, bool def,
              std::string_view help) {
  *var = def;
  // CLI11 converts and writes the bool itself, so errors for a malformed value carry its wording
  // and not BadValue's.
  CLI::Option* opt = cmd->add_flag(Names(name, shorthand), *var, std::string(help));
  opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  opt->default_str(def ? "true" : "");
}

void IntFlag(CLI::App* cmd, int64_t* var, std::string_view name, std::string_view shorthand,
             int64_t def, std::string_view help) {
  NumberFlag(cmd, var, name, shorthand, def, help, "int");
}

// "-1" is refused as bad syntax; it does not wrap to the largest value.
void Uint64Flag(CLI::App* cmd, uint64_t* var, std::string_view name, std::string_view shorthand,
                uint64_t def, std::string_view help) {
  NumberFlag(cmd, var, name, shorthand, def, help, "uint");
}

void Uint32Flag(CLI::App* cmd, uint32_t* var, std::string_view name, std::string_view shorthand,
                uint32_t def, std::string_view help) {
  NumberFlag(cmd, var, name, shorthand, def, help, "uint32");
}

void Uint16Flag(CLI::App* cmd, uint16_t* var, std::string_view name, std::string_view shorthand,
                uint16_t def, std::string_view help) {
  NumberFlag(cmd, var, name, shorthand, def, help, "uint16");
}

void Float64Flag(CLI::App* cmd, double* var, std::string_view name, std::string_view shorthand,
                 double def, std::string_view help) {
  NumberFlag(cmd, var, name, shorthand, def, help, "float");
}

void DurationFlag(CLI::App* cmd, std::chrono::nanoseconds* var, std::string_view name,
                  std::string_view shorthand, std::chrono::nanoseconds def, std::string_view help,
                  std::string_view error_context) {
  *var = def;
  // Copied for the callback, which outlives this call's view.
  std::string context(error_context);
  // The zero test is needed because FormatDuration turns zero into "0s", which the help would then
  // show.
  AddValueFlag(cmd, name, shorthand, help, "duration", def.count() == 0 ? "" : FormatDuration(def),
               [var, context](const std::string& label, const std::string& text) {
                 Result<std::chrono::nanoseconds> d = ParseDuration(text);
                 if (d.ok()) {
                   *var = *d;
                   return;
                 }
                 // Without a context the error has the common form, with the parser's reason at
                 // its end: "5" is refused with: time: missing unit in duration "5".
                 if (context.empty()) BadValue(label, text, d.status().message());
                 throw CLI::ValidationError(context + " err: invalid argument \"" + text +
                                            "\" for \"" + label +
                                            "\" flag: " + d.status().message());
               });
}

}  // namespace vallow::cmd
