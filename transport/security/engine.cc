#include "transport/security/engine.h"

namespace quarl::security {

const Error& ErrConnHandedOver() {
  static const Error* e = new Error(errors::New("the connection is kept by the security layer"));
  return *e;
}

}  // namespace quarl::security
