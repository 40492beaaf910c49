#include "common/buf/io.h"

namespace quarl::buf {

boost::asio::awaitable<net::Destination> Conn::ClientAddr() { co_return RemoteAddr(); }

const Error& ErrTimeout() {
  static const Error e = errors::New("i/o timeout");
  return e;
}

bool IsTimeout(const Error& err) { return errors::Is(err, ErrTimeout()); }

}  // namespace quarl::buf
