#include "common/buf/copy.h"

namespace quarl::buf {

Error NewReadError(Error cause) { return errors::ReadError.Wrap(std::move(cause), "readError: "); }
Error NewWriteError(Error cause) {
  return errors::WriteError.Wrap(std::move(cause), "writeError: ");
}

const Error& ErrNotTimeoutReader() {
  static const Error e = errors::New("not a TimeoutReader");
  return e;
}

boost::asio::awaitable<Error> Copy(Reader& r, Writer& w, std::span<DataHandler* const> handlers) {
  for (;;) {
    auto res = co_await r.ReadMultiBuffer();
    if (!res) {
      if (errors::Is(res.error(), errors::Eof())) co_return Error();
      co_return NewReadError(res.error());
    }
    MultiBuffer mb = std::move(*res);
    if (mb.IsEmpty()) continue;  // released here
    for (DataHandler* h : handlers) h->HandleData(mb);
    if (Error e = co_await w.WriteMultiBuffer(std::move(mb))) co_return NewWriteError(e);
  }
}

boost::asio::awaitable<Error> CopyOnceTimeout(Reader& r, Writer& w, clock::Duration timeout) {
  if (auto* tr = r.AsTimeoutReader()) {
    auto res = co_await tr->ReadMultiBufferTimeout(timeout);
    if (!res) co_return res.error();
    if (res->IsEmpty()) co_return Error();
    co_return co_await w.WriteMultiBuffer(std::move(*res));
  }
  auto* dr = r.AsReadDeadliner();
  if (dr == nullptr) co_return ErrNotTimeoutReader();
  if (Error e = dr->SetReadDeadline(clock::Now() + timeout)) {
    co_return errors::Wrap("failed to set read deadline: {}", e);
  }
  auto res = co_await r.ReadMultiBuffer();
  dr->SetReadDeadline(clock::TimePoint{});
  if (!res) {
    if (IsTimeout(res.error())) co_return Error();
    co_return res.error();
  }
  if (res->IsEmpty()) co_return Error();
  co_return co_await w.WriteMultiBuffer(std::move(*res));
}

}  // namespace quarl::buf
