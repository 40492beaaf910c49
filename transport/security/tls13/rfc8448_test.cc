// The client against the handshake traces of RFC 8448, with the trace's random values and
// ephemeral keys fixed: every byte the client sends, every secret it derives.

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <map>
#include <sstream>

#include "common/clock/clock.h"
#include "common/testutil/testutil.h"
#include "transport/security/tls13/conn.h"
#include "transport/security/tls13/trace_replay.h"

namespace quarl::tls13 {
namespace {

namespace asio = boost::asio;
using namespace testing;  // NOLINT

class Rfc8448Test : public ::testing::Test {
 protected:
  // A manually driven clock lets ResumedHelloBinder set the age of a ticket to the millisecond.
  clock::ManualTime time_;
};

// Replays a complete connection: handshake, ticket, data in both directions and closure. Sealing
// is deterministic once the random values and ephemeral keys are fixed, so whole records can be
// compared byte for byte, tags included.
TEST_F(Rfc8448Test, SimpleOneRtt) {
  const auto& t = T();
  std::string hello = t.Get(kOneRtt, "{client} construct a ClientHello", "ClientHello");
  // Checks the length of the trace's message first, so that a badly read trace fails here and not
  // in a later comparison.
  ASSERT_EQ(hello.size(), 196u);
  // The extensions stand in the order of the trace's hello. The record is compared whole further
  // down, so a missing or moved entry would fail there.
  auto config = TraceConfig(kOneRtt,
                            TraceTemplate(kAllGroups,
                                          {{kExtServerName},
                                           kReneg,
                                           {kExtSupportedGroups},
                                           {kExtSessionTicket, ""},
                                           {kExtKeyShare},
                                           {kExtSupportedVersions},
                                           {kExtSignatureAlgorithms},
                                           {kExtPskModes},
                                           {kExtRecordSizeLimit},
                                           {kExtPadding}},
                                          false),
                            RandomOf(hello));
  auto cache = std::make_shared<SessionCache>();
  config->sessions = cache;
  // The session is filed under this name, and is taken from the cache by it near the end of the
  // test.
  config->session_key = "server";
  std::vector<std::string> key_log;
  config->key_log = [&key_log](std::string_view l) { key_log.emplace_back(l); };

  // The script holds the server's whole side in advance: its handshake records, the ticket, one
  // data record and the closing alert.
  std::string server = ServerRecord(kOneRtt, 0) + ServerRecord(kOneRtt, 1) +
                       ServerRecord(kOneRtt, 2) +
                       t.Get(kOneRtt, "{server} send application_data record", "complete record") +
                       t.Get(kOneRtt, "{server} send alert record", "complete record");
  auto raw = std::make_shared<ScriptedConn>(server);
  auto conn = Conn::Client(raw, config);

  ASSERT_FALSE(testutil::RunCo(conn->Handshake()).Message().size()) << "handshake";
  std::string ch_record = t.Get(kOneRtt, "{client} send handshake record", "complete record", 0);
  std::string fin_record = t.Get(kOneRtt, "{client} send handshake record", "complete record", 1);
  // A record header of 5, a Finished message of 4 + 32 bytes, the content type byte and the tag of
  // 16 add up to 58.
  ASSERT_EQ(fin_record.size(), 58u);
  // The two records must follow each other directly: outside compatibility mode the client sends
  // no change_cipher_spec between them.
  EXPECT_BYTES(raw->out, ch_record + fin_record);

  // The schedule runs from early to handshake to master secret, with traffic secrets branching off
  // the last two. Checking the stages separately shows where a derivation first goes wrong.
  const Secrets& s = conn->HandshakeState().KeySchedule();
  // Most expected values come from the server's side of the trace. Both ends derive the same
  // secrets, so they hold for the client too.
  EXPECT_BYTES(s.early, t.Get(kOneRtt, "{server} extract secret \"early\"", "secret"));
  EXPECT_BYTES(s.handshake, t.Get(kOneRtt, "{server} extract secret \"handshake\"", "secret"));
  EXPECT_BYTES(s.client_handshake,
               t.Get(kOneRtt, "{server} derive secret \"tls13 c hs traffic\"", "expanded"));
  EXPECT_BYTES(s.server_handshake,
               t.Get(kOneRtt, "{server} derive secret \"tls13 s hs traffic\"", "expanded"));
  EXPECT_BYTES(s.master, t.Get(kOneRtt, "{server} extract secret \"master\"", "secret"));
  EXPECT_BYTES(s.client_app,
               t.Get(kOneRtt, "{server} derive secret \"tls13 c ap traffic\"", "expanded"));
  EXPECT_BYTES(s.server_app,
               t.Get(kOneRtt, "{server} derive secret \"tls13 s ap traffic\"", "expanded"));
  EXPECT_BYTES(s.exporter,
               t.Get(kOneRtt, "{server} derive secret \"tls13 exp master\"", "expanded"));
  // This secret covers the transcript up to and including the client's Finished, so it can be
  // checked only after that message was sent.
  EXPECT_BYTES(s.resumption_master,
               t.Get(kOneRtt, "{client} derive secret \"tls13 res master\"", "expanded"));
  // The traffic keys the records were sealed with.
  const EVP_MD* md = EVP_sha256();
  EXPECT_BYTES(
      ExpandLabel(md, s.server_handshake, "key", "", 16),
      t.Get(kOneRtt, "{server} derive write traffic keys for handshake data", "key expanded"));
  EXPECT_BYTES(
      ExpandLabel(md, s.client_app, "iv", "", 12),
      t.Get(kOneRtt, "{client} derive write traffic keys for application data", "iv expanded"));
  ASSERT_EQ(key_log.size(), 5u);
  // A key log line is a label, the client random in hex and the secret in hex, separated by
  // spaces. The random lets a reader of the log match the line to its connection.
  EXPECT_EQ(key_log[0], "CLIENT_HANDSHAKE_TRAFFIC_SECRET " + Hex(RandomOf(hello)) + " " +
                            Hex(s.client_handshake));
  EXPECT_EQ(conn->Version(), 0x0304);
  ASSERT_EQ(conn->HandshakeState().ServerExtensions().size(), 3u);
  // 0x4001 is 16385. In TLS 1.3 this limit counts the content type byte, which leaves 16384 bytes
  // of data.
  EXPECT_EQ(conn->HandshakeState().PeerRecordSizeLimit(), 0x4001);

  // The server's data after its ticket; the ticket is kept with its resumption secret.
  std::byte buf[100];
  // The ticket lies ahead of the data in the script, so this one read has to process it before it
  // can return the payload. The cache checks that follow depend on that.
  auto n = testutil::RunCo(conn->Read(buf));
  ASSERT_TRUE(n) << n.error().Message();
  std::string payload = t.Get(kOneRtt, "{server} send application_data record", "payload");
  EXPECT_BYTES(std::string(reinterpret_cast<char*>(buf), *n), payload);
  ASSERT_EQ(cache->Size(), 1u);
  auto session = cache->Take("server");
  // The pre-shared key is the secret derived from the resumption master secret and the ticket's
  // nonce, not the resumption master secret itself.
  EXPECT_BYTES(session->psk, t.Get(kOneRtt, "{server} generate resumption secret", "expanded"));

  // Drops the handshake records, so that the next comparison sees the data record alone.
  raw->out.clear();
  std::string mine = t.Get(kOneRtt, "{client} send application_data record", "payload");
  ASSERT_TRUE(testutil::RunCo(conn->Write(Bytes(mine))));
  // A match also fixes the sequence number: this is the first record under the client's
  // application key, so its nonce is the IV unchanged.
  EXPECT_BYTES(raw->out,
               t.Get(kOneRtt, "{client} send application_data record", "complete record"));
  raw->out.clear();
  EXPECT_FALSE(testutil::RunCo(conn->CloseWrite()));
  // The alert is the second record under that key and is sealed with sequence number 1; a counter
  // that was reset or skipped ahead would change these bytes.
  EXPECT_BYTES(raw->out, t.Get(kOneRtt, "{client} send alert record", "complete record"));
  // The server's alert, last in the script, is reported as end of stream and not as a failure.
  auto end = testutil::RunCo(conn->Read(buf));
  ASSERT_FALSE(end);
  EXPECT_TRUE(errors::Is(end.error(), errors::Eof()));
}

// After the handshake the bytes received and not yet decrypted are handed over whole, as they came;
// nothing taken over is decrypted again.
TEST_F(Rfc8448Test, RawInputHandedOverWhole) {
  const auto& t = T();
  // The ticket and the data record follow the handshake. They arrive with it but belong to whoever
  // takes over the connection.
  std::string rest = ServerRecord(kOneRtt, 2) +
                     t.Get(kOneRtt, "{server} send application_data record", "complete record");
  auto raw =
      std::make_shared<ScriptedConn>(ServerRecord(kOneRtt, 0) + ServerRecord(kOneRtt, 1) + rest);
  auto conn = Conn::Client(raw, OneRttConfig());
  EXPECT_EQ(conn->Version(), 0);
  ASSERT_FALSE(testutil::RunCo(conn->Handshake()));
  EXPECT_EQ(conn->Version(), 0x0304);
  // Finishing the handshake must not process the ticket: all the bytes of both records are still
  // waiting, encrypted.
  EXPECT_EQ(conn->Buffered(), rest.size());
  // Input holds decrypted data, and there is none before the first read.
  EXPECT_TRUE(conn->Input().IsEmpty());
  buf::MultiBuffer mb = conn->RawInput();
  std::string got(size_t(mb.Len()), '\0');
  mb.Copy({reinterpret_cast<std::byte*>(got.data()), got.size()});
  EXPECT_BYTES(got, rest);
  // Taking the raw bytes empties the connection's own store, so the same records can't be
  // delivered twice.
  EXPECT_EQ(conn->Buffered(), 0u);
  EXPECT_EQ(conn->NetConn(), raw);
  auto addr = testutil::RunCo(conn->HandshakeAddress());
  ASSERT_TRUE(addr);
  EXPECT_TRUE(addr->IsDomain());
  EXPECT_EQ(addr->Domain(), "server");
  auto alpn = testutil::RunCo(conn->GetConnectionApplicationProtocol());
  ASSERT_TRUE(alpn);
  EXPECT_EQ(*alpn, "");
  std::byte buf[8];
  // With its input handed over and the script used up, the connection has nothing to decrypt, and
  // the read reports end of stream.
  auto end = testutil::RunCo(conn->Read(buf));
  ASSERT_FALSE(end);
  EXPECT_TRUE(errors::Is(end.error(), errors::Eof()));
}

// The server's data is decrypted once: what a read leaves is taken over as it is.
TEST_F(Rfc8448Test, InputHandedOverWhole) {
  const auto& t = T();
  auto raw = std::make_shared<ScriptedConn>(
      ServerRecord(kOneRtt, 0) + ServerRecord(kOneRtt, 1) + ServerRecord(kOneRtt, 2) +
      t.Get(kOneRtt, "{server} send application_data record", "complete record"));
  auto conn = Conn::Client(raw, OneRttConfig());
  // Smaller than the payload on purpose, so that decrypted bytes are left behind in the
  // connection.
  std::byte buf[10];
  // There is no call to Handshake before this: the read has to complete the handshake first.
  auto n = testutil::RunCo(conn->Read(buf));
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, 10u);
  std::string payload = t.Get(kOneRtt, "{server} send application_data record", "payload");
  buf::MultiBuffer rest = conn->Input();
  std::string got(size_t(rest.Len()), '\0');
  rest.Copy({reinterpret_cast<std::byte*>(got.data()), got.size()});
  // The remainder starts at byte 10, right behind what the read returned, so nothing is lost or
  // repeated at the handover.
  EXPECT_BYTES(got, payload.substr(10));
  // The data record was opened as a whole, so none of its ciphertext may turn up here as well.
  EXPECT_EQ(conn->RawInput().Len(), 0);
}

std::string Flat(const buf::MultiBuffer& mb) {
  std::string s(size_t(mb.Len()), '\0');
  mb.Copy({reinterpret_cast<std::byte*>(s.data()), s.size()});
  return s;
}

// The server asks for a key update after the handshake: the client answers with its own KeyUpdate
// under its old key, reads the server's records under the server's next key, and writes under its
// own next key.
TEST_F(Rfc8448Test, AnswersKeyUpdateRequest) {
  const auto& t = T();
  const Suite& suite = *SuiteById(kAes128GcmSha256);
  const EVP_MD* md = EVP_sha256();
  // The handshake below replays the trace, so the client arrives at these same secrets and the
  // records made here by hand fit its keys.
  std::string s_ap = t.Get(kOneRtt, "{server} derive secret \"tls13 s ap traffic\"", "expanded");
  std::string c_ap = t.Get(kOneRtt, "{server} derive secret \"tls13 c ap traffic\"", "expanded");
  // The script leaves out the trace's ticket record, so this layer's first record, with sequence
  // number 0, is also the first the client expects under the server's application key.
  RecordLayer server;
  ASSERT_FALSE(server.SetWriteSecret(suite, s_ap));
  buf::MultiBuffer flight;
  // The message is type 24 (KeyUpdate) with a three-byte length of 1 and the value 1, which asks
  // the other side to update as well.
  ASSERT_FALSE(server.SealBytes(kRecordHandshake, std::string("\x18\x00\x00\x01\x01", 5), flight));
  // The key is changed after the KeyUpdate was sealed, as that message still goes out under the
  // old key. The next secret is expanded from the current one, 32 bytes for SHA-256, and numbering
  // starts again at 0.
  ASSERT_FALSE(server.SetWriteSecret(suite, ExpandLabel(md, s_ap, "traffic upd", "", 32)));
  ASSERT_FALSE(server.SealBytes(kRecordApplicationData, "after update", flight));
  auto raw = std::make_shared<ScriptedConn>(ServerRecord(kOneRtt, 0) + ServerRecord(kOneRtt, 1) +
                                            Flat(flight));
  auto conn = Conn::Client(raw, OneRttConfig());
  std::byte buf[64];
  // A single read passes over the KeyUpdate, switches the read key and returns the data behind it.
  auto n = testutil::RunCo(conn->Read(buf));
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "after update");
  ASSERT_TRUE(testutil::RunCo(conn->Write(Bytes("from client"))));

  // The length of the client's hello and Finished records, which come first in the output and are
  // not sealed under the application key.
  size_t handshake = t.Get(kOneRtt, "{client} send handshake record", "complete record", 0).size() +
                     t.Get(kOneRtt, "{client} send handshake record", "complete record", 1).size();
  RecordLayer peer;
  // Starts with the client's old secret: the answer to the update request must still be readable
  // under it.
  ASSERT_FALSE(peer.SetReadSecret(suite, c_ap));
  buf::Buffer b = buf::Buffer::NewForMinWritable(int32_t(raw->out.size()));
  b.Write(Bytes(std::string_view(raw->out).substr(handshake)));
  peer.Append(std::move(b));
  auto update = peer.Next();
  ASSERT_TRUE(update && *update);
  EXPECT_EQ((*update)->type, kRecordHandshake);
  // The value is now 0, no update requested; an answer that asked again would set off an endless
  // exchange.
  EXPECT_BYTES(Flat((*update)->data), std::string("\x18\x00\x00\x01\x00", 5));
  // Both records are queued in peer already. Next opens one record per call, so the key can be
  // changed between the two.
  ASSERT_FALSE(peer.SetReadSecret(suite, ExpandLabel(md, c_ap, "traffic upd", "", 32)));
  auto data = peer.Next();
  ASSERT_TRUE(data && *data) << (data ? "" : data.error().Message());
  EXPECT_EQ(Flat((*data)->data), "from client");
}

// The resumed trace's hello: the ticket of the 1-RTT trace offered 6 ms after it arrived, with
// its binder.
TEST_F(Rfc8448Test, ResumedHelloBinder) {
  const auto& t = T();
  std::string nst = t.Get(kOneRtt, "{server} construct a NewSessionTicket", "NewSessionTicket");
  ASSERT_EQ(nst.size(), 205u);
  auto session = std::make_shared<Session>();
  session->suite = kAes128GcmSha256;
  session->age_add = 0xfad6aac5;
  session->lifetime = 30;
  // The ticket follows 4 bytes of message header, 4 of lifetime, 4 of age_add, 3 for the nonce
  // with its length byte and 2 of ticket length, so it starts at offset 17. It is 0xb2 = 178 bytes
  // long.
  session->ticket = nst.substr(4 + 4 + 4 + 3 + 2, 0xb2);
  session->psk = t.Get(kOneRtt, "{server} generate resumption secret", "expanded");
  // The time of arrival is recorded before the clock moves, which makes the ticket 6 ms old when
  // it is offered. The hello carries that age plus age_add modulo 2^32: 0xfad6aac5 + 6 =
  // 0xfad6aacb.
  session->received_ms = clock::UnixMillis();
  clock::Advance(std::chrono::milliseconds(6));

  std::string full = t.Get(kResumed, "{client} send handshake record", "payload");
  ASSERT_EQ(full.size(), 512u);
  // The pre-shared key extension has to be last, because its binder authenticates the hello up to
  // the binders themselves.
  auto config = TraceConfig(kResumed,
                            TraceTemplate(kAllGroups,
                                          {{kExtServerName},
                                           kReneg,
                                           {kExtSupportedGroups},
                                           {kExtKeyShare},
                                           {kExtEarlyData, ""},
                                           {kExtSupportedVersions},
                                           {kExtSignatureAlgorithms},
                                           {kExtPskModes},
                                           {kExtRecordSizeLimit},
                                           {kExtPadding},
                                           {kExtPreSharedKey}},
                                          false),
                            RandomOf(full));
  config->sessions = std::make_shared<SessionCache>();
  // The session must be in the cache, under the configured key, before Start builds the hello that
  // offers it.
  config->sessions->Put("server", session);
  config->session_key = "server";
  // The handshake is driven without a connection here: the hello is taken from its first event and
  // needs no server.
  ClientHandshake hs(config);
  ASSERT_FALSE(hs.Start());
  ASSERT_EQ(hs.Events().size(), 1u);
  EXPECT_BYTES(hs.Events().front().data, full);
  // With a pre-shared key the early secret depends on it, so this differs from the value in a full
  // handshake.
  EXPECT_BYTES(hs.KeySchedule().early,
               t.Get(kResumed, "{client} extract secret \"early\"", "secret"));
  // The binder is an HMAC-SHA256 value of 32 bytes and closes the message. It matches only if the
  // ticket, its age and the other extensions are right too.
  EXPECT_BYTES(full.substr(full.size() - 32),
               t.Get(kResumed, "{client} calculate PSK binder", "finished"));
}

// The server turns down the first hello with a retry request, so the client must send a second one
// and carry on with a transcript that covers both.
TEST_F(Rfc8448Test, HelloRetryRequest) {
  const auto& t = T();
  std::string hello = t.Get(kRetry, "{client} construct a ClientHello", "ClientHello");
  auto config = TraceConfig(kRetry,
                            TraceTemplate({0x001d, 0x0017, 0x0018},
                                          {{kExtServerName},
                                           kReneg,
                                           {kExtSupportedGroups},
                                           {kExtKeyShare},
                                           {kExtSupportedVersions},
                                           {kExtSignatureAlgorithms},
                                           {kExtCookie},
                                           {kExtPskModes},
                                           {kExtRecordSizeLimit},
                                           {kExtPadding}},
                                          false),
                            RandomOf(hello));
  std::string server = ServerRecord(kRetry, 0) + ServerRecord(kRetry, 1) + ServerRecord(kRetry, 2);
  auto raw = std::make_shared<ScriptedConn>(server);
  auto conn = Conn::Client(raw, config);
  Error err = testutil::RunCo(conn->Handshake());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(conn->HandshakeState().HelloRetried());
  // Three client records are expected where a plain handshake has two: the first hello, the second
  // hello and the Finished.
  std::string want = t.Get(kRetry, "{client} send handshake record", "complete record", 0) +
                     t.Get(kRetry, "{client} send handshake record", "complete record", 1) +
                     t.Get(kRetry, "{client} send handshake record", "complete record", 2);
  EXPECT_BYTES(raw->out, want);
  const Secrets& s = conn->HandshakeState().KeySchedule();
  // This secret mixes in the shared key, so a match shows that the key share of the second hello
  // was the one used.
  EXPECT_BYTES(s.handshake, t.Get(kRetry, "{server} extract secret \"handshake\"", "secret"));
  EXPECT_BYTES(s.client_app,
               t.Get(kRetry, "{server} derive secret \"tls13 c ap traffic\"", "expanded"));
  EXPECT_BYTES(s.resumption_master,
               t.Get(kRetry, "{client} derive secret \"tls13 res master\"", "expanded"));
  raw->out.clear();
  EXPECT_FALSE(testutil::RunCo(conn->CloseWrite()));
  // No data was written before closing, so this alert is the first record under the client's
  // application key.
  EXPECT_BYTES(raw->out, t.Get(kRetry, "{client} send alert record", "complete record"));
}

TEST_F(Rfc8448Test, CompatibilityMode) {
  const auto& t = T();
  std::string hello = t.Get(kCompat, "{client} construct a ClientHello", "ClientHello");
  // The random, then the legacy session id.
  std::string random = RandomOf(hello) + hello.substr(39, 32);
  auto config = TraceConfig(kCompat,
                            TraceTemplate(kAllGroups,
                                          {{kExtServerName},
                                           kReneg,
                                           {kExtSupportedGroups},
                                           {kExtKeyShare},
                                           {kExtSupportedVersions},
                                           {kExtSignatureAlgorithms},
                                           {kExtPskModes},
                                           {kExtRecordSizeLimit},
                                           {kExtPadding}},
                                          true),
                            random);
  // The server's change_cipher_spec comes right after its hello, when the client already expects
  // protected records. It is unencrypted and must not disturb the numbering of the records behind
  // it.
  std::string server =
      ServerRecord(kCompat, 0) +
      t.Get(kCompat, "{server} send change_cipher_spec record", "complete record") +
      ServerRecord(kCompat, 1);
  auto raw = std::make_shared<ScriptedConn>(server);
  auto conn = Conn::Client(raw, config);
  Error err = testutil::RunCo(conn->Handshake());
  ASSERT_FALSE(err) << err.Message();
  // The client's own change_cipher_spec goes between its hello and its Finished.
  std::string want = t.Get(kCompat, "{client} send handshake record", "complete record", 0) +
                     t.Get(kCompat, "{client} send change_cipher_spec record", "complete record") +
                     t.Get(kCompat, "{client} send handshake record", "complete record", 1);
  EXPECT_BYTES(raw->out, want);
  // The application secret depends on the transcript, so a change_cipher_spec record wrongly
  // hashed into it would show here.
  EXPECT_BYTES(conn->HandshakeState().KeySchedule().client_app,
               t.Get(kCompat, "{server} derive secret \"tls13 c ap traffic\"", "expanded"));
}

}  // namespace
}  // namespace quarl::tls13
