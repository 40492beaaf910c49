/*
 * Finds one country or site code in a geodata file, reading as little of it as it can. Load drives
 * the work: DecodeFile opens and measures the file, EmitBytes walks the entries by their length
 * prefixes, and the bytes of the matching entry go to a protobuf decoder. When the walk fails with
 * a layout error, Load reads and decodes the whole file and searches the list with the same
 * EqualFold, so both routes agree on what matches. The Clash loaders skip the walk and hand the
 * file's text to their extractors as a stream.
 */
#include "common/geo/memloader/memloader.h"

#include <locale.h>
#include <malloc.h>
#include <wctype.h>

#include <istream>
#include <limits>
#include <streambuf>

#include "common/clashconfig/clashconfig.h"

namespace quarl::memloader {

using kivo::common::geo::GeoIP;
using kivo::common::geo::GeoIPList;
using kivo::common::geo::GeoSite;
using kivo::common::geo::GeoSiteList;

// This and the four accessors below build their error once, on first use, so that the places that
// return it and the errors::Is checks share one object.
const Error& ErrCodeNotFound() {
  static const Error e = errors::New("code not found");
  return e;
}
const Error& ErrFailedToReadBytes() {
  static const Error e = errors::New("failed to read bytes");
  return e;
}
const Error& ErrFailedToReadExpectedLenBytes() {
  static const Error e = errors::New("failed to read expected length of bytes");
  return e;
}
const Error& ErrInvalidGeodataFile() {
  static const Error e = errors::New("invalid geodata file");
  return e;
}
const Error& ErrInvalidGeodataVarLength() {
  static const Error e = errors::New("invalid geodata varint length");
  return e;
}

bool IsLayoutError(const Error& err) {
  return errors::Is(err, ErrFailedToReadBytes()) ||
         errors::Is(err, ErrFailedToReadExpectedLenBytes()) ||
         errors::Is(err, ErrInvalidGeodataFile()) || errors::Is(err, ErrInvalidGeodataVarLength());
}

namespace {

// Reads exactly n bytes. The buffer grows only as bytes really arrive, so a length field that
// claims more than the file holds costs no more memory than the file.
// One read: the count of bytes, 0 at the end of the file, or a read error.
Result<size_t> ReadSome(file::ReadSeekCloser& f, char* p, size_t n) {
  auto got = f.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(p), n));
  // The end of the file becomes a count of 0, so ReadExact and ReadByte tell it from a real read
  // failure without looking at error kinds.
  if (!got && errors::Is(got.error(), errors::Eof())) return size_t{0};
  return got;
}

Error ReadExact(file::ReadSeekCloser& f, uint64_t n, std::string& out) {
  out.clear();
  // Growth is at most 1 MiB a pass. With n = 2^63 and 5 bytes left, the buffer grows to 1 MiB,
  // shrinks to 5, and the next read returns 0 and ends the loop.
  constexpr uint64_t kChunk = 1 << 20;
  while (out.size() < n) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(n - out.size(), kChunk));
    size_t have = out.size();
    out.resize(have + want);
    auto got = ReadSome(f, out.data() + have, want);
    if (!got) {
      out.resize(have);
      return ErrFailedToReadBytes();
    }
    // A short read is not a failure: the buffer is cut to what arrived and the loop asks for the
    // rest.
    out.resize(have + *got);
    // Nothing read at all counts as the code being absent, a partial read as a broken length. With
    // n = 0 the loop never runs and the result is success with an empty buffer.
    if (*got == 0) return out.empty() ? ErrCodeNotFound() : ErrFailedToReadExpectedLenBytes();
  }
  return Error();
}

Error ReadByte(file::ReadSeekCloser& f, unsigned char& b) {
  char c;
  auto got = ReadSome(f, &c, 1);
  if (!got) return ErrFailedToReadBytes();
  // This is how the walk ends normally: no further entry key means the code was not found.
  if (*got == 0) return ErrCodeNotFound();
  b = static_cast<unsigned char>(c);
  return Error();
}

// A protobuf base-128 varint read byte by byte: at most 10 bytes, and the tenth may only carry
// the 64th bit. `size` is the number of bytes it took.
Error ReadVarint(file::ReadSeekCloser& f, uint64_t& value, uint64_t& size) {
  value = 0;
  size = 0;
  for (int i = 0;; i++) {
    unsigned char b;
    if (Error err = ReadByte(f, b)) return err;
    size++;
    // The tenth byte is shifted by 63, so just its lowest bit fits in 64 bits; a larger value
    // would lose bits without notice.
    if (i == 9 && b > 1) return ErrInvalidGeodataVarLength();
    // Low groups come first: the bytes AC 02 give 0x2C + (2 << 7) = 44 + 256 = 300, with size 2.
    value |= uint64_t(b & 0x7F) << (7 * i);
    if (b < 0x80) return Error();
    if (i == 9) return ErrInvalidGeodataVarLength();
  }
}

// Decodes one UTF-8 sequence at the front of s; invalid bytes decode as themselves with a
// length of 1 and `valid` false.
char32_t DecodeRune(std::string_view s, size_t& len, bool& valid) {
  // The caller must pass a non-empty view, since the first byte is read unchecked.
  unsigned char c = s[0];
  valid = true;
  len = 1;
  if (c < 0x80) return c;
  // Continuation bytes (0x80 to 0xBF) and the leads 0xC0 and 0xC1, which could only start overlong
  // forms, get n = 0 and count as invalid.
  int n = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  // Bytes from 0xF5 up fail the first test above but pass the 0xE0 one, so they would otherwise be
  // taken for three-byte leads.
  if (c >= 0xF5) n = 0;
  if (n == 0 || s.size() < size_t(n)) {
    valid = false;
    return c;
  }
  // The shift leaves the payload bits of the lead: 0x1F, 0x0F or 0x07 for n = 2, 3 or 4. For C3 84
  // that is 3, and the loop makes (3 << 6) | 4 = 0xC4.
  char32_t r = c & (0x7F >> n);
  for (int i = 1; i < n; i++) {
    unsigned char d = s[i];
    if ((d & 0xC0) != 0x80) {
      valid = false;
      return c;
    }
    r = (r << 6) | (d & 0x3F);
  }
  // Overlong forms, values past U+10FFFF and surrogates are refused even though their bytes have
  // the right shape. Until this check passes len stays 1, so the caller resumes at the very next
  // byte.
  if ((n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10FFFF)) ||
      (r >= 0xD800 && r <= 0xDFFF)) {
    valid = false;
    return c;
  }
  len = n;
  return r;
}

// Made once and kept, so case mapping does not depend on the locale the process has set. If
// newlocale fails, the null result is kept too, and callers must test for it.
locale_t Utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

bool FoldEqual(char32_t a, char32_t b) {
  if (a == b) return true;
  // Two ASCII characters are settled here without the locale, so plain codes still match when it
  // could not be made.
  if (a < 0x80 && b < 0x80) {
    auto lower = [](char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    return lower(a) == lower(b);
  }
  locale_t loc = Utf8Locale();
  if (loc == static_cast<locale_t>(0)) return false;
  // Both directions are needed: final sigma and plain sigma have different lower-case forms but
  // share one capital, while the Kelvin sign meets k through its lower case.
  return towlower_l(wint_t(a), loc) == towlower_l(wint_t(b), loc) ||
         towupper_l(wint_t(a), loc) == towupper_l(wint_t(b), loc);
}

Result<std::string> DecodeFile(const std::string& path, std::string_view code) {
  auto f = file::OpenReadSeeker(path);
  if (!f) {
    return Err(errors::Wrap("failed to open file {}: {}", file::QuotePath(path), f.error()));
  }
  // The walk seeks, and reads as far as the lengths it meets say: the size bounds both.
  auto size = (*f)->Seek(0, file::Whence::kEnd);
  // Measuring leaves the position at the end, so the walk needs the second seek to begin at the
  // first entry.
  if (!size || !(*f)->Seek(0, file::Whence::kStart)) return Err(ErrFailedToReadBytes());
  if (static_cast<uint64_t>(*size) > kMaxFileSize) {
    return Err(file::TooLarge(path, kMaxFileSize));
  }
  return detail::EmitBytes(**f, code);
}

// Despite its name, List may also be a single entry message; ParseGeoSite and ParseGeoIP use it
// that way. The second argument only names the message in the error text.
template <class List>
Result<std::shared_ptr<List>> ParseList(std::string_view bytes, std::string_view what) {
  auto list = std::make_shared<List>();
  // ParseFromArray takes an int length, so a larger size is refused before the cast could change
  // it.
  if (bytes.size() > size_t(std::numeric_limits<int>::max()) ||
      !list->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return Err(errors::New(fmt::format("proto: cannot parse invalid wire-format data ({})", what)));
  }
  return list;
}

// Shared by LoadSite and LoadIP, which pass in what differs: the list decoder, the entry decoder
// and the not-found text.
template <class Entry, class List>
Result<std::shared_ptr<const Entry>> Load(
    const std::string& path, std::string_view code,
    Result<std::shared_ptr<List>> (*parse_list)(std::string_view),
    Result<std::shared_ptr<const Entry>> (*parse_entry)(std::string_view),
    Error (*not_found)(std::string_view, std::string_view)) {
  Result<std::shared_ptr<const Entry>> out = [&]() -> Result<std::shared_ptr<const Entry>> {
    auto bytes = DecodeFile(path, code);
    if (bytes) return parse_entry(*bytes);
    // Tested before IsLayoutError, which is false for this error too: otherwise the caller would
    // get the bare walk error without code or path.
    if (errors::Is(bytes.error(), ErrCodeNotFound())) return Err(not_found(code, path));
    if (!IsLayoutError(bytes.error())) return Err(bytes.error());
    QUARL_ASSIGN_OR_RETURN(std::string data, ReadFile(path));
    auto list = parse_list(data);
    data = std::string();
    if (!list) return Err(list.error());
    // The first match wins, as in the walk, so duplicate codes give the same entry on both routes.
    for (const auto& e : (*list)->entry()) {
      if (EqualFold(e.country_code(), code)) {
        // A copy of the entry alone, so that the rest of the decoded file goes now.
        return std::shared_ptr<const Entry>(std::make_shared<const Entry>(e));
      }
    }
    return Err(not_found(code, path));
  }();
  // The lambda has returned by now, so the file bytes and the decoded list are already destroyed
  // and their memory can be trimmed.
  ReleaseMemory();
  return out;
}

}  // namespace

namespace detail {

// Returns the body of the entry without its outer key and length, which is just what the entry
// decoders take. One buffer serves both the codes and the final entry.
Result<std::string> EmitBytes(file::ReadSeekCloser& f, std::string_view code) {
  std::string buf;
  while (true) {
    unsigned char key;
    // State 1: the key of one entry of the list.
    if (Error err = ReadByte(f, key)) return Err(err);
    // 0x0A is the protobuf key for field 1 with a length-delimited value: (1 << 3) | 2 = 10.
    if (key != 0x0A) return Err(ErrInvalidGeodataFile());
    // State 2: the entry's length.
    uint64_t entry_len, entry_len_size;
    if (Error err = ReadVarint(f, entry_len, entry_len_size)) return Err(err);
    // State 3: the key of the entry's code, which must come first.
    if (Error err = ReadByte(f, key)) return Err(err);
    if (key != 0x0A) return Err(ErrInvalidGeodataFile());
    // State 4: the code's length.
    uint64_t code_len, code_len_size;
    if (Error err = ReadVarint(f, code_len, code_len_size)) return Err(err);
    // An entry too short to hold its own code would make the skip below go backwards.
    if (code_len > entry_len || entry_len - code_len < 1 + code_len_size) {
      // The first half of the test keeps the unsigned subtraction in the second from wrapping. An
      // entry length of 2 with a code length of 2 leaves 0, less than the 2 bytes that key and
      // length take, and is refused.
      return Err(ErrInvalidGeodataFile());
    }
    // State 5: the code.
    if (Error err = ReadExact(f, code_len, buf)) return Err(err);
    if (EqualFold(buf, code)) {
      (void)f.Seek(-static_cast<int64_t>(1 + code_len_size + code_len), file::Whence::kCurrent);
      // State 6: the whole entry.
      if (Error err = ReadExact(f, entry_len, buf)) return Err(err);
      // Before the read, the position went back over the code's key, length and text. For a 2-byte
      // code that is 1 + 1 + 2 = 4 bytes, so the entry is read from its first byte.
      return buf;
    }
    // What remains after the code: an entry of 8 bytes with a 2-byte code leaves 8 - 2 - 1 - 1 =
    // 4. The check above keeps this from going below zero.
    uint64_t skip = entry_len - code_len - code_len_size - 1;
    // Past any real file: the code cannot follow.
    if (skip > uint64_t(std::numeric_limits<int64_t>::max() / 2)) return Err(ErrCodeNotFound());
    (void)f.Seek(static_cast<int64_t>(skip), file::Whence::kCurrent);
  }
}

}  // namespace detail

Result<std::string> Decode(const std::string& path, std::string_view code) {
  return DecodeFile(path, code);
}

Result<std::string> ReadFile(const std::string& path) { return file::ReadFile(path, kMaxFileSize); }

// Compares one character at a time and advances each side by its own length, because equal
// characters may differ in size: k takes one byte, the Kelvin sign three.
bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    size_t la, lb;
    bool va, vb;
    char32_t ra = DecodeRune(a, la, va), rb = DecodeRune(b, lb, vb);
    // A stray byte 0xC4 and a proper U+00C4 both decode to 0xC4; the flags keep them from
    // comparing equal.
    if (va != vb) return false;
    if (va ? !FoldEqual(ra, rb) : ra != rb) return false;
    a.remove_prefix(la);
    b.remove_prefix(lb);
  }
  return a.empty() && b.empty();
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    size_t len;
    bool valid;
    char32_t r = DecodeRune(s, len, valid);
    // Invalid bytes are 0x80 or above, outside A to Z, so this branch copies them unchanged.
    if (!valid || r < 0x80) {
      char c = s[0];
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    } else {
      locale_t loc = Utf8Locale();
      // Encoded anew below, since the lower-case form may need a different number of bytes than
      // the input.
      char32_t l = loc == static_cast<locale_t>(0) ? r : char32_t(towlower_l(wint_t(r), loc));
      // Back to UTF-8; a lower-case form is never a surrogate.
      if (l < 0x80) {
        out.push_back(static_cast<char>(l));
      } else if (l < 0x800) {
        // For example U+00E4 becomes 0xC0 | 3 = C3, then 0x80 | 0x24 = A4.
        out.push_back(static_cast<char>(0xC0 | (l >> 6)));
        out.push_back(static_cast<char>(0x80 | (l & 0x3F)));
      } else if (l < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (l >> 12)));
        out.push_back(static_cast<char>(0x80 | ((l >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (l & 0x3F)));
      } else {
        out.push_back(static_cast<char>(0xF0 | (l >> 18)));
        out.push_back(static_cast<char>(0x80 | ((l >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((l >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (l & 0x3F)));
      }
    }
    s.remove_prefix(len);
  }
  return out;
}

Result<std::shared_ptr<GeoSiteList>> ParseGeoSiteList(std::string_view bytes) {
  return ParseList<GeoSiteList>(bytes, "GeoSiteList");
}
Result<std::shared_ptr<GeoIPList>> ParseGeoIPList(std::string_view bytes) {
  return ParseList<GeoIPList>(bytes, "GeoIPList");
}
Result<std::shared_ptr<const GeoSite>> ParseGeoSite(std::string_view bytes) {
  QUARL_ASSIGN_OR_RETURN(auto e, ParseList<GeoSite>(bytes, "GeoSite"));
  return std::shared_ptr<const GeoSite>(std::move(e));
}
Result<std::shared_ptr<const GeoIP>> ParseGeoIP(std::string_view bytes) {
  QUARL_ASSIGN_OR_RETURN(auto e, ParseList<GeoIP>(bytes, "GeoIP"));
  return std::shared_ptr<const GeoIP>(std::move(e));
}

Error SiteNotFound(std::string_view code, std::string_view path) {
  return errors::New(fmt::format("list {} not found in {}", code, path));
}
Error IPNotFound(std::string_view code, std::string_view path) {
  return errors::New(fmt::format("country code {} not found in {}", code, path));
}

void ReleaseMemory() { malloc_trim(0); }

namespace {
// A read-only stream over bytes held elsewhere.
class ViewBuf : public std::streambuf {
 public:
  // setg wants non-const pointers, hence the mutable string. With no underflow override, reaching
  // the last byte reads as the end of the stream. The string must outlive this buffer and stay
  // unmodified.
  explicit ViewBuf(std::string& s) { setg(s.data(), s.data(), s.data() + s.size()); }
};

template <class T>
Result<std::vector<T>> LoadClash(const std::string& path,
                                 Result<std::vector<T>> (*extract)(std::istream&)) {
  // The order of the locals matters: the stream uses the buffer and the buffer points into data,
  // so data must be destroyed last.
  QUARL_ASSIGN_OR_RETURN(std::string data, ReadFile(path));
  ViewBuf buf(data);
  std::istream in(&buf);
  return extract(in);
}
}  // namespace

Result<std::vector<kivo::common::geo::Domain>> LoadClashDomains(const std::string& path) {
  return LoadClash(path, clashconfig::ExtractDomainsFromClashRules);
}
Result<std::vector<kivo::common::geo::CIDR>> LoadClashCidrs(const std::string& path) {
  return LoadClash(path, clashconfig::ExtractCidrFromClashRules);
}
Result<std::vector<kivo::router::AppId>> LoadClashApps(const std::string& path) {
  return LoadClash(path, clashconfig::ExtractAppsFromClashRules);
}

Result<std::shared_ptr<const GeoSite>> MemLoader::LoadSite(const std::string& path,
                                                           std::string_view code) const {
  return Load<GeoSite, GeoSiteList>(path, code, ParseGeoSiteList, ParseGeoSite, SiteNotFound);
}

Result<std::shared_ptr<const GeoIP>> MemLoader::LoadIP(const std::string& path,
                                                       std::string_view code) const {
  return Load<GeoIP, GeoIPList>(path, code, ParseGeoIPList, ParseGeoIP, IPNotFound);
}

}  // namespace quarl::memloader
