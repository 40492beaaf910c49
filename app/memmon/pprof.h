#pragma once

// The profiling page: plain HTTP on a loopback address, one request per connection, answered in
// turn. Paths under "/debug/pprof/": "" (the memory figures and links), "heap" (the allocator's
// report), "goroutine" (the live tasks by name); anything else is 404.
//
// Ownership: the accept task holds the server; Stop closes the listener on its executor and the
// task ends at its next wait. The server answers one connection at a time, so a client that sends
// nothing holds the page but nothing else.

#include <memory>
#include <string>

#include "common/task/task.h"

namespace quarl::memmon {

class PprofServer {
 public:
  explicit PprofServer(task::Executor ex);
  ~PprofServer();

  // Starts the accept task on `listen_address` ("IP:port"); an address that cannot be listened
  // on ends the task without a word.
  void Start(const std::string& listen_address);
  void Stop();

  // The body and status of a GET of `target`.
  struct Page {
    int status = 200;
    std::string content_type;
    std::string body;
  };
  static Page Render(const std::string& target);

  // The listener, shared with the accept task.
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quarl::memmon
