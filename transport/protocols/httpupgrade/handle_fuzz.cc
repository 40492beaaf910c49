// Arbitrary bytes as what a client sends to the HTTP Upgrade listener (request head, early-data
// header, stream bytes) and as what a server answers the dialer (reply head and stream bytes),
// read in chunks of a size the input picks: no crash, and an accepted stream delivers bytes.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

#include "transport/http1/test_peer.h"
#include "transport/protocols/httpupgrade/httpupgrade.h"

namespace {

using quarl::http1::testing::MemConn;
namespace asio = boost::asio;

class OneConn final : public quarl::i::Dialer {
 public:
  explicit OneConn(std::shared_ptr<quarl::buf::Conn> c) : c_(std::move(c)) {}
  asio::awaitable<quarl::Result<std::shared_ptr<quarl::buf::Conn>>> Dial(
      quarl::Context, quarl::net::Destination) override {
    co_return c_;
  }

 private:
  std::shared_ptr<quarl::buf::Conn> c_;
};

asio::awaitable<void> Run(std::string input, size_t chunk, int early) {
  quarl::httpupgrade::HttpUpgradeConfig config;
  config.mutable_config()->set_max_early_data(early);
  config.mutable_config()->set_early_data_header_name("Sec-Early");
  auto served =
      co_await quarl::httpupgrade::Server::Handle(config, std::make_shared<MemConn>(input, chunk));
  if (served) {
    std::array<std::byte, 512> b;
    while (true) {
      auto r = co_await (*served)->Read(b);
      if (!r) break;
    }
  }
  auto dialer = std::make_shared<OneConn>(std::make_shared<MemConn>(input, chunk));
  std::string first = "first bytes of the stream";
  const quarl::net::Destination nowhere;
  const auto first_bytes = std::as_bytes(std::span(first.data(), first.size()));
  auto conn = co_await quarl::httpupgrade::DialOnce(quarl::Context(), nowhere, config, nullptr,
                                                    dialer, first_bytes);
  if (conn) (*conn)->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t chunk = data[0] % 64 + 1;
  int early = data[1] % 3 == 0 ? 0 : 16;
  std::string input(reinterpret_cast<const char*>(data + 2), size - 2);
  asio::io_context io;
  asio::co_spawn(io, Run(std::move(input), chunk, early), asio::detached);
  io.run();
  return 0;
}
