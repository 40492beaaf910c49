#pragma once

// Takes the entry of one code out of a geosite or geoip file without decoding the whole file:
// the file's entries are walked by their length prefixes and only the matching entry is read and
// decoded. A file whose layout the walk does not expect is decoded whole instead.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"
#include "common/platform/file/file.h"
#include "kivo/common/geo/geo.pb.h"
#include "kivo/router/router.pb.h"

namespace quarl::memloader {

// Errors of the walk. Only kCodeNotFound means "the file is well formed and lacks the code"; the
// others send the loaders to a whole-file decode.
const Error& ErrCodeNotFound();                  // "code not found"
const Error& ErrFailedToReadBytes();             // "failed to read bytes"
const Error& ErrFailedToReadExpectedLenBytes();  // "failed to read expected length of bytes"
const Error& ErrInvalidGeodataFile();            // "invalid geodata file"
const Error& ErrInvalidGeodataVarLength();       // "invalid geodata varint length"

// Whether an error of Decode leads to the whole-file decode.
bool IsLayoutError(const Error& err);

// The bytes of the first entry whose code equals `code` without regard to case, read from the
// file at `path` through the file-opening hook (file::OpenReadSeeker). A file larger than
// kMaxFileSize is refused; one that does not seek (a pipe) gives ErrFailedToReadBytes before
// anything is read from it, so that it is read whole instead.
Result<std::string> Decode(const std::string& path, std::string_view code);

// Text equality under Unicode simple case folding (bytes that are not UTF-8 compare exactly).
bool EqualFold(std::string_view a, std::string_view b);

// Lower case under Unicode simple case mapping (bytes that are not UTF-8 stay as they are).
std::string ToLower(std::string_view s);

// Decoders of whole files and single entries; a failure gives the decoder's error.
Result<std::shared_ptr<kivo::common::geo::GeoSiteList>> ParseGeoSiteList(std::string_view bytes);
Result<std::shared_ptr<kivo::common::geo::GeoIPList>> ParseGeoIPList(std::string_view bytes);
Result<std::shared_ptr<const kivo::common::geo::GeoSite>> ParseGeoSite(std::string_view bytes);
Result<std::shared_ptr<const kivo::common::geo::GeoIP>> ParseGeoIP(std::string_view bytes);

// The not-found errors of the walking loaders.
Error SiteNotFound(std::string_view code, std::string_view path);  // "list C not found in P"
Error IPNotFound(std::string_view code, std::string_view path);  // "country code C not found in P"

// Hands memory that the allocator keeps after large frees back to the system.
void ReleaseMemory();

// Rules of a Clash rule file: the file is opened read-only (an opening error is returned
// unchanged) and handed to the readers of common/clashconfig.
Result<std::vector<kivo::common::geo::Domain>> LoadClashDomains(const std::string& path);
Result<std::vector<kivo::common::geo::CIDR>> LoadClashCidrs(const std::string& path);
Result<std::vector<kivo::router::AppId>> LoadClashApps(const std::string& path);

// Keeps nothing between calls; may be shared freely.
class MemLoader {
 public:
  Result<std::shared_ptr<const kivo::common::geo::GeoSite>> LoadSite(const std::string& path,
                                                                     std::string_view code) const;
  Result<std::shared_ptr<const kivo::common::geo::GeoIP>> LoadIP(const std::string& path,
                                                                 std::string_view code) const;
  Result<std::vector<kivo::common::geo::Domain>> LoadDomains(const std::string& path) const {
    return LoadClashDomains(path);
  }
  Result<std::vector<kivo::common::geo::CIDR>> LoadCidrs(const std::string& path) const {
    return LoadClashCidrs(path);
  }
  Result<std::vector<kivo::router::AppId>> LoadApps(const std::string& path) const {
    return LoadClashApps(path);
  }
};

// The largest geo or rule file read; the largest real ones are tens of megabytes.
inline constexpr size_t kMaxFileSize = 256 << 20;

// Reads a whole file through the file-opening hook (file::ReadFile with kMaxFileSize).
Result<std::string> ReadFile(const std::string& path);

namespace detail {
// The walk over an opened file, the heart of Decode.
Result<std::string> EmitBytes(file::ReadSeekCloser& f, std::string_view code);
}  // namespace detail

}  // namespace quarl::memloader
