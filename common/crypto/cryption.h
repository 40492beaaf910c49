#pragma once

// A stream cipher applied to a byte stream as it is read or written.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <span>

#include "common/buf/io.h"
#include "common/crypto/cipher.h"

namespace quarl::crypto {

class CryptionReader final : public buf::ByteReader {
 public:
  CryptionReader(std::shared_ptr<StreamCipher> stream, std::shared_ptr<buf::ByteReader> reader)
      : stream_(std::move(stream)), reader_(std::move(reader)) {}
  // Reads from the inner reader and applies the key stream to the bytes that came.
  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override;

 private:
  std::shared_ptr<StreamCipher> stream_;
  std::shared_ptr<buf::ByteReader> reader_;
};

class CryptionWriter final : public buf::Writer, public buf::ByteWriter {
 public:
  CryptionWriter(std::shared_ptr<StreamCipher> stream, std::shared_ptr<buf::ByteWriter> writer);

  // Writes all of `src` through the key stream (the caller's bytes are left as they were).
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override;
  // Applies the key stream to every buffer in place, in order, and hands them on.
  boost::asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override;
  boost::asio::awaitable<Error> CloseWrite() override { co_return Error(); }

 private:
  std::shared_ptr<StreamCipher> stream_;
  std::shared_ptr<buf::ByteWriter> writer_;
  std::shared_ptr<buf::Writer> buf_writer_;
};

std::shared_ptr<CryptionReader> NewCryptionReader(std::shared_ptr<StreamCipher> stream,
                                                  std::shared_ptr<buf::ByteReader> reader);
std::shared_ptr<CryptionWriter> NewCryptionWriter(std::shared_ptr<StreamCipher> stream,
                                                  std::shared_ptr<buf::ByteWriter> writer);

}  // namespace quarl::crypto
