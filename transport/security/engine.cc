#include "transport/security/engine.h"

namespace quarl::security {

const Error& ErrConnHandedOver() {
  static const Error* e = new Error(errors::New("the connection is kept by the security layer"));
  return *e;
}

boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Secure(Engine& engine,
                                                                  std::shared_ptr<buf::Conn> raw,
                                                                  std::vector<Option> opts) {
  auto secured = co_await engine.GetClientConn(raw, std::move(opts));
  if (secured) co_return secured;
  if (!errors::Is(secured.error(), ErrConnHandedOver())) raw->Close();
  co_return Err(secured.error());
}

}  // namespace quarl::security
