#include "transport/protocols/splithttp/request_reader.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <cctype>

namespace quarl::splithttp {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

class RequestReader::Parser final : public bhttp::basic_parser<true> {
 public:
  explicit Parser(RequestReader& r) : r_(r) {
    header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    // A stream-one upload has no end the server could know in advance.
    body_limit(boost::none);
    // Each put stops after one element, so that a call stops where the head ends.
    eager(false);
  }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code& ec) override {
    if (version != 10 && version != 11) {
      ec = bhttp::error::bad_version;
      return;
    }
    r_.head_.method = std::string(method);
    r_.head_.target = std::string(target);
    r_.head_.version = version;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(bhttp::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code&) override {
    // Trailers of a chunked body come here too once the head is done; they are not kept.
    if (is_header_done()) return;
    r_.head_.fields.insert(name, name_string, value);
  }
  void on_header_impl(beast::error_code&) override {
    Http1Head& h = r_.head_;
    h.keep_alive = keep_alive();
    auto expect = h.fields.find(bhttp::field::expect);
    h.expect_continue =
        h.version == 11 && expect != h.fields.end() && EqualFold(expect->value(), "100-continue");
    h.has_body = chunked() || (content_length() && *content_length() > 0);
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    Append(body);
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    Append(body);
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  void Append(beast::string_view s) {
    auto bytes = std::as_bytes(std::span(s.data(), s.size()));
    r_.body_ = buf::MergeBytes(std::move(r_.body_), bytes);
  }

  RequestReader& r_;
};

RequestReader::RequestReader() : parser_(std::make_unique<Parser>(*this)) {}
RequestReader::~RequestReader() = default;

Result<size_t> RequestReader::Put(std::span<const std::byte> data) {
  if (status_ != 0) return Err(errors::New("http: request already refused"));
  size_t used = 0;
  const bool had_head = parser_->is_header_done();
  while (used < data.size() && !parser_->is_done()) {
    beast::error_code ec;
    size_t n = parser_->put(boost::asio::buffer(data.data() + used, data.size() - used), ec);
    used += n;
    if (ec == bhttp::error::need_more) break;
    if (ec) {
      status_ = ec == bhttp::error::header_limit ? 431 : 400;
      return Err(errors::New("http: " + ec.message()));
    }
    if (n == 0 || (!had_head && parser_->is_header_done())) break;
  }
  return used;
}

bool RequestReader::HeadDone() const { return parser_->is_header_done(); }
bool RequestReader::Done() const { return parser_->is_done(); }

buf::MultiBuffer RequestReader::TakeBody() { return std::exchange(body_, buf::MultiBuffer()); }

}  // namespace quarl::splithttp
