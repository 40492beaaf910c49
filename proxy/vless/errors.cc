#include "proxy/vless/errors.h"

namespace quarl::vless {

const Error& ErrXtlsRejectedQuic() {
  static const Error e =
      errors::New(errors::Class::kRefusedByProtocol, "XTLS rejected QUIC traffic");
  return e;
}

}  // namespace quarl::vless
