#include "app/sniff/sniff.h"
#include "common/protocol/bittorrent/bittorrent.h"
#include "common/protocol/http/http.h"
#include "common/protocol/quic/quic.h"
#include "common/protocol/tls/tls.h"

namespace quarl::sniff {

namespace {

// Adapts a protocol sniffer that answers with its own header type to the table's signature.
template <auto Fn>
Result<std::unique_ptr<protocol::SniffResult>> Boxed(const Context&, std::span<const std::byte> b) {
  auto r = Fn(b);
  if (!r) return Err(r.error());
  using Header = typename decltype(r)::value_type;
  return std::make_unique<Header>(std::move(*r));
}

}  // namespace

std::vector<ProtocolSnifferWithNetwork> DefaultSniffers() {
  return {
      {Boxed<&tls::SniffTLS>, net::Network::TCP, "tls"},
      {Boxed<&http::SniffHTTP1Host>, net::Network::TCP, "http1"},
      {Boxed<&quicsniff::SniffQUIC>, net::Network::UDP, "quic"},
      {Boxed<&bittorrent::SniffBittorrent>, net::Network::TCP, "bittorrent"},
      {Boxed<&bittorrent::SniffUTP>, net::Network::UDP, "bittorrent"},
  };
}

}  // namespace quarl::sniff
