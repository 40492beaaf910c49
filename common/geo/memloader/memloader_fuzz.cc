// Arbitrary bytes as a geo file: the walk, the whole-file decode and both loaders must give an
// entry or an error, never crash, hang or allocate beyond the input's size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/geo/memloader/file.h"
#include "common/geo/memloader/memloader.h"

namespace {

class MemReadSeeker final : public quarl::memloader::ReadSeeker {
 public:
  explicit MemReadSeeker(std::string_view data) : data_(data) {}
  quarl::Result<size_t> Read(std::span<char> buf) override {
    if (pos_ >= data_.size()) return size_t{0};
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  quarl::Error SeekRelative(int64_t offset) override {
    if (offset < 0 && uint64_t(-offset) > pos_) return quarl::errors::New("negative position");
    pos_ += offset;
    return quarl::Error();
  }

 private:
  std::string_view data_;
  uint64_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks the length of the code asked for; the code follows.
  if (size == 0) return 0;
  size_t code_len = std::min<size_t>(data[0] % 8, size - 1);
  std::string code(reinterpret_cast<const char*>(data + 1), code_len);
  std::string_view file(reinterpret_cast<const char*>(data + 1 + code_len), size - 1 - code_len);

  MemReadSeeker walk(file);
  (void)quarl::memloader::detail::EmitBytes(walk, code);

  quarl::memloader::SetOpenReadSeeker([file](const std::string&) {
    return quarl::Result<std::unique_ptr<quarl::memloader::ReadSeeker>>(
        std::make_unique<MemReadSeeker>(file));
  });
  quarl::memloader::MemLoader loader;
  (void)loader.LoadSite("fuzz.dat", code);
  (void)loader.LoadIP("fuzz.dat", code);
  return 0;
}
