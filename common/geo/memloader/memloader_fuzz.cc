// Arbitrary bytes as a geo file: the walk, the whole-file decode and both loaders must give an
// entry or an error, never crash, hang or allocate beyond the input's size.
#include <google/protobuf/stubs/logging.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <climits>
#include "common/geo/memloader/memloader.h"
#include "common/platform/file/file.h"

namespace {

class MemReadSeeker final : public quarl::file::ReadSeekCloser {
 public:
  explicit MemReadSeeker(std::string_view data) : data_(data) {}
  quarl::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ >= data_.size()) return quarl::Err(quarl::errors::Eof());
    size_t n = std::min<uint64_t>(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  quarl::Result<int64_t> Seek(int64_t offset, quarl::file::Whence whence) override {
    int64_t base = whence == quarl::file::Whence::kStart     ? 0
                   : whence == quarl::file::Whence::kCurrent ? int64_t(pos_)
                                                             : int64_t(data_.size());
    if (offset > 0 && base > INT64_MAX - offset) return quarl::Err(quarl::errors::New("overflow"));
    if (base + offset < 0) return quarl::Err(quarl::errors::New("negative position"));
    pos_ = uint64_t(base + offset);
    return int64_t(pos_);
  }
  quarl::Error Close() override { return quarl::Error(); }

 private:
  std::string_view data_;
  uint64_t pos_ = 0;
};

}  // namespace

// The runtime logs every text field with invalid UTF-8 it refuses; at fuzzing rates that is most
// of the time spent.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks the length of the code asked for; the code follows.
  if (size == 0) return 0;
  size_t code_len = std::min<size_t>(data[0] % 8, size - 1);
  std::string code(reinterpret_cast<const char*>(data + 1), code_len);
  std::string_view file(reinterpret_cast<const char*>(data + 1 + code_len), size - 1 - code_len);

  MemReadSeeker walk(file);
  (void)quarl::memloader::detail::EmitBytes(walk, code);

  quarl::file::SetOpenReadSeeker([file](const std::string&) {
    return quarl::Result<std::unique_ptr<quarl::file::ReadSeekCloser>>(
        std::make_unique<MemReadSeeker>(file));
  });
  quarl::memloader::MemLoader loader;
  (void)loader.LoadSite("fuzz.dat", code);
  (void)loader.LoadIP("fuzz.dat", code);
  return 0;
}
