#include "vallow/debug_listener.h"

#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>

#include "vallow/status_page.h"
#include "y/metrics.h"
#include "y/metrics_prometheus.h"

namespace vallow::cmd {

DebugListener::DebugListener(std::string host)
    : host_(std::move(host)), server_(std::make_unique<httplib::Server>()) {
  // The server's default also sets SO_REUSEPORT, which lets a second process
  // bind a port this one listens on, so that both "get" it and share its
  // connections. SO_REUSEADDR alone only allows a port whose old connections
  // are still closing; a port in use stays busy.
  server_->set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  // The status page for people; it reads /debug/vars.
  server_->Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Security-Policy", kStatusPageCsp);
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "no-store");
    const std::string_view page = StatusPageHtml();
    res.set_content(page.data(), page.size(), "text/html; charset=utf-8");
  });
  // The same metrics for a Prometheus scraper.
  server_->Get("/metrics", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(y::MetricsPrometheus(), "text/plain; version=0.0.4; charset=utf-8");
  });
  server_->Get("/debug/vars", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(y::MetricsJson() + "\n", "application/json");
  });
  closer_.Spawn([this] {
    Run();
    closer_.Done();
  });
}

DebugListener::~DebugListener() { Stop(); }

void DebugListener::Run() {
  for (int port = kDebugFirstPort; port <= kDebugLastPort; port++) {
    {
      MutexLock l(&mu_);
      if (stopping_) break;
    }
    std::fprintf(stderr, "Listening for /debug HTTP requests at port: %d\n", port);
    if (server_->bind_to_port(host_, port)) {
      {
        // Publishes the new socket to Stop, which closes it.
        MutexLock l(&mu_);
        if (stopping_) break;
        bound_ = true;
      }
      // Returns true only when Stop ended it.
      if (server_->listen_after_bind()) break;
      MutexLock l(&mu_);
      bound_ = false;
    }
    {
      MutexLock l(&mu_);
      if (stopping_) break;
    }
    std::fprintf(stderr, "Port busy. Trying another one...\n");
  }
  MutexLock l(&mu_);
  done_ = true;
  doneCv_.SignalAll();
}

void DebugListener::Stop() {
  {
    MutexLock l(&mu_);
    stopping_ = true;
    // The server ignores a stop before its accept loop runs, and must not
    // be stopped twice: stop it once it runs, then wait for the task (which
    // sees stopping_ before any further port).
    bool stopped = false;
    while (!done_) {
      if (!stopped && bound_ && server_->is_running()) {
        server_->stop();
        stopped = true;
      }
      doneCv_.WaitFor(&mu_, std::chrono::milliseconds(10));
    }
  }
  closer_.SignalAndWait();
}

}  // namespace vallow::cmd
