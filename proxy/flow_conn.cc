#include "proxy/flow_conn.h"

namespace quarl::proxy {

boost::asio::awaitable<Error> FlowConn::CloseWrite() {
  if (close_write_) {
    if (Error err = close_write_()) co_return err;
  }
  co_return co_await writer_->CloseWrite();
}

}  // namespace quarl::proxy
