#include "common/protocol/protocol.h"

namespace quarl::protocol {

const Error& ErrNoClue() {
  static const Error e = errors::New("not enough information for making a decision");
  return e;
}

const Error& ErrProtoNeedMoreData() {
  static const Error e = errors::New("protocol matches, but need more data to complete sniffing");
  return e;
}

}  // namespace quarl::protocol
