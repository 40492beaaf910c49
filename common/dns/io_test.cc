/*
 * Tests the DNS message readers and writers against in-memory streams and packet sessions. Fake
 * readers hand out prepared chunks and then an error, fake writers record what each call carried,
 * and ReadAll pulls messages until the reader fails, so a test compares both the messages and the
 * final error. The fakes release or pass on each buffer they are given, because the StreamsTest
 * fixture counts pooled buffers and a forgotten one fails the test. Coroutines run to their end
 * through RunCo; only the interrupt test needs a running thread beside it.
 */
#include "common/dns/io.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>

#include "common/buf/reader.h"
#include "common/dns/message/message.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"
#include "common/udp/packet.h"

namespace quarl::dnsio {
namespace {

using testutil::BufferOf;
using testutil::RunCo;
using testutil::Text;

// A stream that hands out prepared reads, one MultiBuffer per call, then its end (or `end`).
class ScriptedReader : public buf::Reader, public buf::Closer {
 public:
  // The outer list holds the reads and each inner list the buffers of one read, so a test decides
  // both where the stream is cut and how many buffers come together. Once the reads are used up,
  // each further call gives the same final error.
  explicit ScriptedReader(std::vector<std::vector<std::string>> reads, Error end = errors::Eof())
      : end_(std::move(end)) {
    for (auto& r : reads) reads_.push_back(std::move(r));
  }
  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    // Counts the calls that meet the end as well, so a test can tell whether a message came from
    // the cache or from the stream.
    ++calls;
    if (reads_.empty()) co_return Err(end_);
    buf::MultiBuffer mb;
    for (const auto& part : reads_.front()) mb.PushBack(BufferOf(part));
    reads_.pop_front();
    co_return mb;
  }
  Error Close() override {
    ++closes;
    return close_result;
  }

  int calls = 0;
  int closes = 0;
  Error close_result;
  // Reads not taken yet; more than zero at the end shows that the reader stopped early.
  size_t Left() const { return reads_.size(); }

 private:
  std::deque<std::vector<std::string>> reads_;
  Error end_;
};

// A reader without Close.
class PlainReader : public buf::Reader {
 public:
  // Offers neither Close nor Interrupt, so a cast to those interfaces finds nothing, and it never
  // reaches an end.
  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    co_return buf::MultiBuffer(BufferOf("x"));
  }
};

// A writer that records each WriteMultiBuffer call as the texts of its buffers.
class RecordingWriter : public buf::Writer {
 public:
  // Records and releases the buffers even when it is set to fail: the writer owns them once the
  // call is made, whatever the result.
  boost::asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    std::vector<std::string> call;
    for (const auto& b : mb) call.push_back(Text(b));
    calls.push_back(std::move(call));
    mb.Release();
    co_return fail;
  }
  boost::asio::awaitable<Error> CloseWrite() override {
    ++close_writes;
    co_return Error();
  }
  std::vector<std::vector<std::string>> calls;
  int close_writes = 0;
  Error fail;
};

// Builds the frame by hand, high byte first, so the tests do not rely on TCPWriter to check
// TCPReader. The two bytes can describe at most 65535 bytes.
std::string Framed(const std::string& msg) {
  std::string out;
  out += static_cast<char>(msg.size() >> 8);
  out += static_cast<char>(msg.size() & 0xFF);
  return out + msg;
}

// Reads messages until an error; returns them and the error.
std::pair<std::vector<std::string>, Error> ReadAll(MessageReader& r) {
  // RunCo returns the coroutine's result, so the lambda and the reader it refers to are still
  // alive while the coroutine runs.
  return RunCo([&r]() -> boost::asio::awaitable<std::pair<std::vector<std::string>, Error>> {
    std::vector<std::string> got;
    for (;;) {
      auto m = co_await r.ReadMessage();
      if (!m) co_return std::pair{std::move(got), m.error()};
      got.push_back(Text(*m));
      // The text has been copied by now, so the buffer can go back before the next read.
      m->Release();
    }
  });
}

// Tests on this fixture also fail when a pooled buffer is not given back, which is how the release
// rules of the readers and writers are checked.
class StreamsTest : public testutil::LeakCheck {};

TEST_F(StreamsTest, TCPReaderFraming) {
  const std::string m29(29, 'q');
  // Exactly the largest length that TCPReader accepts; it follows from the size of a pooled
  // buffer, so the number changes when that size does.
  const std::string m8132(8132, 'm');
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> reads;
    std::vector<std::string> messages;
    std::string error;  // text of the final error
    size_t left = 0;    // reads never taken
  };
  // The refused length 1f c5 is 8133, one above the limit. Its second read must stay untouched,
  // hence one read left. The cases at the end tell a stream that stops between messages ("EOF")
  // from one that stops within a length or a message ("unexpected EOF").
  const Case cases[] = {
      {"29-byte message", {{Framed(m29)}}, {m29}, "EOF"},
      {"largest message", {{Framed(m8132)}}, {m8132}, "EOF"},
      {"length above the largest",
       {{std::string("\x1f\xc5", 2) + std::string(100, 'z')}, {"more"}},
       {},
       "message size too large: 8133",
       1},
      {"zero length", {{std::string(2, '\0'), Framed("ab")}}, {"", "ab"}, "EOF"},
      {"two messages in one buffer", {{Framed("one") + Framed("two")}}, {"one", "two"}, "EOF"},
      {"end inside the length",
       {{Framed("one") + std::string(1, '\0')}},
       {"one"},
       "unexpected EOF"},
      {"end right after the length", {{std::string("\x00\x05", 2)}}, {}, "unexpected EOF"},
      {"end inside the message", {{std::string("\x00\x05", 2) + "abc"}}, {}, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = std::make_shared<ScriptedReader>(c.reads);
    TCPReader r(stream);
    auto [got, err] = ReadAll(r);
    EXPECT_EQ(got, c.messages);
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(stream->Left(), c.left);
    EXPECT_EQ(r.Close(), Error());
  }
}

TEST_F(StreamsTest, TCPReaderPassesReadErrorsAndTheEndAsTheyCome) {
  auto stream = std::make_shared<ScriptedReader>(std::vector<std::vector<std::string>>{});
  TCPReader r(stream);
  auto [got, err] = ReadAll(r);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(err, errors::Eof());

  const Error broken = errors::New("connection reset");
  // Nine bytes are announced and three arrive before the stream fails. Only a plain end of stream
  // is rewritten as an unexpected EOF; another error has to come out unchanged.
  auto failing = std::make_shared<ScriptedReader>(
      std::vector<std::vector<std::string>>{{std::string("\x00\x09", 2) + "abc"}}, broken);
  TCPReader r2(failing);
  auto [got2, err2] = ReadAll(r2);
  EXPECT_TRUE(got2.empty());
  EXPECT_EQ(err2, broken);
}

// Three real messages on one stream, cut into two reads at every byte boundary and also fed one
// byte per read: the same messages come out each time.
TEST_F(StreamsTest, TCPReaderReassemblesAtEveryBoundary) {
  std::vector<std::string> msgs;
  for (const char* name : {"a.example.test.", "bb.example.test.", "ccc.example.test."}) {
    dnsmsg::Message m;
    // Identifiers run 1, 2, 3 in stream order, so the check below can tell a swapped message from
    // a correct one.
    m.header.id = static_cast<uint16_t>(msgs.size() + 1);
    m.questions.push_back({name, dnsmsg::kTypeA, dnsmsg::kClassINET});
    auto wire = dnsmsg::Pack(m);
    ASSERT_TRUE(wire);
    msgs.emplace_back(wire->begin(), wire->end());
  }
  std::string stream_bytes;
  for (const auto& m : msgs) stream_bytes += Framed(m);

  // Compares the raw bytes first and then unpacks each message. A failed ASSERT leaves only this
  // lambda, so the remaining cuts are still tried.
  auto check = [&](std::vector<std::vector<std::string>> reads, const std::string& what) {
    SCOPED_TRACE(what);
    TCPReader r(std::make_shared<ScriptedReader>(std::move(reads)));
    auto [got, err] = ReadAll(r);
    EXPECT_EQ(got, msgs);
    EXPECT_EQ(err, errors::Eof());
    for (size_t i = 0; i < got.size(); ++i) {
      auto m =
          dnsmsg::Unpack(std::span(reinterpret_cast<const uint8_t*>(got[i].data()), got[i].size()));
      ASSERT_TRUE(m);
      EXPECT_EQ(m->header.id, i + 1);
    }
  };
  // Starts at 1 and stops before the size, so neither part is empty. Some cuts fall between the
  // two length bytes, others between a length and its message.
  for (size_t cut = 1; cut < stream_bytes.size(); ++cut) {
    check({{stream_bytes.substr(0, cut)}, {stream_bytes.substr(cut)}},
          "cut at " + std::to_string(cut));
  }
  std::vector<std::vector<std::string>> bytewise;
  // Here even the length takes two reads to complete.
  for (char c : stream_bytes) bytewise.push_back({std::string(1, c)});
  check(std::move(bytewise), "one byte per read");
}

TEST_F(StreamsTest, TCPWriterFraming) {
  // The recorder keeps calls apart, so the test sees not only the bytes but also that length and
  // message travel in one call.
  auto w = std::make_shared<RecordingWriter>();
  TCPWriter tw(w);
  EXPECT_EQ(RunCo(tw.WriteMessage(BufferOf(std::string(29, 'q')))), Error());
  ASSERT_EQ(w->calls.size(), 1u);
  // Length and message in one call, length first.
  EXPECT_EQ(w->calls[0],
            (std::vector<std::string>{std::string("\x00\x1d", 2), std::string(29, 'q')}));

  // Nothing at all for an empty or absent message, not even a zero length.
  EXPECT_EQ(RunCo(tw.WriteMessage(buf::Buffer::New())), Error());
  EXPECT_EQ(RunCo(tw.WriteMessage(buf::Buffer())), Error());
  EXPECT_EQ(w->calls.size(), 1u);

  // A message the length cannot describe is refused, not cut.
  buf::Buffer big = buf::Buffer::NewForMinWritable(70000);
  // Extend only sets the length, and the content does not matter: 70000 is above 65535, so the
  // writer has to refuse before it touches the stream.
  big.Extend(70000);
  EXPECT_EQ(RunCo(tw.WriteMessage(std::move(big))).Message(), "message size too large: 70000");
  EXPECT_EQ(w->calls.size(), 1u);

  // The buffers go with a failed write too (the fixture counts them).
  w->fail = errors::New("broken pipe");
  // The stream's own error comes back unchanged.
  EXPECT_EQ(RunCo(tw.WriteMessage(BufferOf("abc"))), w->fail);

  // The writer's own stream operations pass straight through.
  EXPECT_EQ(RunCo(tw.WriteMultiBuffer(testutil::MbOf({"raw"}))), w->fail);
  // A single entry and no length in front: raw buffers are not framed.
  EXPECT_EQ(w->calls.back(), (std::vector<std::string>{"raw"}));
  EXPECT_EQ(RunCo(tw.CloseWrite()), Error());
  EXPECT_EQ(w->close_writes, 1);
}

TEST_F(StreamsTest, TCPWriterToReader) {
  auto w = std::make_shared<RecordingWriter>();
  TCPWriter tw(w);
  const std::vector<std::string> msgs = {"first", std::string(8132, 'x'), "third"};
  for (const auto& m : msgs) {
    buf::Buffer b = buf::Buffer::NewForMinWritable(int32_t(m.size()));
    b.Write(testutil::BytesOf(m));
    EXPECT_EQ(RunCo(tw.WriteMessage(std::move(b))), Error());
  }
  // Each write call arrives as one read.
  std::vector<std::vector<std::string>> reads;
  // Joins the two buffers of a call, length and message, into one chunk. This relies on TCPWriter
  // putting exactly those two into each call.
  for (const auto& call : w->calls) reads.push_back({call[0] + call[1]});
  TCPReader r(std::make_shared<ScriptedReader>(std::move(reads)));
  auto [got, err] = ReadAll(r);
  EXPECT_EQ(got, msgs);
  EXPECT_EQ(err, errors::Eof());
}

// A stream whose read waits until it is interrupted.
class WaitingReader : public buf::Reader, public Interruptible {
 public:
  explicit WaitingReader(boost::asio::any_io_executor ex) : timer_(ex) {
    // The timer is set to a time that never comes, so only a cancel can end the wait.
    timer_.expires_at(boost::asio::steady_timer::time_point::max());
  }
  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    // With as_tuple the cancel arrives as an error code in the result and not as an exception, so
    // the coroutine goes on to return its own error.
    co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return Err(Interrupted());
  }
  void Interrupt() override {
    // A timer must not be used from two threads at once, and Interrupt is called from the test's
    // thread, so the cancel is posted to the timer's own executor.
    boost::asio::post(timer_.get_executor(), [this] { timer_.cancel(); });
  }
  static const Error& Interrupted() {
    // One shared error, so the test can compare the result with the very error that the read
    // returned.
    static const Error e = errors::New("interrupted");
    return e;
  }

 private:
  boost::asio::steady_timer timer_;
};

TEST_F(StreamsTest, TCPReaderInterruptEndsAPendingRead) {
  // Runs once for each way Interrupt can reach the stream: through the stream's own interface, and
  // through the callback given to the constructor.
  for (bool through_callback : {false, true}) {
    SCOPED_TRACE(through_callback ? "callback" : "Interruptible stream");
    testutil::IoThread io;
    auto strand = io.NewStrand();
    auto stream = std::make_shared<WaitingReader>(strand);
    std::shared_ptr<TCPReader> r;
    if (through_callback) {
      // A stream that cannot be interrupted itself, ended through the hook instead.
      struct Opaque : buf::Reader {
        // Only the wrapper is visible to the TCPReader; it is not Interruptible, so without the
        // callback Interrupt would do nothing.
        std::shared_ptr<WaitingReader> inner;
        boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
          return inner->ReadMultiBuffer();
        }
      };
      auto opaque = std::make_shared<Opaque>();
      opaque->inner = stream;
      r = std::make_shared<TCPReader>(opaque, [stream] { stream->Interrupt(); });
    } else {
      r = std::make_shared<TCPReader>(stream);
    }
    // Coroutine lambdas keep their captures in the lambda object, not in the frame: the reader
    // goes in as a parameter.
    auto read = [](std::shared_ptr<TCPReader> r) -> boost::asio::awaitable<Error> {
      auto m = co_await r->ReadMessage();
      // A read that succeeds gives an empty error, which the comparison with Interrupted() then
      // rejects.
      co_return m ? Error() : m.error();
    };
    auto pending = testutil::Start(strand, read(r));
    // Lets the read get as far as the timer. Without this, a result that is not ready would prove
    // nothing, and a cancel that came before the wait began would be lost and leave the read
    // hanging.
    io.Drain();
    EXPECT_FALSE(testutil::Ready(pending));
    r->Interrupt();
    EXPECT_EQ(pending.get(), WaitingReader::Interrupted());
    // The stream is declared after io and so destroyed before it; the thread has to be finished
    // while the stream still exists.
    io.Join();
  }
}

TEST_F(StreamsTest, TCPReaderCloseClosesTheStream) {
  auto stream = std::make_shared<ScriptedReader>(std::vector<std::vector<std::string>>{});
  stream->close_result = errors::New("close failed");
  TCPReader r(stream);
  // The stream's own result has to reach the caller, not a general success.
  EXPECT_EQ(r.Close(), stream->close_result);
  EXPECT_EQ(stream->closes, 1);
  // Neither operation needs the stream to support it.
  TCPReader plain(std::make_shared<PlainReader>());
  plain.Interrupt();
  EXPECT_EQ(plain.Close(), Error());
}

TEST_F(StreamsTest, UDPReaderHandsOutEachBufferBeforeReadingAgain) {
  auto stream = std::make_shared<ScriptedReader>(
      std::vector<std::vector<std::string>>{{"m1", "m2", "m3"}, {"m4"}});
  UDPReader r(stream);
  RunCo([&]() -> boost::asio::awaitable<void> {
    for (int i = 1; i <= 3; ++i) {
      auto m = co_await r.ReadMessage();
      // EXPECT and not ASSERT: a failing ASSERT uses a plain return, which a coroutine may not
      // contain. The check of m below then guards the access instead.
      EXPECT_TRUE(m);
      if (m) {
        EXPECT_EQ(Text(*m), "m" + std::to_string(i));
      }
      // Still one call after each of the first three messages: they came in a single read and are
      // served from the cache.
      EXPECT_EQ(stream->calls, 1);
    }
    auto m4 = co_await r.ReadMessage();
    EXPECT_TRUE(m4 && Text(*m4) == "m4");
    // The cache was empty, so the fourth message took a second read.
    EXPECT_EQ(stream->calls, 2);
    auto end = co_await r.ReadMessage();
    EXPECT_FALSE(end);
    if (!end) {
      EXPECT_EQ(end.error(), errors::Eof());
    }
  });
}

TEST_F(StreamsTest, UDPReaderCloseReleasesWhatIsLeft) {
  auto stream =
      std::make_shared<ScriptedReader>(std::vector<std::vector<std::string>>{{"m1", "m2", "m3"}});
  stream->close_result = errors::New("already closed");
  UDPReader r(stream);
  // One read moves all three messages into the cache and hands out the first.
  auto first = RunCo(r.ReadMessage());
  ASSERT_TRUE(first);
  EXPECT_EQ(Text(*first), "m1");
  // Two messages stay behind; Close gives them back (the fixture counts the buffers).
  EXPECT_EQ(r.Close(), stream->close_result);
  EXPECT_EQ(stream->closes, 1);
  UDPReader plain(std::make_shared<PlainReader>());
  EXPECT_EQ(plain.Close(), Error());
}

TEST_F(StreamsTest, UDPWriterWritesOneBufferPerMessage) {
  auto w = std::make_shared<RecordingWriter>();
  UDPWriter uw(w);
  EXPECT_EQ(RunCo(uw.WriteMessage(BufferOf("one"))), Error());
  EXPECT_EQ(RunCo(uw.WriteMessage(BufferOf("two"))), Error());
  // Two messages make two calls of one buffer each, with no length in front, since the buffer's
  // own bounds mark the message.
  EXPECT_EQ(w->calls, (std::vector<std::vector<std::string>>{{"one"}, {"two"}}));
}

// Plays both ends of a packet session: queued packets are handed out until none is left and then
// the end error comes back, while written packets are kept as text with their addresses.
class FakePackets : public udp::PacketReader, public udp::PacketWriter {
 public:
  boost::asio::awaitable<Result<udp::Packet>> ReadPacket() override {
    if (packets.empty()) co_return Err(end);
    udp::Packet p = std::move(packets.front());
    packets.pop_front();
    co_return p;
  }
  boost::asio::awaitable<Error> WritePacket(udp::Packet p) override {
    // The payload is copied as text before its buffer is released, so the record stays valid.
    written.push_back({Text(p.payload), p.source, p.target});
    p.payload.Release();
    co_return fail;
  }
  struct Written {
    std::string payload;
    net::Destination source;
    net::Destination target;
  };
  std::deque<udp::Packet> packets;
  std::vector<Written> written;
  Error end = errors::New("session closed");
  Error fail;
};

TEST_F(StreamsTest, PacketAdapters) {
  auto packets = std::make_shared<FakePackets>();
  const net::Destination asker = net::UDPDestination(net::ParseAddress("192.0.2.7"), 5353);
  const net::Destination server = net::UDPDestination(net::ParseAddress("198.51.100.1"), 53);
  // A packet is given as payload, source and target. The reader must hand on only the payload.
  packets->packets.push_back({BufferOf("query"), asker, server});

  PacketReaderToMessageReader r(packets);
  auto [got, err] = ReadAll(r);
  EXPECT_EQ(got, std::vector<std::string>{"query"});
  EXPECT_EQ(err, packets->end);

  // The adapter stamps each packet with the address given here, so the replies come from the
  // server's side.
  PackerWriterToMessageWriter w(server, packets);
  EXPECT_EQ(RunCo(w.WriteMessage(BufferOf("reply"))), Error());
  packets->fail = errors::New("refused");
  EXPECT_EQ(RunCo(w.WriteMessage(BufferOf("again"))), packets->fail);
  // The refused packet is recorded as well: the fake notes the packet first and then returns its
  // error.
  ASSERT_EQ(packets->written.size(), 2u);
  EXPECT_EQ(packets->written[0].payload, "reply");
  EXPECT_EQ(packets->written[0].source.NetAddr(), server.NetAddr());
  // The adapter leaves the target unset, which shows as an invalid destination.
  EXPECT_FALSE(packets->written[0].target.IsValid());
}

TEST(RootDomainTest, LastTwoLabels) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.b.c.", "b.c"},
      {"d.a.b.c", "b.c"},
      {"b.c.", "b.c"},
      {"b.c", "b.c"},
      {"www.example.co.uk", "co.uk"},
      {"example.co.uk.", "co.uk"},
      {"localhost", "localhost"},
      {"localhost.", "localhost"},
      {"", ""},
      {".", ""},
      {"a.b.c..", "c."},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(RootDomain(in), want) << in;
  }
}

}  // namespace
}  // namespace quarl::dnsio
