// For tests only: our DNS-over-QUIC client as a program, for the end-to-end scripts that run it
// against other DoQ servers.
//
//   doq_query HOST PORT CA_PEM SNI NAME...
//       asks for the A records of each NAME in turn (message ids 1000, 1001, ...) over one
//       connection, printing "answer NAME id=ID rcode=R answers=N" or "error NAME: TEXT", then
//       closes the server (DOQ_NO_ERROR) and exits 0 once the close went out.

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "app/dns/doq.h"
#include "common/dns/message/message.h"
#include "transport/security/tls13/config.h"

namespace {

namespace asio = boost::asio;
using namespace quarl;

// Copies the whole file through the stream buffer. A path that cannot be opened gives an empty
// string, not an error; for the PEM file that leaves the root store without certificates.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  // Six counts the program's own name, the four fixed arguments and at least one NAME.
  if (argc < 6) {
    std::fprintf(stderr, "usage: doq_query HOST PORT CA_PEM SNI NAME...\n");
    return 2;
  }
  asio::io_context io;
  auto ip = asio::ip::make_address(argv[1]);
  uint16_t port = uint16_t(std::stoi(argv[2]));
  auto tls = std::make_shared<tls13::ClientConfig>();
  tls->server_name = argv[4];
  std::string pem = ReadFile(argv[3]);
  // The BIO reads pem's memory in place, so pem must stay alive until BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  std::shared_ptr<X509_STORE> roots(X509_STORE_new(), X509_STORE_free);
  // One file may hold several certificates; each call takes the next and gives null once none is
  // left. The store keeps its own reference, so the local one is released each time.
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(roots.get(), x);
    X509_free(x);
  }
  BIO_free(bio);
  tls->roots = roots;

  dns::QUICNameServerOption o;
  o.name = "doq";
  o.destination = net::Destination{net::ParseAddress(argv[1]), net::Port(port), net::Network::UDP};
  o.tls = tls;
  quic::endpoint::PeerAddress server(ip, port);
  auto ex = io.get_executor();
  // Captures by value, so the dialer does not depend on main's locals. The socket takes a free
  // port on the loopback address of the server's family, so the server must be reachable from
  // loopback.
  o.dial = [server, ex](std::shared_ptr<const tls13::ClientConfig> cc, quic::conn::Options opt)
      -> asio::awaitable<Result<std::shared_ptr<quic::endpoint::Client>>> {
    auto local = server.address().is_v4() ? asio::ip::address(asio::ip::address_v4::loopback())
                                          : asio::ip::address(asio::ip::address_v6::loopback());
    auto pc = quic::endpoint::ListenUdp(ex, quic::endpoint::PeerAddress(local, 0));
    if (!pc) co_return Err(pc.error());
    co_return co_await quic::endpoint::Client::Dial(ex, *pc, server, cc, opt);
  };
  auto ns = dns::NewQUICNameServer(o);
  (void)ns->Start();
  std::vector<std::string> names(argv + 5, argv + argc);
  // Captures main's locals by reference, which holds because they outlive io.run below.
  auto run = [&]() -> asio::awaitable<void> {
    uint16_t id = 1000;
    for (const std::string& name : names) {
      dnsmsg::Message q;
      q.header.id = id++;
      q.header.recursion_desired = true;
      q.questions.push_back({name, dnsmsg::kTypeA, dnsmsg::kClassINET});
      auto r = co_await ns->HandleQuery(Context(), q, false);
      if (r) {
        std::printf("answer %s id=%u rcode=%u answers=%zu\n", name.c_str(), unsigned(r->header.id),
                    unsigned(r->header.rcode), r->answers.size());
      } else {
        std::printf("error %s: %s\n", name.c_str(), r.error().Message().c_str());
      }
      std::fflush(stdout);
    }
    (void)ns->Close();
    // The close can only go out while io runs, so half a second passes first; stopping at once
    // could end the program with it unsent. io.stop then ends run even if other work is still
    // pending.
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(std::chrono::milliseconds(500));
    co_await t.async_wait(asio::use_awaitable);
    io.stop();
  };
  asio::co_spawn(io, run, asio::detached);
  io.run();
  return 0;
}
