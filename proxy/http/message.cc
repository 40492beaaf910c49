#include "proxy/http/message.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstring>

#include "common/buf/buffer.h"

namespace quarl::http {

namespace asio = boost::asio;

namespace {

// Room kept at the end of a body buffer for the CR LF that closes a chunk.
constexpr size_t kChunkTail = 2;

Error MalformedFrom(const boost::system::error_code& ec) {
  return errors::Wrap("{}: {}", ErrMalformed(), errors::New(ec.message()));
}

bool HasLineEnd(std::span<const std::byte> data) {
  return std::find(data.begin(), data.end(), std::byte{'\n'}) != data.end();
}

// The parser takes the start line as soon as it is whole, so once it took anything the fields are
// what overflowed.
Error TooLarge(std::span<const std::byte> data, bool start_line_taken) {
  return start_line_taken || HasLineEnd(data) ? ErrHeaderTooLarge() : ErrRequestLineTooLong();
}

template <bool kRequest>
asio::awaitable<Error> ReadHead(InputBuffer& in, Parser<kRequest>& p) {
  bool taken = false;
  for (;;) {
    auto data = in.Data();
    if (!data.empty()) {
      boost::system::error_code ec;
      size_t n = p.put(asio::buffer(data.data(), data.size()), ec);
      in.Consume(n);
      taken = taken || n > 0;
      if (!ec) {
        if (p.is_header_done()) co_return Error();
        continue;
      }
      if (ec == beast_http::error::header_limit) co_return TooLarge(in.Data(), taken);
      if (ec != beast_http::error::need_more) co_return MalformedFrom(ec);
    }
    if (in.Full()) co_return TooLarge(in.Data(), taken);
    if (Error e = co_await in.Fill()) co_return e;
  }
}

template <bool kRequest>
asio::awaitable<Error> CopyBody(InputBuffer& in, Parser<kRequest>& p, buf::Writer& out,
                                bool chunked) {
  bool eof = false;
  while (!p.is_done()) {
    buf::Buffer b = buf::Buffer::New();
    auto room = b.Writable();
    const size_t cap = room.size() - kChunkTail;
    auto& body = p.get().body();
    body.data = room.data();
    body.size = cap;
    boost::system::error_code ec;
    if (eof) {
      p.put_eof(ec);
    } else {
      auto data = in.Data();
      size_t n = data.empty() ? 0 : p.put(asio::buffer(data.data(), data.size()), ec);
      if (data.empty()) ec = beast_http::error::need_more;
      in.Consume(n);
    }
    const size_t got = cap - body.size;
    body.data = nullptr;
    body.size = 0;
    if (got > 0) {
      b.Extend(static_cast<int32_t>(got));
      if (chunked) {
        char head[20];
        int len = std::snprintf(head, sizeof(head), "%zx\r\n", got);
        auto front = b.RetreatStart(len);
        std::memcpy(front.data(), head, static_cast<size_t>(len));
        auto tail = b.Extend(kChunkTail);
        std::memcpy(tail.data(), "\r\n", kChunkTail);
      }
      if (Error e = co_await out.WriteMultiBuffer(buf::MultiBuffer(std::move(b)))) co_return e;
    } else {
      b.Release();
    }
    if (!ec || ec == beast_http::error::need_buffer) continue;
    if (ec == beast_http::error::need_more && !eof) {
      Error e = co_await in.Fill();
      if (errors::Is(e, errors::Eof())) {
        eof = true;
      } else if (e) {
        co_return e;
      }
      continue;
    }
    co_return MalformedFrom(ec);
  }
  if (chunked) {
    if (Error e = co_await out.WriteMultiBuffer(ToBuffers("0\r\n\r\n"))) co_return e;
  }
  co_return Error();
}

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

}  // namespace

const Error& ErrRequestLineTooLong() {
  static const Error e = errors::New("request line too long");
  return e;
}

const Error& ErrHeaderTooLarge() {
  static const Error e = errors::New("request header fields too large");
  return e;
}

const Error& ErrMalformed() {
  static const Error e = errors::New("malformed HTTP message");
  return e;
}

InputBuffer::InputBuffer(std::shared_ptr<buf::ByteReader> src, size_t capacity)
    : src_(std::move(src)), data_(capacity) {}

void InputBuffer::Consume(size_t n) {
  begin_ += std::min(n, end_ - begin_);
  if (begin_ == end_) begin_ = end_ = 0;
}

asio::awaitable<Error> InputBuffer::Fill() {
  if (begin_ > 0) {
    std::memmove(data_.data(), data_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == data_.size()) co_return errors::New("http: read-ahead buffer full");
  auto r = co_await src_->Read(std::span<std::byte>(data_.data() + end_, data_.size() - end_));
  if (!r) co_return r.error();
  end_ += *r;
  co_return Error();
}

buf::MultiBuffer InputBuffer::TakeHeld() {
  buf::MultiBuffer mb = buf::MergeBytes(buf::MultiBuffer(), Data());
  begin_ = end_ = 0;
  return mb;
}

std::unique_ptr<RequestParser> NewRequestParser() {
  auto p = std::make_unique<RequestParser>();
  p->header_limit(kReaderSize);
  p->body_limit(boost::none);
  p->eager(false);
  return p;
}

std::unique_ptr<ResponseParser> NewResponseParser(bool head_request) {
  auto p = std::make_unique<ResponseParser>();
  p->header_limit(kReaderSize);
  p->body_limit(boost::none);
  p->eager(false);
  // The answer to HEAD announces a length but carries no body.
  p->skip(head_request);
  return p;
}

asio::awaitable<Error> ReadRequestHead(InputBuffer& in, RequestParser& p) {
  return ReadHead(in, p);
}

asio::awaitable<Error> ReadResponseHead(InputBuffer& in, ResponseParser& p) {
  return ReadHead(in, p);
}

asio::awaitable<Error> CopyRequestBody(InputBuffer& in, RequestParser& p, buf::Writer& out,
                                       bool chunked) {
  return CopyBody(in, p, out, chunked);
}

asio::awaitable<Error> CopyResponseBody(InputBuffer& in, ResponseParser& p, buf::Writer& out,
                                        bool chunked) {
  return CopyBody(in, p, out, chunked);
}

Target ParseTarget(std::string_view target, bool connect) {
  Target t;
  size_t sep = target.find("://");
  bool absolute = sep != std::string_view::npos && sep > 0;
  for (size_t i = 0; absolute && i < sep; ++i) absolute = IsSchemeChar(target[i], i == 0);
  if (!absolute) {
    if (connect && !target.starts_with('/')) {
      t.host = std::string(target);
      t.path_query = "/";
    } else {
      t.path_query = std::string(target.substr(0, target.find('#')));
    }
    if (t.path_query.empty()) t.path_query = "/";
    return t;
  }
  t.scheme = std::string(target.substr(0, sep));
  std::string_view rest = target.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  t.host = std::string(authority);
  rest = rest.substr(0, rest.find('#'));
  if (rest.empty() || rest.front() != '/') t.path_query = "/";
  t.path_query += rest;
  return t;
}

void AppendFields(std::string& out, const Header& h) {
  for (const auto& f : h) {
    out.append(f.name_string());
    out.append(": ");
    out.append(f.value());
    out.append("\r\n");
  }
}

buf::MultiBuffer ToBuffers(std::string_view s) {
  return buf::MergeBytes(
      buf::MultiBuffer(),
      std::span<const std::byte>(reinterpret_cast<const std::byte*>(s.data()), s.size()));
}

bool EqualFold(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' ||
                        s.front() == '\n' || s.front() == '\v' || s.front() == '\f')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n' || s.back() == '\v' || s.back() == '\f')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace quarl::http
