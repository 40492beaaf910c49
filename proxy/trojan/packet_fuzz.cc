// Hostile streams into the Trojan UDP packet reader: none may crash, read out of bounds, hang or
// keep a buffer. The first byte says how the stream arrives (bytes per read, 0 for all at once);
// the rest is the stream. Every packet read must write back, through the packet writer, to the
// bytes it was read from (the two CR LF bytes aside, which the reader does not check).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/buf/buffer.h"
#include "common/buf/reader.h"
#include "common/bytespool/bytespool.h"
#include "common/testutil/stepped_reader.h"
#include "proxy/trojan/protocol.h"

namespace {

using namespace quarl;

// Keeps what the packet writer writes after the request header.
class Sink : public buf::Writer {
 public:
  boost::asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    std::string s(size_t(mb.Len()), '\0');
    mb.Copy(std::as_writable_bytes(std::span(s)));
    mb.Release();
    if (++writes_ > 1) out += s;  // the first write is the request header
    co_return Error();
  }
  std::string out;

 private:
  int writes_ = 0;
};

boost::asio::awaitable<void> Run(const uint8_t* data, size_t size) {
  const size_t step = data[0] == 0 ? size : data[0];
  auto source = std::make_shared<testutil::SteppedReader>(data + 1, size - 1, step);
  trojan::PacketReader reader(source);
  auto sink = std::make_shared<Sink>();
  auto account = std::make_shared<trojan::MemoryAccount>();
  trojan::PacketWriter writer(std::make_shared<trojan::ConnWriter>(
      sink, net::UDPDestination(net::Address::IPv4({127, 0, 0, 1}), 53), account, false));
  size_t start = 0;
  for (;;) {
    auto p = co_await reader.ReadPacket();
    if (!p) {
      if (p.error().Message().empty()) std::abort();
      co_return;
    }
    const size_t end = source->Pos();
    if (end > size - 1 || end < start) std::abort();
    if (!p->payload.IsEmpty()) {
      sink->out.clear();
      auto n = co_await writer.WriteTo(p->payload.Bytes(), p->source);
      if (!n) std::abort();
      // A name that reads as an IP address is that address, and an IPv4-mapped IPv6 address is
      // the IPv4 one: both write back in the short form.
      const uint8_t type = data[1 + start];
      const bool shortened =
          (type == 3 && p->source.address.IsIP()) || (type == 4 && p->source.address.IsIPv4());
      if (shortened) {
        p->payload.Release();
        start = end;
        continue;
      }
      std::string want(reinterpret_cast<const char*>(data + 1 + start), end - start);
      // The reader accepts any two bytes where CR LF belongs; the writer always writes CR LF.
      const std::string& got = sink->out;
      if (got.size() != want.size()) std::abort();
      const size_t crlf = got.size() - p->payload.Len() - 2;
      want[crlf] = '\r';
      want[crlf + 1] = '\n';
      if (got != want) std::abort();
    }
    p->payload.Release();
    start = end;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 200000) return 0;
  const int64_t live = buf::LiveCount();
  const int64_t pool_live = bytespool::GetStats().live;
  {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, Run(data, size), boost::asio::detached);
    io.run();
  }
  if (buf::LiveCount() != live || bytespool::GetStats().live != pool_live) std::abort();
  return 0;
}
