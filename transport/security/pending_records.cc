#include "transport/security/pending_records.h"

#include "common/buf/io.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarl::security {

namespace asio = boost::asio;

asio::awaitable<Error> FlushRecords(PendingRecords& pending, sync::WaitQueue& wait,
                                    buf::Conn& inner, buf::Writer* inner_writer) {
  while (true) {
    {
      std::lock_guard lock(wait.Mutex());
      if (pending.err) co_return pending.err;
      if (pending.records.IsEmpty()) co_return Error();
      if (!pending.writing) {
        pending.writing = true;
        break;
      }
    }
    auto flush_ended = [&pending] { return !pending.writing; };
    auto [ec] = co_await wait.AsyncWait(flush_ended, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return errors::New("tls: write abandoned");
  }
  Error err;
  while (!pending.records.IsEmpty() && !err) {
    buf::MultiBuffer mb = std::move(pending.records);
    pending.records = buf::MultiBuffer();
    if (inner_writer != nullptr) {
      err = co_await inner_writer->WriteMultiBuffer(std::move(mb));
    } else {
      for (auto& b : mb) {
        if (b.IsEmpty()) continue;
        auto n = co_await inner.Write(b.Bytes());
        if (!n) {
          err = n.error();
          break;
        }
      }
    }
  }
  {
    std::lock_guard lock(wait.Mutex());
    pending.writing = false;
    if (err) pending.err = err;
    wait.WakeAll();
  }
  co_return err;
}

}  // namespace quarl::security
