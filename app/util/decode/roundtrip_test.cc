// Writing every node of the corpus as a link and reading the link back keeps what a link can
// carry and changes only what the links' forms cannot hold; the expectations below spell out each
// change.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "app/util/decode/corpus.h"
#include "app/util/decode/decode.h"
#include "app/util/sub/sub.h"
#include "app/util/sub/url.h"
#include "app/util/uri/uri.h"
#include "common/serial/serial.h"
#include "kivo/proxy/anytls/anytls.pb.h"
#include "kivo/proxy/hysteria/hysteria.pb.h"
#include "kivo/proxy/shadowsocks/shadowsocks.pb.h"
#include "kivo/proxy/trojan/trojan.pb.h"
#include "kivo/proxy/vless/vless.pb.h"
#include "kivo/proxy/vmess/vmess.pb.h"

namespace quarl::util {
namespace {

using kivo::outbound::OutboundHandlerConfig;
using kivo::transport::TransportConfig;

// A message of another type fails the test here but does not stop it; the caller then goes on with
// a default message.
template <class Msg>
Msg Unpack(const OutboundHandlerConfig& c) {
  Msg m;
  EXPECT_TRUE(c.protocol().UnpackTo(&m));
  return m;
}

template <class Msg>
bool Is(const OutboundHandlerConfig& c) {
  return c.protocol().Is<Msg>();
}

// The expected nodes hold a port as a range of one, so 443 becomes from 443 to 443 and the plain
// `port` field stays unset.
void OnePort(OutboundHandlerConfig& e, uint32_t port) {
  auto* r = e.add_ports();
  r->set_from(port);
  r->set_to(port);
}

// Port ranges win over the plain port. For ranges 1000-2000 and 3000-3000 this gives 1000.
uint32_t FirstPort(const OutboundHandlerConfig& c) {
  return c.ports().empty() ? c.port() : c.ports(0).from();
}

// TLS as a link keeps it: name, fingerprint, protocols, insecure flag, the first pin, ECH config.
void LinkTls(const kivo::transport::security::tls::TlsConfig& t,
             kivo::transport::security::tls::TlsConfig* e) {
  e->set_server_name(t.server_name());
  e->set_imitate(t.imitate());
  *e->mutable_next_protocol() = t.next_protocol();
  e->set_allow_insecure(t.allow_insecure());
  // An empty pin list has to stay empty here, since index 0 exists only when the node holds at
  // least one pin.
  if (!t.pinned_peer_certificate_chain_sha256().empty()) {
    e->add_pinned_peer_certificate_chain_sha256(t.pinned_peer_certificate_chain_sha256(0));
  }
  e->set_ech_config(t.ech_config());
}

// VLESS, Trojan and AnyTLS: security, WebSocket and gRPC survive; every other transport is lost.
TransportConfig LinkTransport(const TransportConfig& t) {
  TransportConfig e;
  if (t.has_tls()) {
    LinkTls(t.tls(), e.mutable_tls());
  } else if (t.has_reality()) {
    const auto& r = t.reality();
    auto* er = e.mutable_reality();
    er->set_server_name(r.server_name());
    er->set_sid(r.sid());
    er->set_fingerprint(r.fingerprint());
    // The reader fills the key's bytes and the 8-byte short id, not the texts' fields.
    std::string key = r.public_key();
    // The text form of the key wins over the bytes when both are set. The result is dereferenced
    // unchecked, so the corpus must hold only keys that decode.
    if (!r.pbk().empty()) key = *sub::DecodeBase64As(r.pbk(), sub::Base64Form::kUrlRaw);
    er->set_public_key(key);
    std::string sid(8, '\0');
    auto bytes = sub::DecodeHex(r.sid());
    // The decoded bytes overwrite the front of eight zero bytes, so a shorter id is padded at its
    // end: "ab12" gives ab 12 followed by six zeros.
    sid.replace(0, bytes->size(), *bytes);
    er->set_short_id(sid);
  }
  if (t.has_websocket()) {
    auto* ws = e.mutable_websocket();
    ws->set_host(t.websocket().host());
    ws->set_path(t.websocket().path());
    // The expected header name is fixed, whatever name the source node held.
    ws->set_early_data_header_name("Sec-WebSocket-Protocol");
  } else if (t.has_grpc()) {
    e.mutable_grpc()->set_service_name(t.grpc().service_name());
  }
  return e;
}

// Mux limits are expected only when mux is on. Otherwise `mux_config` must stay untouched, because
// a submessage that is present but empty compares as different from an absent one. The `uot` flag
// is carried either way.
void LinkMux(const OutboundHandlerConfig& c, OutboundHandlerConfig& e) {
  if (c.enable_mux()) {
    e.set_enable_mux(true);
    e.mutable_mux_config()->set_max_concurrency(c.mux_config().max_concurrency());
    e.mutable_mux_config()->set_max_connection(c.mux_config().max_connection());
  }
  e.set_uot(c.uot());
}

OutboundHandlerConfig ExpectedHysteria(const OutboundHandlerConfig& c) {
  auto h = Unpack<kivo::proxy::hysteria::Hysteria2ClientConfig>(c);
  OutboundHandlerConfig e;
  e.set_tag(c.tag());
  kivo::proxy::hysteria::Hysteria2ClientConfig eh;
  eh.set_auth(h.auth());
  // Creates the submessage even if nothing is put in it, as the comparison tells an empty
  // submessage from a missing one.
  eh.mutable_bandwidth();
  if (!h.obfs().salamander().password().empty()) *eh.mutable_obfs() = h.obfs();
  auto* tls = eh.mutable_tls_config();
  tls->set_allow_insecure(h.tls_config().allow_insecure());
  if (!h.tls_config().pinned_peer_certificate_chain_sha256().empty()) {
    tls->add_pinned_peer_certificate_chain_sha256(
        h.tls_config().pinned_peer_certificate_chain_sha256(0));
  }
  if (!h.realm().realm_addr().empty()) {
    auto addr = sub::url::Parse(h.realm().realm_addr());
    e.set_address(addr->host);
    // A realm address without a port stands for 443.
    OnePort(e, addr->port.empty() ? 443 : std::stoi(addr->port));
    // The password is expected to be gone from the realm address after the round trip, while the
    // rest of the address is rebuilt by `String`.
    addr->password.clear();
    addr->has_password = false;
    eh.mutable_realm()->set_realm_addr(addr->String());
    for (const auto& s : h.realm().stun_servers()) {
      if (!s.empty()) eh.mutable_realm()->add_stun_servers(s);
    }
    eh.mutable_realm()->set_local_port(h.realm().local_port());
    // In the realm form an empty name stays empty instead of defaulting to the host, and neither
    // ECH nor bandwidth values are expected.
    tls->set_server_name(h.tls_config().server_name());
  } else {
    e.set_address(c.address());
    // Ranges are kept whole here, unlike in the other protocols, where only the first port is
    // expected.
    if (c.ports().empty()) {
      OnePort(e, c.port());
    } else {
      *e.mutable_ports() = c.ports();
    }
    // A pin turns the insecure flag on when read; the name defaults to the host.
    if (!h.tls_config().pinned_peer_certificate_chain_sha256().empty())
      tls->set_allow_insecure(true);
    tls->set_server_name(h.tls_config().server_name().empty() ? c.address()
                                                              : h.tls_config().server_name());
    tls->set_ech_config(h.tls_config().ech_config());
    eh.mutable_bandwidth()->set_max_tx(h.bandwidth().max_tx());
    eh.mutable_bandwidth()->set_max_rx(h.bandwidth().max_rx());
  }
  *e.mutable_protocol() = serial::PackAny(eh);
  return e;
}

// Builds the node expected after one trip, starting from an empty message and copying only what
// survives. Anything not copied is thereby expected to be lost. A type that matches no branch
// comes back without a protocol, so the comparison would fail for it.
OutboundHandlerConfig Expected(const OutboundHandlerConfig& c) {
  if (Is<kivo::proxy::hysteria::Hysteria2ClientConfig>(c)) return ExpectedHysteria(c);
  OutboundHandlerConfig e;
  e.set_tag(c.tag());
  e.set_address(c.address());
  OnePort(e, FirstPort(c));
  if (Is<kivo::proxy::vless::VlessClientConfig>(c)) {
    auto v = Unpack<kivo::proxy::vless::VlessClientConfig>(c);
    // The rest of the VLESS settings is expected unchanged; only the encryption is forced to
    // "none".
    v.set_encryption("none");
    *e.mutable_protocol() = serial::PackAny(v);
    std::string tag = c.tag();
    // Spaces in a VLESS tag are expected back as plus signs, so "node 1" becomes "node+1".
    std::replace(tag.begin(), tag.end(), ' ', '+');
    e.set_tag(tag);
    *e.mutable_transport() = LinkTransport(c.transport());
    LinkMux(c, e);
  } else if (Is<kivo::proxy::trojan::TrojanClientConfig>(c)) {
    // A fresh message receives the password alone, which states that any other Trojan setting is
    // dropped.
    kivo::proxy::trojan::TrojanClientConfig t;
    t.set_password(Unpack<kivo::proxy::trojan::TrojanClientConfig>(c).password());
    *e.mutable_protocol() = serial::PackAny(t);
    *e.mutable_transport() = LinkTransport(c.transport());
    LinkMux(c, e);
  } else if (Is<kivo::proxy::anytls::AnytlsClientConfig>(c)) {
    // As with Trojan, only the password is kept. LinkMux is not called, so mux and `uot` are
    // expected to be unset.
    kivo::proxy::anytls::AnytlsClientConfig a;
    a.set_password(Unpack<kivo::proxy::anytls::AnytlsClientConfig>(c).password());
    *e.mutable_protocol() = serial::PackAny(a);
    *e.mutable_transport() = LinkTransport(c.transport());
  } else if (Is<kivo::proxy::vmess::VmessClientConfig>(c)) {
    kivo::proxy::vmess::VmessClientConfig v;
    v.set_id(Unpack<kivo::proxy::vmess::VmessClientConfig>(c).id());
    // Whatever cipher the node named, AUTO is expected.
    v.set_security(kivo::proxy::vmess::SecurityType_AUTO);
    *e.mutable_protocol() = serial::PackAny(v);
    const auto& t = c.transport();
    auto* et = e.mutable_transport();
    if (t.has_websocket()) {
      // Only the path is expected for a VMess WebSocket; the host is not.
      et->mutable_websocket()->set_path(t.websocket().path());
      et->mutable_websocket()->set_early_data_header_name("Sec-WebSocket-Protocol");
    } else if (t.has_http()) {
      // Touching the submessage selects the transport while leaving its settings empty.
      et->mutable_http();
    } else if (t.has_kcp()) {
      et->mutable_kcp();
    } else {
      // Any transport not tested above, gRPC included, is expected to come back as plain TCP.
      et->mutable_tcp();
    }
    // VMess keeps less of TLS than LinkTls does: no insecure flag, pin or ECH config.
    if (t.has_tls()) {
      et->mutable_tls()->set_server_name(t.tls().server_name());
      et->mutable_tls()->set_imitate(t.tls().imitate());
      *et->mutable_tls()->mutable_next_protocol() = t.tls().next_protocol();
    }
  } else if (Is<kivo::proxy::shadowsocks::ShadowsocksClientConfig>(c)) {
    *e.mutable_protocol() = c.protocol();
  }
  return e;
}

// Returns an empty string for equal messages, so that a test can compare with "" and print the
// differences on failure. "differ" stands in when the messages are unequal but the report is
// empty, which would otherwise look like a match.
std::string Diff(const OutboundHandlerConfig& want, const OutboundHandlerConfig& got) {
  std::string report;
  google::protobuf::util::MessageDifferencer d;
  d.ReportDifferencesToString(&report);
  if (d.Compare(want, got)) return {};
  return report.empty() ? "differ" : report;
}

TEST(RoundTrip, WholeCorpus) {
  int written = 0;
  int unsupported = 0;
  for (const auto& in : testing::CorpusInputs()) {
    auto decoded = Decode(testing::ReadFile(in), {});
    // Inputs that do not decode are passed over; the minimum counts at the end keep the test from
    // succeeding on an almost empty corpus.
    if (!decoded) continue;
    for (const auto& c : decoded->Configs) {
      auto link = uri::ToUrl(c);
      std::string type(serial::AnyTypeName(c.protocol()));
      if (type == "kivo.proxy.socks.SocksClientConfig" ||
          type == "kivo.proxy.shadowsocks2022.Shadowsocks2022ClientConfig" ||
          type == "kivo.proxy.http.HttpClientConfig") {
        ASSERT_FALSE(link) << c.tag();
        // The exact text is compared, so a node refused for some other reason fails the test.
        EXPECT_EQ(link.error().Message(), "unsupported proxy client config: " + type);
        ++unsupported;
        continue;
      }
      ASSERT_TRUE(link) << in << " " << c.tag() << ": " << link.error().Message();
      auto back = sub::common::DecodeCommon(*link, {});
      ASSERT_TRUE(back) << *link;
      ASSERT_EQ(back->Configs.size(), 1u) << in << " " << c.tag() << ": " << *link;
      // The source node is not compared directly, since the links lose fields; Expected applies
      // those losses first.
      EXPECT_EQ(Diff(Expected(c), back->Configs[0]), "") << in << " " << c.tag() << "\n" << *link;
      // After one round the link is a fixed point: reading and writing it again changes nothing.
      auto again = uri::ToUrl(back->Configs[0]);
      ASSERT_TRUE(again);
      auto back2 = sub::common::DecodeCommon(*again, {});
      ASSERT_EQ(back2->Configs.size(), 1u);
      EXPECT_EQ(Diff(back->Configs[0], back2->Configs[0]), "") << *again;
      // The text is compared as well as the message, so a change in the order or spelling of the
      // link's parts would also be caught.
      EXPECT_EQ(uri::ToUrl(back2->Configs[0]).value_or(""), *again);
      ++written;
    }
  }
  EXPECT_GE(written, 25);
  EXPECT_GE(unsupported, 5);
}

}  // namespace
}  // namespace quarl::util
