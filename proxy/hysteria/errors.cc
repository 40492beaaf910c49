#include "proxy/hysteria/errors.h"

namespace quarl::hysteria {

const Error& ErrRejectQuic() {
  static const Error e =
      errors::New(errors::Class::kRefusedByProtocol, "reject quic over hysteria2");
  return e;
}

}  // namespace quarl::hysteria
