/*
 * Runs bytes through a stateful key stream as they pass between a caller and an inner reader or
 * writer. Reads are transformed in place after they arrive, writes before they leave. Both write
 * paths draw on one cipher and end at one inner writer, so calls must follow stream order and not
 * overlap.
 */
#include "common/crypto/cryption.h"

#include <algorithm>

#include "common/buf/writer.h"
#include "common/bytespool/bytespool.h"

namespace quarl::crypto {

boost::asio::awaitable<Result<size_t>> CryptionReader::Read(std::span<std::byte> dst) {
  auto res = co_await reader_->Read(dst);
  // Only bytes that arrived use up key stream; an error or a zero count leaves its position alone.
  if (res && *res > 0) {
    std::span<std::byte> got = dst.first(*res);
    stream_->XORKeyStream(got, got);
  }
  co_return res;
}

// writer_ is declared before buf_writer_, so it takes its copy before the pointer is moved away.
CryptionWriter::CryptionWriter(std::shared_ptr<StreamCipher> stream,
                               std::shared_ptr<buf::ByteWriter> writer)
    : stream_(std::move(stream)), writer_(writer), buf_writer_(buf::NewWriter(std::move(writer))) {}

boost::asio::awaitable<Result<size_t>> CryptionWriter::Write(std::span<const std::byte> src) {
  // The bytes given are the caller's and read-only, so the key stream goes into a scratch block,
  // one block's worth at a time.
  bytespool::Block scratch(std::min(src.size(), bytespool::kClasses[2]));
  const size_t step = scratch.Bytes().size();
  for (size_t done = 0; done < src.size();) {
    // With a step of 4, 10 bytes go out as 4, 4 and 2.
    const size_t n = std::min(step, src.size() - done);
    std::span<std::byte> out = scratch.Bytes().first(n);
    stream_->XORKeyStream(out, src.subspan(done, n));
    // On failure the key stream is already past this piece, so repeating the call would not line
    // up.
    if (Error e = co_await buf::WriteAllBytes(*writer_, out)) co_return Err(e);
    done += n;
  }
  co_return src.size();
}

boost::asio::awaitable<Error> CryptionWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  for (buf::Buffer& b : mb) {
    std::span<std::byte> bytes = b.Bytes();
    if (!bytes.empty()) stream_->XORKeyStream(bytes, bytes);
  }
  co_return co_await buf_writer_->WriteMultiBuffer(std::move(mb));
}

std::shared_ptr<CryptionReader> NewCryptionReader(std::shared_ptr<StreamCipher> stream,
                                                  std::shared_ptr<buf::ByteReader> reader) {
  return std::make_shared<CryptionReader>(std::move(stream), std::move(reader));
}

std::shared_ptr<CryptionWriter> NewCryptionWriter(std::shared_ptr<StreamCipher> stream,
                                                  std::shared_ptr<buf::ByteWriter> writer) {
  return std::make_shared<CryptionWriter>(std::move(stream), std::move(writer));
}

}  // namespace quarl::crypto
