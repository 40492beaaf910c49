#include "proxy/trojan/vision_security.h"

#include <memory>

#include "transport/security/tls/conn.h"
#include "transport/security/tls13/conn.h"

namespace quarl::trojan {

namespace {

// The layer is owned by the Vision connection's own connection; this only points at it.
template <class C>
class Layer final : public vision::SecurityLayer {
 public:
  explicit Layer(C& conn) : conn_(conn) {}
  buf::MultiBuffer TakeRawInput() override { return conn_.RawInput(); }
  std::shared_ptr<buf::Conn> NetConn() override { return conn_.NetConn(); }

 private:
  C& conn_;
};

}  // namespace

vision::FindSecurityLayer VisionSecurityLayers() {
  return [](buf::Conn& conn) -> std::shared_ptr<vision::SecurityLayer> {
    if (auto* c = dynamic_cast<tls::Conn*>(&conn)) return std::make_shared<Layer<tls::Conn>>(*c);
    if (auto* c = dynamic_cast<tls13::Conn*>(&conn)) {
      return std::make_shared<Layer<tls13::Conn>>(*c);
    }
    return nullptr;
  };
}

}  // namespace quarl::trojan
