// The client's request header against the bytes of the independent oracle in tests/peers, which
// computes them from the protocol's description with other code (Python's hashlib, hmac and
// cryptography). Its stored table is regenerated and checked against the oracle by the peers'
// own test; here the client must produce the same bytes from the same inputs.

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/net/address.h"
#include "proxy/vmess/account.h"
#include "proxy/vmess/client.h"
#include "proxy/vmess/encoding.h"
#include "proxy/vmess/testing.h"

namespace quarl::vmess {
namespace {

using testing::Hex;

std::vector<uint8_t> Unhex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
  }
  return out;
}

protocol::SecurityType SecurityNamed(const std::string& name) {
  protocol::SecurityType t{};
  EXPECT_TRUE(kivo::proxy::vmess::SecurityType_Parse("SecurityType_" + name, &t)) << name;
  return t;
}

// The client draws its random bytes in this order: request body key and IV and the response check
// byte when the session is made, then the time jitter, the padding length (its low nibble), the
// padding, and for the sealed form the authentication id's four random bytes and the nonce.
Entropy ScriptedEntropy(const nlohmann::json& in) {
  auto bytes = std::make_shared<std::deque<uint8_t>>();
  auto add = [&](const std::vector<uint8_t>& b) {
    bytes->insert(bytes->end(), b.begin(), b.end());
  };
  add(Unhex(in["request_body_key"]));
  add(Unhex(in["request_body_iv"]));
  add({uint8_t(in["response_header"].get<int>())});
  add({30});  // jitter 30 % 60 - 30 = 0: the oracle's time is the header's time
  add({uint8_t(in["padding_length"].get<int>())});
  add(Unhex(in["header_padding"]));
  add(Unhex(in["auth_random"]));
  add(Unhex(in["connection_nonce"]));
  const int64_t now = in["time"].get<int64_t>();
  return Entropy{[bytes](std::span<uint8_t> out) {
                   if (bytes->size() < out.size()) return errors::New("script ran out of bytes");
                   for (auto& b : out) {
                     b = bytes->front();
                     bytes->pop_front();
                   }
                   return Error();
                 },
                 [now] { return now; }};
}

TEST(Oracle, SealedRequestHeaderAndResponseKeysMatch) {
  std::ifstream file("../../tests/peers/testdata/vmess_vectors.json");
  ASSERT_TRUE(file) << "oracle table missing";
  const auto table = nlohmann::json::parse(file);
  ASSERT_FALSE(table.empty());
  for (const auto& c : table) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const auto& in = c["input"];
    const auto& out = c["output"];
    const auto& sealed = out["forms"]["aead"];

    auto account = NewAccountOfID(uuid::StringToUUID(in["uuid"].get<std::string>()), 0,
                                  SecurityNamed(in["security"]));
    const RequestSecurity rs =
        RequestOptions(account->Security(), in["authenticated_length"], in["padding_setting"]);
    EXPECT_EQ(int(rs.option.Value()), out["option"].get<int>());
    EXPECT_EQ(int(rs.security), out["security_sent"].get<int>());

    protocol::RequestHeader r;
    r.version = 1;
    r.command = protocol::RequestCommand(in["command"].get<int>());
    if (r.command != protocol::RequestCommand::Mux) {
      r.address = net::ParseAddress(in["target"]["address"].get<std::string>());
      r.port = net::Port(uint16_t(in["target"]["port"].get<int>()));
    }
    r.security = rs.security;
    r.option = rs.option;
    r.account = account;

    auto session = ClientSession::New(true, protocol::DefaultIDHash, 1, ScriptedEntropy(in));
    ASSERT_TRUE(session);
    auto header = (*session)->EncodeRequestHeaderBytes(r);
    ASSERT_TRUE(header) << header.error().Message();
    EXPECT_EQ(Hex(header->plaintext), out["instruction"].get<std::string>());
    EXPECT_EQ(Hex(header->wire), sealed["request_header"].get<std::string>());
    EXPECT_EQ(Hex((*session)->ResponseBodyKey()), sealed["response_body_key"].get<std::string>());
    EXPECT_EQ(Hex((*session)->ResponseBodyIV()), sealed["response_body_iv"].get<std::string>());
  }
}

}  // namespace
}  // namespace quarl::vmess
