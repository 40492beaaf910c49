#include "common/buf/io.h"

namespace quarl::buf {

const Error& ErrTimeout() {
  static const Error e = errors::New("i/o timeout");
  return e;
}

bool IsTimeout(const Error& err) { return errors::Is(err, ErrTimeout()); }

}  // namespace quarl::buf
