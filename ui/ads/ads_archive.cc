#include "ui/ads/ads_archive.h"

#include <sys/stat.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace corvane::ads {

namespace fs = std::filesystem;
using quarl::Error;
using quarl::Result;
using quarl::errors::New;

namespace {

struct Reader {
  const std::string& z;
  bool Has(size_t at, size_t n) const { return at <= z.size() && n <= z.size() - at; }
  uint32_t U16(size_t at) const {
    return uint32_t(uint8_t(z[at])) | uint32_t(uint8_t(z[at + 1])) << 8;
  }
  uint32_t U32(size_t at) const { return U16(at) | U16(at + 2) << 16; }
};

Error BadEntry(const std::string& name, const std::string& why) {
  return New("refused ads archive entry \"" + name + "\": " + why);
}

// A relative name of plain parts: no root, no drive, no "..", no "." games, no backslash.
Error CheckName(const std::string& name) {
  if (name.empty()) return BadEntry(name, "empty name");
  if (name.find('\0') != std::string::npos) return BadEntry(name, "NUL in name");
  if (name.find('\\') != std::string::npos) return BadEntry(name, "backslash in name");
  if (name[0] == '/') return BadEntry(name, "absolute name");
  if (name.size() >= 2 && name[1] == ':') return BadEntry(name, "drive in name");
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    if (part == "..") return BadEntry(name, "parent folder in name");
    if (part.empty() && end != name.size()) return BadEntry(name, "empty part in name");
    start = end + 1;
  }
  return {};
}

}  // namespace

Result<std::vector<std::pair<std::string, std::string>>> ReadZip(const std::string& zip,
                                                                 size_t max_entry,
                                                                 size_t max_entries) {
  Reader r{zip};
  // The end record: the last signature within the final 64 KiB + 22 bytes.
  if (zip.size() < 22) return quarl::Err(New("not a zip archive"));
  size_t eocd = std::string::npos;
  const size_t lowest = zip.size() > 65557 ? zip.size() - 65557 : 0;
  for (size_t at = zip.size() - 22 + 1; at-- > lowest;) {
    if (r.U32(at) == 0x06054b50) {
      eocd = at;
      break;
    }
  }
  if (eocd == std::string::npos) return quarl::Err(New("not a zip archive"));
  const size_t count = r.U16(eocd + 10);
  const size_t cd_size = r.U32(eocd + 12), cd_at = r.U32(eocd + 16);
  if (count > max_entries) return quarl::Err(New("too many entries in the ads archive"));
  if (!r.Has(cd_at, cd_size)) return quarl::Err(New("broken zip archive"));
  std::vector<std::pair<std::string, std::string>> out;
  size_t at = cd_at;
  for (size_t i = 0; i < count; ++i) {
    if (!r.Has(at, 46) || r.U32(at) != 0x02014b50) return quarl::Err(New("broken zip archive"));
    const uint32_t made_by = r.U16(at + 4), flags = r.U16(at + 8), method = r.U16(at + 10);
    const uint32_t crc = r.U32(at + 16), packed = r.U32(at + 20), size = r.U32(at + 24);
    const size_t name_len = r.U16(at + 28), extra = r.U16(at + 30), comment = r.U16(at + 32);
    const uint32_t external = r.U32(at + 38), local = r.U32(at + 42);
    if (!r.Has(at + 46, name_len)) return quarl::Err(New("broken zip archive"));
    std::string name = zip.substr(at + 46, name_len);
    at += 46 + name_len + extra + comment;
    if (Error e = CheckName(name)) return quarl::Err(e);
    // Unix mode in the high half of the external attributes when made on Unix.
    const uint32_t mode = external >> 16;
    if ((made_by >> 8) == 3 && S_ISLNK(mode)) return quarl::Err(BadEntry(name, "link"));
    if ((made_by >> 8) == 3 && mode != 0 && !S_ISREG(mode) && !S_ISDIR(mode)) {
      return quarl::Err(BadEntry(name, "not a file"));
    }
    if (flags & 1) return quarl::Err(BadEntry(name, "encrypted"));
    if (name.back() == '/') {
      out.emplace_back(name, std::string());
      continue;
    }
    if (size > max_entry) return quarl::Err(BadEntry(name, "too large"));
    if (!r.Has(local, 30) || r.U32(local) != 0x04034b50) {
      return quarl::Err(New("broken zip archive"));
    }
    const size_t data_at = local + 30 + r.U16(local + 26) + r.U16(local + 28);
    if (!r.Has(data_at, packed)) return quarl::Err(New("broken zip archive"));
    std::string data;
    if (method == 0) {
      if (packed != size) return quarl::Err(New("broken zip archive"));
      data = zip.substr(data_at, size);
    } else if (method == 8) {
      data.resize(size);
      z_stream z{};
      if (inflateInit2(&z, -15) != Z_OK) return quarl::Err(New("broken zip archive"));
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zip.data()) + data_at);
      z.avail_in = packed;
      z.next_out = reinterpret_cast<Bytef*>(data.data());
      z.avail_out = size;
      int rc = inflate(&z, Z_FINISH);
      const bool whole = rc == Z_STREAM_END && z.total_out == size;
      inflateEnd(&z);
      if (!whole) return quarl::Err(BadEntry(name, "broken data"));
    } else {
      return quarl::Err(BadEntry(name, "unsupported compression"));
    }
    const uint32_t got = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    if (got != crc) return quarl::Err(BadEntry(name, "checksum mismatch"));
    out.emplace_back(std::move(name), std::move(data));
  }
  return out;
}

Error UnpackAdsArchive(const std::string& zip_path, const std::string& ads_dir) {
  std::ifstream in(zip_path, std::ios::binary);
  if (!in) return New("cannot read " + zip_path);
  std::stringstream ss;
  ss << in.rdbuf();
  auto entries = ReadZip(ss.str());
  if (!entries) return entries.error();

  const fs::path target(ads_dir);
  const fs::path parent = target.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  std::mt19937_64 rng(std::random_device{}());
  const fs::path fresh = parent / (target.filename().string() + ".new-" + std::to_string(rng()));
  if (!fs::create_directory(fresh, ec) || ec) return New("cannot make " + fresh.string());
  auto give_up = [&](Error e) {
    std::error_code rm;
    fs::remove_all(fresh, rm);
    return e;
  };
  const fs::path root = fs::weakly_canonical(fresh);
  for (const auto& [name, data] : *entries) {
    const fs::path dest = fs::weakly_canonical(fresh / name);
    // Belt and braces beside the name check: the resolved path stays below the fresh folder.
    auto rel = dest.lexically_relative(root);
    if (rel.empty() || rel.native().starts_with("..")) {
      return give_up(BadEntry(name, "outside the ads folder"));
    }
    if (name.back() == '/') {
      fs::create_directories(dest, ec);
      if (ec) return give_up(New("cannot make " + dest.string()));
      continue;
    }
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return give_up(New("cannot make " + dest.parent_path().string()));
    std::ofstream out(dest, std::ios::binary | std::ios::trunc);
    out << data;
    if (!out.good()) return give_up(New("cannot write " + dest.string()));
  }
  // Into place: the old folder steps aside, the new one takes its name, the old one goes.
  const fs::path old = parent / (target.filename().string() + ".old-" + std::to_string(rng()));
  const bool had_old = fs::exists(target, ec);
  if (had_old) {
    fs::rename(target, old, ec);
    if (ec) return give_up(New("cannot move " + target.string() + ": " + ec.message()));
  }
  fs::rename(fresh, target, ec);
  if (ec) {
    std::error_code back;
    if (had_old) fs::rename(old, target, back);
    return give_up(New("cannot move " + fresh.string() + ": " + ec.message()));
  }
  if (had_old) fs::remove_all(old, ec);
  return {};
}

}  // namespace corvane::ads
