#pragma once

// Text and buffer converters for tests, and fixtures that check every pooled buffer went back.

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/buf/buffer.h"
#include "common/buf/multi_buffer.h"
#include "common/testutil/testutil.h"

namespace quarl::testutil {

// "05 01 00" -> the three bytes; anything that is not a hex digit is skipped, so spaces and
// punctuation may group the bytes.
inline std::string TextOfHex(std::string_view hex) {
  std::string out;
  int nibble = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      continue;
    }
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(char(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

inline std::span<const std::byte> BytesOf(std::string_view s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

// One buffer holding `s` (which must fit in one).
inline buf::Buffer BufferOf(std::string_view s) {
  buf::Buffer b = buf::Buffer::NewForMinWritable(int32_t(s.size()));
  b.Write(BytesOf(s));
  return b;
}

// One buffer per part.
inline buf::MultiBuffer MbOf(std::initializer_list<std::string_view> parts) {
  buf::MultiBuffer mb;
  for (auto p : parts) mb.PushBack(BufferOf(p));
  return mb;
}

// `s` in as many pooled buffers as it needs.
inline buf::MultiBuffer FromText(std::string_view s) {
  return buf::MergeBytes(buf::MultiBuffer(), BytesOf(s));
}

// `n` bytes, each `fill`.
inline buf::MultiBuffer Bytes(size_t n, uint8_t fill = 'x') {
  std::vector<std::byte> v(n, std::byte{fill});
  return buf::MergeBytes(buf::MultiBuffer(), v);
}

inline std::string Text(const buf::Buffer& b) {
  auto s = b.Bytes();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

inline std::string Text(const buf::MultiBuffer& mb) {
  std::string s(mb.Len(), '\0');
  mb.Copy(std::as_writable_bytes(std::span(s)));
  return s;
}

// Checks in TearDown that every buffer made during a test went back to its pool.
class LeakCheck : public ::testing::Test {
 protected:
  void SetUp() override { live_ = buf::LiveCount(); }
  void TearDown() override { EXPECT_EQ(buf::LiveCount(), live_) << "buffers leaked"; }
  int64_t live_ = 0;
};

// The same for code that runs on `io`, an io_context served by a thread of its own (the test
// thread then acts as another strand). TearDown joins the thread before counting, so every task
// has ended and let go of its buffers; a task still waiting then hangs the test instead of leaking.
class IoThreadTest : public LeakCheck {
 protected:
  explicit IoThreadTest(unsigned threads = 1) : io(threads) {}
  void TearDown() override {
    io.Join();
    LeakCheck::TearDown();
  }
  IoThread io;
};

}  // namespace quarl::testutil
