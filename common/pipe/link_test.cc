/*
 * Tests links and LinkConn with coroutines on an I/O thread while the test thread plays the other
 * party. Calls that should finish by themselves go through io.Run; calls that may block are
 * started on their own strand, and io.Drain lets them reach their wait before the test acts on
 * them. Several tests use limits of a few bytes, so that a single write puts a pipe over its
 * limit.
 */
#include "common/pipe/link.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"

namespace quarl::pipe {
namespace {

using buf::MultiBuffer;
using testutil::Bytes;
using testutil::FromText;
using testutil::Ready;
using testutil::Start;
using testutil::Text;
using namespace std::chrono_literals;

class LinkTest : public testutil::IoThreadTest {};

TEST_F(LinkTest, WhatOneEndWritesTheOtherReads) {
  auto [a, b] = NewLinks(8192, false);
  EXPECT_FALSE(io.Run(a->WriteMultiBuffer(FromText("ping"))));
  EXPECT_FALSE(io.Run(b->WriteMultiBuffer(FromText("pong"))));
  EXPECT_EQ(Text(*io.Run(b->ReadMultiBuffer())), "ping");
  EXPECT_EQ(Text(*io.Run(a->ReadMultiBuffer())), "pong");
}

// One end has a reader waiting for data and a writer waiting for room; interrupting the link from
// the other side (another thread) wakes both with the error at once.
TEST_F(LinkTest, InterruptWakesBlockedReaderAndWriterAtOnce) {
  auto [a, b] = NewLinks(16, false);
  EXPECT_FALSE(io.Run(a->WriteMultiBuffer(Bytes(100))));  // fills a -> b past its limit
  auto reader = Start(io.NewStrand(), a->ReadMultiBuffer());
  // The 100 bytes were taken because the pipe was empty; now 100 > 16, so even one more byte has
  // to wait.
  auto writer = Start(io.NewStrand(), a->WriteMultiBuffer(Bytes(1)));
  io.Drain();
  ASSERT_FALSE(Ready(reader));
  ASSERT_FALSE(Ready(writer));
  Error cause = errors::New("dispatcher gave up");
  b->Interrupt(cause);
  // The bounded wait turns a lost wake-up into a test failure instead of a hang.
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reader.get().error(), cause);
  EXPECT_EQ(writer.get(), cause);
  // Later calls on both ends get it too.
  EXPECT_EQ(io.Run(b->ReadMultiBuffer()).error(), cause);
  EXPECT_EQ(io.Run(b->WriteMultiBuffer(Bytes(1))), cause);
  EXPECT_EQ(io.Run(a->ReadMultiBuffer()).error(), cause);
}

TEST_F(LinkTest, InterruptWithoutErrorIsClosedPipe) {
  auto [a, b] = NewLinks(16, false);
  a->Interrupt();
  EXPECT_EQ(io.Run(b->ReadMultiBuffer()).error(), ErrClosedPipe());
}

TEST_F(LinkTest, CloseLetsOtherEndDrainThenEof) {
  auto [a, b] = NewLinks(8192, false);
  EXPECT_FALSE(io.Run(a->WriteMultiBuffer(FromText("last words"))));
  auto blocked_on_a = Start(io.NewStrand(), a->ReadMultiBuffer());
  io.Drain();
  EXPECT_FALSE(a->Close());
  // a's own pending read ends too.
  EXPECT_EQ(blocked_on_a.get().error(), errors::Eof());
  EXPECT_EQ(Text(*io.Run(b->ReadMultiBuffer())), "last words");
  EXPECT_EQ(io.Run(b->ReadMultiBuffer()).error(), errors::Eof());
  // Closing an end shuts both directions, so b cannot write either, unlike after CloseWrite.
  EXPECT_EQ(io.Run(b->WriteMultiBuffer(FromText("x"))), ErrClosedPipe());
  EXPECT_EQ(io.Run(a->WriteMultiBuffer(FromText("x"))), ErrClosedPipe());
}

TEST_F(LinkTest, CloseWriteIsHalfClose) {
  auto [a, b] = NewLinks(8192, false);
  EXPECT_FALSE(io.Run(a->CloseWrite()));
  EXPECT_EQ(io.Run(b->ReadMultiBuffer()).error(), errors::Eof());
  EXPECT_FALSE(io.Run(b->WriteMultiBuffer(FromText("reply"))));
  EXPECT_EQ(Text(*io.Run(a->ReadMultiBuffer())), "reply");
}

TEST_F(LinkTest, DiscardLinkDropsOverflow) {
  auto [a, b] = NewLinks(10, true);
  // Eleven bytes pass a limit of 10 because the pipe was empty. The next write finds 11 > 10 and
  // is dropped, yet still reports success.
  EXPECT_FALSE(io.Run(a->WriteMultiBuffer(FromText("0123456789A"))));
  EXPECT_FALSE(io.Run(a->WriteMultiBuffer(FromText("lost"))));
  EXPECT_EQ(Text(*io.Run(b->ReadMultiBuffer())), "0123456789A");
}

TEST_F(LinkTest, LinkDeadlines) {
  // The deadlines pass by advancing this clock, so the test does not sleep through them.
  clock::ManualTime time;
  auto [a, b] = NewLinks(4, false);
  EXPECT_FALSE(a->SetReadDeadline(clock::Now() + 1min));
  auto reader = Start(io.NewStrand(), a->ReadMultiBuffer());
  // Five bytes put the pipe over its limit of 4, so the one-byte write below waits until its
  // deadline.
  EXPECT_FALSE(io.Run(a->WriteMultiBuffer(Bytes(5))));
  EXPECT_FALSE(a->SetWriteDeadline(clock::Now() + 1min));
  auto writer = Start(io.NewStrand(), a->WriteMultiBuffer(Bytes(1)));
  io.Drain();
  time.Advance(2min);
  EXPECT_TRUE(buf::IsTimeout(reader.get().error()));
  EXPECT_TRUE(buf::IsTimeout(writer.get()));
  auto timed = io.Run(b->ReadMultiBufferTimeout(1s));  // data is there
  ASSERT_TRUE(timed);
  // Still 5, not 6: the write that timed out left nothing behind.
  EXPECT_EQ(timed->Len(), 5);
}

TEST_F(LinkTest, DroppedEndIsClosedAndKeepsPipesForTheOther) {
  std::weak_ptr<Link> weak;
  {
    auto [a, b] = NewLinks(16, false);
    // Watches b without holding it, to show at the end that nothing, finished reads included,
    // still refers to it.
    weak = b;
    EXPECT_FALSE(io.Run(a->WriteMultiBuffer(FromText("to b"))));
    auto waiting = Start(io.NewStrand(), b->ReadMultiBuffer());  // drains "to b" at once
    EXPECT_EQ(Text(*waiting.get()), "to b");
    auto blocked = Start(io.NewStrand(), b->ReadMultiBuffer());
    io.Drain();
    ASSERT_FALSE(Ready(blocked));
    EXPECT_FALSE(io.Run(a->WriteMultiBuffer(FromText("last"))));
    EXPECT_EQ(Text(*blocked.get()), "last");
    auto next = Start(io.NewStrand(), b->ReadMultiBuffer());
    io.Drain();
    ASSERT_FALSE(Ready(next));
    // Dropping the last reference runs the deleter from NewLinks, which closes both pipes; b's
    // pending read then sees the end of the stream.
    a.reset();  // never closed by its owner
    EXPECT_EQ(next.get().error(), errors::Eof());
    EXPECT_EQ(io.Run(b->WriteMultiBuffer(FromText("q"))), ErrClosedPipe());
    EXPECT_FALSE(weak.expired());
  }
  EXPECT_TRUE(weak.expired());
}

// Reads once and returns the text, or the error's message in angle brackets, so one comparison
// covers both outcomes.
std::string ReadText(testutil::IoThread& io, LinkConn& c, size_t room) {
  std::string s(room, '\0');
  auto n = io.Run(c.Read(std::as_writable_bytes(std::span(s))));
  if (!n) return "<" + n.error().Message() + ">";
  s.resize(*n);
  return s;
}

TEST_F(LinkTest, LinkConnStreamReadsSplitAcrossWrites) {
  auto [a, b] = NewLinks(8192, false);
  LinkConn conn(a, net::TCPDestination(net::Address::LocalHostIP(), 1),
                net::TCPDestination(net::Address::LocalHostIP(), 2), false);
  EXPECT_FALSE(io.Run(b->WriteMultiBuffer(FromText("abc"))));
  EXPECT_FALSE(io.Run(b->WriteMultiBuffer(FromText("def"))));
  // The six bytes are one stream: a read of 4 takes "abc" and the "d" of the next write, leaving
  // "ef" pending.
  EXPECT_EQ(ReadText(io, conn, 4), "abcd");
  EXPECT_EQ(ReadText(io, conn, 4), "ef");
  std::string_view out = "written";
  auto n = io.Run(conn.Write(std::as_bytes(std::span(out))));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, out.size());
  EXPECT_EQ(Text(*io.Run(b->ReadMultiBuffer())), "written");
  EXPECT_EQ(conn.RemoteAddr().port.Value(), 2);
  EXPECT_FALSE(conn.Close());
  EXPECT_EQ(io.Run(b->ReadMultiBuffer()).error(), errors::Eof());
  EXPECT_EQ(ReadText(io, conn, 4), "<EOF>");
}

TEST_F(LinkTest, LinkConnUdpReadsOneBufferAtATime) {
  auto [a, b] = NewLinks(8192, false);
  LinkConn conn(a, {}, {}, true);
  MultiBuffer two;
  // Moves the buffer out of a temporary, so each text stays a separate buffer within a single
  // write.
  two.PushBack(std::move(FromText("first").Front()));
  two.PushBack(std::move(FromText("second-datagram").Front()));
  EXPECT_FALSE(io.Run(b->WriteMultiBuffer(std::move(two))));
  EXPECT_EQ(ReadText(io, conn, 100), "first");
  // A reader with less room gets the start of the datagram; the rest is dropped.
  EXPECT_EQ(ReadText(io, conn, 6), "second");
  EXPECT_FALSE(io.Run(b->WriteMultiBuffer(FromText("third"))));
  // Getting "third" here shows that "-datagram", the 9 bytes cut off above, was not kept.
  auto mb = io.Run(conn.ReadMultiBuffer());
  ASSERT_TRUE(mb);
  EXPECT_EQ(mb->Size(), 1u);
  EXPECT_EQ(Text(*mb), "third");
  // Each write is one buffer, even when larger than a pooled one.
  std::string big(20000, 'z');
  // These 20000 bytes exceed the link's limit of 8192 but are taken whole, since the pipe is
  // empty.
  EXPECT_TRUE(io.Run(conn.Write(std::as_bytes(std::span(big)))));
  auto got = io.Run(b->ReadMultiBuffer());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Size(), 1u);
  EXPECT_EQ(got->Len(), 20000);
  std::string huge(70000, 'h');
  // 70000 is over the datagram maximum of 65535, so Write refuses before it allocates a buffer or
  // reaches the link.
  EXPECT_FALSE(io.Run(conn.Write(std::as_bytes(std::span(huge)))));
}

}  // namespace
}  // namespace quarl::pipe
