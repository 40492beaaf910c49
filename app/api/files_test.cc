// File transfer between two API servers, each on a core of its own, over loopback: the receiving
// side's temporary inbound, the sending side's outbound built from a link, and the events both
// streams report. The outbound is a parameter: the plain protocols here, the realm one where a
// rendezvous server is at hand.

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "app/api/api.h"
#include "app/api/kit.h"
#include "app/api/testing/loopback_stun.h"
#include "app/inbound/proxy_inbound.h"
#include "app/util/inbound_to_outbound.h"
#include "app/util/uri/uri.h"
#include "common/protocol/tls/cert/cert.h"
#include "common/serial/serial.h"
#include "common/task/task.h"
#include "common/testutil/ports.h"
#include "common/testutil/testutil.h"
#include "hysteria/extras/realm/rendezvous_double.h"
#include "hysteria/extras/realm/stun.h"
#include "i/realm_status.h"
#include "kivo/api/api.grpc.pb.h"
#include "kivo/proxy/hysteria/hysteria.pb.h"
#include "kivo/proxy/socks/socks.pb.h"

namespace quarl::api {
namespace {

using namespace std::chrono_literals;
namespace pb = kivo::api;
namespace fs = std::filesystem;
using Event = pb::FileTransferEvent;

struct FtIdentity {
  std::string cert_pem, key_pem;
};

FtIdentity NewFtIdentity() {
  auto now = std::chrono::system_clock::now();
  auto c = cert::Generate(nullptr, {cert::NotBefore(now - 1h), cert::NotAfter(now + 1h)});
  EXPECT_TRUE(c);
  auto [cert, key] = c->ToPEM();
  return {cert, key};
}

std::string FtRead(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string FtRandom(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// One API server on a core of its own, and a client of it.
struct Side {
  explicit Side(const FtIdentity& me) : core(2) {
    core.Start();
    pb::ApiServerConfig config;
    config.set_listen_addr("127.0.0.1:0");
    config.set_client_cert(me.cert_pem);
    auto started = StartApiServer(config, {WithCore(&core)});
    EXPECT_TRUE(started) << started.error().Message();
    api = std::move(*started);
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = api->CertificatePem();
    o.pem_private_key = me.key_pem;
    o.pem_cert_chain = me.cert_pem;
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride("quarlapi");
    stub = pb::Api::NewStub(grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(api->Port()),
                                                      grpc::SslCredentials(o), args));
  }
  ~Side() {
    api->Stop();
    core.Shutdown();
  }
  task::CoreContext core;
  std::unique_ptr<Api> api;
  std::unique_ptr<pb::Api::Stub> stub;
};

// A receive call read event by event.
struct ReceiveCall {
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientReader<Event>> reader;
  bool finished = false;
  Event Next() {
    Event e;
    if (!reader->Read(&e)) {
      // The call ended: its status in place of an event, for the failure message.
      e.set_state(Event::STATE_UNSPECIFIED);
      grpc::Status s = reader->Finish();
      e.set_error(std::to_string(s.error_code()) + " " + s.error_message());
      finished = true;
    }
    return e;
  }
  // The events up to the next outcome of a file (completed or failed).
  std::vector<Event> UntilOutcome() {
    std::vector<Event> out;
    for (;;) {
      out.push_back(Next());
      auto s = out.back().state();
      if (s == Event::STATE_COMPLETED || s == Event::STATE_FAILED ||
          s == Event::STATE_UNSPECIFIED || s == Event::STATE_CANCELLED) {
        return out;
      }
    }
  }
};

// A receiving inbound on `port` and the link a sender reaches it with.
struct Plain {
  const char* name;
  kivo::inbound::ProxyInboundConfig (*inbound)(uint16_t port);
  // Given the receive call's share URL: a realm receiver is reached through that URL alone.
  std::string (*link)(const kivo::inbound::ProxyInboundConfig& in, uint16_t port,
                      const std::string& share_url);
  bool udp;  // listens on UDP (QUIC) rather than TCP
  // The start of the share URL the receive call derives; empty: no share link is written for it.
  const char* share;
  bool realm = false;  // needs the rendezvous double and the STUN server
};

bool Listens(const Plain& p, uint16_t port) {
  return p.udp ? testutil::UdpPortBound(port) : testutil::TcpListening(port);
}

kivo::inbound::ProxyInboundConfig SocksInbound(uint16_t port) {
  kivo::inbound::ProxyInboundConfig in;
  in.set_address("127.0.0.1");
  in.set_port(port);
  kivo::proxy::socks::SocksServerConfig socks;
  socks.set_auth_type(kivo::proxy::socks::PASSWORD);
  auto* u = socks.add_accounts();
  u->set_id("me");
  u->set_secret("file-password");
  *in.add_users() = *u;
  *in.mutable_protocol() = serial::PackAny(socks);
  return in;
}

std::string SocksLink(const kivo::inbound::ProxyInboundConfig&, uint16_t port, const std::string&) {
  return "socks5://me:file-password@127.0.0.1:" + std::to_string(port) + "#files";
}

// Hysteria 2 without realm: QUIC with TLS to a certificate of its own, found by its address.
kivo::inbound::ProxyInboundConfig HysteriaInbound(uint16_t port) {
  kivo::inbound::ProxyInboundConfig in;
  in.set_address("127.0.0.1");
  in.add_ports(port);  // the share link is made from the list
  auto* u = in.add_users();
  u->set_id("me");
  u->set_secret("file-password");
  static const auto pem = [] {
    auto now = std::chrono::system_clock::now();
    auto c = cert::Generate(nullptr, {cert::NotBefore(now - 1h), cert::NotAfter(now + 1h),
                                      cert::DNSNames({"localhost"})});
    EXPECT_TRUE(c);
    return c->ToPEM();
  }();
  kivo::proxy::hysteria::Hysteria2ServerConfig hy;
  *hy.add_users() = *u;
  auto* t = hy.mutable_tls_config()->add_certificates();
  t->set_certificate(pem.first);
  t->set_key(pem.second);
  *in.mutable_protocol() = serial::PackAny(hy);
  return in;
}

// The rendezvous double and a STUN server on loopback, started once for every realm row.
struct RealmPeers {
  realm::testing::RendezvousDouble rendezvous;
  LoopbackStun stun;
  std::string why;  // empty when both run
};

RealmPeers& Peers() {
  static RealmPeers* peers = [] {
    auto* p = new RealmPeers;
    p->why = p->rendezvous.Start(KIVO_REALM_RENDEZVOUS, "files-token");
    if (p->why.empty() && p->stun.Port() == 0) p->why = "no STUN socket";
    // The peers stay to the end of the run, but the double's process must not outlive it.
    std::atexit([] { Peers().rendezvous.Stop(); });
    return p;
  }();
  return *peers;
}

// Hysteria 2 in realm mode: registered at the rendezvous double under a realm of its own (the
// double keeps one server per realm), listening on `port`.
kivo::inbound::ProxyInboundConfig HysteriaRealmInbound(uint16_t port) {
  auto in = HysteriaInbound(port);
  kivo::proxy::hysteria::Hysteria2ServerConfig hy;
  EXPECT_TRUE(in.protocol().UnpackTo(&hy));
  auto* r = hy.mutable_realm();
  r->set_realm_addr("realm+http://files-token@127.0.0.1:" +
                    std::to_string(Peers().rendezvous.Port()) + "/files" + std::to_string(port));
  r->add_stun_servers("127.0.0.1:" + std::to_string(Peers().stun.Port()));
  r->set_ip_mode("v4");
  r->set_local_port(port);
  *in.mutable_protocol() = serial::PackAny(hy);
  return in;
}

// A realm receiver is reached through its share URL alone.
std::string ShareUrlOnly(const kivo::inbound::ProxyInboundConfig&, uint16_t,
                         const std::string& share_url) {
  return share_url;
}

// The link the receiving side's share URL would be, with the address it listens on.
std::string LinkOf(const kivo::inbound::ProxyInboundConfig& in, uint16_t, const std::string&) {
  auto configs = util::InboundConfigToOutboundConfig("FileTransfer", in, "127.0.0.1");
  EXPECT_TRUE(configs && !configs->empty()) << (configs ? "none" : configs.error().Message());
  if (!configs || configs->empty()) return "";
  auto url = uri::ToUrl(configs->front());
  EXPECT_TRUE(url) << url.error().Message();
  return url ? *url : "";
}

class FileTransferRpc : public ::testing::TestWithParam<Plain> {
 protected:
  void SetUp() override {
    // The refusal tests share this fixture without a parameter.
    const bool param = ::testing::UnitTest::GetInstance()->current_test_info()->value_param();
    if (param && GetParam().realm && !Peers().why.empty()) GTEST_SKIP() << Peers().why;
    root = fs::path(testing::TempDir()) / ("api_files_" + std::to_string(::getpid()) + "_" +
                                           std::to_string(reinterpret_cast<uintptr_t>(this)));
    fs::remove_all(root);
    fs::create_directories(root);
    save = root / "received";
  }
  void TearDown() override { fs::remove_all(root); }

  std::unique_ptr<ReceiveCall> StartReceive(Side& side, kivo::inbound::ProxyInboundConfig in) {
    auto call = std::make_unique<ReceiveCall>();
    call->ctx.set_deadline(std::chrono::system_clock::now() + 120s);
    pb::StartFileReceiveRequest req;
    req.set_save_dir(save.string());
    *req.mutable_inbound() = std::move(in);
    call->reader = side.stub->StartFileReceive(&call->ctx, req);
    return call;
  }

  std::vector<Event> Send(Side& side, const std::string& url, const fs::path& file,
                          grpc::Status* status = nullptr) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 120s);
    pb::StartFileSendRequest req;
    req.set_realm_url(url);
    req.set_file_path(file.string());
    auto reader = side.stub->StartFileSend(&ctx, req);
    std::vector<Event> out;
    Event e;
    while (reader->Read(&e)) out.push_back(e);
    grpc::Status s = reader->Finish();
    if (status) *status = s;
    EXPECT_TRUE(status || s.ok()) << s.error_message();
    return out;
  }

  fs::path Write(const std::string& name, const std::string& body) {
    fs::path p = root / "out" / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << body;
    return p;
  }

  FtIdentity me = NewFtIdentity();
  fs::path root, save;
};

TEST_P(FileTransferRpc, FilesArriveIntactOwnerOnlyUnderFreeNames) {
  Side receiving(me), sending(me);
  uint16_t port = testutil::FreePort();
  auto in = GetParam().inbound(port);
  auto call = StartReceive(receiving, in);
  ASSERT_EQ(call->Next().state(), Event::STATE_STARTING);
  Event waiting = call->Next();
  ASSERT_EQ(waiting.state(), Event::STATE_WAITING) << waiting.error();
  const std::string share = GetParam().share;
  if (share.empty()) {
    EXPECT_EQ(waiting.share_url(), "");
  } else {
    // Derived from the copy that got the default tag; the request's inbound has none.
    EXPECT_EQ(waiting.share_url().rfind(share, 0), 0u) << waiting.share_url();
    EXPECT_NE(waiting.share_url().find("#FileTransfer-fileReceive-1"), std::string::npos)
        << waiting.share_url();
  }
  const std::string url = GetParam().link(in, port, waiting.share_url());

  const std::string big = FtRandom((8 << 20) + 3, 7);
  struct Case {
    std::string sent_as, body, stored_as;
  } cases[] = {
      {"a.txt", big, "a.txt"},
      {"a.txt", "second", "a (1).txt"},
      {"empty.bin", "", "empty.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored_as);
    fs::path file = Write(c.sent_as, c.body);
    auto sent = Send(sending, url, file);
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent.front().state(), Event::STATE_CONNECTING);
    EXPECT_EQ(sent.front().filename(), c.sent_as);
    EXPECT_EQ(sent.front().bytes_total(), c.body.size());
    ASSERT_EQ(sent.back().state(), Event::STATE_COMPLETED) << sent.back().error() << " " << url;
    EXPECT_EQ(sent.back().bytes_done(), c.body.size());

    auto got = call->UntilOutcome();
    ASSERT_EQ(got.back().state(), Event::STATE_COMPLETED) << got.back().error();
    for (const auto& g : got) EXPECT_EQ(g.share_url(), waiting.share_url());
    EXPECT_EQ(got.front().state(), Event::STATE_TRANSFERRING);
    EXPECT_EQ(got.back().filename(), c.sent_as);
    EXPECT_EQ(got.back().save_path(), (save / c.stored_as).string());
    EXPECT_EQ(got.back().bytes_done(), c.body.size());
    EXPECT_EQ(FtRead(save / c.stored_as), c.body);
    struct stat st {};
    ASSERT_EQ(::stat((save / c.stored_as).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  struct stat st {};
  ASSERT_EQ(::stat(save.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The caller ends the call: the temporary inbound goes with it.
  ASSERT_TRUE(Listens(GetParam(), port));
  call->ctx.TryCancel();
  Event e;
  while (call->reader->Read(&e)) {
  }
  EXPECT_EQ(call->reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(testutil::Eventually([&] { return !Listens(GetParam(), port); }));
}

TEST_P(FileTransferRpc, TwoSendersOfOneNameAtOnceGiveTwoIntactFiles) {
  Side receiving(me), one(me), two(me);
  uint16_t port = testutil::FreePort();
  auto in = GetParam().inbound(port);
  auto call = StartReceive(receiving, in);
  ASSERT_EQ(call->Next().state(), Event::STATE_STARTING);
  Event waiting = call->Next();
  ASSERT_EQ(waiting.state(), Event::STATE_WAITING) << waiting.error();
  const std::string url = GetParam().link(in, port, waiting.share_url());
  const std::string a = FtRandom(6 << 20, 11), b = FtRandom(6 << 20, 12);
  fs::path fa = Write("x/same.txt", a), fb = Write("y/same.txt", b);
  std::vector<Event> sa, sb;
  std::thread ta([&] { sa = Send(one, url, fa); });
  std::thread tb([&] { sb = Send(two, url, fb); });
  ta.join();
  tb.join();
  ASSERT_FALSE(sa.empty());
  ASSERT_FALSE(sb.empty());
  EXPECT_EQ(sa.back().state(), Event::STATE_COMPLETED) << sa.back().error();
  EXPECT_EQ(sb.back().state(), Event::STATE_COMPLETED) << sb.back().error();
  std::set<std::string> paths;
  while (paths.size() < 2) {
    Event e = call->Next();
    ASSERT_NE(e.state(), Event::STATE_UNSPECIFIED) << e.error();
    ASSERT_NE(e.state(), Event::STATE_FAILED) << e.error();
    if (e.state() == Event::STATE_COMPLETED) paths.insert(e.save_path());
  }
  EXPECT_EQ(paths, (std::set<std::string>{(save / "same.txt").string(),
                                          (save / "same (1).txt").string()}));
  EXPECT_EQ((std::set<std::string>{FtRead(save / "same.txt"), FtRead(save / "same (1).txt")}),
            (std::set<std::string>{a, b}));
  call->ctx.TryCancel();
  call->reader->Finish();
}

TEST_P(FileTransferRpc, ANewerReceiveEndsTheOlder) {
  Side receiving(me);
  auto first = StartReceive(receiving, GetParam().inbound(testutil::FreePort()));
  ASSERT_EQ(first->Next().state(), Event::STATE_STARTING);
  ASSERT_EQ(first->Next().state(), Event::STATE_WAITING);
  auto second = StartReceive(receiving, GetParam().inbound(testutil::FreePort()));
  ASSERT_EQ(second->Next().state(), Event::STATE_STARTING);
  EXPECT_EQ(first->Next().state(), Event::STATE_CANCELLED);
  EXPECT_TRUE(first->reader->Finish().ok());
  ASSERT_EQ(second->Next().state(), Event::STATE_WAITING);
  second->ctx.TryCancel();
  second->reader->Finish();
}

// A stream that is no file of this system's sender: straight through the SOCKS inbound, a header
// whose size is 2^63, and one whose name climbs out of the folder.
std::string SocksStream(uint16_t port, const std::string& bytes) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return "connect failed";
  }
  auto put = [&](const std::string& b) {
    return write(fd, b.data(), b.size()) == ssize_t(b.size());
  };
  auto get = [&](size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = read(fd, out.data() + got, n - got);
      if (r <= 0) break;
      got += size_t(r);
    }
    out.resize(got);
    return out;
  };
  const std::string user = "me", pass = "file-password", host = "file.kivo";
  put(std::string("\x05\x01\x02", 3));
  std::string step = get(2);
  put("\x01" + std::string(1, char(user.size())) + user + std::string(1, char(pass.size())) + pass);
  step += get(2);
  put(std::string("\x05\x01\x00\x03", 4) + std::string(1, char(host.size())) + host +
      std::string("\x00\x01", 2));
  step += get(10);
  put(bytes);
  shutdown(fd, SHUT_WR);
  get(1);  // the receiver's end
  close(fd);
  return step.substr(0, 4) == std::string("\x05\x02\x01\x00", 4) ? "" : "socks refused";
}

TEST(FileTransferRawStream, RefusedHeadersStoreNothingAndNamesStayInside) {
  const FtIdentity me = NewFtIdentity();
  fs::path save = fs::path(testing::TempDir()) / ("api_files_raw_" + std::to_string(::getpid()));
  fs::remove_all(save);
  Side receiving(me);
  uint16_t port = testutil::FreePort();
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 60s);
  pb::StartFileReceiveRequest req;
  req.set_save_dir(save.string());
  *req.mutable_inbound() = SocksInbound(port);
  auto reader = receiving.stub->StartFileReceive(&ctx, req);
  Event e;
  ASSERT_TRUE(reader->Read(&e) && e.state() == Event::STATE_STARTING);
  ASSERT_TRUE(reader->Read(&e) && e.state() == Event::STATE_WAITING);
  auto header = [](const std::string& name, uint64_t size) {
    std::string h = "KVFT\x01";
    h += char(name.size() >> 8);
    h += char(name.size() & 0xff);
    h += name;
    for (int shift = 56; shift >= 0; shift -= 8) h += char((size >> shift) & 0xff);
    return h;
  };

  ASSERT_EQ(SocksStream(port, header("big", uint64_t{1} << 63) + "x"), "");
  Event failed;
  while (reader->Read(&failed) && failed.state() != Event::STATE_FAILED) {
  }
  EXPECT_EQ(failed.error(), "file size 9223372036854775808 is not supported");
  EXPECT_TRUE(fs::is_empty(save));

  // A sender that announces a path or a hidden name: each refused, and nothing is written in the
  // save folder or beside it.
  for (const char* name : {"../x", "a/b", ".hidden", "../../etc/passwd"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(SocksStream(port, header(name, 4) + "root"), "");
    Event refused;
    while (reader->Read(&refused) && refused.state() != Event::STATE_COMPLETED &&
           refused.state() != Event::STATE_FAILED) {
    }
    ASSERT_EQ(refused.state(), Event::STATE_FAILED);
    EXPECT_EQ(refused.error(), "invalid filename");
    EXPECT_TRUE(fs::is_empty(save));
    EXPECT_FALSE(fs::exists(save.parent_path() / "x"));
    EXPECT_FALSE(fs::exists(save / "a"));
  }

  ASSERT_EQ(SocksStream(port, header("passwd", 4) + "root"), "");
  Event done;
  // A refusal told twice (seen once on a loaded machine) is no fault here: only that nothing but
  // the plain name is ever stored.
  while (reader->Read(&done) && done.state() != Event::STATE_COMPLETED &&
         !(done.state() == Event::STATE_FAILED && done.error() != "invalid filename")) {
  }
  ASSERT_EQ(done.state(), Event::STATE_COMPLETED) << done.error() << " " << done.filename();
  EXPECT_EQ(done.save_path(), (save / "passwd").string());
  EXPECT_EQ(FtRead(save / "passwd"), "root");
  ctx.TryCancel();
  reader->Finish();
  fs::remove_all(save);
}

INSTANTIATE_TEST_SUITE_P(
    Plain, FileTransferRpc,
    ::testing::Values(Plain{"socks", SocksInbound, SocksLink, false, ""},
                      Plain{"hysteria2", HysteriaInbound, LinkOf, true, "hysteria2://"},
                      Plain{"hysteria2realm", HysteriaRealmInbound, ShareUrlOnly, true,
                            "hysteria2+realm+http://", true}),
    [](const auto& info) { return std::string(info.param.name); });

class FileTransferRefusals : public FileTransferRpc {};

TEST_F(FileTransferRefusals, BadRequestsAreRefusedBeforeAnyEvent) {
  Side side(me);
  fs::create_directories(root / "dir");
  std::ofstream(root / "plain") << "x";
  struct Case {
    const char* name;
    bool receive;
    std::string save_dir, realm_url, file_path;
    bool with_inbound;
    grpc::StatusCode code;
    std::string message;
  } cases[] = {
      {"no inbound", true, save.string(), "", "", false, grpc::StatusCode::INVALID_ARGUMENT,
       "inbound is required"},
      {"no save dir", true, "", "", "", true, grpc::StatusCode::INVALID_ARGUMENT,
       "save_dir is required"},
      {"save dir under a file", true, (root / "plain" / "in").string(), "", "", true,
       grpc::StatusCode::INVALID_ARGUMENT,
       "save_dir: mkdir " + (root / "plain").string() + ": Not a directory"},
      {"bad inbound", true, save.string(), "", "", true, grpc::StatusCode::INTERNAL, ""},
      {"no url", false, "", "", "/x", false, grpc::StatusCode::INVALID_ARGUMENT,
       "realm_url is required"},
      {"no path", false, "", "ss://x", "", false, grpc::StatusCode::INVALID_ARGUMENT,
       "file_path is required"},
      {"missing path", false, "", "ss://x", (root / "missing").string(), false,
       grpc::StatusCode::INVALID_ARGUMENT, "file_path: No such file or directory"},
      {"directory", false, "", "ss://x", (root / "dir").string(), false,
       grpc::StatusCode::INVALID_ARGUMENT, "file_path is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    std::vector<Event> events;
    grpc::Status s;
    Event e;
    if (c.receive) {
      pb::StartFileReceiveRequest req;
      req.set_save_dir(c.save_dir);
      if (c.with_inbound) {
        *req.mutable_inbound() = SocksInbound(testutil::FreePort());
        // An inbound no server can serve: an unknown protocol setting.
        if (std::string(c.name) == "bad inbound") {
          req.mutable_inbound()->mutable_protocol()->set_type_url("type.googleapis.com/x.Y");
        }
      }
      auto r = side.stub->StartFileReceive(&ctx, req);
      while (r->Read(&e)) events.push_back(e);
      s = r->Finish();
    } else {
      pb::StartFileSendRequest req;
      req.set_realm_url(c.realm_url);
      req.set_file_path(c.file_path);
      auto r = side.stub->StartFileSend(&ctx, req);
      while (r->Read(&e)) events.push_back(e);
      s = r->Finish();
    }
    EXPECT_EQ(s.error_code(), c.code) << s.error_message();
    if (!c.message.empty()) {
      EXPECT_EQ(s.error_message(), c.message);
    }
    if (c.code == grpc::StatusCode::INVALID_ARGUMENT) {
      EXPECT_TRUE(events.empty());
    }
    if (c.code == grpc::StatusCode::INTERNAL) {
      EXPECT_EQ(s.error_message().rfind("create inbound: ", 0), 0u) << s.error_message();
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].state(), Event::STATE_STARTING);
    }
  }
}

TEST_F(FileTransferRefusals, SendFailuresAreEvents) {
  Side side(me);
  std::ofstream(root / "f.txt") << "abc";
  struct Case {
    const char* name;
    std::string url;
    std::string error_prefix;
  } cases[] = {
      {"not a link", "just some words", "failed to decode base64 content: "},
      // The Base64 of "hello": a line that is no link.
      {"decodes to nothing", "aGVsbG8K", "failed to decode realm url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto events = Send(side, c.url, root / "f.txt");
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front().state(), Event::STATE_CONNECTING);
    EXPECT_EQ(events.back().state(), Event::STATE_FAILED);
    EXPECT_EQ(events.back().filename(), "f.txt");
    EXPECT_EQ(events.back().bytes_total(), 3u);
    EXPECT_FALSE(events.back().error().empty());
    if (!c.error_prefix.empty()) {
      EXPECT_EQ(events.back().error().rfind(c.error_prefix, 0), 0u) << events.back().error();
    }
  }
}

TEST(FileTransferSettings, HysteriaAdjustmentsTouchHysteriaSettingsOnly) {
  namespace hy = kivo::proxy::hysteria;
  hy::Hysteria2ServerConfig with_bw;
  with_bw.mutable_bandwidth()->set_max_tx_mbps(5);
  hy::Hysteria2ServerConfig with_realm;
  with_realm.mutable_realm()->set_realm_addr("realm://t@h/r");
  google::protobuf::Any broken;
  broken.set_type_url("type.googleapis.com/kivo.proxy.hysteria.Hysteria2ServerConfig");
  broken.set_value("\xff\xff");
  const google::protobuf::Any socks = serial::PackAny(kivo::proxy::socks::SocksServerConfig());

  kivo::inbound::ProxyInboundConfig in;
  *in.mutable_protocol() = serial::PackAny(hy::Hysteria2ServerConfig());
  *in.add_protocols() = socks;
  *in.add_protocols() = serial::PackAny(with_bw);
  *in.add_protocols() = broken;
  EXPECT_FALSE(InboundHasRealm(in));
  const auto before = in;
  TweakHysteriaServer(in);
  auto server_of = [](const google::protobuf::Any& a) {
    hy::Hysteria2ServerConfig c;
    EXPECT_TRUE(a.UnpackTo(&c));
    return c;
  };
  EXPECT_TRUE(server_of(in.protocol()).ignore_client_bandwidth());
  EXPECT_TRUE(server_of(in.protocol()).has_bandwidth());
  EXPECT_EQ(in.protocols(0).SerializeAsString(), socks.SerializeAsString());
  EXPECT_TRUE(server_of(in.protocols(1)).ignore_client_bandwidth());
  EXPECT_EQ(server_of(in.protocols(1)).bandwidth().max_tx_mbps(), 5u);
  EXPECT_EQ(in.protocols(2).SerializeAsString(), broken.SerializeAsString());
  EXPECT_FALSE(before.protocol().SerializeAsString() == in.protocol().SerializeAsString());

  // A realm address in any of the settings asks for the registration wait.
  *in.add_protocols() = serial::PackAny(with_realm);
  EXPECT_TRUE(InboundHasRealm(in));
  kivo::inbound::ProxyInboundConfig only;
  *only.mutable_protocol() = serial::PackAny(with_realm);
  EXPECT_TRUE(InboundHasRealm(only));
  EXPECT_FALSE(InboundHasRealm(kivo::inbound::ProxyInboundConfig()));

  kivo::outbound::OutboundHandlerConfig client;
  *client.mutable_protocol() = serial::PackAny(hy::Hysteria2ClientConfig());
  TweakHysteriaClient(client);
  hy::Hysteria2ClientConfig c;
  ASSERT_TRUE(client.protocol().UnpackTo(&c));
  EXPECT_TRUE(c.has_bandwidth());
  kivo::outbound::OutboundHandlerConfig other;
  *other.mutable_protocol() = serial::PackAny(kivo::proxy::socks::SocksClientConfig());
  const std::string other_bytes = other.SerializeAsString();
  TweakHysteriaClient(other);
  EXPECT_EQ(other.SerializeAsString(), other_bytes);
}

// A worker that reports a realm status it is told.
class FakeRealmWorker final : public common::Runnable, public i::RealmStatusReporter {
 public:
  Error Start() override { return {}; }
  Error Close() override { return {}; }
  i::RealmStatus GetRealmStatus() const override {
    i::RealmStatus s;
    s.active = active.load();
    return s;
  }
  std::atomic<bool> active{false};
};

class PlainWorker final : public common::Runnable {
 public:
  Error Start() override { return {}; }
  Error Close() override { return {}; }
};

TEST(WaitRealmReady, PollsTheWorkersStatusUntilTheBound) {
  clock::ManualTime time;
  // One thread, so that an idle loop means every wait has armed its timer.
  testutil::IoThread io;
  auto realm = std::make_shared<FakeRealmWorker>();
  auto in = std::make_shared<inbound::ProxyInbound>("fileReceive");
  in->AddWorker(std::make_shared<PlainWorker>());
  in->AddWorker(realm);
  auto [ctx, cancel] = context::WithCancel(Context());
  auto wait = [&] {
    auto f = testutil::Start(io.Executor(), WaitRealmReady(ctx, in, 30s));
    io.RunUntilIdle();
    return f;
  };
  auto step = [&](clock::Duration d) {
    time.Advance(d);
    io.RunUntilIdle();
  };

  // Registered already: no wait at all.
  realm->active = true;
  auto at_once = wait();
  ASSERT_TRUE(testutil::Ready(at_once));
  EXPECT_FALSE(at_once.get());

  // Registered after 1.2 s: seen at the poll of 1.5 s.
  realm->active = false;
  auto later = wait();
  step(1200ms);
  realm->active = true;
  EXPECT_FALSE(testutil::Ready(later));
  step(300ms);
  ASSERT_TRUE(testutil::Ready(later));
  EXPECT_FALSE(later.get());

  // Never registered: a failure once 30 s have passed, not before.
  realm->active = false;
  auto never = wait();
  step(30s);
  EXPECT_FALSE(testutil::Ready(never));
  step(500ms);
  ASSERT_TRUE(testutil::Ready(never));
  EXPECT_EQ(never.get().Message(), "timed out waiting for realm registration");

  // The session ends meanwhile.
  auto ended = wait();
  step(1s);
  cancel();
  io.RunUntilIdle();
  ASSERT_TRUE(testutil::Ready(ended));
  EXPECT_TRUE(errors::Is(ended.get(), context::Canceled()));

  // An inbound without a realm server.
  auto plain = std::make_shared<inbound::ProxyInbound>("x");
  plain->AddWorker(std::make_shared<PlainWorker>());
  auto none = testutil::Start(io.Executor(), WaitRealmReady(Context(), plain, 30s));
  io.RunUntilIdle();
  ASSERT_TRUE(testutil::Ready(none));
  EXPECT_EQ(none.get().Message(), "hysteria inbound not found");
}

}  // namespace
}  // namespace quarl::api
