#include "proxy/mux/block_internal.h"

#include <cstdint>

#include "common/buf/buffer.h"

namespace quarl::mux {

namespace asio = boost::asio;

asio::awaitable<BlockResult> CopyBlock(buf::BufferedReader& r, buf::Writer* w, bool whole) {
  BlockResult res;
  std::byte len_bytes[2];
  if (Error e = co_await r.ReadFull(len_bytes)) {
    res.read = errors::Is(e, errors::Eof()) ? buf::ErrUnexpectedEof() : e;
    co_return res;
  }
  int32_t left = int32_t(uint16_t(len_bytes[0]) << 8 | uint16_t(len_bytes[1]));
  if (whole && w != nullptr && left > 0) {
    buf::Buffer b = buf::Buffer::NewForMinWritable(left);
    if (Error e = co_await r.ReadFull(b.Extend(left))) {
      res.read = e;
      co_return res;
    }
    res.write = co_await w->WriteMultiBuffer(buf::MultiBuffer(std::move(b)));
    co_return res;
  }
  while (left > 0) {
    auto mb = co_await r.ReadAtMost(left);
    if (!mb) {
      res.read = errors::Is(mb.error(), errors::Eof()) ? buf::ErrUnexpectedEof() : mb.error();
      co_return res;
    }
    left -= mb->Len();
    if (w != nullptr && !res.write) {
      res.write = co_await w->WriteMultiBuffer(std::move(*mb));
    } else {
      mb->Release();
    }
  }
  co_return res;
}

asio::awaitable<Error> DiscardBlock(buf::BufferedReader& r) {
  BlockResult res = co_await CopyBlock(r, nullptr, false);
  co_return res.read;
}

}  // namespace quarl::mux
