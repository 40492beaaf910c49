#include "transport/protocols/splithttp/request_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace quarl::splithttp {
namespace {

std::string Text(buf::MultiBuffer mb) {
  std::string s;
  for (const auto& b : mb) s.append(reinterpret_cast<const char*>(b.Bytes().data()), b.Len());
  mb.Release();
  return s;
}

struct Read {
  bool head_done = false, done = false;
  std::string body;
  std::string rest;  // what was offered and not used
  int status = 0;
};

// Feeds `in` one byte more at a time, as a slow client would send it, keeping what is not used.
Read ReadSlowly(RequestReader& r, const std::string& in) {
  Read out;
  std::string pending;
  for (char c : in) {
    pending += c;
    auto used = r.Put(std::as_bytes(std::span(pending)));
    if (!used) {
      out.status = r.Status();
      return out;
    }
    pending.erase(0, *used);
    out.body += Text(r.TakeBody());
    if (r.Done()) break;
  }
  out.head_done = r.HeadDone();
  out.done = r.Done();
  out.rest = pending;
  return out;
}

TEST(RequestReader, HeadsAndBodies) {
  struct Case {
    std::string name, in;
    bool keep_alive, expect, has_body;
    std::string body;
  } cases[] = {
      {"get", "GET /p/ HTTP/1.1\r\nHost: a\r\n\r\n", true, false, false, ""},
      {"close", "GET /p/ HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", false, false, false,
       ""},
      {"1.0", "GET /p/ HTTP/1.0\r\n\r\n", false, false, false, ""},
      {"1.0 keep-alive", "GET /p/ HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, false, false,
       ""},
      {"sized", "POST /p/s/0 HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello", true, false,
       true, "hello"},
      {"empty sized", "POST /p/s/0 HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", true, false,
       false, ""},
      {"chunked with extension and trailer",
       "POST /p/ HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3;x=y\r\nabc\r\n2\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n",
       true, false, true, "abcde"},
      {"expect",
       "POST /p/ HTTP/1.1\r\nHost: a\r\nExpect: 100-Continue\r\nContent-Length: 1\r\n\r\nx", true,
       true, true, "x"},
  };
  for (const auto& c : cases) {
    RequestReader r;
    Read got = ReadSlowly(r, c.in);
    EXPECT_TRUE(got.done) << c.name;
    EXPECT_EQ(got.body, c.body) << c.name;
    EXPECT_EQ(got.rest, "") << c.name;
    EXPECT_EQ(r.Head().keep_alive, c.keep_alive) << c.name;
    EXPECT_EQ(r.Head().expect_continue, c.expect) << c.name;
    EXPECT_EQ(r.Head().has_body, c.has_body) << c.name;
    // Trailers are not taken for fields of the head.
    EXPECT_EQ(r.Head().fields.count("X-Trailer"), 0u) << c.name;
  }
}

TEST(RequestReader, WholeInputStopsAtTheHeadThenAtTheRequestsEnd) {
  std::string in =
      "POST /p/s/1 HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabcGET / HTTP/1.1\r\n\r\n";
  RequestReader r;
  auto bytes = std::as_bytes(std::span(in));
  auto head = r.Put(bytes);
  ASSERT_TRUE(head);
  EXPECT_TRUE(r.HeadDone());
  EXPECT_FALSE(r.Done());
  EXPECT_EQ(in.substr(*head, 3), "abc");
  auto body = r.Put(bytes.subspan(*head));
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, 3u);
  EXPECT_TRUE(r.Done());
  EXPECT_EQ(Text(r.TakeBody()), "abc");
  EXPECT_EQ(r.Head().method, "POST");
  EXPECT_EQ(r.Head().target, "/p/s/1");
}

TEST(RequestReader, Refusals) {
  struct Case {
    std::string name, in;
    int status;
  } cases[] = {
      {"garbage", "GARBAGE\r\n\r\n", 400},
      {"version 2.0", "GET / HTTP/2.0\r\n\r\n", 400},
      {"head over the limit",
       "GET / HTTP/1.1\r\nX: " + std::string(kMaxHeaderBytes, 'a') + "\r\n\r\n", 431},
      {"bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    RequestReader r;
    auto bytes = std::as_bytes(std::span(c.in));
    Result<size_t> used = 0;
    size_t pos = 0;
    while (pos < bytes.size()) {
      used = r.Put(bytes.subspan(pos));
      if (!used || *used == 0) break;
      pos += *used;
    }
    ASSERT_FALSE(used) << c.name;
    EXPECT_EQ(r.Status(), c.status) << c.name;
    // A refused reader takes nothing more.
    EXPECT_FALSE(r.Put(bytes)) << c.name;
  }
}

}  // namespace
}  // namespace quarl::splithttp
