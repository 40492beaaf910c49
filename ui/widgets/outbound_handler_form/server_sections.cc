#include "ui/widgets/outbound_handler_form/server_sections.h"

#include "common/uuid/uuid.h"
#include "kivo/proxy/anytls/anytls.pb.h"
#include "kivo/proxy/dokodemo/dokodemo.pb.h"
#include "kivo/proxy/hysteria/hysteria.pb.h"
#include "kivo/proxy/shadowsocks/shadowsocks.pb.h"
#include "kivo/proxy/shadowsocks2022/shadowsocks2022.pb.h"
#include "kivo/proxy/socks/socks.pb.h"
#include "kivo/proxy/trojan/trojan.pb.h"
#include "kivo/proxy/vless/vless.pb.h"
#include "kivo/proxy/vmess/vmess.pb.h"
#include "ui/widgets/outbound_handler_form/codec.h"
#include "ui/widgets/outbound_handler_form/hysteria_sections.h"
#include "ui/widgets/outbound_handler_form/protocol_sections.h"

namespace corvane::outbound_handler_form {

using common::ProxyProtocolLabel;
using l10n::TextId;
namespace p = kivo::proxy;
using kivo::common::net::Network;

std::vector<ProxyProtocolLabel> ServerProtocols() {
  return {ProxyProtocolLabel::vmess,           ProxyProtocolLabel::trojan,
          ProxyProtocolLabel::vless,           ProxyProtocolLabel::shadowsocks,
          ProxyProtocolLabel::shadowsocks2022, ProxyProtocolLabel::socks,
          ProxyProtocolLabel::hysteria2,       ProxyProtocolLabel::anytls,
          ProxyProtocolLabel::dokodemo};
}

std::unique_ptr<google::protobuf::Message> DefaultServerMessage(ProxyProtocolLabel label) {
  switch (label) {
    case ProxyProtocolLabel::vmess:
      return std::make_unique<p::vmess::VmessServerConfig>();
    case ProxyProtocolLabel::trojan:
      return std::make_unique<p::trojan::TrojanServerConfig>();
    case ProxyProtocolLabel::vless:
      return std::make_unique<p::vless::VlessServerConfig>();
    case ProxyProtocolLabel::shadowsocks:
      return std::make_unique<p::shadowsocks::ShadowsocksServerConfig>();
    case ProxyProtocolLabel::shadowsocks2022:
      return std::make_unique<p::shadowsocks2022::Shadowsocks2022ServerConfig>();
    case ProxyProtocolLabel::socks:
      return std::make_unique<p::socks::SocksServerConfig>();
    case ProxyProtocolLabel::hysteria2:
      return std::make_unique<p::hysteria::Hysteria2ServerConfig>(getDefaultHysteriaServerConfig());
    case ProxyProtocolLabel::anytls:
      return std::make_unique<p::anytls::AnytlsServerConfig>();
    case ProxyProtocolLabel::dokodemo:
      return std::make_unique<p::dokodemo::DokodemoConfig>();
    case ProxyProtocolLabel::http:
    case ProxyProtocolLabel::wireguard:
      break;
  }
  return nullptr;
}

namespace {

template <class T>
T& AsServer(google::protobuf::Message& m) {
  return static_cast<T&>(m);
}

bool HasNetwork(const google::protobuf::RepeatedField<int>& list, Network n) {
  for (int v : list) {
    if (v == n) return true;
  }
  return false;
}

class NoServerSection final : public Section {
 public:
  Items Build() override { return {}; }
};

class VmessServer final : public Section {
 public:
  VmessServer(p::vmess::VmessServerConfig& m, const FormContext& ctx) : m_(m), ctx_(ctx) {}
  Items Build() override {
    auto* m = &m_;
    return {ToggleItem{"form/inbound/vmess/secure-encryption-only",
                       ctx_.T(TextId::kHfSecureEncryptionOnly), "", m_.secure_encryption_only(),
                       [m](bool on) { m->set_secure_encryption_only(on); }}};
  }

 private:
  p::vmess::VmessServerConfig& m_;
  const FormContext& ctx_;
};

class TrojanServer final : public Section {
 public:
  explicit TrojanServer(p::trojan::TrojanServerConfig& m) : m_(m) {}
  Items Build() override {
    auto* m = &m_;
    return {ToggleItem{"form/inbound/trojan/vision", "Vision", "", m_.vision(),
                       [m](bool on) { m->set_vision(on); }}};
  }

 private:
  p::trojan::TrojanServerConfig& m_;
};

class ShadowsocksServer final : public Section {
 public:
  ShadowsocksServer(p::shadowsocks::ShadowsocksServerConfig& m, const FormContext& ctx)
      : m_(m), ctx_(ctx) {}
  Items Build() override {
    auto* m = &m_;
    ChoiceItem cipher{
        "form/inbound/shadowsocks/cipher", ctx_.T(TextId::kHfCipher), {}, {}, nullptr};
    const auto* e = p::shadowsocks::ShadowsocksCipherType_descriptor();
    for (int i = 0; i < e->value_count(); ++i) {
      cipher.options.push_back({e->value(i)->name(), e->value(i)->name()});
    }
    cipher.selected = p::shadowsocks::ShadowsocksCipherType_Name(m_.cipher_type());
    cipher.set = [m](const std::string& id) {
      p::shadowsocks::ShadowsocksCipherType v;
      if (p::shadowsocks::ShadowsocksCipherType_Parse(id, &v)) m->set_cipher_type(v);
    };
    return {cipher, ToggleItem{"form/inbound/shadowsocks/iv-check", ctx_.T(TextId::kHfIvCheck), "",
                               m_.iv_check(), [m](bool on) { m->set_iv_check(on); }}};
  }

 private:
  p::shadowsocks::ShadowsocksServerConfig& m_;
  const FormContext& ctx_;
};

class Shadowsocks2022Server final : public Section {
 public:
  Shadowsocks2022Server(p::shadowsocks2022::Shadowsocks2022ServerConfig& m, const FormContext& ctx)
      : m_(m), ctx_(ctx) {
    if (m_.method().empty()) m_.set_method(std::string(kSs2022Methods[0]));
    tcp_ = HasNetwork(m_.networks(), Network::TCP);
    udp_ = HasNetwork(m_.networks(), Network::UDP);
  }
  Items Build() override {
    auto* m = &m_;
    ChoiceItem method{
        "form/inbound/shadowsocks2022/method", ctx_.T(TextId::kHfMethod), {}, m_.method(), nullptr};
    for (std::string_view name : kSs2022Methods) {
      method.options.push_back({std::string(name), std::string(name)});
    }
    method.set = [m](const std::string& id) { m->set_method(id); };
    GroupItem chips{GroupItem::Kind::kRow};
    chips.items = {ToggleItem{"form/inbound/shadowsocks2022/tcp", "TCP", "", tcp_,
                              [this](bool on) { SetNetworks(on, udp_); }},
                   ToggleItem{"form/inbound/shadowsocks2022/udp", "UDP", "", udp_,
                              [this](bool on) { SetNetworks(tcp_, on); }}};
    return {method, chips};
  }

 private:
  // Always TCP before UDP, never twice.
  void SetNetworks(bool tcp, bool udp) {
    tcp_ = tcp;
    udp_ = udp;
    m_.clear_networks();
    if (tcp_) m_.add_networks(Network::TCP);
    if (udp_) m_.add_networks(Network::UDP);
    ctx_.Changed();
  }
  p::shadowsocks2022::Shadowsocks2022ServerConfig& m_;
  const FormContext& ctx_;
  bool tcp_ = false, udp_ = false;
};

class SocksServer final : public Section {
 public:
  SocksServer(p::socks::SocksServerConfig& m, const FormContext& ctx)
      : m_(m), ctx_(ctx), address_(m.address()) {}
  Items Build() override {
    auto* m = &m_;
    ChoiceItem auth{"form/inbound/socks/auth-type", ctx_.T(TextId::kHfAuthType), {}, {}, nullptr};
    const auto* e = p::socks::AuthType_descriptor();
    for (int i = 0; i < e->value_count(); ++i) {
      auth.options.push_back({e->value(i)->name(), e->value(i)->name()});
    }
    auth.selected = p::socks::AuthType_Name(m_.auth_type());
    auth.set = [m](const std::string& id) {
      p::socks::AuthType v;
      if (p::socks::AuthType_Parse(id, &v)) m->set_auth_type(v);
    };
    const std::string invalid_ip = ctx_.T(TextId::kHfInvalidIp);
    TextItem address =
        MakeText("form/inbound/socks/address", ctx_.T(TextId::kHfSocksUdpAddress), address_,
                 [invalid_ip](const std::string& t) -> std::optional<std::string> {
                   if (t.empty() || common::isValidIp(t)) return std::nullopt;
                   return invalid_ip;
                 });
    auto state = address_.state;
    address.on_edit = [m, state] { m->set_address(state->text); };
    return {auth, address,
            ToggleItem{"form/inbound/socks/udp-enabled", ctx_.T(TextId::kHfUdpEnabled), "",
                       m_.udp_enabled(), [m](bool on) { m->set_udp_enabled(on); }}};
  }

 private:
  p::socks::SocksServerConfig& m_;
  const FormContext& ctx_;
  TrackedText address_;
};

class DokodemoServer final : public Section {
 public:
  DokodemoServer(p::dokodemo::DokodemoConfig& m, const FormContext& ctx)
      : m_(m), ctx_(ctx), address_(m.address()), port_(m.port() ? std::to_string(m.port()) : "") {}
  Items Build() override {
    auto* m = &m_;
    TextItem address =
        MakeText("form/inbound/dokodemo/address", ctx_.T(TextId::kHfAddress), address_,
                 WriteIfChanged(
                     address_,
                     [this](const std::string& t) -> std::optional<std::string> {
                       if (t.empty() || common::isValidIp(t) || common::isDomain(t))
                         return std::nullopt;
                       return ctx_.T(TextId::kHfInvalidIp);
                     },
                     [m](const std::string& t) { m->set_address(t); }));
    address.hint = "127.0.0.1";
    const std::string required = ctx_.T(TextId::kHfFieldRequired);
    const std::string invalid_port = ctx_.T(TextId::kHfInvalidPort);
    TextItem port = MakeText(
        "form/inbound/dokodemo/port", ctx_.T(TextId::kHfPort), port_,
        WriteIfChanged(
            port_,
            [required, invalid_port](const std::string& t) -> std::optional<std::string> {
              if (t.empty()) return required;
              if (!IntegerIn(t, 1, 65535)) return invalid_port;
              return std::nullopt;
            },
            [m](const std::string& t) { m->set_port(uint32_t(*IntegerIn(t, 1, 65535))); }));
    port.hint = "4431";
    GroupItem chips{GroupItem::Kind::kRow};
    for (auto [net, name] : {std::pair{Network::TCP, "TCP"}, std::pair{Network::UDP, "UDP"}}) {
      std::string lower = name == std::string("TCP") ? "tcp" : "udp";
      chips.items.push_back(ToggleItem{"form/inbound/dokodemo/" + lower, name, "",
                                       HasNetwork(m_.networks(), net), [this, net = net](bool on) {
                                         // In the order chosen.
                                         auto* list = m_.mutable_networks();
                                         google::protobuf::RepeatedField<int> kept;
                                         for (int v : *list) {
                                           if (v != net) kept.Add(v);
                                         }
                                         list->Swap(&kept);
                                         if (on) list->Add(net);
                                         ctx_.Changed();
                                       }});
    }
    return {address, port, chips};
  }

 private:
  p::dokodemo::DokodemoConfig& m_;
  const FormContext& ctx_;
  TrackedText address_, port_;
};

class HysteriaServer final : public Section {
 public:
  HysteriaServer(p::hysteria::Hysteria2ServerConfig& m, const FormContext& ctx)
      : m_(m), edited_(m), ctx_(ctx) {
    realm_enabled_ = hysteriaRealmEnabled(m_.realm());
    shared_ = std::make_unique<HysteriaSection>(
        "form/inbound/hysteria2", *edited_.mutable_quic(), *edited_.mutable_tls_config(),
        *edited_.mutable_bandwidth(), *edited_.mutable_obfs(), true, ctx_);
    if (realm_enabled_) MakeRealm();
  }
  Items Build() override {
    auto* e = &edited_;
    GroupItem shared{GroupItem::Kind::kColumn};
    shared.items = shared_->Build();
    Items items{shared, ToggleItem{"form/inbound/hysteria2/ignore-client-bandwidth",
                                   ctx_.T(TextId::kHfIgnoreClientBandwidth), "",
                                   edited_.ignore_client_bandwidth(),
                                   [e](bool on) { e->set_ignore_client_bandwidth(on); }}};
    GroupItem realm{GroupItem::Kind::kDivider, "", "Realm"};
    realm.items.push_back(ToggleItem{"form/inbound/hysteria2/realm-enabled", "Realm", "",
                                     realm_enabled_, [this](bool on) {
                                       realm_enabled_ = on;
                                       if (on) {
                                         MakeRealm();
                                       } else {
                                         realm_.reset();
                                         clearRealmConfig(*edited_.mutable_realm());
                                       }
                                       ctx_.Changed();
                                     }});
    if (realm_) {
      Items r = realm_->Build();
      realm.items.insert(realm.items.end(), r.begin(), r.end());
    }
    items.push_back(realm);
    TextItem commit;
    commit.path = "form/inbound/hysteria2/commit";
    commit.hidden = true;
    commit.state = std::make_shared<TextState>();
    commit.rule = [this](const std::string&) -> std::optional<std::string> {
      CommitHysteria(edited_, m_);
      return std::nullopt;
    };
    items.push_back(commit);
    return items;
  }

 private:
  void MakeRealm() {
    realm_ = std::make_unique<HysteriaRealmConfig>("form/inbound/hysteria2/realm",
                                                   *edited_.mutable_realm(), true, ctx_);
  }
  p::hysteria::Hysteria2ServerConfig& m_;
  p::hysteria::Hysteria2ServerConfig edited_;
  const FormContext& ctx_;
  bool realm_enabled_ = false;
  std::unique_ptr<HysteriaSection> shared_;
  std::unique_ptr<HysteriaRealmConfig> realm_;
};

}  // namespace

std::unique_ptr<Section> MakeServerSection(ProxyProtocolLabel label, google::protobuf::Message& m,
                                           const FormContext& ctx) {
  switch (label) {
    case ProxyProtocolLabel::vmess:
      return std::make_unique<VmessServer>(AsServer<p::vmess::VmessServerConfig>(m), ctx);
    case ProxyProtocolLabel::trojan:
      return std::make_unique<TrojanServer>(AsServer<p::trojan::TrojanServerConfig>(m));
    case ProxyProtocolLabel::shadowsocks:
      return std::make_unique<ShadowsocksServer>(
          AsServer<p::shadowsocks::ShadowsocksServerConfig>(m), ctx);
    case ProxyProtocolLabel::shadowsocks2022:
      return std::make_unique<Shadowsocks2022Server>(
          AsServer<p::shadowsocks2022::Shadowsocks2022ServerConfig>(m), ctx);
    case ProxyProtocolLabel::socks:
      return std::make_unique<SocksServer>(AsServer<p::socks::SocksServerConfig>(m), ctx);
    case ProxyProtocolLabel::hysteria2:
      return std::make_unique<HysteriaServer>(AsServer<p::hysteria::Hysteria2ServerConfig>(m), ctx);
    case ProxyProtocolLabel::dokodemo:
      return std::make_unique<DokodemoServer>(AsServer<p::dokodemo::DokodemoConfig>(m), ctx);
    case ProxyProtocolLabel::vless:
    case ProxyProtocolLabel::anytls:
    case ProxyProtocolLabel::http:
    case ProxyProtocolLabel::wireguard:
      break;
  }
  return std::make_unique<NoServerSection>();
}

UserEditor::UserEditor(std::string prefix, kivo::user::UserConfig& user, const FormContext& ctx)
    : prefix_(std::move(prefix)), user_(user), ctx_(ctx), id_(user.id()), secret_(user.secret()) {}

void UserEditor::GeneratePassword() {
  secret_.Set(quarl::uuid::New().String());
  user_.set_secret(secret_.text());
  ctx_.Changed();
}

Items UserEditor::Build() {
  auto* u = &user_;
  TextItem id = MakeText(prefix_ + "/account-name", ctx_.T(TextId::kHfAccountName), id_, nullptr);
  id.helper = ctx_.T(TextId::kHfOptional);
  auto id_state = id_.state;
  id.on_edit = [u, id_state] { u->set_id(id_state->text); };
  TextItem secret = MakeText(prefix_ + "/password", ctx_.T(TextId::kHfPassword), secret_, nullptr);
  auto secret_state = secret_.state;
  secret.on_edit = [u, secret_state] { u->set_secret(secret_state->text); };
  return {id, secret,
          ActionItem{prefix_ + "/generate-password", ctx_.T(TextId::kHfGeneratePassword), true,
                     false, [this] { GeneratePassword(); }}};
}

}  // namespace corvane::outbound_handler_form
