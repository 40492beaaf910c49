#pragma once

// One file over one proxied stream between two of the user's devices. The sender opens a stream
// through an outbound handler to the pseudo destination file.kivo:1/tcp and writes a header (the
// magic "KVFT", version 1, the base name, the size) and then the content; nothing flows back. The
// receiver is an inbound's handler: it reads the header, stores the content under a temporary
// name in its save folder and moves it to a name not taken yet when every byte has arrived.
//
// Header, all numbers big-endian: "KVFT" | version (1 byte, 1) | name length N (2 bytes, 1..1024)
// | name (N bytes, UTF-8, no directory part) | size (8 bytes) | size bytes of content.
//
// The receiver trusts nothing of the header: the name is cut to its last element ("../../x" is
// stored as "x"), a size of 2^63 or more, or above the save folder's free space, is refused before
// anything is created, the temporary file is created exclusively (O_EXCL|O_NOFOLLOW, mode 0600;
// a name whose temporary file exists already takes the next numbered name, so two streams that
// bring one name at once never share a file) and moved with renameat2(RENAME_NOREPLACE), so an
// existing file is never replaced. The save folder is made with mode 0700 when missing. Files are
// written on the blocking pool.
//
// Ownership: the receiver holds only its folder and its callback; each stream's state lives in
// the call that serves it. Send holds the stream it opens and closes it on return, or as soon as
// its context ends.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/errors/errors.h"
#include "i/handler.h"

namespace quarl::buf {
class ByteReader;
class MultiBuffer;
}  // namespace quarl::buf

namespace quarl::filetransfer {

inline constexpr std::string_view kMagic = "KVFT";
inline constexpr uint8_t kVersion = 1;
inline constexpr size_t kMaxNameLength = 1024;
inline constexpr size_t kPrefixLength = 7;  // magic, version, name length
inline constexpr std::string_view kDestinationDomain = "file.kivo";
inline constexpr uint16_t kDestinationPort = 1;
inline constexpr std::string_view kTempSuffix = ".kvft.tmp";
// Sizes from here on cannot be counted as a signed 64-bit length: refused.
inline constexpr uint64_t kSizeLimit = uint64_t{1} << 63;

// The destination a sender opens its stream to.
net::Destination Destination();

struct Header {
  std::string name;  // as sent, not yet cleaned
  uint64_t size = 0;
};

// The header's bytes. The name is written as given (callers clean it first).
std::string EncodeHeader(std::string_view name, uint64_t size);

// The first 7 bytes: the name length they announce, or "invalid file transfer magic",
// "unsupported file transfer version: V", "invalid filename length".
Result<size_t> DecodePrefix(std::span<const std::byte, kPrefixLength> prefix);
// Reads exactly one header: "read header prefix: %w", "read filename: %w", "read size: %w"
// around a short read, and DecodePrefix's errors.
boost::asio::awaitable<Result<Header>> DecodeHeader(buf::ByteReader& r);
// The same over bytes in hand; bytes that run out give the error a stream ending there gives.
// Also reports how many bytes the header took.
Result<Header> DecodeHeaderBytes(std::span<const std::byte> bytes, size_t* used = nullptr);

// The base name of `name`: blanks trimmed, backslashes as slashes, the last element, trimmed
// again; "invalid filename" for an empty result, ".", ".." or one still holding a slash,
// "invalid filename encoding" for one that is not UTF-8.
Result<std::string> SanitizeFilename(std::string_view name);
// The name a sender announced, as the receiver stores it: refused with "invalid filename" when,
// blanks trimmed, it holds a slash, a backslash, "..", a NUL or starts with a dot, so that no
// announced path ever picks where the file lands and no hidden file appears in the save folder;
// else what SanitizeFilename gives.
Result<std::string> ReceivedFilename(std::string_view name);
// The n-th numbered form of `name`: "a (1).txt" for n = 1; the extension is the part from the
// last dot (".bashrc" gives " (1).bashrc"); n = 0 is the name itself.
std::string NumberedName(std::string_view name, int n);

using ProgressFunc = std::function<void(uint64_t done, uint64_t total)>;

// Reports at most one progress per 100 ms or 256 KiB (and always when done reaches a known total,
// and on the first count). Times come from the injectable clock. Thread-safe; `fn` runs outside
// the lock.
class ThrottledProgress {
 public:
  static constexpr clock::Duration kInterval = std::chrono::milliseconds(100);
  static constexpr uint64_t kBytes = 256 * 1024;

  ThrottledProgress(uint64_t total, ProgressFunc fn) : total_(total), fn_(std::move(fn)) {}
  void Add(int64_t n);
  // The final report: `n` bytes done, told whatever the throttle says.
  void Force(uint64_t n);
  // Adds the bytes of the buffers that hold storage.
  void AddBuffers(const buf::MultiBuffer& mb);

 private:
  std::mutex mu_;
  bool reported_ = false;  // guarded by mu_
  clock::TimePoint last_time_{};
  uint64_t last_bytes_ = 0;
  uint64_t done_ = 0;
  const uint64_t total_;
  const ProgressFunc fn_;
};

struct ReceiveEvent {
  std::string filename;   // the cleaned name; empty when the header could not be read
  std::string save_path;  // the final path; empty until chosen
  uint64_t done = 0;
  uint64_t total = 0;
  bool complete = false;
  Error err;
};

// Creates `path` and its missing parents with mode 0700; an existing folder stays as it is.
// Blocking.
Error MakeSaveDir(const std::string& path);

// How much the folder's file system still takes, in bytes.
using FreeSpaceFunc = std::function<Result<uint64_t>(const std::string& dir)>;
Result<uint64_t> FreeSpace(const std::string& dir);

class Receiver final : public i::Handler {
 public:
  // `on_event` may be empty; it is called from the tasks of several streams at once.
  Receiver(std::string save_dir, std::function<void(const ReceiveEvent&)> on_event,
           FreeSpaceFunc free_space = FreeSpace)
      : save_dir_(std::move(save_dir)),
        on_event_(std::move(on_event)),
        free_space_(std::move(free_space)) {}

  // Stores the stream's file; the failure event and the error when it cannot. After a success the
  // stream's write direction is closed.
  boost::asio::awaitable<Error> HandleFlow(Context ctx, net::Destination dst,
                                           i::StreamPtr rw) override;
  // "file transfer does not accept UDP".
  boost::asio::awaitable<Error> HandlePacketConn(Context ctx, net::Destination dst,
                                                 i::PacketStreamPtr rw) override;

  const std::string& SaveDir() const { return save_dir_; }

 private:
  void Tell(const ReceiveEvent& ev) const {
    if (on_event_) on_event_(ev);
  }

  const std::string save_dir_;
  const std::function<void(const ReceiveEvent&)> on_event_;
  const FreeSpaceFunc free_space_;
};

// Sends the file at `path` through `handler` to Destination(): through its ProxyDial when it
// offers one, else as one of its flows. "dial file transfer: %w", then WriteFile's errors.
boost::asio::awaitable<Error> Send(Context ctx, std::shared_ptr<i::FlowHandler> handler,
                                   std::string path, ProgressFunc on_progress);
// Writes header and content of `path` to `rw`, closes its write direction and waits for the far
// end to end the stream, which a receiver does once the file is stored: a stream that fails
// instead gives "send file: %w". Errors besides: "stat file: %w",
// "path is a directory", the name's errors, "invalid filename length", "write header: %w",
// "open file: %w", "send file: %w", or the context's error once it ended.
boost::asio::awaitable<Error> WriteFile(Context ctx, std::shared_ptr<buf::ReaderWriter> rw,
                                        std::string path, ProgressFunc on_progress);

}  // namespace quarl::filetransfer
