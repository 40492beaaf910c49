// The client's request header, body chunks and response handling against the bytes of the
// independent oracle in tests/peers, which computes them from the protocol's description with
// other code (Python's hashlib, hmac and cryptography). Its stored table is regenerated and
// checked against the oracle by the peers' own test; here the client must produce the same bytes
// from the same inputs, and read the oracle's response back to its payloads.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/buf/reader.h"
#include "common/buf/test_util.h"
#include "common/buf/writer.h"
#include "common/context/context.h"
#include "common/net/address.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"
#include "proxy/vmess/account.h"
#include "proxy/vmess/client.h"
#include "proxy/vmess/encoding.h"
#include "proxy/vmess/testing.h"

namespace quarl::vmess {
namespace {

using kivo::proxy::vmess::SecurityType_AES128_GCM;
using kivo::proxy::vmess::SecurityType_CHACHA20_POLY1305;
using kivo::proxy::vmess::SecurityType_LEGACY;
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

// One table case made ready on the client's side: its session with the case's random bytes and
// the request the client sends.
struct Prepared {
  std::shared_ptr<ClientSession> session;
  protocol::RequestHeader request;
  RequestSecurity rs;
};

// The account of a case for the sealed form (no alternative ids), or for the legacy form with
// only the alternative id the oracle authenticated with, so that the client's pick is that one.
std::shared_ptr<const MemoryAccount> AccountFor(const nlohmann::json& in, bool aead) {
  const auto security = SecurityNamed(in["security"]);
  const uuid::UUID user = uuid::StringToUUID(in["uuid"].get<std::string>());
  if (aead) return NewAccountOfID(user, 0, security);
  protocol::ID id = protocol::NewID(user);
  std::vector<protocol::ID> alters = protocol::NewAlterIDs(id, in["alter_ids"].get<uint16_t>());
  const int index = in["alter_index"].get<int>();
  std::vector<protocol::ID> used;
  if (index > 0) used.push_back(alters.at(size_t(index - 1)));
  return std::make_shared<const MemoryAccount>(nullptr, std::move(id), std::move(used),
                                               protocol::GetSecurityType(security));
}

Prepared Prepare(const nlohmann::json& in, bool aead = true) {
  auto account = AccountFor(in, aead);
  Prepared p;
  p.rs = RequestOptions(account->Security(), in["authenticated_length"], in["padding_setting"]);
  protocol::RequestHeader& r = p.request;
  r.version = 1;
  r.command = protocol::RequestCommand(in["command"].get<int>());
  if (r.command != protocol::RequestCommand::Mux) {
    r.address = net::ParseAddress(in["target"]["address"].get<std::string>());
    r.port = net::Port(uint16_t(in["target"]["port"].get<int>()));
  }
  r.security = p.rs.security;
  r.option = p.rs.option;
  r.account = account;
  auto session = ClientSession::New(aead, protocol::DefaultIDHash, 1, ScriptedEntropy(in));
  EXPECT_TRUE(session);
  if (session) p.session = *session;
  return p;
}

nlohmann::json LoadTable() {
  std::ifstream file("../../tests/peers/testdata/vmess_vectors.json");
  EXPECT_TRUE(file) << "oracle table missing";
  if (!file) return nlohmann::json::array();
  auto table = nlohmann::json::parse(file);
  EXPECT_FALSE(table.empty());
  return table;
}

TEST(Oracle, SealedRequestHeaderAndResponseKeysMatch) {
  const auto table = LoadTable();
  for (const auto& c : table) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const auto& in = c["input"];
    const auto& out = c["output"];
    const auto& sealed = out["forms"]["aead"];

    Prepared p = Prepare(in);
    ASSERT_TRUE(p.session);
    EXPECT_EQ(int(p.rs.option.Value()), out["option"].get<int>());
    EXPECT_EQ(int(p.rs.security), out["security_sent"].get<int>());

    auto header = p.session->EncodeRequestHeaderBytes(p.request);
    ASSERT_TRUE(header) << header.error().Message();
    EXPECT_EQ(Hex(header->plaintext), out["instruction"].get<std::string>());
    EXPECT_EQ(Hex(header->wire), sealed["request_header"].get<std::string>());
    EXPECT_EQ(Hex(p.session->ResponseBodyKey()), sealed["response_body_key"].get<std::string>());
    EXPECT_EQ(Hex(p.session->ResponseBodyIV()), sealed["response_body_iv"].get<std::string>());
  }
}

// The legacy form: the alternative ids, the authentication by the picked one, the header under
// the command key's stream cipher, and the MD5 response keys.
TEST(Oracle, LegacyRequestHeaderAndResponseKeysMatch) {
  const auto table = LoadTable();
  for (const auto& c : table) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const auto& in = c["input"];
    const auto& out = c["output"];
    const auto& legacy = out["forms"]["legacy"];

    const protocol::ID id = protocol::NewID(uuid::StringToUUID(in["uuid"].get<std::string>()));
    std::vector<std::string> alters;
    for (const auto& a : protocol::NewAlterIDs(id, in["alter_ids"].get<uint16_t>())) {
      alters.push_back(a.UUID().String());
    }
    EXPECT_EQ(alters, out["alter_uuids"].get<std::vector<std::string>>());

    Prepared p = Prepare(in, false);
    ASSERT_TRUE(p.session);
    auto header = p.session->EncodeRequestHeaderBytes(p.request);
    ASSERT_TRUE(header) << header.error().Message();
    EXPECT_EQ(Hex(header->plaintext), out["instruction"].get<std::string>());
    EXPECT_EQ(Hex(header->wire), legacy["request_header"].get<std::string>());
    EXPECT_EQ(header->wire.size(), legacy["request_header_size"].get<size_t>());
    EXPECT_EQ(Hex(p.session->ResponseBodyKey()), legacy["response_body_key"].get<std::string>());
    EXPECT_EQ(Hex(p.session->ResponseBodyIV()), legacy["response_body_iv"].get<std::string>());
  }
}

// ---- body chunks ----

// The payloads of one direction chunk by chunk as the oracle cut them: every write is small
// enough for one chunk, and the end marker (an empty payload) closes a chunked stream.
std::vector<std::string> ChunkPayloads(const nlohmann::json& payloads, bool end, bool chunked) {
  std::vector<std::string> out;
  for (const auto& h : payloads) {
    const auto b = Unhex(h.get<std::string>());
    if (!b.empty()) out.push_back(testing::Str(b));
  }
  if (end && chunked) out.push_back("");
  return out;
}

// Where a chunk's random padding starts. The padding is drawn from the process's own random
// source and cannot be fixed, so everything before it is compared and the tail only by length;
// its length follows from the oracle's chunk: size field, sealed payload, padding.
size_t SealedPart(const protocol::RequestHeader& r, size_t chunk_size, size_t payload_size) {
  if (!r.option.Has(kOptionChunkStream)) return chunk_size;
  const bool aead =
      r.security == SecurityType_AES128_GCM || r.security == SecurityType_CHACHA20_POLY1305;
  size_t size_field = 2;
  size_t overhead = 0;
  if (aead) {
    overhead = 16;
    if (r.option.Has(kOptionAuthenticatedLength)) size_field = 2 + 16;
  } else if (r.security == SecurityType_LEGACY) {
    overhead = 4;
  }
  const size_t sealed = size_field + overhead + payload_size;
  EXPECT_GE(chunk_size, sealed);
  return std::min(sealed, chunk_size);
}

// The bytes a writer made, against the oracle's chunks: the same total, and chunk by chunk the
// same bytes up to the padding.
void ExpectChunks(const std::string& wire, const nlohmann::json& want_chunks,
                  const std::vector<std::string>& payloads, const protocol::RequestHeader& r) {
  ASSERT_EQ(want_chunks.size(), payloads.size());
  size_t total = 0;
  for (const auto& h : want_chunks) total += h.get<std::string>().size() / 2;
  EXPECT_EQ(wire.size(), total) << Hex(testing::BytesOf(wire));
  size_t at = 0;
  for (size_t i = 0; i < want_chunks.size(); ++i) {
    SCOPED_TRACE("chunk " + std::to_string(i));
    const auto want = Unhex(want_chunks[i].get<std::string>());
    if (at + want.size() > wire.size()) {
      ADD_FAILURE() << "the writer made fewer bytes than the oracle";
      return;
    }
    const size_t n = SealedPart(r, want.size(), payloads[i].size());
    const auto got = testing::BytesOf(std::string_view(wire).substr(at, n));
    EXPECT_EQ(Hex(got), Hex(std::span(want).first(n)));
    at += want.size();
  }
}

void WriteChunks(buf::Writer& w, const std::vector<std::string>& payloads) {
  for (const auto& p : payloads) {
    // An empty write is the end marker.
    ASSERT_FALSE(testutil::RunCo(w.WriteMultiBuffer(testutil::FromText(p))));
  }
}

// Everything a body reader gives until it ends: the datagrams one by one, a stream joined.
std::vector<std::string> ReadAll(buf::Reader& r, bool packets) {
  std::vector<std::string> out;
  std::string stream;
  for (int i = 0; i < 64; ++i) {
    auto mb = testutil::RunCo(r.ReadMultiBuffer());
    if (!mb) {
      EXPECT_TRUE(errors::Is(mb.error(), errors::Eof())) << mb.error().Message();
      break;
    }
    if (packets) {
      for (auto& b : *mb) out.push_back(testutil::Text(b));
    } else {
      stream += testutil::Text(*mb);
    }
    mb->Release();
  }
  if (!packets) out.push_back(stream);
  return out;
}

class OracleBody : public testutil::LeakCheck {};

TEST_F(OracleBody, RequestChunksMatch) {
  const auto table = LoadTable();
  for (const auto& c : table) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const auto& in = c["input"];
    const auto& sealed = c["output"]["forms"]["aead"];
    Prepared p = Prepare(in);
    ASSERT_TRUE(p.session);
    const bool chunked = p.request.option.Has(kOptionChunkStream);
    const auto payloads = ChunkPayloads(in["request_payloads"], in["request_end"], chunked);

    auto sink = std::make_shared<buf::testing::TextWriter>();
    auto bw = std::make_shared<buf::BufferedWriter>(buf::NewWriter(sink));
    ASSERT_FALSE(testutil::RunCo(bw->SetBuffered(false)));
    auto w = p.session->EncodeRequestBody(p.request, bw);
    ASSERT_TRUE(w) << w.error().Message();
    WriteChunks(**w, payloads);
    ExpectChunks(sink->text, sealed["request_chunks"], payloads, p.request);

    // The byte-stream twin writes the same chunks; datagrams go through the buffer form only.
    if (p.request.command == protocol::RequestCommand::UDP) continue;
    SCOPED_TRACE("byte stream");
    auto sink2 = std::make_shared<buf::testing::TextWriter>();
    auto w2 = p.session->EncodeRequestBodyIO(p.request, sink2);
    ASSERT_TRUE(w2) << w2.error().Message();
    for (const auto& pl : payloads) {
      ASSERT_TRUE(testutil::RunCo((*w2)->Write(testutil::BytesOf(pl))));
    }
    ExpectChunks(sink2->text, sealed["request_chunks"], payloads, p.request);
  }
}

TEST_F(OracleBody, ResponseChunksMatchWhenWrittenWithTheServersKeys) {
  const auto table = LoadTable();
  for (const auto& c : table) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const auto& in = c["input"];
    const auto& sealed = c["output"]["forms"]["aead"];
    Prepared p = Prepare(in);
    ASSERT_TRUE(p.session);
    const bool chunked = p.request.option.Has(kOptionChunkStream);
    const auto payloads = ChunkPayloads(in["response_payloads"], in["response_end"], chunked);

    auto sink = std::make_shared<buf::testing::TextWriter>();
    auto bw = std::make_shared<buf::BufferedWriter>(buf::NewWriter(sink));
    ASSERT_FALSE(testutil::RunCo(bw->SetBuffered(false)));
    auto w = NewBodyWriter(p.request, p.session->ResponseKeys(), bw);
    ASSERT_TRUE(w) << w.error().Message();
    WriteChunks(**w, payloads);
    ExpectChunks(sink->text, sealed["response_chunks"], payloads, p.request);
  }
}

TEST_F(OracleBody, ClientReadsTheOraclesResponse) {
  const auto table = LoadTable();
  for (const auto& c : table) {
    for (const bool aead : {true, false}) {
      SCOPED_TRACE(c["name"].get<std::string>() + (aead ? ", sealed form" : ", legacy form"));
      const auto& in = c["input"];
      const auto& sealed = c["output"]["forms"][aead ? "aead" : "legacy"];
      Prepared p = Prepare(in, aead);
      ASSERT_TRUE(p.session);
      const bool chunked = p.request.option.Has(kOptionChunkStream);
      const bool packets = chunked && p.request.command == protocol::RequestCommand::UDP;

      std::string wire = testing::Str(Unhex(sealed["response_header"].get<std::string>()));
      for (const auto& h : sealed["response_chunks"]) {
        wire += testing::Str(Unhex(h.get<std::string>()));
      }
      // A chunked body ends at its end marker: reading on to the end of the bytes would be a fault,
      // so that end reports something other than the end of the stream.
      Error source_end = errors::Eof();
      if (chunked) source_end = errors::New("read past the end marker");
      // Small reads, so that sizes, tags and padding arrive split.
      auto raw = std::make_shared<buf::testing::TextReader>(wire, 7, source_end);
      auto reader = std::make_shared<buf::BufferedReader>(buf::NewReader(raw));

      auto header = testutil::RunCo(p.session->DecodeResponseHeader(reader));
      ASSERT_TRUE(header) << header.error().Message();
      EXPECT_EQ(int(header->option.Value()), in["response_option"].get<int>());
      const auto& sa = in["switch_account"];
      if (sa.is_null()) {
        EXPECT_EQ(header->command, nullptr);
      } else {
        auto cmd = std::dynamic_pointer_cast<const protocol::CommandSwitchAccount>(header->command);
        ASSERT_NE(cmd, nullptr);
        EXPECT_EQ(cmd->host, net::ParseAddress(sa["host"].get<std::string>()));
        EXPECT_EQ(cmd->port.Value(), sa["port"].get<int>());
        EXPECT_EQ(cmd->id, uuid::StringToUUID(sa["uuid"].get<std::string>()));
        EXPECT_EQ(int(cmd->alter_ids), sa["alter_ids"].get<int>());
        EXPECT_EQ(int(cmd->level), sa["level"].get<int>());
        EXPECT_EQ(int(cmd->valid_min), sa["valid_min"].get<int>());
      }

      auto body = p.session->DecodeResponseBody(context::Background(), p.request, reader);
      ASSERT_TRUE(body) << body.error().Message();
      auto want = ChunkPayloads(in["response_payloads"], false, chunked);
      if (!packets) {
        std::string all;
        for (const auto& s : want) all += s;
        want = {all};
      }
      EXPECT_EQ(ReadAll(**body, packets), want);
    }
  }
}

// The same body reader, as a peer uses it with the request's keys, takes the oracle's request
// apart: the request direction has its own nonces, masks and padding lengths.
TEST_F(OracleBody, RequestReaderTakesTheOraclesRequestApart) {
  const auto table = LoadTable();
  for (const auto& c : table) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const auto& in = c["input"];
    const auto& sealed = c["output"]["forms"]["aead"];
    Prepared p = Prepare(in);
    ASSERT_TRUE(p.session);
    const bool chunked = p.request.option.Has(kOptionChunkStream);
    const bool packets = chunked && p.request.command == protocol::RequestCommand::UDP;

    std::string wire;
    for (const auto& h : sealed["request_chunks"]) {
      wire += testing::Str(Unhex(h.get<std::string>()));
    }
    Error source_end = errors::Eof();
    if (chunked) source_end = errors::New("read past the end marker");
    auto raw = std::make_shared<buf::testing::TextReader>(wire, 5, source_end);
    auto reader = std::make_shared<buf::BufferedReader>(buf::NewReader(raw));
    auto body = NewBodyReader(context::Background(), p.request, p.session->RequestKeys(), reader);
    ASSERT_TRUE(body) << body.error().Message();
    auto want = ChunkPayloads(in["request_payloads"], false, chunked);
    if (!packets) {
      std::string all;
      for (const auto& s : want) all += s;
      want = {all};
    }
    EXPECT_EQ(ReadAll(**body, packets), want);
  }
}

}  // namespace
}  // namespace quarl::vmess
