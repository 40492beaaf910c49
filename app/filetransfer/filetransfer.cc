/*
 * Sends a file over a stream and stores a received one. A transfer is a header (magic, version,
 * name length, name, size), the content, and then the receiver's end of stream as the sign that
 * the file is stored. Send dials and hands the stream to WriteFile; Receiver::HandleFlow decodes
 * the header, checks name, size and free space, writes a temporary file and moves it to a free
 * numbered name. File reads and writes run on the blocking pool through task::RunBlocking, and
 * ThrottledProgress thins out the progress reports.
 */
#include "app/filetransfer/filetransfer.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "app/util/handler_adapters.h"
#include "common/buf/buffer.h"
#include "common/buf/io.h"
#include "common/buf/multi_buffer.h"
#include "common/buf/reader.h"
#include "common/buf/rw.h"
#include "common/buf/writer.h"
#include "common/strings/strings.h"
#include "common/task/task.h"
#include "i/dial.h"

namespace quarl::filetransfer {
namespace {

namespace asio = boost::asio;

// How much content one trip to the blocking pool reads or writes.
constexpr int32_t kBatchBytes = 1 << 20;
// Numbered names tried before a receive gives up on a folder full of them.
constexpr int kMaxCandidates = 100000;

Error Errno(std::string_view what, const std::string& path, int e) {
  return errors::New(fmt::format("{} {}: {}", what, path, std::strerror(e)));
}

// Trailing slashes are dropped so that one separates the parts: "/a//" and "f" give "/a/f", "/"
// gives "/f", and an empty folder means the current one, "./f".
std::string Join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out.empty()) out = ".";
  if (out != "/") out += '/';
  out += name;
  return out;
}

// A name held for one incoming file: while the temporary file exists, other PlaceTemp calls pass
// over this number. fd goes back to -1 once closed, which keeps the clean-up from closing it
// twice.
struct Placed {
  int fd = -1;
  int n = 0;  // the numbered form taken
  std::string final_path;
  std::string tmp_path;
};

// The first numbered form of `name` in `dir` that is free and whose temporary file this call
// created, exclusively. A lookup that fails for another reason than absence ends the search.
Result<Placed> PlaceTemp(const std::string& dir, const std::string& name) {
  for (int n = 0; n < kMaxCandidates; ++n) {
    Placed p;
    p.n = n;
    p.final_path = Join(dir, NumberedName(name, n));
    struct stat st {};
    // lstat, not stat, so a dangling link also counts as a taken name. With a.txt present and the
    // temporary file of "a (1).txt" held by another stream, the search settles on "a (2).txt".
    if (::lstat(p.final_path.c_str(), &st) == 0) continue;
    if (errno != ENOENT) return Err(Errno("lstat", p.final_path, errno));
    p.tmp_path = p.final_path + std::string(kTempSuffix);
    p.fd = ::open(p.tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (p.fd >= 0) return p;
    if (errno == EEXIST) continue;  // another stream is storing this name now
    return Err(Errno("open", p.tmp_path, errno));
  }
  return Err(errors::New(fmt::format("no free name for {} in {}", name, dir)));
}

// Moves the temporary file to the first free numbered form from `first` on, never replacing a
// file: one that appeared meanwhile pushes it to the next form.
Result<std::string> MoveIntoPlace(const Placed& p, const std::string& dir,
                                  const std::string& name) {
  for (int n = p.n; n < kMaxCandidates; ++n) {
    // The temporary file keeps its name when the number moves on: reserved as form 1, it ends up
    // as form 2 if form 1 appeared during the transfer.
    std::string final_path = n == p.n ? p.final_path : Join(dir, NumberedName(name, n));
    if (::renameat2(AT_FDCWD, p.tmp_path.c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE) ==
        0) {
      return final_path;
    }
    int e = errno;
    if (e == EINVAL || e == ENOSYS) {
      // A file system without the flag: a hard link also refuses an existing name.
      if (::link(p.tmp_path.c_str(), final_path.c_str()) == 0) {
        ::unlink(p.tmp_path.c_str());
        return final_path;
      }
      e = errno;
    }
    if (e == EEXIST) continue;
    return Err(Errno("rename", p.tmp_path, e));
  }
  return Err(errors::New(fmt::format("no free name for {} in {}", name, dir)));
}

// Writes every byte of the buffers; the first failure.
Error WriteAll(int fd, buf::MultiBuffer& mb) {
  // The entries point into the buffers, so mb must stay unchanged until the call returns;
  // releasing it is left to the caller.
  std::vector<iovec> iov;
  iov.reserve(mb.Size());
  for (auto& b : mb) {
    if (!b.IsEmpty()) iov.push_back({b.Bytes().data(), b.Bytes().size()});
  }
  size_t i = 0;
  while (i < iov.size()) {
    const int cnt = static_cast<int>(std::min<size_t>(iov.size() - i, IOV_MAX));
    ssize_t n = ::writev(fd, iov.data() + i, cnt);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::New(std::strerror(errno));
    }
    // writev may take fewer bytes than offered. With entries of 10 and 20 bytes and n = 15, the
    // first is passed over and the second continues 5 bytes in, with 15 left.
    size_t left = static_cast<size_t>(n);
    while (i < iov.size() && left >= iov[i].iov_len) left -= iov[i++].iov_len;
    if (left > 0) {
      iov[i].iov_base = static_cast<char*>(iov[i].iov_base) + left;
      iov[i].iov_len -= left;
    }
  }
  return {};
}

// Fills the buffers from `fd`, trimming them to what was read; 0 at the end of the file.
Result<size_t> ReadInto(int fd, buf::MultiBuffer& mb) {
  std::vector<iovec> iov;
  iov.reserve(mb.Size());
  for (auto& b : mb) iov.push_back({b.Writable().data(), b.Writable().size()});
  ssize_t n;
  do {
    n = ::readv(fd, iov.data(), static_cast<int>(iov.size()));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Err(errors::New(std::strerror(errno)));
  size_t left = static_cast<size_t>(n);
  // readv fills the buffers in order, so n is spread the same way: 15 bytes over three buffers of
  // 10 give lengths of 10, 5 and 0.
  for (auto& b : mb) {
    const int32_t take = static_cast<int32_t>(std::min<size_t>(left, b.Writable().size()));
    b.Extend(take);
    left -= take;
  }
  return static_cast<size_t>(n);
}

// Adds buffers until their room reaches `want`, which it may exceed: 10 bytes from buffers with
// room for 4 take three of them. Zero or less gives an empty batch.
buf::MultiBuffer NewBatch(int64_t want) {
  buf::MultiBuffer mb;
  while (want > 0) {
    buf::Buffer b = buf::Buffer::New();
    want -= b.Available();
    mb.PushBack(std::move(b));
  }
  return mb;
}

const Error& ErrNoUdp() {
  static const Error e = errors::New("file transfer does not accept UDP");
  return e;
}

Error ShortRead(std::string_view what, const Error& e) { return errors::Wrap("{}: {}", what, e); }

}  // namespace

net::Destination Destination() {
  return net::TCPDestination(net::ParseAddress(kDestinationDomain), kDestinationPort);
}

// Numbers go out high byte first: a name of 300 bytes has the length bytes 0x01 0x2c. Two bytes
// carry the length and nothing is checked here, so WriteFile compares the name with kMaxNameLength
// beforehand.
std::string EncodeHeader(std::string_view name, uint64_t size) {
  std::string out;
  out.reserve(kPrefixLength + name.size() + 8);
  out += kMagic;
  out += static_cast<char>(kVersion);
  out += static_cast<char>((name.size() >> 8) & 0xff);
  out += static_cast<char>(name.size() & 0xff);
  out += name;
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xff);
  return out;
}

// Magic is checked before version and version before length, so a stream of another kind is
// refused before its bytes count as a length. The bytes 0x01 0x2c give (1 << 8) | 44 = 300.
Result<size_t> DecodePrefix(std::span<const std::byte, kPrefixLength> p) {
  if (std::memcmp(p.data(), kMagic.data(), kMagic.size()) != 0) {
    return Err(errors::New("invalid file transfer magic"));
  }
  if (const auto version = static_cast<uint8_t>(p[4]); version != kVersion) {
    static const Error kUnsupported = errors::New("unsupported file transfer version");
    return Err(errors::Wrap("{}: {}", kUnsupported, int(version)));
  }
  const size_t n = (size_t(p[5]) << 8) | size_t(p[6]);
  if (n == 0 || n > kMaxNameLength) return Err(errors::New("invalid filename length"));
  return n;
}

namespace {
uint64_t BigEndian64(std::span<const std::byte, 8> b) {
  uint64_t v = 0;
  for (std::byte x : b) v = (v << 8) | uint64_t(x);
  return v;
}
}  // namespace

// Reads in three steps, since the name's length is known only after the prefix. DecodePrefix
// bounds that length before room for the name is made, so a peer cannot ask for more than
// kMaxNameLength bytes. The name is returned as sent; HandleFlow checks it.
asio::awaitable<Result<Header>> DecodeHeader(buf::ByteReader& r) {
  std::byte prefix[kPrefixLength];
  if (Error e = co_await buf::ReadFull(r, prefix))
    co_return Err(ShortRead("read header prefix", e));
  auto n = DecodePrefix(prefix);
  if (!n) co_return Err(n.error());
  Header h;
  h.name.resize(*n);
  if (Error e = co_await buf::ReadFull(r, std::as_writable_bytes(std::span(h.name)))) {
    co_return Err(ShortRead("read filename", e));
  }
  std::byte size[8];
  if (Error e = co_await buf::ReadFull(r, size)) co_return Err(ShortRead("read size", e));
  h.size = BigEndian64(size);
  co_return h;
}

// Decodes a header that is already in memory. `used` may be null and is set only on success: for a
// name of 5 bytes it is kPrefixLength + 5 + 8, the offset where the content starts.
Result<Header> DecodeHeaderBytes(std::span<const std::byte> b, size_t* used) {
  // The errors a stream that ends where these bytes end gives.
  auto cut = [](std::string_view what, size_t have) {
    return Err(ShortRead(what, have == 0 ? errors::Eof() : buf::ErrUnexpectedEof()));
  };
  if (b.size() < kPrefixLength) return cut("read header prefix", b.size());
  auto n = DecodePrefix(b.first<kPrefixLength>());
  if (!n) return Err(n.error());
  b = b.subspan(kPrefixLength);
  if (b.size() < *n) return cut("read filename", b.size());
  Header h;
  h.name.assign(reinterpret_cast<const char*>(b.data()), *n);
  b = b.subspan(*n);
  if (b.size() < 8) return cut("read size", b.size());
  h.size = BigEndian64(b.first<8>());
  if (used) *used = kPrefixLength + *n + 8;
  return h;
}

// Backslashes count as separators, so "dir\a.txt" becomes "a.txt". The second trim is needed
// because the last element can have blanks of its own, as in "dir/ a.txt". A rest of "/", "." or
// ".." names no file and is refused.
Result<std::string> SanitizeFilename(std::string_view in) {
  std::string s(strings::TrimASCIISpace(in));
  std::replace(s.begin(), s.end(), '\\', '/');
  // The last element, as a path's base name.
  if (s.empty()) {
    s = ".";
  } else {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    if (s != "/") {
      if (size_t slash = s.rfind('/'); slash != std::string::npos) s = s.substr(slash + 1);
    }
  }
  s = std::string(strings::TrimASCIISpace(s));
  if (s.empty() || s == "." || s == ".." || s.find('/') != std::string::npos ||
      s.find('\\') != std::string::npos) {
    return Err(errors::New("invalid filename"));
  }
  for (std::string_view rest = s; !rest.empty();) {
    size_t n = strings::Utf8Sequence(rest);
    if (n == 0) return Err(errors::New("invalid filename encoding"));
    rest.remove_prefix(n);
  }
  return s;
}

// Stricter than SanitizeFilename, as the name comes from the peer: a separator is refused and not
// cut away, and so are a zero byte, a leading dot and ".." anywhere, even in "a..b". The explicit
// length 3 keeps the zero byte in the search set.
Result<std::string> ReceivedFilename(std::string_view in) {
  std::string_view s = strings::TrimASCIISpace(in);
  if (s.empty() || s.front() == '.' || s.find_first_of(std::string_view("/\\\0", 3)) !=
                                           std::string_view::npos ||
      s.find("..") != std::string_view::npos) {
    return Err(errors::New("invalid filename"));
  }
  return SanitizeFilename(s);
}

// The number goes before the last extension: "a.tar.gz" with 2 gives "a.tar (2).gz". A name
// without a dot gets it at the end, and 0 gives the name itself.
std::string NumberedName(std::string_view name, int n) {
  if (n == 0) return std::string(name);
  size_t dot = name.rfind('.');
  std::string_view base = dot == std::string_view::npos ? name : name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  return fmt::format("{} ({}){}", base, n, ext);
}

// Counts each positive n but reports only the first time, after kInterval, after kBytes more, or
// once the total is reached; a total of 0 switches that last rule off. The callback runs with the
// lock released, so it may call back into this object.
void ThrottledProgress::Add(int64_t n) {
  if (n <= 0 || !fn_) return;
  uint64_t done = 0;
  {
    std::lock_guard l(mu_);
    done_ += static_cast<uint64_t>(n);
    const clock::TimePoint now = clock::Now();
    const bool due = !reported_ || now - last_time_ >= kInterval || done_ - last_bytes_ >= kBytes ||
                     (total_ > 0 && done_ >= total_);
    if (!due) return;
    reported_ = true;
    last_time_ = now;
    last_bytes_ = done_;
    done = done_;
  }
  fn_(done, total_);
}

// Sets the count outright and reports without asking whether a report is due, so the final figure
// is not held back by the throttle.
void ThrottledProgress::Force(uint64_t n) {
  if (!fn_) return;
  {
    std::lock_guard l(mu_);
    done_ = n;
    last_bytes_ = n;
    last_time_ = clock::Now();
    reported_ = true;
  }
  fn_(n, total_);
}

void ThrottledProgress::AddBuffers(const buf::MultiBuffer& mb) {
  int64_t n = 0;
  for (const auto& b : mb) {
    if (!b.IsNull()) n += b.Len();
  }
  Add(n);
}

// f_bavail counts the blocks open to ordinary users, in units of f_frsize: 1000 blocks of 4096
// bytes are 4096000.
Result<uint64_t> FreeSpace(const std::string& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return Err(Errno("statvfs", dir, errno));
  return uint64_t(st.f_bavail) * uint64_t(st.f_frsize);
}

// Creates the missing levels from the left: "/a/b" skips the empty prefix, then makes "/a" and
// "/a/b". An existing folder is accepted, also through a link. An empty path makes nothing and
// succeeds.
Error MakeSaveDir(const std::string& path) {
  constexpr mode_t mode = 0700;
  std::string prefix;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    prefix = path.substr(0, slash);
    pos = slash + 1;
    if (prefix.empty() || prefix == "." || prefix == "..") continue;
    if (::mkdir(prefix.c_str(), mode) == 0) continue;
    const int e = errno;
    struct stat st {};
    if (e == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // EEXIST at this point means that something other than a folder is in the way, which ENOTDIR
    // says more clearly.
    return Errno("mkdir", prefix, e == EEXIST ? ENOTDIR : e);
  }
  return {};
}

asio::awaitable<Error> Receiver::HandlePacketConn(Context, net::Destination, i::PacketStreamPtr) {
  co_return ErrNoUdp();
}

// Each way out tells a last event, with `complete` set after success and `err` set otherwise. One
// event also goes out as soon as the temporary file exists, carrying the intended path.
asio::awaitable<Error> Receiver::HandleFlow(Context ctx, net::Destination, i::StreamPtr rw) {
  ReceiveEvent ev;
  auto fail = [&](Error e) {
    ev.err = e;
    ev.done = 0;
    ev.complete = false;
    Tell(ev);
    return e;
  };
  // Later reads must go through br as well, since it may already hold content that came in with
  // the header.
  auto br = std::make_shared<buf::BufferedReader>(std::shared_ptr<buf::Reader>(rw, rw.get()));
  auto header = co_await DecodeHeader(*br);
  if (!header) co_return fail(header.error());
  auto name = ReceivedFilename(header->name);
  if (!name) co_return fail(name.error());
  const uint64_t size = header->size;
  ev.filename = *name;
  ev.total = size;
  if (size >= kSizeLimit) {
    co_return fail(errors::New(fmt::format("file size {} is not supported", size)));
  }

  const std::string dir = save_dir_;
  auto make_dir = [dir] { return MakeSaveDir(dir); };
  if (Error e = co_await task::RunBlocking(make_dir)) {
    co_return fail(errors::Wrap("create save dir: {}", e));
  }
  auto room_of = [dir, fs = free_space_] { return fs(dir); };
  auto room = co_await task::RunBlocking(room_of);
  if (!room) co_return fail(errors::Wrap("check free space: {}", room.error()));
  if (size > *room) {
    co_return fail(errors::New(
        fmt::format("not enough free space in save dir: {} bytes needed, {} free", size, *room)));
  }
  const std::string file_name = *name;
  auto place = [dir, file_name] { return PlaceTemp(dir, file_name); };
  auto placed = co_await task::RunBlocking(place);
  if (!placed) co_return fail(errors::Wrap("create temp file: {}", placed.error()));
  Placed p = std::move(*placed);
  ev.save_path = p.final_path;
  Tell(ev);

  // From here on a failure takes the temporary file away with it.
  auto drop_temp = [&p]() {
    if (p.fd >= 0) ::close(p.fd);
    p.fd = -1;
    ::unlink(p.tmp_path.c_str());
  };
  // The file is removed before the failure is told, so whoever hears of it no longer finds the
  // temporary file.
  auto fail_temp = [&](Error e) -> asio::awaitable<Error> {
    auto drop = [&drop_temp] { drop_temp(); };
    co_await task::RunBlocking(drop);
    co_return fail(std::move(e));
  };

  ThrottledProgress progress(size, [this, &ev](uint64_t done, uint64_t total) {
    ReceiveEvent pe = ev;
    pe.done = done;
    pe.total = total;
    Tell(pe);
  });
  uint64_t remain = size;
  Error copy_err;
  buf::MultiBuffer batch;
  const int fd = p.fd;
  auto flush = [fd, &batch] { return WriteAll(fd, batch); };
  // At most `remain` bytes are asked for, so nothing past the announced size reaches the file.
  // Small reads are gathered until the batch holds kBatchBytes; as one read adds at most that
  // much, a batch stays below twice it. A size of 0 skips the loop and gives an empty file.
  while (remain > 0) {
    auto mb = co_await br->ReadAtMost(
        static_cast<int32_t>(std::min<uint64_t>(remain, uint64_t(kBatchBytes))));
    if (!mb) {
      if (mb.error() != errors::Eof()) copy_err = mb.error();
      break;
    }
    remain -= static_cast<uint64_t>(mb->Len());
    batch = buf::MergeMulti(std::move(batch), std::move(*mb));
    if (batch.Len() >= kBatchBytes || remain == 0) {
      progress.AddBuffers(batch);
      Error e = co_await task::RunBlocking(flush);
      batch.Release();
      if (e) {
        copy_err = e;
        break;
      }
    }
  }
  if (!copy_err && !batch.IsEmpty()) {
    progress.AddBuffers(batch);
    copy_err = co_await task::RunBlocking(flush);
  }
  batch.Release();
  if (copy_err) co_return co_await fail_temp(errors::Wrap("write file: {}", copy_err));
  // An early end of stream is not a copy error, so only the count left over shows it.
  if (remain > 0) {
    co_return co_await fail_temp(errors::New(fmt::format("short file: missing {} bytes", remain)));
  }
  // close can report a write error held back until then, so it is checked before the file gets its
  // final name. fd becomes -1 either way, which keeps drop_temp from closing the same number
  // again.
  auto close_file = [&p]() -> Error {
    const int r = ::close(p.fd);
    p.fd = -1;
    return r == 0 ? Error() : errors::New(std::strerror(errno));
  };
  if (Error e = co_await task::RunBlocking(close_file)) co_return co_await fail_temp(e);
  auto move = [&p, dir, file_name] { return MoveIntoPlace(p, dir, file_name); };
  auto moved = co_await task::RunBlocking(move);
  if (!moved) co_return co_await fail_temp(errors::Wrap("rename: {}", moved.error()));
  // Set before Force, because the progress callback copies ev: the last progress report then names
  // the path that was really taken.
  ev.save_path = *moved;
  progress.Force(size);
  // The file already has its final name, so on cancellation that path is removed and not the
  // temporary one.
  if (ctx.Done()) {
    auto remove = [path = *moved] { ::unlink(path.c_str()); };
    co_await task::RunBlocking(remove);
    ev.err = ctx.Err();
    ev.done = size;
    Tell(ev);
    co_return ev.err;
  }
  ev.done = size;
  ev.complete = true;
  Tell(ev);
  // This end of stream is what WriteFile waits for, so it is sent only with the file in place.
  co_await rw->CloseWrite();
  co_return Error();
}

namespace {

// Closes `closer` when `parent` ends before `watch` does.
asio::awaitable<void> CloseOnCancel(Context parent, Context watch,
                                    std::shared_ptr<buf::Closer> closer) {
  // `watch` is derived from `parent` and ends with it or by Send's stop_watch; parent.Done() tells
  // the two apart, and after a plain stop the closing is left to Send.
  co_await watch.Wait();
  if (parent.Done() && closer) closer->Close();
}

}  // namespace

asio::awaitable<Error> WriteFile(Context ctx, std::shared_ptr<buf::ReaderWriter> rw,
                                 std::string path, ProgressFunc on_progress) {
  auto look = [path]() -> Result<struct stat> {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Err(errors::New(std::strerror(errno)));
    return st;
  };
  auto st = co_await task::RunBlocking(look);
  if (!st) co_return errors::Wrap("stat file: {}", st.error());
  if (S_ISDIR(st->st_mode)) co_return errors::New("path is a directory");
  std::string_view base = path;
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  if (size_t slash = base.rfind('/'); slash != std::string_view::npos && base.size() > 1) {
    base.remove_prefix(slash + 1);
  }
  auto name = SanitizeFilename(base);
  if (!name) co_return name.error();
  if (name->size() > kMaxNameLength) co_return errors::New("invalid filename length");
  const uint64_t size = static_cast<uint64_t>(st->st_size);

  const std::string header = EncodeHeader(*name, size);
  buf::Buffer hb = buf::Buffer::NewForMinWritable(static_cast<int32_t>(header.size()));
  hb.Write(std::as_bytes(std::span(header)));
  if (Error e = co_await rw->WriteMultiBuffer(buf::MultiBuffer(std::move(hb)))) {
    co_return errors::Wrap("write header: {}", e);
  }

  auto open_file = [path]() -> Result<int> {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Err(errors::New(std::strerror(errno)));
    return fd;
  };
  auto opened = co_await task::RunBlocking(open_file);
  if (!opened) co_return errors::Wrap("open file: {}", opened.error());
  const int fd = *opened;
  // Closes the descriptor on each way out below, early returns included.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } fd_closer{fd};

  ThrottledProgress progress(size, on_progress);
  Error copy_err;
  while (true) {
    // Looked at once per batch, so a cancel during a file read takes effect when that batch is
    // done.
    if (ctx.Done()) {
      copy_err = ctx.Err();
      break;
    }
    buf::MultiBuffer mb = NewBatch(kBatchBytes);
    auto read = [fd, &mb] { return ReadInto(fd, mb); };
    auto n = co_await task::RunBlocking(read);
    if (!n) {
      mb.Release();
      copy_err = n.error();
      break;
    }
    if (*n == 0) {
      mb.Release();
      break;
    }
    mb = buf::Compact(std::move(mb));
    progress.AddBuffers(mb);
    if (Error e = co_await rw->WriteMultiBuffer(std::move(mb))) {
      copy_err = e;
      break;
    }
  }
  if (copy_err) co_return errors::Wrap("send file: {}", copy_err);
  co_await rw->CloseWrite();
  // The receiver ends its side once the file is stored. Until then the bytes may still be on
  // their way (in a proxy's or a transport's buffers): closing the stream or its outbound now
  // would cut them off, and a receiver that failed would go unnoticed.
  Error end_err;
  while (true) {
    auto r = co_await rw->ReadMultiBuffer();
    if (!r) {
      if (r.error() != errors::Eof()) end_err = r.error();
      break;
    }
    r->Release();
  }
  // Asked first, because a cancel makes Send's watcher close the stream, and the read error from
  // that would hide the cause.
  if (ctx.Done()) co_return ctx.Err();
  if (end_err) co_return errors::Wrap("send file: {}", end_err);
  progress.Force(size);
  co_return Error();
}

asio::awaitable<Error> Send(Context ctx, std::shared_ptr<i::FlowHandler> handler, std::string path,
                            ProgressFunc on_progress) {
  std::shared_ptr<buf::ReaderWriter> rw;
  std::shared_ptr<buf::Closer> closer;
  if (auto* pd = dynamic_cast<i::ProxyDialer*>(handler.get())) {
    auto conn = co_await pd->ProxyDial(ctx, Destination(), buf::MultiBuffer());
    if (!conn) co_return errors::Wrap("dial file transfer: {}", conn.error());
    rw = *conn;
    closer = *conn;
  } else {
    util::FlowHandlerToDialer dialer(handler);
    auto conn = co_await dialer.Dial(ctx, Destination());
    if (!conn) co_return errors::Wrap("dial file transfer: {}", conn.error());
    closer = *conn;
    if (auto* own = (*conn)->AsReaderWriter()) {
      // Shares ownership of the connection while pointing at its reader-writer part, so rw keeps
      // the connection alive.
      rw = std::shared_ptr<buf::ReaderWriter>(*conn, own);
    } else {
      rw = std::make_shared<buf::RWD>(buf::NewReader(*conn), buf::NewWriter(*conn), *conn);
    }
  }
  // WriteFile can be waiting in a read or write that does not look at ctx; the watcher closes the
  // stream on a cancel so that this wait ends. stop_watch must follow, or the watcher would stay
  // until ctx itself ends.
  auto [watch, stop_watch] = context::WithCancel(ctx);
  task::Spawn(co_await asio::this_coro::executor, CloseOnCancel(ctx, watch, closer),
              "file transfer watch");
  Error err = co_await WriteFile(ctx, rw, std::move(path), std::move(on_progress));
  stop_watch();
  closer->Close();
  co_return err;
}

}  // namespace quarl::filetransfer
