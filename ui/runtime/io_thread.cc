#include "ui/runtime/io_thread.h"

#include <pthread.h>

namespace corvane::runtime {

IoThread::IoThread(std::string name) : io_(1), work_(io_.get_executor()) {
  thread_ = std::thread([this] {
    // What escapes a handler here would end the thread and the process: report it and go on.
    while (true) {
      try {
        io_.run();
        return;
      } catch (...) {
        ReportEscape(EscapeSource::kJob, "io", std::current_exception());
      }
    }
  });
  pthread_setname_np(thread_.native_handle(), name.substr(0, 15).c_str());
}

IoThread::~IoThread() {
  work_.reset();
  io_.stop();
  thread_.join();
}

}  // namespace corvane::runtime
