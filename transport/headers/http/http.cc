#include "transport/headers/http/http.h"

#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <string_view>

#include "common/clock/clock.h"
#include "common/creator/creator.h"
#include "common/rand/rand.h"
#include "common/task/task.h"

namespace quarl::headers::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

// How long a closing answer may take to leave.
constexpr clock::Duration kAnswerTimeout = std::chrono::seconds(5);

std::string_view AsText(std::span<const std::byte> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::span<const std::byte> AsBytes(std::string_view s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

// One element picked uniformly at random; "" from an empty list.
std::string Pick(const google::protobuf::RepeatedPtrField<std::string>& list) {
  if (list.empty()) return {};
  return list.Get(int(rand::Intn(list.size())));
}

// The text in one pooled buffer; what does not fit its free room is cut.
std::unique_ptr<HeaderWriter> WriterOf(std::string_view text) {
  buf::Buffer b = buf::Buffer::New();
  b.Write(AsBytes(text));
  return std::make_unique<HeaderWriter>(std::move(b));
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string ResponseText(const ResponseConfig& r) {
  const std::string version = r.has_version() ? r.version().value() : "1.1";
  std::string code = "200";
  std::string reason = "OK";
  if (r.has_status()) {
    code = r.status().code();
    reason = r.status().reason();
  }
  std::string text = "HTTP/" + version + " " + code + " " + reason + "\r\n";
  bool has_date = false;
  for (const auto& h : r.header()) {
    text += h.name() + ": " + Pick(h.value()) + "\r\n";
    if (EqualFoldAscii(h.name(), "Date")) has_date = true;
  }
  if (!has_date) text += "Date: " + FormatHttpDate(clock::UnixSeconds()) + "\r\n";
  text += "\r\n";
  return text;
}

ResponseConfig FixedResponse(const char* code, const char* reason) {
  ResponseConfig r;
  r.mutable_version()->set_value("1.1");
  r.mutable_status()->set_code(code);
  r.mutable_status()->set_reason(reason);
  auto add = [&r](const char* name, const char* value) {
    auto* h = r.add_header();
    h->set_name(name);
    h->add_value(value);
  };
  add("Connection", "close");
  add("Cache-Control", "private");
  add("Content-Length", "0");
  return r;
}

// The path of a request target: an absolute form loses its scheme and authority, and the query
// goes.
std::string_view PathOf(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && EqualFoldAscii(target.substr(0, scheme.size()), scheme)) {
      target.remove_prefix(scheme.size());
      auto slash = target.find('/');
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      break;
    }
  }
  return target.substr(0, target.find('?'));
}

}  // namespace

const Error& ErrHeaderTooLong() {
  static const Error e = errors::New("Header too long.");
  return e;
}

const Error& ErrHeaderMismatch() {
  static const Error e = errors::New("Header Mismatch.");
  return e;
}

std::string FormatHttpDate(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::array<char, 64> out{};
  std::snprintf(out.data(), out.size(), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return out.data();
}

Error ParseRequest(std::string_view head, bool complete, std::string* target) {
  std::string text;
  if (!complete) {
    // Beast looks at a header only once its empty line is there. To catch a malformed start
    // early, the lines that are complete so far are parsed as a header of their own.
    auto last = head.rfind("\r\n");
    if (last == std::string_view::npos) return {};
    text.assign(head.substr(0, last + 2));
    text += "\r\n";
    head = text;
  }
  bhttp::request_parser<bhttp::empty_body> parser;
  parser.header_limit(uint32_t(head.size() + 1));
  parser.eager(false);
  boost::system::error_code ec;
  parser.put(asio::buffer(head.data(), head.size()), ec);
  if (ec == bhttp::error::need_more && !complete) return {};
  if (ec) return errors::New(ec.message());
  if (!parser.is_header_done()) return errors::New("malformed HTTP request");
  if (target != nullptr) *target = std::string(parser.get().target());
  return {};
}

asio::awaitable<Error> HeaderWriter::Write(buf::Conn& conn) {
  if (header_.IsNull()) co_return Error();
  Error err;
  auto bytes = header_.Bytes();
  size_t off = 0;
  while (off < bytes.size()) {
    auto n = co_await conn.Write(bytes.subspan(off));
    if (!n) {
      err = n.error();
      break;
    }
    off += *n;
  }
  header_.Release();
  co_return err;
}

std::string HeaderWriter::Text() const { return std::string(AsText(header_.Bytes())); }

HeaderReader& HeaderReader::ExpectThisRequest(RequestConfig expected) {
  expected_ = std::move(expected);
  return *this;
}

asio::awaitable<Result<buf::Buffer>> HeaderReader::Read(buf::Conn& conn) {
  buf::Buffer buffer = buf::Buffer::New();
  std::string store;
  size_t moved = 0;
  static constexpr std::string_view kEnd = "\r\n\r\n";
  while (moved < kMaxHeaderBytes) {
    auto n = co_await conn.Read(buffer.Writable());
    if (!n) co_return Err(n.error());
    buffer.Extend(int32_t(*n));
    std::string_view content = AsText(buffer.Bytes());
    const auto end = content.find(kEnd);
    if (end == std::string_view::npos) {
      if (content.size() < kEnd.size()) continue;
      const size_t keep_from = content.size() - kEnd.size();
      store.append(content.substr(0, keep_from));
      std::array<std::byte, 4> tail;
      std::memcpy(tail.data(), content.data() + keep_from, tail.size());
      buffer.Clear();
      buffer.Write(tail);
      if (expected_) {
        if (Error err = ParseRequest(store, false)) co_return Err(err);
      }
      moved += keep_from;
      continue;
    }
    store.append(content.substr(0, end + kEnd.size()));
    buffer.Advance(int32_t(end + kEnd.size()));
    if (expected_) {
      std::string target;
      if (Error err = ParseRequest(store, true, &target)) co_return Err(err);
      const std::string_view path = PathOf(target);
      const auto& uris = expected_->uri();
      if (std::find(uris.begin(), uris.end(), path) == uris.end()) {
        co_return Err(ErrHeaderMismatch());
      }
      target_ = std::move(target);
    }
    if (buffer.IsEmpty()) co_return buf::Buffer();
    co_return buffer;
  }
  co_return Err(ErrHeaderTooLong());
}

Conn::Conn(std::shared_ptr<buf::Conn> inner, std::unique_ptr<Reader> reader,
           std::unique_ptr<Writer> writer, std::unique_ptr<Writer> error_writer,
           std::unique_ptr<Writer> mismatch_writer, std::unique_ptr<Writer> too_long_writer)
    : inner_(std::move(inner)),
      one_time_reader_(std::move(reader)),
      one_time_writer_(std::move(writer)),
      error_writer_(std::move(error_writer)),
      error_mismatch_writer_(std::move(mismatch_writer)),
      error_too_long_writer_(std::move(too_long_writer)) {}

Conn::~Conn() = default;

asio::awaitable<Result<size_t>> Conn::Read(std::span<std::byte> dst) {
  if (one_time_reader_) {
    ex_ = co_await asio::this_coro::executor;
    auto r = co_await one_time_reader_->Read(*inner_);
    if (!r) {
      err_reason_ = r.error();
      co_return Err(r.error());
    }
    read_buffer_ = std::move(*r);
    one_time_reader_.reset();
  }
  if (!read_buffer_.IsNull() && !read_buffer_.IsEmpty()) {
    const size_t n = read_buffer_.Read(dst);
    if (read_buffer_.IsEmpty()) read_buffer_.Release();
    co_return n;
  }
  co_return co_await inner_->Read(dst);
}

asio::awaitable<Result<size_t>> Conn::Write(std::span<const std::byte> src) {
  if (one_time_writer_) {
    ex_ = co_await asio::this_coro::executor;
    std::unique_ptr<Writer> w = std::move(one_time_writer_);
    if (Error err = co_await w->Write(*inner_)) co_return Err(err);
  }
  co_return co_await inner_->Write(src);
}

Error Conn::Close() {
  if (closed_) return inner_->Close();
  closed_ = true;
  std::unique_ptr<Writer> answer;
  if (one_time_writer_) {
    if (errors::Is(err_reason_, ErrHeaderMismatch())) {
      answer = std::move(error_mismatch_writer_);
    } else if (errors::Is(err_reason_, ErrHeaderTooLong())) {
      answer = std::move(error_too_long_writer_);
    } else {
      answer = std::move(error_writer_);
    }
    one_time_writer_.reset();
  }
  if (answer && ex_) {
    task::Spawn(*ex_, AnswerAndClose(inner_, std::move(answer)), "http camouflage answer");
    return {};
  }
  return inner_->Close();
}

asio::awaitable<void> Conn::AnswerAndClose(std::shared_ptr<buf::Conn> inner,
                                           std::unique_ptr<Writer> answer) {
  inner->SetWriteDeadline(clock::Now() + kAnswerTimeout);
  (void)co_await answer->Write(*inner);
  inner->Close();
}

std::unique_ptr<HeaderWriter> Authenticator::GetClientWriter() const {
  const RequestConfig& r = config_.request();
  const std::string method = r.has_method() ? r.method().value() : "GET";
  const std::string version = r.has_version() ? r.version().value() : "1.1";
  std::string text = method + " " + Pick(r.uri()) + " HTTP/" + version + "\r\n";
  for (const auto& h : r.header()) text += h.name() + ": " + Pick(h.value()) + "\r\n";
  text += "\r\n";
  return WriterOf(text);
}

std::unique_ptr<HeaderWriter> Authenticator::GetServerWriter() const {
  return WriterOf(ResponseText(config_.response()));
}

std::unique_ptr<HeaderWriter> BadRequestWriter() {
  static const ResponseConfig r = FixedResponse("400", "Bad Request");
  return WriterOf(ResponseText(r));
}

std::unique_ptr<HeaderWriter> NotFoundWriter() {
  static const ResponseConfig r = FixedResponse("404", "Not Found");
  return WriterOf(ResponseText(r));
}

std::shared_ptr<buf::Conn> Authenticator::Client(std::shared_ptr<buf::Conn> conn) {
  if (!config_.has_request() && !config_.has_response()) return conn;
  std::unique_ptr<Reader> reader;
  std::unique_ptr<Writer> writer;
  if (config_.has_request()) {
    reader = std::make_unique<HeaderReader>();
    writer = GetClientWriter();
  } else {
    reader = std::make_unique<NoOpReader>();
    writer = std::make_unique<NoOpWriter>();
  }
  // A client answers nothing when it closes.
  return std::make_shared<Conn>(std::move(conn), std::move(reader), std::move(writer), nullptr,
                                nullptr, nullptr);
}

std::shared_ptr<buf::Conn> Authenticator::Server(std::shared_ptr<buf::Conn> conn) {
  if (!config_.has_request() && !config_.has_response()) return conn;
  auto reader = std::make_unique<HeaderReader>();
  if (config_.has_request()) reader->ExpectThisRequest(config_.request());
  return std::make_shared<Conn>(std::move(conn), std::move(reader), GetServerWriter(),
                                BadRequestWriter(), NotFoundWriter(), BadRequestWriter());
}

void Register() {
  (void)creator::RegisterConfig<Config>([](const Context&, const Config& c) -> Result<std::any> {
    return std::any(std::shared_ptr<ConnectionAuthenticator>(std::make_shared<Authenticator>(c)));
  });
}

}  // namespace quarl::headers::http
