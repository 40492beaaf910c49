#include "proxy/trojan/vision_security.h"

#include <memory>

#include "transport/security/engine.h"

namespace quarl::trojan {

namespace {

// The layer is owned by the Vision connection's own connection; this only points at it.
class Layer final : public vision::SecurityLayer {
 public:
  explicit Layer(security::SecureConn& conn) : conn_(conn) {}
  buf::MultiBuffer TakeRawInput() override { return conn_.RawInput(); }
  std::shared_ptr<buf::Conn> NetConn() override { return conn_.NetConn(); }

 private:
  security::SecureConn& conn_;
};

}  // namespace

vision::FindSecurityLayer VisionSecurityLayers() {
  return [](buf::Conn& conn) -> std::shared_ptr<vision::SecurityLayer> {
    security::SecureConn* secure = conn.Secure();
    if (secure == nullptr) return nullptr;
    return std::make_shared<Layer>(*secure);
  };
}

}  // namespace quarl::trojan
