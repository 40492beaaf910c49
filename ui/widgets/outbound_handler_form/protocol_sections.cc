#include "ui/widgets/outbound_handler_form/protocol_sections.h"

#include "kivo/proxy/anytls/anytls.pb.h"
#include "kivo/proxy/http/http.pb.h"
#include "kivo/proxy/hysteria/hysteria.pb.h"
#include "kivo/proxy/shadowsocks/shadowsocks.pb.h"
#include "kivo/proxy/shadowsocks2022/shadowsocks2022.pb.h"
#include "kivo/proxy/socks/socks.pb.h"
#include "kivo/proxy/trojan/trojan.pb.h"
#include "kivo/proxy/vless/vless.pb.h"
#include "kivo/proxy/vmess/vmess.pb.h"
#include "kivo/proxy/wireguard/wireguard.pb.h"
#include "ui/widgets/outbound_handler_form/codec.h"
#include "ui/widgets/outbound_handler_form/hysteria_sections.h"
#include "ui/widgets/outbound_handler_form/wireguard_section.h"

namespace corvane::outbound_handler_form {

using l10n::TextId;

quarl::Result<VlessFlow> VlessFlowFromString(std::string_view text) {
  if (text.empty()) return VlessFlow::none;
  if (text == "xtls-rprx-vision") return VlessFlow::xtlsRprxVision;
  if (text == "xtls-rprx-vision-udp443") return VlessFlow::xtlsRprxVisionUdp443;
  return quarl::Err(quarl::errors::New("Invalid VlessFlow: " + std::string(text)));
}

std::string_view VlessFlowToString(VlessFlow flow) {
  switch (flow) {
    case VlessFlow::xtlsRprxVision:
      return "xtls-rprx-vision";
    case VlessFlow::xtlsRprxVisionUdp443:
      return "xtls-rprx-vision-udp443";
    case VlessFlow::none:
      break;
  }
  return "";
}

namespace {

class VmessSection final : public Section {
 public:
  VmessSection(kivo::proxy::vmess::VmessClientConfig& m, const FormContext& ctx)
      : m_(m), ctx_(ctx), id_(m.id()), alter_id_(std::to_string(m.alter_id())) {}
  Items Build() override {
    auto* m = &m_;
    TextItem alter = MakeText("form/vmess/alter-id", "AlterId", alter_id_,
                              WriteIfChanged(
                                  alter_id_,
                                  [this](const std::string& text) -> std::optional<std::string> {
                                    if (text.empty()) return ctx_.T(TextId::kHfAlterIdEmpty);
                                    if (!IntegerIn(text, 0, kU32Max)) {
                                      return ctx_.T(TextId::kHfAlterIdNonNegative);
                                    }
                                    return std::nullopt;
                                  },
                                  [m](const std::string& text) {
                                    m->set_alter_id(uint32_t(*IntegerIn(text, 0, kU32Max)));
                                  }));
    ChoiceItem security{"form/vmess/security", ctx_.T(TextId::kHfSecurity), {}, {}, nullptr};
    const auto* e = kivo::proxy::vmess::SecurityType_descriptor();
    for (int i = 0; i < e->value_count(); ++i) {
      security.options.push_back({e->value(i)->name(), e->value(i)->name()});
    }
    security.selected = kivo::proxy::vmess::SecurityType_Name(m_.security());
    security.set = [m](const std::string& id) {
      kivo::proxy::vmess::SecurityType v;
      if (kivo::proxy::vmess::SecurityType_Parse(id, &v)) m->set_security(v);
    };
    GroupItem row{GroupItem::Kind::kRow};
    row.items = {alter, security};
    return {MakeText("form/vmess/id", ctx_.T(TextId::kHfPassword), id_,
                     WriteIfChanged(id_, NotEmpty(ctx_.T(TextId::kHfEmpty)),
                                    [m](const std::string& t) { m->set_id(t); })),
            row};
  }

 private:
  kivo::proxy::vmess::VmessClientConfig& m_;
  const FormContext& ctx_;
  TrackedText id_, alter_id_;
};

class TrojanSection final : public Section {
 public:
  TrojanSection(kivo::proxy::trojan::TrojanClientConfig& m, const FormContext& ctx)
      : m_(m), ctx_(ctx), password_(m.password()) {}
  Items Build() override {
    auto* m = &m_;
    const FormContext* ctx = &ctx_;
    return {MakeText("form/trojan/password", ctx_.T(TextId::kHfPassword), password_,
                     WriteIfChanged(password_, NotEmpty(ctx_.T(TextId::kHfPasswordEmpty)),
                                    [m](const std::string& t) { m->set_password(t); })),
            ToggleItem{"form/trojan/vision", "Vision", ctx_.T(TextId::kHfVisionHelp), m_.vision(),
                       [m, ctx](bool on) {
                         m->set_vision(on);
                         ctx->Changed();
                       }}};
  }

 private:
  kivo::proxy::trojan::TrojanClientConfig& m_;
  const FormContext& ctx_;
  TrackedText password_;
};

class AnytlsSection final : public Section {
 public:
  AnytlsSection(kivo::proxy::anytls::AnytlsClientConfig& m, bool is_new, const FormContext& ctx)
      : m_(m), ctx_(ctx), password_(m.password()) {
    // A new node carries the defaults even when its fields are never touched; a stored 0 already
    // means the core's default, so it is shown as the default and stays 0 unless edited.
    if (is_new) {
      if (m_.idle_session_check_interval() == 0)
        m_.set_idle_session_check_interval(kAnytlsCheckInterval);
      if (m_.idle_session_timeout() == 0) m_.set_idle_session_timeout(kAnytlsIdleTimeout);
      if (m_.min_idle_session() == 0) m_.set_min_idle_session(kAnytlsMinIdle);
    }
    auto shown = [](uint32_t v, uint32_t def) { return std::to_string(v == 0 ? def : v); };
    check_ = TrackedText(shown(m_.idle_session_check_interval(), kAnytlsCheckInterval));
    timeout_ = TrackedText(shown(m_.idle_session_timeout(), kAnytlsIdleTimeout));
    min_idle_ = TrackedText(shown(m_.min_idle_session(), kAnytlsMinIdle));
  }
  Items Build() override {
    auto* m = &m_;
    // An emptied number field means the default again: the core reads 0 as its default.
    auto number = [this](const std::string& text) -> std::optional<std::string> {
      if (Trim(text).empty() || IntegerIn(text, 0, kU32Max)) return std::nullopt;
      return ctx_.T(TextId::kHfInvalidNumber);
    };
    auto value = [](const std::string& text) {
      return Trim(text).empty() ? 0u : uint32_t(*IntegerIn(text, 0, kU32Max));
    };
    return {
        MakeText("form/anytls/password", ctx_.T(TextId::kHfPassword), password_,
                 WriteIfChanged(password_, NotEmpty(ctx_.T(TextId::kHfFieldRequired)),
                                [m](const std::string& t) { m->set_password(t); })),
        MakeText("form/anytls/idle-session-check-interval",
                 ctx_.T(TextId::kHfIdleSessionCheckInterval), check_,
                 WriteIfChanged(check_, number,
                                [m, value](const std::string& t) {
                                  m->set_idle_session_check_interval(value(t));
                                })),
        MakeText("form/anytls/idle-session-timeout", ctx_.T(TextId::kHfIdleSessionTimeout),
                 timeout_,
                 WriteIfChanged(
                     timeout_, number,
                     [m, value](const std::string& t) { m->set_idle_session_timeout(value(t)); })),
        MakeText("form/anytls/min-idle-session", ctx_.T(TextId::kHfMinIdleSession), min_idle_,
                 WriteIfChanged(
                     min_idle_, number,
                     [m, value](const std::string& t) { m->set_min_idle_session(value(t)); })),
    };
  }

 private:
  kivo::proxy::anytls::AnytlsClientConfig& m_;
  const FormContext& ctx_;
  TrackedText password_, check_, timeout_, min_idle_;
};

class VlessSection final : public Section {
 public:
  VlessSection(kivo::proxy::vless::VlessClientConfig& m, const FormContext& ctx)
      : m_(m), ctx_(ctx), id_(m.id()) {}
  Items Build() override {
    auto* m = &m_;
    ChoiceItem flow{"form/vless/flow", ctx_.T(TextId::kHfFlow), {}, {}, nullptr};
    for (VlessFlow f :
         {VlessFlow::xtlsRprxVision, VlessFlow::xtlsRprxVisionUdp443, VlessFlow::none}) {
      const std::string text(VlessFlowToString(f));
      flow.options.push_back({text.empty() ? "none" : text, text});
    }
    // A stored flow the menu does not know shows no entry and stays until the user picks one.
    auto known = VlessFlowFromString(m_.flow());
    flow.selected = known ? (m_.flow().empty() ? "none" : m_.flow()) : std::string("?");
    flow.set = [m](const std::string& id) { m->set_flow(id == "none" ? "" : id); };
    return {MakeText("form/vless/id", ctx_.T(TextId::kHfPassword), id_,
                     WriteIfChanged(id_, NotEmpty(ctx_.T(TextId::kHfEmpty)),
                                    [m](const std::string& t) { m->set_id(t); })),
            flow};
  }

 private:
  kivo::proxy::vless::VlessClientConfig& m_;
  const FormContext& ctx_;
  TrackedText id_;
};

class ShadowsocksSection final : public Section {
 public:
  ShadowsocksSection(kivo::proxy::shadowsocks::ShadowsocksClientConfig& m, const FormContext& ctx)
      : m_(m), ctx_(ctx), password_(m.password()) {}
  Items Build() override {
    auto* m = &m_;
    ChoiceItem cipher{"form/shadowsocks/cipher", ctx_.T(TextId::kHfCipher), {}, {}, nullptr};
    const auto* e = kivo::proxy::shadowsocks::ShadowsocksCipherType_descriptor();
    for (int i = 0; i < e->value_count(); ++i) {
      cipher.options.push_back({e->value(i)->name(), e->value(i)->name()});
    }
    cipher.selected = kivo::proxy::shadowsocks::ShadowsocksCipherType_Name(m_.cipher_type());
    cipher.set = [m](const std::string& id) {
      kivo::proxy::shadowsocks::ShadowsocksCipherType v;
      if (kivo::proxy::shadowsocks::ShadowsocksCipherType_Parse(id, &v)) m->set_cipher_type(v);
    };
    return {MakeText("form/shadowsocks/password", ctx_.T(TextId::kHfPassword), password_,
                     WriteIfChanged(password_, nullptr,
                                    [m](const std::string& t) { m->set_password(t); })),
            cipher};
  }

 private:
  kivo::proxy::shadowsocks::ShadowsocksClientConfig& m_;
  const FormContext& ctx_;
  TrackedText password_;
};

class Shadowsocks2022Section final : public Section {
 public:
  Shadowsocks2022Section(kivo::proxy::shadowsocks2022::Shadowsocks2022ClientConfig& m,
                         const FormContext& ctx)
      : m_(m), ctx_(ctx), key_(m.key()) {
    if (m_.method().empty()) m_.set_method(std::string(kSs2022Methods[0]));
  }
  Items Build() override {
    auto* m = &m_;
    const FormContext* ctx = &ctx_;
    ChoiceItem method{
        "form/shadowsocks2022/method", ctx_.T(TextId::kHfMethod), {}, m_.method(), nullptr};
    for (std::string_view name : kSs2022Methods) {
      method.options.push_back({std::string(name), std::string(name)});
    }
    method.set = [m, ctx](const std::string& id) {
      m->set_method(id);
      ctx->Changed();
    };
    TextItem key = MakeText("form/shadowsocks2022/key", ctx_.T(TextId::kHfPassword), key_,
                            WriteIfChanged(key_, NotEmpty(ctx_.T(TextId::kHfFieldRequired)),
                                           [m](const std::string& t) { m->set_key(t); }));
    key.helper = ctx_.T(TextId::kHfSs2022KeyHelp);
    return {method, key};
  }

 private:
  kivo::proxy::shadowsocks2022::Shadowsocks2022ClientConfig& m_;
  const FormContext& ctx_;
  TrackedText key_;
};

class SocksSection final : public Section {
 public:
  SocksSection(kivo::proxy::socks::SocksClientConfig& m, const FormContext& ctx)
      : m_(m), ctx_(ctx), name_(m.name()), password_(m.password()) {}
  Items Build() override {
    auto* m = &m_;
    return {MakeText("form/socks/name", ctx_.T(TextId::kHfAccountName), name_,
                     WriteIfChanged(name_, nullptr, [m](const std::string& t) { m->set_name(t); })),
            MakeText("form/socks/password", ctx_.T(TextId::kHfPassword), password_,
                     WriteIfChanged(password_, nullptr,
                                    [m](const std::string& t) { m->set_password(t); }))};
  }

 private:
  kivo::proxy::socks::SocksClientConfig& m_;
  const FormContext& ctx_;
  TrackedText name_, password_;
};

class HttpSection final : public Section {
 public:
  HttpSection(kivo::proxy::http::HttpClientConfig& m, const FormContext& ctx) : m_(m), ctx_(ctx) {
    if (!m_.has_account()) m_.mutable_account();
    username_ = TrackedText(m_.account().username());
    password_ = TrackedText(m_.account().password());
  }
  Items Build() override {
    auto* m = &m_;
    const std::string required = ctx_.T(TextId::kHfFieldRequired);
    return {MakeText("form/http/username", ctx_.T(TextId::kHfUsername), username_,
                     WriteIfChanged(
                         username_, NotEmpty(required),
                         [m](const std::string& t) { m->mutable_account()->set_username(t); })),
            MakeText("form/http/password", ctx_.T(TextId::kHfPassword), password_,
                     WriteIfChanged(password_, NotEmpty(required), [m](const std::string& t) {
                       m->mutable_account()->set_password(t);
                     }))};
  }

 private:
  kivo::proxy::http::HttpClientConfig& m_;
  const FormContext& ctx_;
  TrackedText username_, password_;
};

// A protocol without a section of its own: the stored settings go back unchanged.
class KeptSection final : public Section {
 public:
  explicit KeptSection(const FormContext& ctx) : ctx_(ctx) {}
  Items Build() override {
    return {NoteItem{ctx_.T(TextId::kHfKeptAsIs), NoteItem::Style::kMuted}};
  }

 private:
  const FormContext& ctx_;
};

template <class T>
T& As(google::protobuf::Message& m) {
  return static_cast<T&>(m);
}

}  // namespace

std::unique_ptr<Section> MakeProtocolSection(common::ProxyProtocolLabel protocol,
                                             google::protobuf::Message& m, bool is_new,
                                             const FormContext& ctx) {
  using common::ProxyProtocolLabel;
  namespace p = kivo::proxy;
  switch (protocol) {
    case ProxyProtocolLabel::vmess:
      return std::make_unique<VmessSection>(As<p::vmess::VmessClientConfig>(m), ctx);
    case ProxyProtocolLabel::trojan:
      return std::make_unique<TrojanSection>(As<p::trojan::TrojanClientConfig>(m), ctx);
    case ProxyProtocolLabel::vless:
      return std::make_unique<VlessSection>(As<p::vless::VlessClientConfig>(m), ctx);
    case ProxyProtocolLabel::shadowsocks:
      return std::make_unique<ShadowsocksSection>(As<p::shadowsocks::ShadowsocksClientConfig>(m),
                                                  ctx);
    case ProxyProtocolLabel::shadowsocks2022:
      return std::make_unique<Shadowsocks2022Section>(
          As<p::shadowsocks2022::Shadowsocks2022ClientConfig>(m), ctx);
    case ProxyProtocolLabel::socks:
      return std::make_unique<SocksSection>(As<p::socks::SocksClientConfig>(m), ctx);
    case ProxyProtocolLabel::http:
      return std::make_unique<HttpSection>(As<p::http::HttpClientConfig>(m), ctx);
    case ProxyProtocolLabel::anytls:
      return std::make_unique<AnytlsSection>(As<p::anytls::AnytlsClientConfig>(m), is_new, ctx);
    case ProxyProtocolLabel::hysteria2: {
      auto& h = As<p::hysteria::Hysteria2ClientConfig>(m);
      if (is_new && h.ByteSizeLong() == 0) h = getDefaultHysteriaConfig();
      return std::make_unique<HysteriaClient>(h, ctx);
    }
    case ProxyProtocolLabel::wireguard:
      return std::make_unique<WireguardSection>(As<p::wireguard::DeviceConfig>(m), ctx);
    case ProxyProtocolLabel::dokodemo:
      break;
  }
  return std::make_unique<KeptSection>(ctx);
}

}  // namespace corvane::outbound_handler_form
