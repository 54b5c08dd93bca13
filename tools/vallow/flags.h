// Flag registration in the tool's one form: a long name and/or a one-letter
// short form, a typed variable that receives the value, a default that is
// stored in the variable at registration and shown in the help text, and an
// exact help text.
//
// Every helper writes the default into `*var` at once, so a command's options
// record holds its defaults before parsing and the parsed values after it. A
// flag given twice keeps its last value. Malformed values (a number out of
// the type's range, trailing garbage, a bad duration) are parse errors; no
// value is ever clamped.
//
// Ownership: `*var` must outlive every parse of `cmd`.
// Thread safety: registration and parsing run on one thread.
#ifndef VALLOW_TOOLS_VALLOW_FLAGS_H_
#define VALLOW_TOOLS_VALLOW_FLAGS_H_

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vallow::cmd {

// The help group of flags a command inherits from an ancestor.
inline constexpr std::string_view kGlobalFlagsGroup = "Global Flags";

// `name` is the long name without dashes ("" for a short-only flag);
// `shorthand` the one letter without a dash ("" for none).
// REQUIRES: at least one of `name` and `shorthand` is non-empty; neither is
// already used on `cmd`.
void StringFlag(CLI::App* cmd, std::string* var, std::string_view name, std::string_view shorthand,
                std::string_view def, std::string_view help);
// Given alone, a bool flag means true; "--name=false" sets it to false.
void BoolFlag(CLI::App* cmd, bool* var, std::string_view name, std::string_view shorthand, bool def,
              std::string_view help);
void IntFlag(CLI::App* cmd, int64_t* var, std::string_view name, std::string_view shorthand,
             int64_t def, std::string_view help);
void Uint64Flag(CLI::App* cmd, uint64_t* var, std::string_view name, std::string_view shorthand,
                uint64_t def, std::string_view help);
void Uint32Flag(CLI::App* cmd, uint32_t* var, std::string_view name, std::string_view shorthand,
                uint32_t def, std::string_view help);
void Uint16Flag(CLI::App* cmd, uint16_t* var, std::string_view name, std::string_view shorthand,
                uint16_t def, std::string_view help);
void Float64Flag(CLI::App* cmd, double* var, std::string_view name, std::string_view shorthand,
                 double def, std::string_view help);
// A flag that may be given several times: `*var` holds every value in the
// order given, or only `def` when the flag is not given.
void StringsFlag(CLI::App* cmd, std::vector<std::string>* var, std::string_view name,
                 std::string_view shorthand, std::string_view def, std::string_view help);
// Accepts the compact duration form (see duration.h). When `error_context`
// is non-empty, a malformed value is reported as "<error_context> err: ...".
void DurationFlag(CLI::App* cmd, std::chrono::nanoseconds* var, std::string_view name,
                  std::string_view shorthand, std::chrono::nanoseconds def, std::string_view help,
                  std::string_view error_context = "");

}  // namespace vallow::cmd

#endif  // VALLOW_TOOLS_VALLOW_FLAGS_H_
