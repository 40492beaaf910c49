// For tests only: our QUIC client and server as a program, for the end-to-end scripts that run
// them against other implementations.
//
//   quic_peer client HOST PORT [--sni NAME] [--alpn P] [--ca PEM] [--keylog FILE]
//       handshakes, prints "handshake complete alpn=P", closes with H3_NO_ERROR (0x100) and
//       exits 0 once the closing period is over; prints the error and exits 1 on failure.
//   quic_peer server HOST PORT CERT_PEM KEY_PEM [--alpn P] [--keylog FILE] [--handshakes N]
//                    [--keep-alive-ms MS]
//       prints "listening PORT", then "handshake complete alpn=P" per client; with
//       --handshakes it exits 0 after that many and a second of grace for their last packets.
//
// The server with --retry 1 answers every first Initial with a Retry.
//
// --key-update-packets N moves to new keys after every N packets.
//
// The client with --browser-initial 1 sends the Chrome-shaped first flight and hello, announcing
// datagrams of up to 65536 bytes unless --datagrams says otherwise.
//
// --no-gso 1 sends plain batches: a capture on the loopback sees a segmentation-offload batch as
// one datagram, in which no dissector finds the packets after the first.
//
// Datagrams, both modes: --datagrams SIZE takes DATAGRAM frames up to SIZE and announces it,
// --max-udp N sends packets of up to N bytes. The server with --echo-datagrams 1 sends every
// datagram back. The client with --datagram-sweep 1 sends the sizes 1 to the largest that fits,
// each after the echo of the one before, compares every echo, then tries one byte more; it
// prints "echoed 1..N" and "too large max_payload=M". With --datagram-flood SECONDS (and
// --datagram-size N, 1000 by default) it sends for that long and prints
// "sent S echoed E per_second R".

#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "transport/quic/endpoint/driver.h"
#include "transport/security/tls13/config.h"
#include "transport/security/tls13/fingerprint.h"
#include "transport/security/tls13/server_handshake.h"

namespace {

namespace asio = boost::asio;
using namespace quarl;

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::function<void(std::string_view)> KeyLogTo(const std::string& path) {
  if (path.empty()) return {};
  auto f = std::make_shared<std::ofstream>(path, std::ios::app);
  return [f](std::string_view line) {
    *f << line << "\n";
    f->flush();
  };
}

// HTTP/3 peers refuse a connection that does not let them open their three control streams.
quic::conn::Options H3Options() {
  quic::conn::Options o;
  o.params.initial_max_streams_uni = 3;
  o.params.initial_max_stream_data_uni = 64 * 1024;
  o.params.initial_max_data = 1 << 20;
  return o;
}

void DatagramOptions(std::map<std::string, std::string>& flags, quic::conn::Options& o) {
  if (flags.count("--datagrams")) o.max_datagram_frame_size = std::stoull(flags["--datagrams"]);
  if (flags.count("--max-udp")) o.max_datagram_size = std::stoul(flags["--max-udp"]);
  if (flags.count("--key-update-packets")) {
    o.key_update_packets = std::stoull(flags["--key-update-packets"]);
  }
}

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + n * 13 + (i >> 8));
  return b;
}

// Sends 1, 2, ... up to the largest payload, each after the echo of the one before.
asio::awaitable<bool> Sweep(std::shared_ptr<quic::endpoint::Session> s) {
  size_t max = s->MaxDatagramPayload();
  if (max == 0) {
    std::fprintf(stderr, "the peer takes no datagrams\n");
    co_return false;
  }
  for (size_t n = 1; n <= max; ++n) {
    std::vector<uint8_t> p = Pattern(n);
    Result<std::vector<uint8_t>> got = Err(Error());
    // A datagram may be lost even on the loopback: one more try before giving up on a size.
    for (int attempt = 0; attempt < 2 && !got; ++attempt) {
      if (Error e = s->SendDatagram(p)) {
        std::fprintf(stderr, "size %zu: %s\n", n, e.Message().c_str());
        co_return false;
      }
      got = co_await s->ReceiveDatagram(quarl::clock::Now() + std::chrono::seconds(1));
    }
    if (!got) {
      std::fprintf(stderr, "size %zu: %s\n", n, got.error().Message().c_str());
      co_return false;
    }
    if (*got != p) {
      std::fprintf(stderr, "size %zu: the echo differs (%zu bytes back)\n", n, got->size());
      co_return false;
    }
  }
  std::printf("echoed 1..%zu\n", max);
  Error e = s->SendDatagram(Pattern(max + 1));
  const auto* too_large = errors::As<quic::conn::DatagramTooLarge>(e);
  if (too_large == nullptr) {
    std::fprintf(stderr, "one byte more was not refused as too large: %s\n",
                 e ? e.Message().c_str() : "accepted");
    co_return false;
  }
  std::printf("too large max_payload=%zu\n", too_large->max_payload);
  if (s->Conn() != nullptr) {
    std::printf("key updates sent=%llu\n", (unsigned long long)s->Conn()->KeyUpdatesSent());
  }
  std::fflush(stdout);
  co_return true;
}

// Sends datagrams of `size` for `seconds` while counting the echoes.
asio::awaitable<bool> Flood(std::shared_ptr<quic::endpoint::Session> s, size_t size,
                            double seconds) {
  auto ex = co_await asio::this_coro::executor;
  auto echoed = std::make_shared<uint64_t>(0);
  auto count = [s, echoed]() -> asio::awaitable<void> {
    for (;;) {
      auto d = co_await s->ReceiveDatagram();
      if (!d) co_return;
      ++*echoed;
    }
  };
  asio::co_spawn(ex, count, asio::detached);
  std::vector<uint8_t> p = Pattern(size);
  auto start = std::chrono::steady_clock::now();
  auto end = start + std::chrono::duration<double>(seconds);
  uint64_t sent = 0;
  asio::steady_timer yield(ex);
  while (std::chrono::steady_clock::now() < end) {
    // A full queue drops: keep it topped up, and let the loop send between rounds.
    for (int i = 0; i < 64; ++i) {
      if (Error e = s->SendDatagram(p)) {
        std::fprintf(stderr, "%s\n", e.Message().c_str());
        co_return false;
      }
      ++sent;
    }
    yield.expires_after(std::chrono::microseconds(200));
    co_await yield.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  yield.expires_after(std::chrono::milliseconds(200));
  co_await yield.async_wait(asio::as_tuple(asio::use_awaitable));
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("sent %llu echoed %llu per_second %.0f\n", (unsigned long long)sent,
              (unsigned long long)*echoed, double(*echoed) / took);
  std::fflush(stdout);
  co_return true;
}

int Usage() {
  std::fprintf(stderr,
               "usage: quic_peer client HOST PORT [--sni N] [--alpn P] [--ca PEM] [--keylog F]\n"
               "       quic_peer server HOST PORT CERT KEY [--alpn P] [--keylog F] "
               "[--handshakes N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return Usage();
  std::string mode = argv[1];
  std::string host = argv[2];
  uint16_t port = uint16_t(std::stoi(argv[3]));
  std::vector<std::string> pos;
  std::map<std::string, std::string> flags;
  for (int i = 4; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) == 0 && i + 1 < argc) {
      flags[a] = argv[++i];
    } else {
      pos.push_back(a);
    }
  }
  std::string alpn = flags.count("--alpn") ? flags["--alpn"] : "h3";
  asio::io_context io;
  auto ip = asio::ip::make_address(host);
  int status = 1;

  if (mode == "client") {
    auto cc = std::make_shared<tls13::ClientConfig>();
    cc->quic = true;
    cc->server_name = flags.count("--sni") ? flags["--sni"] : "localhost";
    cc->alpn = {alpn};
    cc->key_log = KeyLogTo(flags["--keylog"]);
    if (flags.count("--ca")) {
      std::string pem = ReadFile(flags["--ca"]);
      BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
      std::shared_ptr<X509_STORE> roots(X509_STORE_new(), X509_STORE_free);
      while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(roots.get(), x);
        X509_free(x);
      }
      BIO_free(bio);
      cc->roots = roots;
    } else {
      cc->insecure_skip_verify = true;
    }
    auto run = [&]() -> asio::awaitable<void> {
      auto pc = quic::endpoint::ListenUdp(
          io.get_executor(),
          quic::endpoint::PeerAddress(ip.is_v4()
                                          ? asio::ip::address(asio::ip::address_v4::loopback())
                                          : asio::ip::address(asio::ip::address_v6::loopback()),
                                      0),
          false, !flags.count("--no-gso"));
      if (!pc) {
        std::fprintf(stderr, "%s\n", pc.error().Message().c_str());
        co_return;
      }
      quic::conn::Options opt = H3Options();
      std::shared_ptr<const tls13::ClientConfig> tls = cc;
      if (flags.count("--browser-initial")) {
        auto shaped = std::make_shared<tls13::ClientConfig>(*cc);
        shaped->hello = tls13::ChromeQuicShape().tmpl;
        tls = shaped;
        opt.browser_initial = true;
        opt.max_datagram_frame_size = 65536;
      }
      DatagramOptions(flags, opt);
      auto c = co_await quic::endpoint::Client::Dial(
          io.get_executor(), *pc, quic::endpoint::PeerAddress(ip, port), tls, opt);
      if (!c) {
        std::fprintf(stderr, "handshake failed: %s\n", c.error().Message().c_str());
        co_return;
      }
      std::printf("handshake complete alpn=%s\n", (*c)->Conn().Alpn().c_str());
      std::fflush(stdout);
      bool ok = true;
      if (flags.count("--datagram-sweep")) ok = co_await Sweep((*c)->GetSession());
      if (ok && flags.count("--datagram-flood")) {
        size_t size = flags.count("--datagram-size") ? std::stoul(flags["--datagram-size"]) : 1000;
        ok = co_await Flood((*c)->GetSession(), size, std::stod(flags["--datagram-flood"]));
      }
      co_await (*c)->Close(0x100, "");
      if (!ok) co_return;
      std::printf("closed\n");
      status = 0;
    };
    asio::co_spawn(io, run, asio::detached);
    io.run();
    return status;
  }

  if (mode == "server") {
    if (pos.size() < 2) return Usage();
    auto ck = tls13::CertifiedKey::FromPEM(ReadFile(pos[0]), ReadFile(pos[1]));
    if (!ck) {
      std::fprintf(stderr, "%s\n", ck.error().Message().c_str());
      return 1;
    }
    auto sc = std::make_shared<tls13::ServerConfig>();
    sc->quic = true;
    sc->alpn = {alpn};
    sc->certificates = {*ck};
    sc->key_log = KeyLogTo(flags["--keylog"]);
    quic::endpoint::ServerSettings settings;
    settings.tls = sc;
    settings.options = H3Options();
    if (flags.count("--keep-alive-ms")) {
      settings.options.keep_alive = std::chrono::milliseconds(std::stoi(flags["--keep-alive-ms"]));
    }
    DatagramOptions(flags, settings.options);
    settings.retry = flags.count("--retry") > 0;
    RAND_bytes(settings.reset_key.data(), int(settings.reset_key.size()));
    auto pc = quic::endpoint::ListenUdp(io.get_executor(), quic::endpoint::PeerAddress(ip, port),
                                        false, !flags.count("--no-gso"), /*serving=*/true);
    if (!pc) {
      std::fprintf(stderr, "%s\n", pc.error().Message().c_str());
      return 1;
    }
    int want = flags.count("--handshakes") ? std::stoi(flags["--handshakes"]) : 0;
    int seen = 0;
    asio::steady_timer grace(io);
    std::shared_ptr<quic::endpoint::Server> server;
    server = quic::endpoint::Server::Start(
        io.get_executor(), *pc, settings,
        [&](quic::conn::Connection& c, const quic::endpoint::PeerAddress& from) {
          std::printf("handshake complete alpn=%s from %s:%u\n", c.Alpn().c_str(),
                      from.address().to_string().c_str(), unsigned(from.port()));
          std::fflush(stdout);
          if (want > 0 && ++seen == want) {
            grace.expires_after(std::chrono::seconds(1));
            grace.async_wait([&](boost::system::error_code) {
              server->Stop();
              io.stop();
            });
          }
        },
        [&](std::shared_ptr<quic::endpoint::Session> s, const quic::endpoint::PeerAddress&) {
          if (!flags.count("--echo-datagrams")) return;
          auto echo = [s]() -> asio::awaitable<void> {
            for (;;) {
              auto d = co_await s->ReceiveDatagram();
              if (!d) co_return;
              if (Error e = s->SendDatagram(*d)) {
                std::fprintf(stderr, "echo of %zu bytes failed: %s\n", d->size(),
                             e.Message().c_str());
              }
            }
          };
          asio::co_spawn(io, echo, asio::detached);
        });
    std::printf("listening %u\n", unsigned((*pc)->LocalAddress().port()));
    std::fflush(stdout);
    io.run();
    return 0;
  }
  return Usage();
}
