// DebugListener: the tool's debug HTTP listener, serving the process metrics
// as JSON at "/debug/vars" (and in the Prometheus text format at "/metrics")
// and a status page built on them at "/" (status_page.h) while a command
// runs.
//
// The listener's task tries the ports 8080 to 9079 in increasing order: it
// writes "Listening for /debug HTTP requests at port: <port>" before each
// attempt and "Port busy. Trying another one..." when binding or serving on
// that port fails, then takes the next; after the last port it ends
// silently. The pages need no authentication, so the address is the
// loopback address unless the operator asks for another.
//
// Messages go to standard error: standard output carries the command's own
// report or data (a backup written to "-").
//
// Ownership: the listener owns its task (on a z::Closer) and its server;
// Stop() (or the destructor) ends serving and joins the task.
//
// Thread safety: construct and Stop on one thread; the task runs beside the
// command and reads only the process-wide metrics.
#ifndef VALLOW_TOOLS_VALLOW_DEBUG_LISTENER_H_
#define VALLOW_TOOLS_VALLOW_DEBUG_LISTENER_H_

#include <memory>
#include <string>

#include "base/mutex.h"
#include "z/closer.h"

namespace httplib {
class Server;
}

namespace vallow::cmd {

inline constexpr int kDebugFirstPort = 8080;
inline constexpr int kDebugLastPort = 9079;
inline constexpr char kDebugDefaultAddr[] = "127.0.0.1";

class DebugListener {
 public:
  // Starts the task that listens on `host`.
  explicit DebugListener(std::string host);
  DebugListener(const DebugListener&) = delete;
  DebugListener& operator=(const DebugListener&) = delete;
  ~DebugListener();

  // Stops serving and joins the task. Idempotent.
  void Stop() EXCLUDES(mu_);

 private:
  void Run() EXCLUDES(mu_);

  const std::string host_;
  std::unique_ptr<httplib::Server> server_;
  Mutex mu_;
  CondVar doneCv_;  // signalled when the task ends
  bool stopping_ GUARDED_BY(mu_) = false;
  bool done_ GUARDED_BY(mu_) = false;
  bool bound_ GUARDED_BY(mu_) = false;  // the server holds a bound socket
  z::Closer closer_{1};
};

}  // namespace vallow::cmd

#endif  // VALLOW_TOOLS_VALLOW_DEBUG_LISTENER_H_
