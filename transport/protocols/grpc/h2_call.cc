/*
 * Carries calls over HTTP/2 streams for both ends. ClientCall reads the response head on its first
 * Recv and takes the call's outcome from the trailers; ServerCall sends its head in Start and its
 * status in Finish. Both receive through ReadMessage, which moves body buffers from a Received
 * into a MessageParser until a message is complete, and TakeReceived does the same with data
 * already at hand. The parser and the pending buffers belong to one call and carry no lock, so
 * receives on the same call must not overlap.
 */
#include "transport/protocols/grpc/h2_call.h"

#include <fmt/format.h>

#include <charconv>

#include "common/task/task.h"

namespace quarl::grpctransport {

namespace asio = boost::asio;

// The table is indexed by the code itself, so its order must match enum Code. Other values, such
// as the -1 that ParseCode returns for a bad status, are printed as a number: "Code(-1)".
std::string CodeName(int code) {
  static constexpr std::string_view kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  if (code >= 0 && code < static_cast<int>(std::size(kNames))) return std::string(kNames[code]);
  return fmt::format("Code({})", code);
}

Error StatusError(int code, std::string_view message) {
  return errors::New(fmt::format("rpc error: code = {} desc = {}", CodeName(code), message));
}

// Used when the peer answered with plain HTTP, so there is no grpc-status to read. Statuses
// without a case, 500 among them, become kUnknown.
Code CodeOfHttpStatus(int status) {
  switch (status) {
    case 400:
      return Code::kInternal;
    case 401:
      return Code::kUnauthenticated;
    case 403:
      return Code::kPermissionDenied;
    case 404:
      return Code::kUnimplemented;
    case 429:
    case 502:
    case 503:
    case 504:
      return Code::kUnavailable;
    default:
      return Code::kUnknown;
  }
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. "50%" followed by a
// newline becomes "50%25%0A". The loop variable is unsigned because a negative char would break
// both the range test and the shift that indexes kHex.
std::string EncodeGrpcMessage(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c <= 0x7E && c != '%') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// Never fails: a "%" that is not followed by two hex digits is copied as it stands, so "50%" and
// "%zz" come out unchanged. Both upper and lower case digits are accepted.
std::string DecodeGrpcMessage(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // The length test comes first so that neither digit is read past the end. In "%25" at i = 0, 0
    // + 2 < 3 holds and the three bytes become one "%".
    if (s[i] == '%' && i + 2 < s.size() + 0 && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool IsGrpcRequest(const http2::Request& req) {
  if (req.method != "POST") return false;
  const std::string* ct = http2::FindHeader(req.headers, "content-type");
  if (ct == nullptr || !ct->starts_with(kGrpcContentType)) return false;
  // "application/grpc" alone or followed by "+<format>" or ";<parameters>".
  return ct->size() == kGrpcContentType.size() || (*ct)[kGrpcContentType.size()] == '+' ||
         (*ct)[kGrpcContentType.size()] == ';';
}

namespace {

// The whole string has to be a decimal number. Empty text, trailing characters ("5x") and values
// too large for int give -1, which is not 0 and so can't pass for success.
int ParseCode(const std::string& s) {
  int v = -1;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return -1;
  return v;
}

// Reads body data of `stream` through `parser` until one message is complete. Eof at the end of
// the body between messages; "unexpected EOF" inside one. `parse_failed` tells a bad message
// from a failed stream.
asio::awaitable<Result<Message>> ReadMessage(http2::Stream& stream, MessageParser& parser,
                                             Received& pending, bool& parse_failed) {
  while (true) {
    // Taking before feeding keeps the loop moving, since Feed consumes nothing while a finished
    // message waits in the parser.
    if (auto m = parser.Take()) co_return std::move(*m);
    // All buffers are used up, so the list is released and the index reset together before the
    // next read; an old index would skip buffers of the new list.
    if (pending.next >= pending.mb.Size()) {
      pending.mb.Release();
      pending.next = 0;
      auto mb = co_await stream.ReadMultiBuffer();
      if (!mb) {
        // Partial tells an end inside a message from an end between two messages. Only the latter
        // may reach the callers as Eof, because ClientCall goes on to read the trailers on Eof.
        if (mb.error() == errors::Eof() && parser.Partial()) co_return Err(buf::ErrUnexpectedEof());
        co_return Err(mb.error());
      }
      pending.mb = std::move(*mb);
      continue;
    }
    buf::Buffer& front = pending.mb[pending.next];
    if (front.IsEmpty()) {
      front.Release();
      ++pending.next;
      continue;
    }
    auto n = parser.Feed(front.Bytes());
    if (!n) {
      // Lets the caller answer a bad message with a reset or a status, which would be the wrong
      // reaction to an error of the stream itself. The remaining data is dropped because the
      // parser stays failed and can't find the next message boundary.
      parse_failed = true;
      pending.mb.Release();
      pending.next = 0;
      co_return Err(n.error());
    }
    // Feed stops at the end of a message, so n may be less than the buffer holds. The rest stays
    // at the front for the next receive, which is how several messages in one buffer come out one
    // at a time.
    front.Advance(static_cast<int32_t>(*n));
    if (front.IsEmpty()) {
      front.Release();
      ++pending.next;
    }
  }
}

// The counterpart of ReadMessage that never waits: it returns nothing once the buffered data runs
// out, leaving a partly read message in the parser for a later call. On a parse failure the buffer
// is not advanced, and the parser repeats its error when Recv feeds it again.
std::optional<Message> TakeReceived(MessageParser& parser, Received& pending) {
  while (true) {
    if (auto m = parser.Take()) return m;
    if (pending.next >= pending.mb.Size()) return std::nullopt;
    buf::Buffer& front = pending.mb[pending.next];
    if (!front.IsEmpty()) {
      auto n = parser.Feed(front.Bytes());
      if (!n) return std::nullopt;  // Recv reports it
      front.Advance(static_cast<int32_t>(*n));
    }
    if (front.IsEmpty()) {
      front.Release();
      ++pending.next;
    }
  }
}

// The client end of a call. It shares ownership of the stream with the task that CloseSend starts.
class ClientCall final : public Call {
 public:
  ClientCall(std::shared_ptr<http2::Stream> stream, asio::any_io_executor ex)
      : stream_(std::move(stream)), ex_(std::move(ex)) {}
  // Dropping the last reference to the call closes its stream, so a caller that gives up early
  // needs no separate step.
  ~ClientCall() override { stream_->Close(); }

  asio::awaitable<Result<Message>> Recv() override {
    // Runs once, on the first Recv. If ReadResponse fails, head_read_ stays false and a later Recv
    // asks for the head again.
    if (!head_read_) {
      auto r = co_await stream_->ReadResponse();
      if (!r) co_return Err(r.error());
      head_ = std::move(*r);
      head_read_ = true;
      if (head_.status != 200) {
        // The body of such a response is not gRPC framing, so the stream is reset rather than
        // read. A 503, for example, is reported as code Unavailable.
        stream_->Reset(http2::kCancel);
        co_return Err(StatusError(
            static_cast<int>(CodeOfHttpStatus(head_.status)),
            fmt::format("unexpected HTTP status code received from server: {}", head_.status)));
      }
      const std::string* ct = http2::FindHeader(head_.headers, "content-type");
      if (ct == nullptr || !ct->starts_with(kGrpcContentType)) {
        stream_->Reset(http2::kCancel);
        co_return Err(StatusError(static_cast<int>(Code::kUnknown),
                                  fmt::format("unexpected content-type \"{}\"", ct ? *ct : "")));
      }
    }
    bool parse_failed = false;
    auto m = co_await ReadMessage(*stream_, parser_, pending_, parse_failed);
    if (m) co_return m;
    if (parse_failed) {
      // The rest of the body can't be used after a bad message, so the server is told to stop. The
      // parser's own error is joined to the status error as well as quoted in its text.
      stream_->Reset(http2::kCancel);
      co_return Err(errors::Join(
          StatusError(static_cast<int>(Code::kResourceExhausted), m.error().Message()), m.error()));
    }
    if (m.error() != errors::Eof()) co_return Err(m.error());
    // Trailers follow the body, so they are looked up only after ReadMessage has reported Eof.
    http2::Headers trailers = stream_->Trailers();
    // A trailers-only response carries the status in its head.
    const http2::Headers& status_in = trailers.empty() ? head_.headers : trailers;
    const std::string* status = http2::FindHeader(status_in, "grpc-status");
    if (status == nullptr) {
      co_return Err(StatusError(static_cast<int>(Code::kInternal),
                                "server closed the stream without sending trailers"));
    }
    int code = ParseCode(*status);
    // Status 0 is the ordinary end of the call and is handed on as Eof. Any other value becomes an
    // error, including the -1 of an unreadable status.
    if (code == 0) co_return Err(errors::Eof());
    const std::string* message = http2::FindHeader(status_in, "grpc-message");
    co_return Err(StatusError(code, message ? DecodeGrpcMessage(*message) : ""));
  }

  std::optional<Message> TryRecv() override {
    // Until the first Recv has checked the status and content type, nothing may be handed out as a
    // message.
    if (!head_read_) return std::nullopt;
    return TakeReceived(parser_, pending_);
  }
  asio::awaitable<Error> Send(buf::MultiBuffer framed) override {
    co_return co_await stream_->WriteMultiBuffer(std::move(framed));
  }
  bool CanCloseSend() const override { return true; }
  // This method can't wait, so CloseWrite runs in a task of its own. The task holds its own
  // reference to the stream and may therefore outlive the call object. The empty result says only
  // that the task was started, not that the close succeeded.
  Error CloseSend() override {
    auto stream = stream_;
    task::Spawn(
        ex_, [stream]() -> asio::awaitable<void> { co_await stream->CloseWrite(); },
        "grpc close send");
    return {};
  }
  void Cancel() override { stream_->Reset(http2::kCancel); }
  void SetReadDeadline(clock::TimePoint t) override { stream_->SetReadDeadline(t); }
  void SetWriteDeadline(clock::TimePoint t) override { stream_->SetWriteDeadline(t); }
  net::Destination Peer() const override { return {}; }
  // The client end exposes no metadata, not even the response headers it has read, so callers must
  // expect null.
  const std::string* Metadata(std::string_view) const override { return nullptr; }

 private:
  const std::shared_ptr<http2::Stream> stream_;
  asio::any_io_executor ex_;
  bool head_read_ = false;
  http2::Response head_;
  MessageParser parser_;
  Received pending_;
};

}  // namespace

asio::awaitable<Result<std::shared_ptr<Call>>> OpenClientCall(
    std::shared_ptr<http2::Session> session, CallHead head, asio::any_io_executor ex) {
  http2::Request req;
  req.method = "POST";
  req.scheme = std::move(head.scheme);
  req.authority = std::move(head.authority);
  req.path = std::move(head.path);
  // "te: trailers" announces that this client accepts trailers, which is where the status of a
  // call with a body arrives.
  req.headers = {{"content-type", std::string(kGrpcContentType)},
                 {"user-agent", std::move(head.user_agent)},
                 {"te", "trailers"}};
  auto stream = co_await session->Open(std::move(req));
  if (!stream) co_return Err(stream.error());
  co_return std::shared_ptr<Call>(std::make_shared<ClientCall>(std::move(*stream), std::move(ex)));
}

// Sends nothing by itself; the response head goes out when Start is awaited.
ServerCall::ServerCall(std::shared_ptr<http2::Stream> stream, net::Destination peer,
                       asio::any_io_executor ex)
    : stream_(std::move(stream)), peer_(std::move(peer)), ex_(std::move(ex)) {}

asio::awaitable<Error> ServerCall::Start() {
  http2::Response head{200, {{"content-type", std::string(kGrpcContentType)}}};
  co_return co_await stream_->Respond(std::move(head));
}

asio::awaitable<void> ServerCall::Finish(Code code, std::string message) {
  {
    // The lock covers only the flag and is released before the co_await below, so it is never held
    // across a suspension. Whoever sets the flag first decides the status; later calls return
    // without sending anything.
    std::lock_guard lock(mu_);
    if (finished_) co_return;
    finished_ = true;
  }
  http2::Headers trailers{{"grpc-status", std::to_string(static_cast<int>(code))}};
  // An empty message leaves the header out, which ClientCall::Recv reads back as an empty
  // description.
  if (!message.empty()) trailers.push_back({"grpc-message", EncodeGrpcMessage(message)});
  co_await stream_->End(std::move(trailers));
}

asio::awaitable<Result<Message>> ServerCall::Recv() {
  bool parse_failed = false;
  auto m = co_await ReadMessage(*stream_, parser_, pending_, parse_failed);
  if (m || !parse_failed) co_return m;
  // A message we will not take ends the call; the client learns why from the status.
  co_await Finish(Code::kResourceExhausted, m.error().Message());
  co_return Err(m.error());
}

std::optional<Message> ServerCall::TryRecv() { return TakeReceived(parser_, pending_); }

asio::awaitable<Error> ServerCall::Send(buf::MultiBuffer framed) {
  co_return co_await stream_->WriteMultiBuffer(std::move(framed));
}

void ServerCall::Cancel() { stream_->Reset(http2::kCancel); }

// Names are compared exactly, and HTTP/2 carries them in lower case, so the key must be lower case
// too. The pointer refers to the request head held by the stream and must not be used after the
// stream is gone.
const std::string* ServerCall::Metadata(std::string_view key) const {
  // The first value, as the runtime's metadata lists them.
  for (const auto& h : stream_->RequestHead().headers) {
    if (h.name == key) return &h.value;
  }
  return nullptr;
}

asio::awaitable<void> Refuse(std::shared_ptr<http2::Stream> stream, Code code,
                             std::string message) {
  const http2::Request& req = stream->RequestHead();
  // The method is tested before the content type, so a GET gets 405 whatever its content type is.
  // Only a well-formed gRPC request reaches the status reply at the end.
  if (req.method != "POST") {
    http2::Response r{405, {{"content-type", "text/plain"}}};
    co_await stream->Respond(std::move(r), true);
    co_return;
  }
  if (!IsGrpcRequest(req)) {
    http2::Response r{415, {{"content-type", "text/plain"}}};
    co_await stream->Respond(std::move(r), true);
    co_return;
  }
  // The HTTP status stays 200 because the refusal is carried by grpc-status in the head itself.
  // ClientCall::Recv finds it there when the trailers are empty.
  http2::Response r{200,
                    {{"content-type", std::string(kGrpcContentType)},
                     {"grpc-status", std::to_string(static_cast<int>(code))},
                     {"grpc-message", EncodeGrpcMessage(message)}}};
  co_await stream->Respond(std::move(r), true);
}

}  // namespace quarl::grpctransport
