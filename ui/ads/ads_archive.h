#pragma once

// The ad server's "ads.zip" unpacked safely: into a fresh folder beside the ads folder, refusing
// any entry whose name is absolute, holds "..", a backslash or a NUL, is a link, or would land
// outside that folder; only when every entry passed is the folder renamed into place (the old one
// goes). A refused archive changes nothing on disk.

#include "common/errors/errors.h"

#include <string>
#include <utility>
#include <vector>

namespace corvane::ads {

// The archive's entries (name, bytes), refused as a whole on the first bad entry. Stored and
// deflated entries are read; an entry above `max_entry` bytes, or more than `max_entries`
// entries, fail.
quarl::Result<std::vector<std::pair<std::string, std::string>>> ReadZip(
    const std::string& zip, size_t max_entry = size_t{64} << 20, size_t max_entries = 4096);

// Replaces the folder `ads_dir` by the archive's contents.
quarl::Error UnpackAdsArchive(const std::string& zip_path, const std::string& ads_dir);

}  // namespace corvane::ads
