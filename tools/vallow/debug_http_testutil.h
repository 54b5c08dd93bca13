// Test helpers for the debug listener: a running tool whose standard error
// the test reads as it comes, the port the listener announced, and plain
// HTTP GETs against it.
#ifndef VALLOW_TOOLS_VALLOW_DEBUG_HTTP_TESTUTIL_H_
#define VALLOW_TOOLS_VALLOW_DEBUG_HTTP_TESTUTIL_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace vallow::cmd::testing {

// A child running the tool with standard error on a pipe that the test reads
// as it comes, and standard output in a file.
class RunningTool {
 public:
  RunningTool(const std::vector<std::string>& args, const std::string& outPath) {
    std::vector<std::string> store = {VALLOW_TOOL_PATH};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addclose(&fa, fds[1]);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    fd_ = fds[0];
  }
  ~RunningTool() {
    if (fd_ >= 0) close(fd_);
    if (pid_ > 0) Wait();
  }

  // Reads standard error until `done` holds of what was read or `timeout`
  // passes; returns what was read so far.
  template <typename Pred>
  const std::string& ReadUntil(Pred done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done(err_) && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = read(fd_, buf, sizeof(buf));
      if (n <= 0) break;
      err_.append(buf, static_cast<size_t>(n));
    }
    return err_;
  }
  // Waits for the exit; returns the status (-1 when killed).
  int Wait() {
    ReadUntil([](const std::string&) { return false; }, std::chrono::seconds(60));
    int ws = 0;
    waitpid(pid_, &ws, 0);
    pid_ = -1;
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  }
  const std::string& err() const { return err_; }
  // Ends the child with `sig` (a command that would run on) and reaps it.
  void Kill(int sig) {
    if (pid_ > 0) kill(pid_, sig);
    (void)Wait();
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string err_;
};

// The port of the last "Listening ..." line in `err`, or 0.
inline int LastPort(const std::string& err) {
  static const std::regex line("Listening for /debug HTTP requests at port: ([0-9]+)");
  int port = 0;
  std::istringstream in(err);
  std::smatch m;
  for (std::string l; std::getline(in, l);) {
    if (std::regex_match(l, m, line)) port = std::stoi(m[1].str());
  }
  return port;
}

struct HttpResponse {
  std::string head;  // status line and headers, as received
  std::string body;
};

// GET `path` from host:port over a fresh connection; empty when nothing
// answers.
inline HttpResponse HttpFetch(const std::string& host, int port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  std::string resp;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof(buf))) > 0) resp.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  HttpResponse out;
  const size_t body = resp.find("\r\n\r\n");
  if (body == std::string::npos) return out;
  out.head = resp.substr(0, body + 2);
  out.body = resp.substr(body + 4);
  return out;
}

// The body of HttpFetch.
inline std::string HttpGet(const std::string& host, int port, const std::string& path) {
  return HttpFetch(host, port, path).body;
}

}  // namespace vallow::cmd::testing

#endif  // VALLOW_TOOLS_VALLOW_DEBUG_HTTP_TESTUTIL_H_
