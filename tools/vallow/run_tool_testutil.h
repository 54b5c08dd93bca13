// Test helper: runs the built vallow binary as a child process and captures
// its exit status, standard output and standard error.
#ifndef VALLOW_TOOLS_VALLOW_RUN_TOOL_TESTUTIL_H_
#define VALLOW_TOOLS_VALLOW_RUN_TOOL_TESTUTIL_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/temp_dir_testutil.h"

extern char** environ;

namespace vallow::cmd::testing {

struct ToolRun {
  int status = -1;  // exit status; -1 when the process did not exit normally
  std::string out;  // standard output
  std::string err;  // standard error
};

inline std::string ReadFile(const std::string& path) {
  std::string data;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return data;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) data.append(buf, static_cast<size_t>(n));
  close(fd);
  return data;
}

// Runs the tool with `args`, capturing standard output and standard error.
// With `stdout_path`, standard output goes to that file instead (and `out`
// stays empty).
inline ToolRun RunTool(const std::vector<std::string>& args, const char* stdout_path = nullptr) {
  std::vector<std::string> argv_store = {VALLOW_TOOL_PATH};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  TempDir tmp;
  const std::string err_file = tmp.Path("stderr");
  const char* err_path = err_file.c_str();

  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_path != nullptr) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_path, O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path, O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  ToolRun run;
  if (rc != 0) {
    close(fds[0]);
    ADD_FAILURE() << "cannot start " << argv[0];
    return run;
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) run.out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  run.err = ReadFile(err_path);
  return run;
}

// `err` without the lines that the tool's diagnostics write around every
// command (the debug listener's port lines, the allocator check with the
// allocator's statistics, the end-of-program allocation line).
inline std::string StripDiagnostics(const std::string& err) {
  std::string out;
  bool inStats = false;
  size_t pos = 0;
  while (pos < err.size()) {
    size_t eol = err.find('\n', pos);
    if (eol == std::string::npos) eol = err.size() - 1;
    const std::string line = err.substr(pos, eol + 1 - pos);
    pos = eol + 1;
    if (line.starts_with("___ Begin jemalloc statistics ___")) inStats = true;
    const bool diag = inStats || line.starts_with("Listening for /debug HTTP requests at port: ") ||
                      line == "Port busy. Trying another one...\n" ||
                      line.starts_with("jemalloc enabled: ") ||
                      line.starts_with("jemalloc not linked in this process") ||
                      line.starts_with("Num Allocated Bytes at program end: ");
    if (line.starts_with("--- End jemalloc statistics ---")) inStats = false;
    if (!diag) out += line;
  }
  return out;
}

}  // namespace vallow::cmd::testing

#endif  // VALLOW_TOOLS_VALLOW_RUN_TOOL_TESTUTIL_H_
