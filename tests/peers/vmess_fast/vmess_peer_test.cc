/*
 * Checks the VMess peer's primitives, request parsing, option checks and body streams with
 * GoogleTest, first against fixed answers and then against a JSON file of vectors. The body tests
 * pair a writing codec with a reading one built from the same parameters, and a shared helper
 * feeds the wire to the reader in pieces of a chosen size. The vector test walks one connection in
 * protocol order: authentication id, sealed length, instruction, session keys, request body,
 * response header, response body. Codecs, masks and nonces advance as they are used, so each
 * stream gets its own fresh objects.
 */
#include "tests/peers/vmess_fast/vmess_peer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace vmess_peer {
namespace {

// Takes two digits at a time, so an odd last digit is dropped and an empty string gives no bytes.
// std::stoi throws when a pair does not start with a hex digit.
Bytes Unhex(const std::string& s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The copy is bounded by the decoded bytes, not by the array, so hex must hold at most 32 digits;
// a shorter text leaves the tail zero.
Key16 Key(const std::string& hex) {
  Bytes b = Unhex(hex);
  Key16 k{};
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

TEST(KdfTest, KnownAnswers) {
  const Key16 zero{};
  EXPECT_EQ(Hex(Kdf(zero, {})), "535b8b438ba28aafe404ed294fca7f5203378d06771a7be2677fb2607cd96dd7");
  EXPECT_EQ(Hex(Kdf16(zero, {std::string_view("AES Auth ID Encryption")})),
            "2114985832a5bad7b65a0f72c3c73329");
  EXPECT_EQ(Hex(CommandKey(zero)), "5e20f3239545e3f48e0ff445aa7c4c3b");
}

TEST(KdfTest, KeysLongerThanABlockAreHashedByTheLevelBelow) {
  // A path element longer than 64 bytes is first hashed with the level below, as RFC 2104 says;
  // the result equals the same derivation keyed with that digest.
  std::string long_key(100, 'k');
  const Key16 zero{};
  auto hashed = Kdf(std::string_view(long_key),
                    {});  // level 0 over the element: the element's key at level 1
  // The digest is 32 bytes, within the 64-byte HMAC block, so it is used as a key directly, while
  // the 100-byte element has to be hashed down to that digest first.
  EXPECT_EQ(Hex(Kdf(zero, {std::string_view(long_key)})), Hex(Kdf(zero, {View(hashed)})));
  EXPECT_NE(Hex(Kdf(zero, {std::string_view("a")})), Hex(Kdf(zero, {std::string_view("b")})));
}

TEST(PrimitivesTest, KnownAnswers) {
  EXPECT_EQ(Fnv1a32(std::string_view("")), 0x811C9DC5u);
  EXPECT_EQ(Fnv1a32(std::string_view("a")), 0xE40C292Cu);
  EXPECT_EQ(Crc32(std::string_view("123456789")), 0xCBF43926u);
  const Key16 zero{};
  Key16 md5 = Md5(zero);
  auto chacha = ChachaKey(zero);
  EXPECT_EQ(Hex(View(chacha.data(), 16)), Hex(md5));
  EXPECT_EQ(Hex(View(chacha.data() + 16, 16)), Hex(Md5(md5)));
  // The first SHAKE128 masks of the vectors' request body IV, as the oracle printed them.
  ShakeMasks masks(Key("0f1e2d3c4b5a69788796a5b4c3d2e1f0"));
  // Fixes the byte order as well as the hash: 58374 is 0xE406, so the stream must start with the
  // bytes e4 06.
  for (uint16_t want : {58374, 7308, 21723, 2247}) EXPECT_EQ(masks.Next(), want);
  ChunkNonce nonce(Key("101112131415161718191a1b1c1d1e1f"));
  // The counter replaces the IV's first two bytes (10 11) instead of mixing with them, and the
  // IV's last four bytes are not part of the nonce.
  EXPECT_EQ(Hex(View(nonce.Next(), 12)), "000012131415161718191a1b");
  EXPECT_EQ(Hex(View(nonce.Next(), 12)), "000112131415161718191a1b");
  EXPECT_EQ(ParseUuid("b831381d-6324-4d53-ad4f-8cda48b30811").has_value(), true);
  // One digit short, 31 instead of 32; the next line has the full length but a character that is
  // not hex.
  EXPECT_FALSE(ParseUuid("b831381d-6324-4d53-ad4f-8cda48b3081").has_value());
  EXPECT_FALSE(ParseUuid("x831381d-6324-4d53-ad4f-8cda48b30811").has_value());
}

TEST(ShakeMasksTest, TheStreamContinuesPastItsFirstBuffer) {
  // The masks squeezed a few blocks at a time are the one long output of the function.
  Key16 iv{};
  ShakeMasks a(iv);
  std::vector<uint16_t> first;
  // One squeeze fills 8 * 168 = 1344 bytes, or 672 masks, so 5000 masks need eight squeezes and
  // cross the refill seven times.
  for (int i = 0; i < 5000; ++i) first.push_back(a.Next());
  ShakeMasks b(iv);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(b.Next(), first[i]) << i;
  // Two bytes for each of the 5000 masks, taken from OpenSSL in a single call, as a reference that
  // shares neither the library nor the buffering of ShakeMasks.
  Bytes direct(10000);
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_shake128(), nullptr);
  EVP_DigestUpdate(c, iv.data(), iv.size());
  EVP_DigestFinalXOF(c, direct.data(), direct.size());
  EVP_MD_CTX_free(c);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(first[i], Be16(direct.data() + 2 * i)) << i;
}

// A minimal valid instruction: version, IV, key, response byte, option, P|security, 0, command,
// port, then the address bytes, P padding bytes and the FNV hash.
Bytes Instruction(uint8_t command, uint8_t atype, const Bytes& address, uint8_t padding = 0) {
  // The fixed part: version at 0, IV at 1 to 16, key at 17 to 32, response byte at 33, option at
  // 34, padding and security at 35, zero at 36, command at 37.
  Bytes b(38, 0);
  b[0] = 1;
  b[34] = 0x0D;
  // The padding length has only the upper four bits, so it can be at most 15; with 15 and
  // AES-128-GCM the byte is 0xF3.
  b[35] = static_cast<uint8_t>(padding << 4 | kAes128Gcm);
  b[37] = command;
  // The port is big-endian: 0x01BB is 443, which the accepted cases expect back.
  b.push_back(0x01);
  b.push_back(0xBB);
  b.push_back(atype);
  b.insert(b.end(), address.begin(), address.end());
  b.insert(b.end(), padding, 0xAA);
  uint8_t h[4];
  // The hash covers everything before it, padding included, so it must be computed before its own
  // four bytes are appended.
  PutBe32(h, Fnv1a32(b));
  b.insert(b.end(), h, h + 4);
  return b;
}

TEST(ParseInstructionTest, AcceptsAndRefuses) {
  struct Case {
    const char* name;
    Bytes plain;
    std::string error;    // empty: accepted
    std::string address;  // when accepted
  };
  Bytes damaged = Instruction(1, 1, {127, 0, 0, 1});
  damaged.back() ^= 1;
  Bytes v2 = Instruction(1, 1, {127, 0, 0, 1});
  // The hash is left as it was and no longer matches either; the expected error shows that the
  // version is reported ahead of the hash.
  v2[0] = 2;
  // The address cases carry a valid hash, so only the bounds checks can refuse them: a domain
  // claiming 200 bytes with two present, and an IPv6 address with four bytes of its sixteen.
  const Case cases[] = {
      {"ipv4", Instruction(1, 1, {127, 0, 0, 1}), "", "127.0.0.1"},
      {"ipv4 with padding", Instruction(1, 1, {10, 0, 0, 2}, 15), "", "10.0.0.2"},
      {"domain", Instruction(1, 2, {3, 'a', '.', 'b'}), "", "a.b"},
      {"ipv6", Instruction(1, 3, Bytes{0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
       "", "2001:db8::1"},
      {"damaged hash", damaged, "request header hash mismatch", ""},
      {"version 2", v2, "malformed request header", ""},
      {"too short", Bytes(41, 1), "malformed request header", ""},
      {"udp", Instruction(2, 1, {127, 0, 0, 1}), "UDP (command 2) is not served", ""},
      {"mux", Instruction(3, 1, {127, 0, 0, 1}), "Mux.Cool (command 3) is not served", ""},
      {"command 9", Instruction(9, 1, {127, 0, 0, 1}), "unknown command 9", ""},
      {"address type 7", Instruction(1, 7, {127, 0, 0, 1}), "unknown address type 7", ""},
      {"domain past the end", Instruction(1, 2, {200, 'a', 'b'}), "too short for its address", ""},
      {"ipv6 cut short", Instruction(1, 3, {1, 2, 3, 4}), "too short for its address", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseInstruction(c.plain);
    if (c.error.empty()) {
      ASSERT_TRUE(r.request.has_value()) << c.name << ": " << r.error;
      EXPECT_EQ(r.request->address, c.address) << c.name;
      EXPECT_EQ(r.request->port, 443) << c.name;
      EXPECT_EQ(r.request->option, 0x0D) << c.name;
    } else {
      EXPECT_FALSE(r.request.has_value()) << c.name;
      // Looks for a part of the message, so the parser may add wording around it.
      EXPECT_NE(r.error.find(c.error), std::string::npos) << c.name << ": " << r.error;
    }
  }
}

TEST(BodyOptionsTest, RefusesWhatTheDescriptionRefuses) {
  EXPECT_EQ(CheckBodyOptions(kAes128Gcm, 0x0D), "");
  EXPECT_EQ(CheckBodyOptions(kNone, 0x00), "");
  // 0x09 is chunk stream plus global padding without masking (0x04), whereas 0x0D above has all
  // three and is accepted.
  EXPECT_EQ(CheckBodyOptions(kAes128Gcm, 0x09), "invalid option: RequestOptionGlobalPadding");
  EXPECT_EQ(CheckBodyOptions(6, 0x00), "invalid option: Security");
  EXPECT_EQ(CheckBodyOptions(2, 0x05), "invalid option: Security");
}

// Feeds a direction's bytes to a reader in pieces of `step` bytes, as a socket may deliver them.
Bytes ReadAll(BodyCodec& reader, Bytes wire, size_t step, std::string& error) {
  // pending holds bytes already deciphered but not yet consumed, such as half a size field or an
  // incomplete chunk. The step must not be zero, or the loop would not advance.
  Bytes got, pending;
  for (size_t off = 0; off < wire.size(); off += step) {
    size_t n = std::min(step, wire.size() - off);
    size_t before = pending.size();
    pending.insert(pending.end(), wire.begin() + off, wire.begin() + off + n);
    // Only the new bytes go through the stream cipher. It keeps its place across calls, so
    // deciphering the leftover again would garble it and shift all that follows.
    reader.Decipher(pending.data() + before, n);
    // The payload pointer refers into pending, where chunks are opened in place, so the callback
    // copies the bytes out before the erase below.
    auto used = reader.Read(
        pending.data(), pending.size(),
        [&](const uint8_t* p, size_t k) { got.insert(got.end(), p, p + k); }, error);
    // On failure the caller gets the payload of the chunks opened so far, with the reason in
    // error.
    if (!used) return got;
    pending.erase(pending.begin(), pending.begin() + *used);
    if (reader.ended()) break;
  }
  return got;
}

TEST(BodyCodecTest, RoundTripsEveryFormInAnyPieces) {
  struct Case {
    uint8_t security, option;
  };
  const Case cases[] = {
      {kAes128Gcm, 0x0D},
      {kAes128Gcm, 0x1D},
      {kAes128Gcm, 0x01},
      {kAes128Gcm, 0x05},
      {kAes128Gcm, 0x11},
      {kChacha20Poly1305, 0x0D},
      {kChacha20Poly1305, 0x1D},
      {kNone, 0x05},
      {kNone, 0x0D},
      {kNone, 0x01},
      {kNone, 0x00},
      {kLegacy, 0x01},
      {kLegacy, 0x0D},
      {kLegacy, 0x00},
  };
  // Well above the 8132 bytes a written chunk may hold, so one Write has to split its input into
  // several chunks.
  Bytes data(70000);
  // i * 7 alone repeats every 256 bytes; the slow second term breaks that, so byte 0 is 0 but byte
  // 256 is 1 and a misplaced piece shows up in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
  BodyParams p;
  p.key = Key("00112233445566778899aabbccddeeff");
  p.iv = Key("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
  p.length_key = Key("ffeeddccbbaa99887766554433221100");
  p.length_iv = Key("f0e1d2c3b4a5968778695a4b3c2d1e0f");
  for (const auto& c : cases) {
    // A step of 1 splits every field, while 100000 delivers the whole wire at once, so a single
    // Read must open many chunks.
    for (size_t step : {1, 17, 8192, 100000}) {
      SCOPED_TRACE(testing::Message() << "security " << int{c.security} << " option 0x" << std::hex
                                      << int{c.option} << std::dec << " step " << step);
      p.security = c.security;
      p.option = c.option;
      BodyCodec writer(p), reader(p);
      Bytes wire;
      // The short first write makes nonces, masks and cipher state carry over from one Write call
      // to the next.
      writer.Write(data.data(), 5, wire);
      writer.Write(data.data() + 5, data.size() - 5, wire);
      writer.WriteEnd(wire);
      std::string error;
      Bytes got = ReadAll(reader, wire, step, error);
      EXPECT_EQ(error, "");
      EXPECT_EQ(got.size(), data.size());
      EXPECT_TRUE(got == data);
      // Without the chunk stream bit the body has no end marker, so the reader cannot know that it
      // has ended.
      EXPECT_EQ(reader.ended(), (c.option & kOptChunkStream) != 0);
    }
  }
}

TEST(BodyCodecTest, DamagedChunksAreRefused) {
  struct Case {
    uint8_t security, option;
    size_t byte;  // which byte of the wire to flip
    const char* error;
  };
  // Byte 3 with option 0x1D falls in the 18-byte sealed length; the other positions lie past the
  // 2-byte size field, so the size still decodes and the chunk's own check must fail.
  const Case cases[] = {
      {kAes128Gcm, 0x0D, 5, "a chunk does not open"},
      {kChacha20Poly1305, 0x0D, 40, "a chunk does not open"},
      {kAes128Gcm, 0x1D, 3, "the chunk length does not open"},
      {kLegacy, 0x01, 4, "invalid authentication"},
  };
  BodyParams p;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    p.security = c.security;
    p.option = c.option;
    BodyCodec writer(p), reader(p);
    // 3000 bytes fit in one chunk, which keeps each flipped position inside the first. No end
    // marker is needed, since reading stops at the damage.
    Bytes data(3000, 0x42), wire;
    writer.Write(data.data(), data.size(), wire);
    wire[c.byte] ^= 0x01;
    std::string error;
    ReadAll(reader, wire, wire.size(), error);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

// The oracle's vectors (vmess_oracle.py --vectors, written by another hand from the same
// description): the server opens each sealed request header, reads the request chunks, and
// rebuilds the response header and chunks byte for byte.
TEST(OracleVectorsTest, ServerSideOfEveryAeadCase) {
  // The path is relative, so the test has to run from a directory directly below tests/peers.
  std::ifstream f("../testdata/vmess_vectors.json");
  ASSERT_TRUE(f.good()) << "tests/peers/testdata/vmess_vectors.json";
  nlohmann::json all = nlohmann::json::parse(f);
  int checked = 0;
  for (const auto& v : all) {
    const std::string name = v["name"];
    SCOPED_TRACE(name);
    const auto& in = v["input"];
    const auto& out = v["output"];
    const auto& form = out["forms"]["aead"];
    User user(*ParseUuid(in["uuid"].get<std::string>()));
    EXPECT_EQ(Hex(user.command_key), out["cmd_key"]);
    EXPECT_EQ(Hex(user.auth_id_key), out["auth_id_key"]);
    Bytes wire = Unhex(form["request_header"]);
    ASSERT_EQ(wire.size(), form["request_header_size"].get<size_t>());
    Key16 auth_id{};
    std::copy(wire.begin(), wire.begin() + 16, auth_id.begin());
    // The result is an optional compared with a plain value, so an id that fails its CRC fails
    // here too.
    EXPECT_EQ(OpenAuthId(user, auth_id), in["time"].get<int64_t>());
    // The nonce follows the sealed length but is needed to open it. The layout is 16 bytes of id,
    // 18 of sealed length, 8 of nonce, then the sealed instruction from offset 42.
    const uint8_t* nonce = wire.data() + 16 + kSealedLengthSize;
    auto length = OpenHeaderLength(user, auth_id, wire.data() + 16, nonce);
    ASSERT_TRUE(length.has_value());
    size_t start = 16 + kSealedLengthSize + kConnectionNonceSize;
    // The opened length counts the instruction without its tag: a length of 50 needs a header of
    // 42 + 50 + 16 = 108 bytes.
    ASSERT_EQ(wire.size(), start + *length + kTagSize);
    auto plain = OpenHeader(user, auth_id, nonce, View(wire.data() + start, wire.size() - start));
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(Hex(*plain), out["instruction"]);
    auto parsed = ParseInstruction(*plain);
    int command = in["command"];
    // Vectors with another command still test the opening of the header, but end here and are not
    // counted in checked.
    if (command != 1) {
      EXPECT_FALSE(parsed.request.has_value());
      EXPECT_NE(parsed.error.find("is not served"), std::string::npos) << parsed.error;
      continue;
    }
    ASSERT_TRUE(parsed.request.has_value()) << parsed.error;
    const Request& r = *parsed.request;
    EXPECT_EQ(r.option, out["option"].get<int>());
    EXPECT_EQ(r.security, out["security_sent"].get<int>());
    EXPECT_EQ(r.address, in["target"]["address"]);
    EXPECT_EQ(r.port, in["target"]["port"].get<int>());
    SessionKeys keys = KeysFor(r);
    EXPECT_EQ(Hex(keys.response_key), form["response_body_key"]);
    EXPECT_EQ(Hex(keys.response_iv), form["response_body_iv"]);

    // Request chunks.
    BodyCodec up({r.security, r.option, keys.request_key, keys.request_iv, keys.request_key,
                  keys.request_iv});
    Bytes chunks, want;
    for (const auto& c : form["request_chunks"]) {
      Bytes b = Unhex(c);
      chunks.insert(chunks.end(), b.begin(), b.end());
    }
    for (const auto& p : in["request_payloads"]) {
      Bytes b = Unhex(p);
      want.insert(want.end(), b.begin(), b.end());
    }
    std::string error;
    // Seven-byte pieces do not line up with the chunks, so the reader has to resume in the middle
    // of them.
    EXPECT_EQ(Hex(ReadAll(up, chunks, 7, error)), Hex(want));
    EXPECT_EQ(error, "");
    EXPECT_EQ(up.ended(), (r.option & kOptChunkStream) != 0);

    // The response header and chunks, with the oracle's padding bytes.
    if (in["switch_account"].is_null()) {
      // SealResponseHeader builds a header without a command, so vectors that switch accounts have
      // no counterpart to compare.
      EXPECT_EQ(Hex(SealResponseHeader(keys, r.response_byte, 0)), form["response_header"]);
    }
    Bytes pad = Unhex(in["chunk_padding"]);
    size_t pad_pos = 0;
    // The body uses the response key and IV, but the authenticated length stays keyed with the
    // request's pair in this direction too.
    BodyCodec down({r.security, r.option, keys.response_key, keys.response_iv, keys.request_key,
                    keys.request_iv},
                   [&](uint8_t* p, size_t n) {
                     for (size_t i = 0; i < n; ++i) {
                       // pad_pos lives outside the callback, so successive chunks take successive
                       // padding bytes; zeros follow once the vector's bytes run out.
                       p[i] = pad_pos < pad.size() ? pad[pad_pos] : 0;
                       ++pad_pos;
                     }
                   });
    Bytes got_chunks, want_chunks;
    for (const auto& p : in["response_payloads"]) {
      Bytes b = Unhex(p);
      // Empty payloads are skipped because the end of the stream is written once, by WriteEnd
      // after the loop.
      if (!b.empty()) down.Write(b.data(), b.size(), got_chunks);
    }
    down.WriteEnd(got_chunks);
    for (const auto& c : form["response_chunks"]) {
      Bytes b = Unhex(c);
      want_chunks.insert(want_chunks.end(), b.begin(), b.end());
    }
    EXPECT_EQ(Hex(got_chunks), Hex(want_chunks));
    ++checked;
  }
  // Without this floor, a vector file that is empty or holds no TCP cases would pass without
  // testing a body.
  EXPECT_GE(checked, 9);
}

}  // namespace
}  // namespace vmess_peer
