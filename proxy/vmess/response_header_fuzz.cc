// Hostile response headers into a client session, and hostile command data into the command
// decoder: none may crash, read out of bounds, hang or keep a buffer. The first byte picks the
// header form (bit 0: sealed, else legacy) and whether the rest is sent as the server would seal
// it (bit 1), so that the fuzzer reaches the checks behind the decryption; with bit 2 the first
// plaintext byte is set to the session's check byte. The second byte is the command id given to
// the command decoder together with the rest.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/buf/buffer.h"
#include "common/buf/test_util.h"
#include "proxy/vmess/encoding.h"
#include "proxy/vmess/testing.h"

namespace {

using namespace quarl;
using namespace quarl::vmess;

boost::asio::awaitable<void> Run(const uint8_t* data, size_t size) {
  const uint8_t mode = data[0];
  const bool aead = mode & 0x01;
  auto session = ClientSession::New(aead, protocol::DefaultIDHash, 7,
                                    vmess::testing::FixedEntropy(0x5C, 1700000000));
  if (!session) std::abort();
  vmess::testing::Bytes rest(data + 2, data + size);
  (void)UnmarshalCommand(data[1], rest);
  if (mode & 0x02) {
    if (!rest.empty() && (mode & 0x04)) rest[0] = (*session)->ResponseHeaderByte();
    if (rest.size() > 0xFFFF) rest.resize(0xFFFF);
    if (aead) {
      rest = vmess::testing::SealResponseHeader((*session)->ResponseBodyKey(),
                                                (*session)->ResponseBodyIV(), rest);
    } else {
      auto enc =
          vmess::testing::CfbEncrypter((*session)->ResponseBodyKey(), (*session)->ResponseBodyIV());
      auto b = std::as_writable_bytes(std::span(rest));
      enc->XORKeyStream(b, b);
    }
  }
  auto in = std::make_shared<buf::testing::TextReader>(vmess::testing::Str(rest), (mode >> 4) + 1);
  auto header = co_await (*session)->DecodeResponseHeader(in);
  if (!header && header.error().Message().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int64_t live = buf::LiveCount();
  {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, Run(data, size), boost::asio::detached);
    io.run();
  }
  if (buf::LiveCount() != live) std::abort();
  return 0;
}
