#pragma once

// The padding scheme: which sizes the first writes of a session are cut or padded to. The text is
// lines of `key=value` joined by line feeds: `stop=N` ends the scheme at write N, and a line `k`
// gives write k a comma-separated list of sizes, each a range `a-b` (drawn at random, both ends
// included) or the check mark `c`. Write 0 is the authentication; only its first size is used,
// as the length of its zero padding.
//
// A scheme is immutable once parsed and shared by the sessions made while it is current; the
// client swaps the whole scheme when the server sends a new one (PaddingHolder).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"

namespace quarl::anytls {

// The scheme a client starts with.
inline constexpr std::string_view kDefaultPaddingScheme =
    "stop=8\n"
    "0=30-30\n"
    "1=100-400\n"
    "2=400-500,c,500-1000,c,500-1000,c,500-1000,c,500-1000\n"
    "3=9-9,500-1000\n"
    "4=500-1000\n"
    "5=500-1000\n"
    "6=500-1000\n"
    "7=500-1000";

// What Sizes gives for a check mark.
inline constexpr int32_t kCheckMark = -1;
// The largest size a scheme may ask for: the padding length of write 0 is a 2-byte field.
inline constexpr int32_t kMaxPaddingSize = 65535;

// The most a scheme may ask for: the writes it shapes (its stop) and the sizes on one line. A
// server's scheme is obeyed by every later session of the client, so without them one update
// could make each session send hundreds of megabytes of padding; the default scheme fits well.
struct PaddingLimits {
  uint32_t max_stop = 32;
  size_t max_sizes_per_line = 16;
};

// "padding scheme past the bound": a scheme asking for more than its PaddingLimits.
const Error& ErrPaddingSchemeTooLarge();

class PaddingScheme {
 public:
  // Parses `text`. Refused: a line without '=', a key other than "stop" or a write number, a
  // value that is not a number, a range or "c", a range whose end lies before its start, a size
  // above kMaxPaddingSize, or no "stop" line; ErrPaddingSchemeTooLarge() past `limits`.
  static Result<std::shared_ptr<const PaddingScheme>> Parse(std::string_view text,
                                                            const PaddingLimits& limits = {});
  // The parsed kDefaultPaddingScheme (made once).
  static std::shared_ptr<const PaddingScheme> Default();

  // The text as it was given, and its MD5 in lower-case hex.
  const std::string& Text() const noexcept { return text_; }
  const std::string& Md5() const noexcept { return md5_; }
  uint32_t Stop() const noexcept { return stop_; }

  // The sizes for write `packet`, each drawn anew, with kCheckMark for a check mark; empty at or
  // past `stop` and for a write without a line.
  std::vector<int32_t> Sizes(uint32_t packet) const;

 private:
  struct Item {
    int32_t min = 0;
    int32_t max = 0;
    bool check = false;
  };
  PaddingScheme() = default;

  std::string text_;
  std::string md5_;
  uint32_t stop_ = 0;
  std::map<uint32_t, std::vector<Item>> lines_;
};

// The client's current scheme: read by every new session, replaced whole by a server's update.
class PaddingHolder {
 public:
  explicit PaddingHolder(std::shared_ptr<const PaddingScheme> initial, PaddingLimits limits = {})
      : scheme_(std::move(initial)), limits_(limits) {}
  // What a server's scheme may ask for.
  const PaddingLimits& Limits() const noexcept { return limits_; }
  std::shared_ptr<const PaddingScheme> Load() const {
    std::lock_guard lock(mu_);
    return scheme_;
  }
  void Store(std::shared_ptr<const PaddingScheme> s) {
    std::lock_guard lock(mu_);
    scheme_.swap(s);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const PaddingScheme> scheme_;
  const PaddingLimits limits_;
};

// The lower-case hex MD5 of `text`.
std::string Md5Hex(std::string_view text);

}  // namespace quarl::anytls
