#include "transport/headers/factory.h"

#include <mutex>

#include "common/creator/creator.h"
#include "transport/headers/http/http.h"
#include "transport/headers/srtp/srtp.h"
#include "transport/headers/utp/utp.h"
#include "transport/headers/wechat/wechat.h"
#include "transport/headers/wireguard/wireguard.h"

namespace quarl::headers {

void RegisterCreators() {
  static std::once_flag once;
  std::call_once(once, [] {
    http::Register();
    srtp::Register();
    utp::Register();
    wechat::Register();
    wireguard::Register();
  });
}

Result<std::shared_ptr<ConnectionAuthenticator>> CreateConnectionAuthenticator(
    const google::protobuf::Message& config) {
  RegisterCreators();
  QUARL_ASSIGN_OR_RETURN(std::any made, creator::CreateObject(Context(), config));
  auto* auth = std::any_cast<std::shared_ptr<ConnectionAuthenticator>>(&made);
  if (auth == nullptr || *auth == nullptr) {
    return Err(errors::New("not a ConnectionAuthenticator"));
  }
  return *auth;
}

Result<std::shared_ptr<PacketHeader>> CreatePacketHeader(const google::protobuf::Message& config) {
  RegisterCreators();
  QUARL_ASSIGN_OR_RETURN(std::any made, creator::CreateObject(Context(), config));
  auto* header = std::any_cast<std::shared_ptr<PacketHeader>>(&made);
  if (header == nullptr || *header == nullptr) return Err(errors::New("not a packet header"));
  return *header;
}

}  // namespace quarl::headers
