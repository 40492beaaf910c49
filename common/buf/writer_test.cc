/*
 * Runs the writers over in-memory sinks and compares the text that arrived with the number of
 * writes it took. The write counts matter as much as the text: they show when bytes are gathered,
 * when buffers go out one by one and when nothing is written at all. Most operations run to their
 * end through RunCo before the next one starts. The overlap test drives its own io_context
 * instead, so that one operation can be held at a gate while a second starts on the same writer.
 * The fixture counts failed debug checks throughout.
 */
#include "common/buf/writer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "common/buf/test_util.h"
#include "common/errors/check.h"

namespace quarl::buf {
namespace {

using testing::BytesOf;
using testing::MbOf;
using testing::RecordWriter;
using testing::RunCo;
using testing::StringOf;
using testing::TextReader;
using testing::TextWriter;

// Counts failed debug checks instead of aborting, and expects none unless a test says otherwise:
// the sequential tests below then also show that one operation calling another inside the writer
// (CloseWrite flushing, a buffer write filling the held buffer) is not taken for an overlap.
class WriterTest : public testing::LeakCheck {
 protected:
  // Static because CountFailure is a static function with no fixture object to reach. The count
  // therefore outlives a test, and SetUp has to zero it.
  static inline std::atomic<int> check_failures{0};
  static void CountFailure(const char*, const char*, int) { check_failures++; }

  void SetUp() override {
    testing::LeakCheck::SetUp();
    check_failures = 0;
    previous_ = errors::SetCheckHandler(&CountFailure);
  }
  // Puts the earlier handler back before the count is compared, so a check that fails in the base
  // class's teardown goes to that handler and is not counted here.
  void TearDown() override {
    errors::SetCheckHandler(previous_);
    EXPECT_EQ(check_failures.load(), expected_failures_) << "failed debug checks";
    testing::LeakCheck::TearDown();
  }
  int expected_failures_ = 0;

 private:
  errors::CheckHandler previous_ = nullptr;
};

TEST_F(WriterTest, WriteMultiBufferOneWritePerBufferAndRestOnError) {
  TextWriter w;
  auto [rest, err] = RunCo([&] { return buf::WriteMultiBuffer(w, MbOf({"a", "", "bc"})); });
  EXPECT_FALSE(err);
  EXPECT_EQ(rest.Size(), 0u);
  EXPECT_EQ(w.text, "abc");
  EXPECT_EQ(w.writes, 2u);  // the empty buffer is only released

  // The first write succeeds and the second fails. The returned rest begins with the buffer whose
  // write failed, so it is "bc" and not just "c".
  TextWriter broken;
  broken.fail_after = 1;
  auto [rest2, err2] = RunCo([&] { return buf::WriteMultiBuffer(broken, MbOf({"a", "b", "c"})); });
  EXPECT_EQ(err2.Message(), "broken");
  EXPECT_EQ(StringOf(rest2), "bc");
  EXPECT_EQ(broken.text, "a");
}

TEST_F(WriterTest, NewWriterKeepsBufferWritersAndWrapsByteWriters) {
  // Is both a buffer writer and a byte writer, so NewWriter must return the object itself and not
  // wrap it. The cast below gives the address of its Writer base, which is what NewWriter returns.
  struct Both : RecordWriter, ByteWriter {
    boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> s) override {
      co_return s.size();
    }
  };
  auto both = std::make_shared<Both>();
  EXPECT_EQ(NewWriter(both).get(), static_cast<Writer*>(both.get()));
  auto text = std::make_shared<TextWriter>();
  auto w = NewWriter(text);
  EXPECT_FALSE(RunCo([&] { return w->WriteMultiBuffer(MbOf({"x", "yz"})); }));
  EXPECT_EQ(text->writes, 2u);  // one write per buffer
  // The limit counts writes over the life of the stream: two were made above, so the next one
  // fails.
  text->fail_after = 2;
  EXPECT_EQ(RunCo([&] { return w->WriteMultiBuffer(MbOf({"1"})); }).Message(), "broken");
}

TEST_F(WriterTest, BufferedWriterGathersUntilFullOrUnbuffered) {
  auto inner = std::make_shared<RecordWriter>();
  BufferedWriter bw(inner);
  EXPECT_TRUE(bw.IsBuffered());
  // The three pieces come to 4 + 2 + 5 = 11 bytes and fit in the held buffer, so nothing reaches
  // the inner writer. Unwrapping has to wait, since a caller writing to the inner writer now would
  // overtake those bytes.
  ASSERT_TRUE(RunCo([&] { return bw.Write(BytesOf("head")); }));
  EXPECT_FALSE(RunCo([&] { return bw.WriteMultiBuffer(MbOf({"er", "-body"})); }));
  EXPECT_TRUE(inner->writes.empty());
  EXPECT_EQ(bw.OkayToUnwrapWriter(), Unwrap::kNotYet);
  // Turning buffering off writes what is held in one write, then passes writes through.
  EXPECT_FALSE(RunCo([&] { return bw.SetBuffered(false); }));
  EXPECT_EQ(inner->writes, (std::vector<std::string>{"header-body"}));
  EXPECT_EQ(bw.OkayToUnwrapWriter(), Unwrap::kNow);
  EXPECT_FALSE(RunCo([&] { return bw.WriteMultiBuffer(MbOf({"a", "b"})); }));
  EXPECT_EQ(inner->writes.back(), "ab");
  // Both buffers arrive in one inner write: passing through keeps the MultiBuffer whole and does
  // not split it into a write per buffer.
  EXPECT_EQ(inner->buffer_counts.back(), 2u);
}

TEST_F(WriterTest, BufferedWriterWritesEachFullBuffer) {
  auto inner = std::make_shared<RecordWriter>();
  BufferedWriter bw(inner);
  // Fills the held buffer exactly twice and leaves 10 bytes over. The two full buffers are written
  // at once, and the remainder stays held until CloseWrite.
  std::string big(kWritable * 2 + 10, 'b');
  auto n = RunCo([&] { return bw.Write(BytesOf(big)); });
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, big.size());
  EXPECT_EQ(inner->writes.size(), 2u);
  EXPECT_FALSE(RunCo([&] { return bw.CloseWrite(); }));  // flushes the last 10 bytes first
  EXPECT_EQ(inner->All(), big);
  EXPECT_EQ(inner->close_writes, 1);
}

TEST_F(WriterTest, BufferedWriterReportsInnerFailure) {
  auto inner = std::make_shared<RecordWriter>();
  // The very first inner write fails. The byte write still succeeds because it only fills the held
  // buffer, so the error comes out later, from the call that writes the held bytes.
  inner->fail_at = 0;
  BufferedWriter bw(inner);
  ASSERT_TRUE(RunCo([&] { return bw.Write(BytesOf("x")); }));
  EXPECT_EQ(RunCo([&] { return bw.SetBuffered(false); }).Message(), "write failed");
}

// An inner writer whose writes wait at a gate until the test opens it, so that a second operation
// can start while the first one is suspended inside the BufferedWriter.
class GateWriter : public RecordWriter {
 public:
  explicit GateWriter(boost::asio::any_io_executor ex)
      : gate_(ex, boost::asio::steady_timer::time_point::max()) {}
  // Counts the entry before waiting, so the test can see that a write has reached the gate.
  // Cancelling the timer ends the wait with an error code; as_tuple returns that code as a value
  // where plain use_awaitable would throw.
  boost::asio::awaitable<Error> WriteMultiBuffer(MultiBuffer mb) override {
    ++entered;
    if (closed_) co_await gate_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return co_await RecordWriter::WriteMultiBuffer(std::move(mb));
  }
  // Clears the flag so that later writes pass without waiting, and cancels the timer to wake the
  // writes already at the gate.
  void Open() {
    closed_ = false;
    gate_.cancel();
  }
  int entered = 0;

 private:
  boost::asio::steady_timer gate_;  // never runs out: only Open ends the wait
  bool closed_ = true;
};

TEST_F(WriterTest, BufferedWriterCatchesASecondOperationWhileOneIsUnderWay) {
  if (!KIVO_DEBUG_CHECKS_ON) GTEST_SKIP() << "built with KIVO_NO_DEBUG_CHECKS";
  using Op = std::function<boost::asio::awaitable<Error>(BufferedWriter&)>;
  struct Case {
    const char* name;
    Op second;
  } cases[] = {
      {"byte write",
       [](BufferedWriter& bw) -> boost::asio::awaitable<Error> {
         // Write returns a Result<size_t>; ErrorOf reduces it to the Error that Op returns.
         co_return ErrorOf(co_await bw.Write(BytesOf("b")));
       }},
      {"buffer write", [](BufferedWriter& bw) { return bw.WriteMultiBuffer(MbOf({"b"})); }},
      {"flush", [](BufferedWriter& bw) { return bw.Flush(); }},
      {"set buffered", [](BufferedWriter& bw) { return bw.SetBuffered(false); }},
      {"close write", [](BufferedWriter& bw) { return bw.CloseWrite(); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    check_failures = 0;
    boost::asio::io_context ctx;
    auto inner = std::make_shared<GateWriter>(ctx.get_executor());
    BufferedWriter bw(inner);
    // The lambda has a name because its coroutine reaches the captures through the lambda object,
    // which must live until ctx.run() returns.
    auto test = [&]() -> boost::asio::awaitable<void> {
      // With buffering off, the write below goes straight to the inner writer. Nothing is held
      // yet, so this call makes no inner write and does not stop at the gate, as the count of 1
      // below confirms.
      co_await bw.SetBuffered(false);
      // The first write waits at the gate inside the inner writer while the second one starts.
      boost::asio::co_spawn(ctx, bw.WriteMultiBuffer(MbOf({"a"})), boost::asio::detached);
      // Queues the rest of this coroutine behind the spawned one, which has run up to the gate by
      // the time this one resumes.
      co_await boost::asio::post(ctx, boost::asio::use_awaitable);
      EXPECT_EQ(inner->entered, 1);
      EXPECT_EQ(check_failures.load(), 0);
      boost::asio::co_spawn(ctx, c.second(bw), boost::asio::detached);
      co_await boost::asio::post(ctx, boost::asio::use_awaitable);
      EXPECT_EQ(check_failures.load(), 1);
      inner->Open();
    };
    boost::asio::co_spawn(ctx, test(), boost::asio::detached);
    ctx.run();
    // Once both have ended the writer is free again: a later write is no overlap.
    EXPECT_FALSE(RunCo([&] { return bw.WriteMultiBuffer(MbOf({"c"})); }));
    // Still 1, so neither of the overlapping operations left the writer marked as in use.
    EXPECT_EQ(check_failures.load(), 1);
    EXPECT_EQ(inner->writes.back(), "c");
  }
  // The failure counted in the last case was provoked on purpose; TearDown would otherwise compare
  // it with the expected 0.
  check_failures = 0;
}

TEST_F(WriterTest, MultiLengthPacketWriterPrefixesLengthsInHeadroom) {
  auto inner = std::make_shared<RecordWriter>();
  MultiLengthPacketWriter w(inner);
  EXPECT_FALSE(RunCo([&] { return w.WriteMultiBuffer(MbOf({"ab", "", "cde"})); }));
  ASSERT_EQ(inner->writes.size(), 1u);
  // The length 9 is given because the text holds zero bytes: 2 + 2 for "ab" and 2 + 3 for "cde".
  // The literal is split after each length because a hex escape takes in all hex digits that
  // follow, and a, b and c are such digits.
  EXPECT_EQ(inner->writes[0], std::string("\x00\x02"
                                          "ab\x00\x03"
                                          "cde",
                                          9));
  EXPECT_EQ(inner->buffer_counts[0], 2u);
  EXPECT_FALSE(RunCo([&] { return w.WriteMultiBuffer(MbOf({"", ""})); }));
  EXPECT_EQ(inner->writes.size(), 1u);  // nothing left to write
  EXPECT_FALSE(RunCo([&] { return w.CloseWrite(); }));
  EXPECT_EQ(inner->close_writes, 1);

  // 70000 is above 65535, the largest length two bytes can hold, so the write must return an
  // error.
  Buffer huge = Buffer::NewForMinWritable(70000);
  huge.Extend(70000);
  EXPECT_TRUE(RunCo([&] { return w.WriteMultiBuffer(MultiBuffer(std::move(huge))); }));
}

TEST_F(WriterTest, NoOpWriter) {
  NoOpWriter w;
  EXPECT_FALSE(RunCo([&] { return w.WriteMultiBuffer(MbOf({"gone"})); }));
  TextReader r(std::string(20000, 'p').append("tail"), 7000);
  // Must consume exactly 20000 bytes and no more: the read after it still finds "tail".
  EXPECT_FALSE(RunCo([&] { return w.ReadFullFrom(r, 20000); }));
  std::byte rest[4];
  auto n = RunCo([&] { return r.Read(rest); });
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rest), *n), "tail");
  TextReader shortr("abc");
  EXPECT_EQ(RunCo([&] { return w.ReadFullFrom(shortr, 10); }).Message(), "unexpected EOF");
}

TEST_F(WriterTest, WriteAllBytesLoopsOnShortWrites) {
  // Takes at most 3 bytes per call, so the 10 bytes need four writes of 3, 3, 3 and 1.
  struct Short : ByteWriter {
    std::string text;
    boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> s) override {
      size_t n = std::min<size_t>(s.size(), 3);
      text.append(reinterpret_cast<const char*>(s.data()), n);
      co_return n;
    }
  } w;
  EXPECT_FALSE(RunCo([&] { return WriteAllBytes(w, BytesOf("0123456789")); }));
  EXPECT_EQ(w.text, "0123456789");
}

}  // namespace
}  // namespace quarl::buf
