#pragma once

// Test doubles of the stream interfaces: scripted readers, recording writers. The converters and
// the coroutine runner are common/testutil's; the names below keep the stream tests reading as
// before.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "common/buf/io.h"
#include "common/buf/multi_buffer.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"

namespace quarl::buf::testing {

using testutil::BufferOf;
using testutil::BytesOf;
using testutil::LeakCheck;
using testutil::MbOf;
using testutil::RunCo;

inline std::string StringOf(const Buffer& b) { return testutil::Text(b); }
inline std::string StringOf(const MultiBuffer& mb) { return testutil::Text(mb); }

// A buffer reader that serves scripted reads: text parts become one MultiBuffer each (a part list
// per read), an error ends the script; after the script it returns `end` (EOF by default).
class ScriptReader : public Reader {
 public:
  struct Step {
    std::vector<std::string> parts;
    Error err;
  };
  explicit ScriptReader(std::deque<Step> steps, Error end = errors::Eof())
      : steps_(std::move(steps)), end_(std::move(end)) {}
  boost::asio::awaitable<Result<MultiBuffer>> ReadMultiBuffer() override {
    ++reads;
    if (steps_.empty()) co_return Err(end_);
    Step s = std::move(steps_.front());
    steps_.pop_front();
    if (s.err) co_return Err(s.err);
    MultiBuffer mb;
    for (auto& p : s.parts) mb.PushBack(BufferOf(p));
    co_return mb;
  }
  int reads = 0;

 private:
  std::deque<Step> steps_;
  Error end_;
};

// A buffer writer that records what it is given: each write as text, and the number of buffers.
// With `fail_at` >= 0 the write of that index fails with `err`.
class RecordWriter : public Writer {
 public:
  boost::asio::awaitable<Error> WriteMultiBuffer(MultiBuffer mb) override {
    int i = int(writes.size());
    if (i == fail_at) co_return err;  // mb is released here
    writes.push_back(StringOf(mb));
    buffer_counts.push_back(mb.Size());
    co_return Error();
  }
  boost::asio::awaitable<Error> CloseWrite() override {
    ++close_writes;
    co_return Error();
  }
  std::string All() const {
    std::string out;
    for (auto& w : writes) out += w;
    return out;
  }
  std::vector<std::string> writes;
  std::vector<size_t> buffer_counts;
  int close_writes = 0;
  int fail_at = -1;
  Error err = errors::New("write failed");
};

// A byte reader over fixed text, in chunks of at most `chunk` bytes, then `end`.
class TextReader : public ByteReader {
 public:
  explicit TextReader(std::string text, size_t chunk = SIZE_MAX, Error end = errors::Eof())
      : text_(std::move(text)), chunk_(chunk), end_(std::move(end)) {}
  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override {
    if (pos_ == text_.size()) co_return Err(end_);
    size_t n = std::min({dst.size(), chunk_, text_.size() - pos_});
    std::memcpy(dst.data(), text_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

 private:
  std::string text_;
  size_t chunk_;
  Error end_;
  size_t pos_ = 0;
};

// A byte writer that appends to a string; with `fail_after` >= 0 the write after that many writes
// fails.
class TextWriter : public ByteWriter {
 public:
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override {
    if (fail_after >= 0 && int(writes) == fail_after) co_return Err(errors::New("broken"));
    ++writes;
    text.append(reinterpret_cast<const char*>(src.data()), src.size());
    co_return src.size();
  }
  std::string text;
  size_t writes = 0;
  int fail_after = -1;
};

}  // namespace quarl::buf::testing
