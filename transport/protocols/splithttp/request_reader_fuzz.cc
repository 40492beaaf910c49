// Arbitrary bytes as what a client sends to the XHTTP listener over HTTP/1.1. The first byte picks
// the size of the pieces the bytes arrive in.
//
// 1. The request reader: fed in pieces, it finds the same requests (heads and bodies) as when fed
//    everything at once, and never hands out more body than it was given.
// 2. The serving loop over a connection holding the bytes, with a handler that reads each body
//    and streams an answer: it always ends (no request is left waiting) and nothing crashes.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "transport/http1/test_peer.h"
#include "transport/protocols/splithttp/http1_server.h"
#include "transport/protocols/splithttp/request_reader.h"

namespace {

namespace asio = boost::asio;
using namespace quarl;
using splithttp::RequestReader;

struct Parsed {
  std::string method, target, body;
  bool done = false;
  int status = 0;
  bool operator==(const Parsed&) const = default;
};

std::string Text(buf::MultiBuffer mb) {
  std::string s;
  for (const auto& b : mb) s.append(reinterpret_cast<const char*>(b.Bytes().data()), b.Len());
  mb.Release();
  return s;
}

// The requests in `in`, offered `piece` bytes more at a time when the reader needs more (0: all
// at once), as the serving loop does.
std::vector<Parsed> ParseAll(const std::string& in, size_t piece) {
  std::vector<Parsed> out;
  std::string pending;  // offered and not yet used
  size_t fed = 0;
  auto feed = [&] {
    size_t n = piece == 0 ? in.size() - fed : std::min(piece, in.size() - fed);
    pending.append(in, fed, n);
    fed += n;
  };
  while (out.size() < 64) {
    RequestReader r;
    Parsed p;
    size_t used_total = 0;
    for (;;) {
      auto used = r.Put(std::as_bytes(std::span(pending)));
      if (!used) {
        // What was parsed before the fault is still handed out.
        p.body += Text(r.TakeBody());
        p.status = r.Status();
        break;
      }
      pending.erase(0, *used);
      used_total += *used;
      p.body += Text(r.TakeBody());
      if (p.body.size() > used_total) std::abort();
      if (r.Done()) break;
      if (*used == 0) {
        if (fed == in.size()) break;
        feed();
      }
    }
    if (r.HeadDone()) {
      p.method = r.Head().method;
      p.target = r.Head().target;
    }
    p.done = r.Done();
    out.push_back(std::move(p));
    if (!out.back().done || out.back().status != 0) break;
    if (pending.empty() && fed == in.size()) break;
  }
  return out;
}

asio::awaitable<void> Handle(std::shared_ptr<splithttp::Exchange> x) {
  size_t got = 0;
  for (;;) {
    auto mb = co_await x->ReadBody();
    if (!mb) break;
    got += static_cast<size_t>(mb->Len());
    mb->Release();
  }
  const http2::Headers headers = {{"x-got", std::to_string(got)}};
  if (co_await x->Respond(200, headers, false)) co_return;
  std::string reply = "answer";
  buf::MultiBuffer mb = buf::MergeBytes(buf::MultiBuffer(), std::as_bytes(std::span(reply)));
  (void)co_await x->WriteBody(std::move(mb));
}

asio::awaitable<void> Serve(std::string input, size_t piece, bool* ended) {
  auto conn = std::make_shared<http1::testing::MemConn>(std::move(input), piece);
  splithttp::ExchangeHandler handler = [](std::shared_ptr<splithttp::Exchange> x) {
    return Handle(std::move(x));
  };
  std::vector<std::byte> first;
  const clock::TimePoint no_deadline;
  (void)co_await splithttp::ServeHttp1(conn, handler, std::move(first), no_deadline);
  *ended = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t piece = data[0] % 64 + 1;
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);

  // Where the pieces fall changes nothing of what is found, except that a malformed head may be
  // noticed only once its end has come: a last request refused when it came whole may still be
  // waiting for more when it came in pieces.
  auto whole = ParseAll(input, 0);
  auto pieces = ParseAll(input, piece);
  if (whole.size() != pieces.size()) std::abort();
  for (size_t i = 0; i < whole.size(); ++i) {
    if (whole[i] == pieces[i]) continue;
    const bool last = i + 1 == whole.size();
    const bool waiting = !pieces[i].done && pieces[i].status == 0;
    if (!last || !waiting || whole[i].status == 0) std::abort();
  }

  asio::io_context io;
  bool ended = false;
  asio::co_spawn(io, Serve(std::move(input), piece, &ended), asio::detached);
  io.run();
  if (!ended) std::abort();
  return 0;
}
