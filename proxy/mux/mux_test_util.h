#pragma once

// Frames as the tests write them, and the frames read back as short texts ("keep 1 abc",
// "end 3 error", "new 1 tcp:10.0.0.1:80 abc").

#include <boost/asio/awaitable.hpp>

#include <string>

#include "common/buf/buffer.h"
#include "common/buf/reader.h"
#include "common/mux/frame.h"
#include "common/testutil/buffers.h"

namespace quarl::mux::testing {

inline std::string Frame(const FrameMetadata& m, const std::string* data) {
  buf::Buffer b = buf::Buffer::New();
  (void)m.WriteTo(b);
  std::string out = testutil::Text(b);
  if (data) {
    out.push_back(char(data->size() >> 8));
    out.push_back(char(data->size() & 0xff));
    out += *data;
  }
  return out;
}

// A New frame; data follows when `data` is not empty.
inline std::string NewFrame(uint16_t id, net::Destination dst, std::string data) {
  FrameMetadata m{id, SessionStatus::kNew, uint8_t(data.empty() ? 0 : kOptionData), dst};
  return Frame(m, data.empty() ? nullptr : &data);
}
inline std::string KeepFrame(uint16_t id, std::string data) {
  return Frame({id, SessionStatus::kKeep, kOptionData, {}}, &data);
}
inline std::string EndFrame(uint16_t id, bool error) {
  return Frame({id, SessionStatus::kEnd, uint8_t(error ? kOptionError : 0), {}}, nullptr);
}
inline std::string KeepAliveFrame(std::string data) {
  return Frame({0, SessionStatus::kKeepAlive, kOptionData, {}}, &data);
}

// The next frame as text; the read's error at the end of the stream.
inline boost::asio::awaitable<Result<std::string>> ReadFrame(buf::BufferedReader& r) {
  FrameMetadata m;
  if (Error e = co_await m.Unmarshal(r)) co_return Err(e);
  std::string text;
  switch (m.session_status) {
    case SessionStatus::kNew:
      text = "new " + std::to_string(m.session_id) + " " +
             (m.target.network == net::Network::UDP ? "udp:" : "tcp:") + m.target.NetAddr();
      break;
    case SessionStatus::kKeep:
      text = "keep " + std::to_string(m.session_id);
      break;
    case SessionStatus::kEnd:
      text = "end " + std::to_string(m.session_id) + (m.option & kOptionError ? " error" : "");
      break;
    default:
      text = "status " + std::to_string(int(m.session_status));
  }
  if (m.option & kOptionData) {
    std::byte len[2];
    if (Error e = co_await r.ReadFull(len)) co_return Err(e);
    std::string data(size_t(uint8_t(len[0])) << 8 | uint8_t(len[1]), '\0');
    if (!data.empty()) {
      if (Error e = co_await r.ReadFull(std::as_writable_bytes(std::span(data)))) {
        co_return Err(e);
      }
    }
    text += " " + data;
  }
  co_return text;
}

}  // namespace quarl::mux::testing
