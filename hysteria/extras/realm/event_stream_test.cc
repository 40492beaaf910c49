#include "hysteria/extras/realm/event_stream.h"

#include <gtest/gtest.h>

#include "hysteria/extras/realm/records.h"

namespace quarl::realm {
namespace {

// Everything the parser gives for a body fed in chunks of `chunk` bytes.
std::vector<Result<PunchEvent>> ReadAll(std::string_view body, size_t chunk) {
  EventStreamParser p;
  std::vector<Result<PunchEvent>> out;
  for (size_t i = 0; i < body.size(); i += chunk) {
    p.Feed(body.substr(i, chunk));
    while (auto e = p.Next()) out.push_back(std::move(*e));
  }
  return out;
}

TEST(EventStreamTest, PingsCommentsAndATwoLineEvent) {
  const std::string body =
      "event: ping\r\ndata: {}\r\n\r\n"
      ": keep-alive\n"
      ":another\n"
      "id: 7\nretry: 100\n"
      "event: punch\n"
      "data: {\"addresses\": [\"203.0.113.5:40001\"],\n"
      "data: \"nonce\": \"00112233445566778899aabbccddeeff\", \"obfs\": \"ab\", \"extra\": 1}\n"
      "\n"
      "data: orphan data without a name\n\n";
  for (size_t chunk : {body.size(), size_t(1), size_t(7)}) {
    SCOPED_TRACE(chunk);
    auto events = ReadAll(body, chunk);
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(events[0]) << events[0].error().Message();
    EXPECT_EQ(events[0]->addresses, (std::vector<std::string>{"203.0.113.5:40001"}));
    EXPECT_EQ(events[0]->nonce, "00112233445566778899aabbccddeeff");
    EXPECT_EQ(events[0]->obfs, "ab");
  }
}

TEST(EventStreamTest, FieldSyntax) {
  struct Case {
    const char* name;
    std::string body;
    size_t events;
    bool ok;
  };
  const Case cases[] = {
      {"no space after colon", "event:punch\ndata:{}\n\n", 1, true},
      {"unfinished event at the end", "event: punch\ndata: {}\n", 0, true},
      {"line without colon ignored", "event: punch\ngarbage\ndata: {}\n\n", 1, true},
      {"name alone still an event", "event: punch\n\n", 1, false},
      {"bad JSON is the event's error", "event: punch\ndata: {\n\n", 1, false},
      {"wrong type of a key", "event: punch\ndata: {\"nonce\": 5}\n\n", 1, false},
      {"other names dropped", "event: hello\ndata: {}\n\nevent: punch\ndata: {}\n\n", 1, true},
      {"name reset between events", "event: punch\ndata: {}\n\ndata: {}\n\n", 1, true},
      {"empty lines alone", "\n\n\r\n", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto events = ReadAll(c.body, c.body.size());
    ASSERT_EQ(events.size(), c.events);
    if (c.events) {
      EXPECT_EQ(static_cast<bool>(events[0]), c.ok);
    }
  }
}

TEST(EventStreamTest, ALineOverOneMebibyteEndsTheStream) {
  EventStreamParser p;
  p.Feed("event: punch\ndata: {}\n\n");
  std::string big(kEventLineLimit + 1, 'x');
  p.Feed(big.substr(0, 1000));
  p.Feed(big.substr(1000));
  p.Feed("\nevent: punch\ndata: {}\n\n");
  auto first = p.Next();
  ASSERT_TRUE(first && *first);
  auto second = p.Next();
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_TRUE(p.Failed());
  EXPECT_FALSE(p.Next());
}

TEST(EventStreamTest, ALineOfExactlyTheLimitIsRead) {
  EventStreamParser p;
  std::string data = "data: {\"nonce\": \"";
  std::string tail = "\"}";
  std::string line = data + std::string(kEventLineLimit - data.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(line.size(), kEventLineLimit);
  p.Feed("event: punch\n" + line + "\r\n\n");
  auto e = p.Next();
  ASSERT_TRUE(e);
  ASSERT_TRUE(*e) << (*e).error().Message();
  EXPECT_EQ((*e)->nonce.size(), kEventLineLimit - data.size() - tail.size());
}

TEST(RecordsTest, RequestBodies) {
  EXPECT_EQ(EncodeAddressRequest({}), R"({"addresses":[]})");
  EXPECT_EQ(EncodeHeartbeatRequest({}), "{}");
  EXPECT_EQ(EncodeHeartbeatRequest({"192.0.2.1:1"}), R"({"addresses":["192.0.2.1:1"]})");
  EXPECT_EQ(EncodeConnectRequest({"[2001:db8::1]:2"}, "n", "o"),
            R"({"addresses":["[2001:db8::1]:2"],"nonce":"n","obfs":"o"})");
}

TEST(RecordsTest, RepliesIgnoreUnknownKeysAndDefaultMissingOnes) {
  auto r = DecodeRegisterResponse(R"({"session_id":"s1","ttl":30,"more":{"x":1}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->session_id, "s1");
  EXPECT_EQ(r->ttl, 30);
  auto h = DecodeHeartbeatResponse("{}");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->ttl, 0);
  EXPECT_FALSE(DecodeRegisterResponse(R"({"ttl":"30"})"));
  EXPECT_FALSE(DecodeRegisterResponse("[]"));
  EXPECT_FALSE(DecodeConnectResponse(R"({"addresses":[1]})"));
}

TEST(RecordsTest, StatusErrorTexts) {
  struct Case {
    int code;
    std::string body;
    const char* text;
  };
  const Case cases[] = {
      {404, R"({"error":"not_found","message":"no such session"})",
       "realm server returned 404: not_found: no such session"},
      {500, "", "realm server returned 500"},
      {500, "<html>oops</html>", "realm server returned 500"},
      {400, R"({"error":"bad_request"})", "realm server returned 400: bad_request: "},
      {401, R"({"error":3,"message":"x"})", "realm server returned 401"},
  };
  for (const auto& c : cases) {
    Error e = MakeStatusError(c.code, DecodeErrorResponse(c.body));
    EXPECT_EQ(e.Message(), c.text);
    EXPECT_EQ(StatusCodeOf(errors::Wrap("failed to register: {}", e)), c.code);
  }
  EXPECT_EQ(StatusCodeOf(errors::New("other")), 0);
}

}  // namespace
}  // namespace quarl::realm
