/*
 * Converts DNS messages between wire bytes and structs, and domain names between escaped text and
 * wire form. Packing runs from Pack or PackInto through PackWith, PackRR and PackData into one
 * Writer, which holds the output position and the name suffixes that later names may point to.
 * Unpacking runs from Unpack through UnpackRR and UnpackData over a Reader, which keeps no
 * position: callers pass `pos` and an `end` bound. NameWire is the one parser of name text, and
 * LabelText is its inverse when names are read. The rest handles the EDNS data carried in OPT
 * records: the client subnet option and the header fields stored in a record's class and TTL.
 */
#include "common/dns/message/message.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

#include "common/dns/message/text.h"
#include "common/strings/strings.h"

namespace quarl::dnsmsg {

namespace {

Error Malformed(std::string_view what) { return errors::New(fmt::format("dns: {}", what)); }

// ---- names ----

bool NeedsEscape(uint8_t c) {
  // These printable characters are written as a backslash and the character itself. NameWire takes
  // any non-digit after a backslash literally, so the text parses back to the same byte.
  switch (c) {
    case '.':
    case '\\':
    case '"':
    case '(':
    case ')':
    case ';':
    case '@':
    case '$':
    case ' ':
      return true;
    default:
      return false;
  }
}

}  // namespace

namespace {

// The text of one label into `out`, which has room for four characters per byte; the end of
// what was written. Shared by the string form and the reader's stack buffer.
char* LabelText(char* out, std::span<const uint8_t> label) {
  for (uint8_t c : label) {
    // Control bytes and everything from 0x7f up become a backslash and exactly three decimal
    // digits: byte 7 becomes \007 and byte 200 becomes \200. The fixed width keeps a digit that
    // follows in the label from being read as part of the escape. Space is left to NeedsEscape and
    // comes out as a backslash and a space.
    if ((c < 0x21 && c != ' ') || c >= 0x7f) {
      *out++ = '\\';
      *out++ = static_cast<char>('0' + c / 100);
      *out++ = static_cast<char>('0' + c / 10 % 10);
      *out++ = static_cast<char>('0' + c % 10);
    } else if (NeedsEscape(c)) {
      *out++ = '\\';
      *out++ = static_cast<char>(c);
    } else {
      *out++ = static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

// Grows the string to the worst case of four characters per byte, lets LabelText write in place,
// then cuts it back to what was used. Text already in `out` is kept, and no dot is added after the
// label.
void AppendLabelText(std::string& out, std::span<const uint8_t> label) {
  const size_t at = out.size();
  out.resize(at + 4 * label.size());
  char* end = LabelText(out.data() + at, label);
  out.resize(static_cast<size_t>(end - out.data()));
}

namespace {
Result<size_t> NameWire(std::string_view name, std::array<uint8_t, kMaxNameLength>& out);
}  // namespace

// Read from the wire form, so that both take and refuse exactly the same names.
Result<std::vector<std::string>> NameLabels(std::string_view name) {
  std::array<uint8_t, kMaxNameLength> wire;
  auto n = NameWire(name, wire);
  if (!n) return Err(n.error());
  std::vector<std::string> labels;
  // Steps from length byte to length byte until the final zero that NameWire puts there. The
  // labels hold raw bytes with escapes resolved, so "a\.b.c" gives "a.b" and "c", and "." gives no
  // labels at all.
  for (size_t at = 0; wire[at] != 0; at += 1 + wire[at]) {
    labels.emplace_back(reinterpret_cast<const char*>(&wire[at + 1]), wire[at]);
  }
  return labels;
}

namespace {

// The uncompressed wire form of a name in presentation form, without a string per label; its
// length, the final zero included. Bytes past the 255 that a name may hold are counted but not
// stored, so a name too long is still refused as such.
Result<size_t> NameWire(std::string_view name, std::array<uint8_t, kMaxNameLength>& out) {
  if (name.empty()) return Err(Malformed("empty name"));
  if (name == ".") {
    out[0] = 0;
    return size_t{1};
  }
  // Drops a write past the array while `w` keeps counting, so a long name cannot write out of
  // bounds before the length check at the end.
  auto put = [&out](size_t at, uint8_t v) {
    if (at < out.size()) out[at] = v;
  };
  size_t label_at = 0;  // where the length of the label being read goes
  size_t w = 1;         // the next byte of the wire form
  size_t len = 0;
  bool ended_with_dot = false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    ended_with_dot = false;
    if (c == '\\') {
      // A backslash as the last character has nothing to escape.
      if (i + 1 >= name.size())
        return Err(Malformed(fmt::format("bad escape in name {}", strings::Quote(name))));
      char n = name[i + 1];
      if (n >= '0' && n <= '9') {
        if (i + 3 >= name.size() || !std::isdigit(static_cast<unsigned char>(name[i + 2])) ||
            !std::isdigit(static_cast<unsigned char>(name[i + 3]))) {
          return Err(Malformed(fmt::format("bad escape in name {}", strings::Quote(name))));
        }
        // A digit after the backslash commits to the three-digit form: \065 gives 0 * 100 + 6 * 10
        // + 5 = 65, the byte 'A'. Values from 256 to 999 do not fit a byte and are refused.
        int v = (n - '0') * 100 + (name[i + 2] - '0') * 10 + (name[i + 3] - '0');
        if (v > 255)
          return Err(Malformed(fmt::format("bad escape in name {}", strings::Quote(name))));
        put(w++, static_cast<uint8_t>(v));
        i += 3;
      } else {
        put(w++, static_cast<uint8_t>(n));
        i += 1;
      }
      // An escape counts as one byte of the label however many characters it took. An escaped dot
      // comes through here too, so it does not end the label.
      ++len;
    } else if (c == '.') {
      // Catches a leading dot and two dots in a row. A zero length byte in the middle would
      // otherwise end the wire name early.
      if (len == 0)
        return Err(Malformed(fmt::format("empty label in name {}", strings::Quote(name))));
      if (len > kMaxLabelLength) {
        return Err(
            Malformed(fmt::format("label longer than 63 bytes in name {}", strings::Quote(name))));
      }
      // The length is known only once the label has ended, so it goes back into the byte reserved
      // before it. For "ab.c", 2 lands at index 0, and index 3 is reserved for the length of "c".
      put(label_at, static_cast<uint8_t>(len));
      label_at = w++;
      len = 0;
      ended_with_dot = true;
    } else {
      put(w++, static_cast<uint8_t>(c));
      ++len;
    }
  }
  // Closes a last label that had no dot after it, so "a.b" and "a.b." give the same wire form.
  if (!ended_with_dot) {
    if (len == 0)
      return Err(Malformed(fmt::format("empty label in name {}", strings::Quote(name))));
    if (len > kMaxLabelLength) {
      return Err(
          Malformed(fmt::format("label longer than 63 bytes in name {}", strings::Quote(name))));
    }
    put(label_at, static_cast<uint8_t>(len));
    label_at = w++;
  }
  // The final zero sits where the next label's length would.
  if (w > kMaxNameLength) {
    return Err(Malformed(fmt::format("name longer than 255 bytes: {}", strings::Quote(name))));
  }
  put(label_at, 0);
  return w;
}

// ---- writing ----

// Writes into a span it was given. Bytes past its room are counted and dropped, so the size of a
// message too big for it is still known (and reported, or written again into a bigger span).
class Writer {
 public:
  // `room` bounds what is stored and `limit` bounds what is acceptable. Pack gives a limit that
  // may exceed the room, so it can retry with more room; PackInto makes the two equal.
  Writer(std::span<uint8_t> room, size_t limit) : room_(room), limit_(limit) {}

  void U8(uint8_t v) {
    if (size_ < room_.size()) room_[size_] = v;
    ++size_;
  }
  void U16(uint16_t v) {
    // The fast path needs room for both bytes. Otherwise U8 decides byte by byte, so the high byte
    // is still stored when just one place is left.
    if (size_ + 2 <= room_.size()) {
      room_[size_] = static_cast<uint8_t>(v >> 8);
      room_[size_ + 1] = static_cast<uint8_t>(v);
      size_ += 2;
      return;
    }
    U8(static_cast<uint8_t>(v >> 8));
    U8(static_cast<uint8_t>(v));
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v >> 16));
    U16(static_cast<uint16_t>(v));
  }
  void Bytes(std::span<const uint8_t> b) {
    if (size_ < room_.size()) {
      std::memcpy(room_.data() + size_, b.data(), std::min(b.size(), room_.size() - size_));
    }
    // Advances by the full size even when only part was copied, which keeps Size() an exact
    // measure of the message.
    size_ += b.size();
  }
  void Bytes(std::string_view b) {
    Bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
  }
  size_t Size() const { return size_; }
  // Overwrites two bytes that were already counted and leaves the position alone. PackRR uses it
  // to fill in a length it learns only after writing the data.
  void PutU16At(size_t at, uint16_t v) {
    if (at + 2 > room_.size()) return;
    room_[at] = static_cast<uint8_t>(v >> 8);
    room_[at + 1] = static_cast<uint8_t>(v);
  }
  // Overflow is a final failure for the message, whereas Spilled alone only means that this span
  // was too small.
  bool Overflow() const { return size_ > limit_; }
  // More was written than the span holds.
  bool Spilled() const { return size_ > room_.size(); }

  // The text is parsed in full before anything is written, so a bad name adds no bytes. With
  // `compress` false the name is spelled out whole, but its suffixes are still recorded for later
  // names to point to.
  Error Name(std::string_view text, bool compress) {
    std::array<uint8_t, kMaxNameLength> wire;
    auto n = NameWire(text, wire);
    if (!n) return n.error();
    // Where each label starts in `wire`, and a hash of the suffix from there on, made from the
    // end: a pointer only ever stands for the very same bytes (case included), which the hash
    // finds and the message's own bytes confirm.
    std::array<uint8_t, kMaxNameLength / 2 + 1> starts;
    std::array<uint32_t, kMaxNameLength / 2 + 1> hashes;
    size_t count = 0;
    // For "a.b." the wire form is 1 a 1 b 0 and the starts are 0 and 2. The root name has no
    // starts, so it skips both loops below and is written as a single zero.
    for (size_t p = 0; wire[p] != 0; p += wire[p] + 1u) starts[count++] = static_cast<uint8_t>(p);
    uint32_t h = 0;
    // Going from the last label to the first lets each suffix hash build on the one after it, so
    // all of them cost one pass. The length byte is hashed with its label.
    for (size_t i = count; i-- > 0;) {
      const uint8_t* l = &wire[starts[i]];
      uint32_t lh = 2166136261u;
      for (size_t k = 0; k <= l[0]; ++k) lh = (lh ^ l[k]) * 16777619u;
      h = (h * 0x9E3779B1u) ^ lh;
      hashes[i] = h;
    }
    const size_t known = suffix_count_;
    for (size_t i = 0; i < count; ++i) {
      const uint8_t* l = &wire[starts[i]];
      if (compress) {
        if (auto at = Find(hashes[i], l)) {
          U16(static_cast<uint16_t>(0xC000 | *at));
          Settle(known);
          return {};
        }
      }
      // A pointer has 14 bits for its offset, so a suffix starting at 0x4000 or later could never
      // be pointed to and is not kept.
      if (size_ < 0x4000) Remember(hashes[i], static_cast<uint16_t>(size_));
      Bytes(std::span<const uint8_t>(l, l[0] + 1u));
    }
    U8(0);
    Settle(known);
    return {};
  }

 private:
  struct Suffix {
    uint32_t hash;
    uint16_t at;
  };
  static constexpr size_t kInlineSuffixes = 48;

  // The first 48 suffixes live inside the Writer and later ones in `more_`, so a message with few
  // names needs no heap for them. Index 48 is more_[0].
  Suffix& SuffixAt(size_t i) {
    return i < kInlineSuffixes ? inline_[i] : more_[i - kInlineSuffixes];
  }
  void Remember(uint32_t hash, uint16_t at) {
    if (suffix_count_ < kInlineSuffixes) {
      inline_[suffix_count_] = {hash, at};
    } else {
      more_.push_back({hash, at});
    }
    ++suffix_count_;
  }
  // A name that did not fit whole leaves no suffix to point at: its bytes are not all there.
  void Settle(size_t known) {
    if (!Spilled()) return;
    suffix_count_ = known;
    // Keeps the container sizes in step with `suffix_count_`; otherwise the next push_back into
    // `more_` would land at a different index from the one SuffixAt computes.
    if (known < kInlineSuffixes) {
      more_.clear();
    } else {
      more_.resize(known - kInlineSuffixes);
    }
  }
  // The first place written earlier that spells the suffix `wire` (its labels and final zero);
  // the first one kept for a suffix stays its place, as the pointers to it already say.
  std::optional<uint16_t> Find(uint32_t hash, const uint8_t* wire) {
    for (size_t i = 0; i < suffix_count_; ++i) {
      const Suffix& s = SuffixAt(i);
      // The hash only narrows the search. Different names can share one, so the bytes are compared
      // before a pointer is written.
      if (s.hash == hash && SameAt(s.at, wire)) return s.at;
    }
    return std::nullopt;
  }
  // Whether the name written at `at` (pointers followed; each points back to a place written
  // before it) is `wire` byte for byte.
  bool SameAt(size_t at, const uint8_t* wire) const {
    for (;;) {
      const uint8_t c = room_[at];
      if ((c & 0xC0) == 0xC0) {
        // Only the place in the message moves; `wire` stays, because a pointer stands for the
        // labels at its target. The bytes C0 0C continue at offset 12.
        at = (size_t{c & 0x3Fu} << 8) | room_[at + 1];
        continue;
      }
      // At this point `c` is a length byte, so labels of different lengths differ at once. When
      // the lengths agree, memcmp covers the label, and a shared zero means both names ended
      // together.
      if (c != *wire) return false;
      if (c == 0) return true;
      if (std::memcmp(&room_[at + 1], wire + 1, c) != 0) return false;
      at += c + 1u;
      wire += c + 1u;
    }
  }

  // Not owned: the caller's buffer must outlive the Writer and must not be resized while it is in
  // use.
  std::span<uint8_t> room_;
  size_t size_ = 0;
  size_t limit_;
  std::array<Suffix, kInlineSuffixes> inline_;
  std::vector<Suffix> more_;
  size_t suffix_count_ = 0;
};

// Keeps a record from going out with a type that its data does not spell. Raw goes with any type,
// as its bytes are written untouched, and SVCB serves both SVCB and HTTPS.
bool DataFitsType(uint16_t type, const RData& data) {
  return std::visit(
      [type](const auto& d) -> bool {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, Raw>) return true;
        if constexpr (std::is_same_v<T, A>) return type == kTypeA;
        if constexpr (std::is_same_v<T, AAAA>) return type == kTypeAAAA;
        if constexpr (std::is_same_v<T, CNAME>) return type == kTypeCNAME;
        if constexpr (std::is_same_v<T, NS>) return type == kTypeNS;
        if constexpr (std::is_same_v<T, PTR>) return type == kTypePTR;
        if constexpr (std::is_same_v<T, MX>) return type == kTypeMX;
        if constexpr (std::is_same_v<T, TXT>) return type == kTypeTXT;
        if constexpr (std::is_same_v<T, SOA>) return type == kTypeSOA;
        if constexpr (std::is_same_v<T, SRV>) return type == kTypeSRV;
        if constexpr (std::is_same_v<T, SVCB>) return type == kTypeSVCB || type == kTypeHTTPS;
        if constexpr (std::is_same_v<T, OPT>) return type == kTypeOPT;
        return false;
      },
      data);
}

// Writes only the data, without the length in front of it. Names in the older types may be
// compressed, while the SRV and SVCB targets are always written in full.
Error PackData(Writer& w, const RData& data) {
  return std::visit(
      [&w](const auto& d) -> Error {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, Raw>) {
          w.Bytes(d.data);
        } else if constexpr (std::is_same_v<T, A> || std::is_same_v<T, AAAA>) {
          w.Bytes(d.ip);
        } else if constexpr (std::is_same_v<T, CNAME>) {
          return w.Name(d.target, true);
        } else if constexpr (std::is_same_v<T, NS>) {
          return w.Name(d.host, true);
        } else if constexpr (std::is_same_v<T, PTR>) {
          return w.Name(d.ptr, true);
        } else if constexpr (std::is_same_v<T, MX>) {
          w.U16(d.preference);
          return w.Name(d.exchange, true);
        } else if constexpr (std::is_same_v<T, TXT>) {
          for (const auto& s : d.txt) {
            // Each TXT string has a one-byte length in front, so 255 is the most it can say.
            // Longer text must be split into several strings by the caller.
            if (s.size() > 255) return Malformed("TXT string longer than 255 bytes");
            w.U8(static_cast<uint8_t>(s.size()));
            w.Bytes(s);
          }
        } else if constexpr (std::is_same_v<T, SOA>) {
          if (auto err = w.Name(d.ns, true)) return err;
          if (auto err = w.Name(d.mbox, true)) return err;
          w.U32(d.serial);
          w.U32(d.refresh);
          w.U32(d.retry);
          w.U32(d.expire);
          w.U32(d.minttl);
        } else if constexpr (std::is_same_v<T, SRV>) {
          w.U16(d.priority);
          w.U16(d.weight);
          w.U16(d.port);
          return w.Name(d.target, false);
        } else if constexpr (std::is_same_v<T, SVCB>) {
          w.U16(d.priority);
          if (auto err = w.Name(d.target, false)) return err;
          for (const auto& p : d.params) {
            // The length field has 16 bits, and the cast below would silently drop the higher
            // ones.
            if (p.value.size() > 0xFFFF) return Malformed("SvcParam value too long");
            w.U16(p.key);
            w.U16(static_cast<uint16_t>(p.value.size()));
            w.Bytes(p.value);
          }
        } else if constexpr (std::is_same_v<T, OPT>) {
          for (const auto& o : d.options) {
            if (o.data.size() > 0xFFFF) return Malformed("EDNS option too long");
            w.U16(o.code);
            w.U16(static_cast<uint16_t>(o.data.size()));
            w.Bytes(o.data);
          }
        }
        return {};
      },
      data);
}

Error PackRR(Writer& w, const RR& rr) {
  if (!DataFitsType(rr.type, rr.data)) {
    return Malformed(fmt::format("record data does not match its type {}", TypeToString(rr.type)));
  }
  if (auto err = w.Name(rr.name, true)) return err;
  w.U16(rr.type);
  w.U16(rr.rrclass);
  w.U32(rr.ttl);
  // The data length is unknown until names are compressed, so a zero holds its place. If the field
  // sits at 40 and Size() ends at 46, the length is 46 - 40 - 2 = 4.
  size_t len_at = w.Size();
  w.U16(0);
  if (auto err = PackData(w, rr.data)) return err;
  size_t len = w.Size() - len_at - 2;
  if (len > 0xFFFF) return Malformed("record data longer than 65535 bytes");
  w.PutU16At(len_at, static_cast<uint16_t>(len));
  // Checked after each record, so packing stops at the first one that passes the limit.
  if (w.Overflow()) return Malformed("message too large");
  return {};
}

Error PackWith(Writer& w, const Message& msg) {
  // Checked before the casts to the 16-bit header counts, which would otherwise wrap and disagree
  // with the records that follow.
  if (msg.questions.size() > 0xFFFF || msg.answers.size() > 0xFFFF ||
      msg.authorities.size() > 0xFFFF || msg.additionals.size() > 0xFFFF) {
    return Malformed("too many records");
  }
  const Header& h = msg.header;
  w.U16(h.id);
  uint16_t flags = 0;
  if (h.response) flags |= 0x8000;
  // The opcode takes the four bits below the response bit: opcode 5 becomes 0x2800. The mask keeps
  // a larger value from spilling into that bit.
  flags |= static_cast<uint16_t>((h.opcode & 0xF) << 11);
  if (h.authoritative) flags |= 0x0400;
  if (h.truncated) flags |= 0x0200;
  if (h.recursion_desired) flags |= 0x0100;
  if (h.recursion_available) flags |= 0x0080;
  if (h.zero) flags |= 0x0040;
  if (h.authenticated_data) flags |= 0x0020;
  if (h.checking_disabled) flags |= 0x0010;
  // Only the low four bits of the response code fit here. The upper eight travel in the TTL of an
  // OPT record, as MakeOPT lays it out.
  flags |= h.rcode & 0xF;
  w.U16(flags);
  w.U16(static_cast<uint16_t>(msg.questions.size()));
  w.U16(static_cast<uint16_t>(msg.answers.size()));
  w.U16(static_cast<uint16_t>(msg.authorities.size()));
  w.U16(static_cast<uint16_t>(msg.additionals.size()));
  for (const auto& q : msg.questions) {
    if (auto err = w.Name(q.name, true)) return err;
    w.U16(q.type);
    w.U16(q.qclass);
    if (w.Overflow()) return Malformed("message too large");
  }
  // The order must match the order of the counts above, since the wire has no other mark of where
  // one section ends and the next begins.
  for (const auto* section : {&msg.answers, &msg.authorities, &msg.additionals}) {
    for (const auto& rr : *section) {
      if (auto err = PackRR(w, rr)) return err;
    }
  }
  // Still needed when there are no questions or records: the 12 header bytes alone can exceed a
  // small span given to PackInto.
  if (w.Overflow()) return Malformed("message too large");
  return {};
}

// ---- reading ----

class Reader {
 public:
  // Views the bytes without copying, so they must outlive the Reader and the spans that Bytes
  // returns. The methods check only against the `end` they are given, which must not lie past the
  // data.
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}

  size_t Size() const { return data_.size(); }

  // Like the other fixed-size reads, this moves `pos` only on success.
  Result<uint8_t> U8(size_t& pos, size_t end) {
    if (pos + 1 > end) return Err(Truncated());
    return data_[pos++];
  }
  Result<uint16_t> U16(size_t& pos, size_t end) {
    if (pos + 2 > end) return Err(Truncated());
    uint16_t v = static_cast<uint16_t>((data_[pos] << 8) | data_[pos + 1]);
    pos += 2;
    return v;
  }
  Result<uint32_t> U32(size_t& pos, size_t end) {
    if (pos + 4 > end) return Err(Truncated());
    uint32_t v = (uint32_t{data_[pos]} << 24) | (uint32_t{data_[pos + 1]} << 16) |
                 (uint32_t{data_[pos + 2]} << 8) | uint32_t{data_[pos + 3]};
    pos += 4;
    return v;
  }
  Result<std::span<const uint8_t>> Bytes(size_t& pos, size_t end, size_t n) {
    // Written as a subtraction so that pos + n is never computed and cannot wrap. Testing n > end
    // first keeps end - n from going below zero.
    if (n > end || pos > end - n) return Err(Truncated());
    auto s = data_.subspan(pos, n);
    pos += n;
    return s;
  }

  // Reads the name at `pos`, whose own bytes end before `end`, and moves `pos` past them. A
  // pointer must point before the start of the run of labels it ends, and the labels it leads to
  // must end before that start: every run lies wholly before the one that pointed to it, so the
  // walk ends and reads each byte at most once.
  Result<std::string> Name(size_t& pos, size_t end) {
    // The text is made on the stack and copied once: every byte of the at most 255 can take four
    // characters ("\\DDD"), and each label a dot.
    std::array<char, 4 * kMaxNameLength> text;
    char* out = text.data();
    size_t p = pos;
    size_t run_start = pos;
    size_t run_end = end;
    // Starts at 1 for the final zero. It counts the name as if uncompressed, so pointers cannot be
    // used to build a name longer than 255 bytes.
    size_t wire = 1;
    bool jumped = false;
    for (;;) {
      if (p >= run_end) return Err(Truncated());
      uint8_t c = data_[p];
      switch (c & 0xC0) {
        case 0x00: {
          if (c == 0) {
            // Without a jump the name ends just past its zero byte. After one, `pos` was already
            // set behind the first pointer, which is where the next field starts.
            if (!jumped) pos = p + 1;
            if (out == text.data()) return std::string(".");
            return std::string(text.data(), out);
          }
          if (p + 1 + c > run_end) return Err(Truncated());
          wire += c + 1;
          // Must come before LabelText, since this bound is what keeps the text within the stack
          // buffer.
          if (wire > kMaxNameLength) return Err(Malformed("name longer than 255 bytes"));
          out = LabelText(out, data_.subspan(p + 1, c));
          *out++ = '.';
          p += 1 + c;
          break;
        }
        case 0xC0: {
          if (p + 2 > run_end) return Err(Truncated());
          size_t off = ((c & 0x3F) << 8) | data_[p + 1];
          // For a name starting at 30, a pointer to 12 is followed and that run must end before
          // 30. A pointer to 30 or beyond is refused, which rules out loops.
          if (off >= run_start) return Err(Malformed("compression pointer does not point back"));
          if (!jumped) pos = p + 2;
          jumped = true;
          run_end = run_start;
          run_start = off;
          p = off;
          break;
        }
        default:
          return Err(Malformed("bad label type"));
      }
    }
  }

  static Error Truncated() { return Malformed("message truncated"); }

 private:
  std::span<const uint8_t> data_;
};

// `end` bounds the record's own bytes, but a compressed name may follow pointers to earlier parts
// of the Reader's data. `pos` is a copy, so the caller moves its own.
Result<RData> UnpackData(Reader& r, uint16_t type, size_t pos, size_t end) {
  // Empty data is accepted for every type. OPT keeps its own type with no options; the others,
  // even A or TXT, come back as an empty Raw, so callers cannot infer the variant from the record
  // type alone.
  if (pos == end) {
    if (type == kTypeOPT) return OPT{};
    return Raw{};
  }
  RData out;
  switch (type) {
    case kTypeA: {
      QUARL_ASSIGN_OR_RETURN(auto b, r.Bytes(pos, end, 4));
      A a;
      std::copy(b.begin(), b.end(), a.ip.begin());
      out = a;
      break;
    }
    case kTypeAAAA: {
      QUARL_ASSIGN_OR_RETURN(auto b, r.Bytes(pos, end, 16));
      AAAA a;
      std::copy(b.begin(), b.end(), a.ip.begin());
      out = a;
      break;
    }
    case kTypeCNAME: {
      QUARL_ASSIGN_OR_RETURN(auto n, r.Name(pos, end));
      out = CNAME{std::move(n)};
      break;
    }
    case kTypeNS: {
      QUARL_ASSIGN_OR_RETURN(auto n, r.Name(pos, end));
      out = NS{std::move(n)};
      break;
    }
    case kTypePTR: {
      QUARL_ASSIGN_OR_RETURN(auto n, r.Name(pos, end));
      out = PTR{std::move(n)};
      break;
    }
    case kTypeMX: {
      MX mx;
      QUARL_ASSIGN_OR_RETURN(mx.preference, r.U16(pos, end));
      QUARL_ASSIGN_OR_RETURN(mx.exchange, r.Name(pos, end));
      out = std::move(mx);
      break;
    }
    case kTypeTXT: {
      TXT txt;
      // Strings follow one another until the data ends: 2 'h' 'i' 0 gives "hi" and an empty
      // string. A length reaching past `end` fails in Bytes.
      while (pos < end) {
        QUARL_ASSIGN_OR_RETURN(uint8_t n, r.U8(pos, end));
        QUARL_ASSIGN_OR_RETURN(auto b, r.Bytes(pos, end, n));
        txt.txt.emplace_back(b.begin(), b.end());
      }
      out = std::move(txt);
      break;
    }
    case kTypeSOA: {
      SOA soa;
      QUARL_ASSIGN_OR_RETURN(soa.ns, r.Name(pos, end));
      QUARL_ASSIGN_OR_RETURN(soa.mbox, r.Name(pos, end));
      QUARL_ASSIGN_OR_RETURN(soa.serial, r.U32(pos, end));
      QUARL_ASSIGN_OR_RETURN(soa.refresh, r.U32(pos, end));
      QUARL_ASSIGN_OR_RETURN(soa.retry, r.U32(pos, end));
      QUARL_ASSIGN_OR_RETURN(soa.expire, r.U32(pos, end));
      QUARL_ASSIGN_OR_RETURN(soa.minttl, r.U32(pos, end));
      out = std::move(soa);
      break;
    }
    case kTypeSRV: {
      SRV srv;
      QUARL_ASSIGN_OR_RETURN(srv.priority, r.U16(pos, end));
      QUARL_ASSIGN_OR_RETURN(srv.weight, r.U16(pos, end));
      QUARL_ASSIGN_OR_RETURN(srv.port, r.U16(pos, end));
      QUARL_ASSIGN_OR_RETURN(srv.target, r.Name(pos, end));
      out = std::move(srv);
      break;
    }
    case kTypeSVCB:
    case kTypeHTTPS: {
      SVCB svcb;
      QUARL_ASSIGN_OR_RETURN(svcb.priority, r.U16(pos, end));
      QUARL_ASSIGN_OR_RETURN(svcb.target, r.Name(pos, end));
      while (pos < end) {
        SvcParam p;
        QUARL_ASSIGN_OR_RETURN(p.key, r.U16(pos, end));
        QUARL_ASSIGN_OR_RETURN(uint16_t n, r.U16(pos, end));
        QUARL_ASSIGN_OR_RETURN(auto b, r.Bytes(pos, end, n));
        p.value.assign(b.begin(), b.end());
        // Keys strictly ascending: a record that breaks this is malformed, and it keeps one
        // order and at most one value per key for everything that reads the record.
        if (!svcb.params.empty() && p.key <= svcb.params.back().key) {
          return Err(Malformed("SvcParam keys not in strictly increasing order"));
        }
        svcb.params.push_back(std::move(p));
      }
      out = std::move(svcb);
      break;
    }
    case kTypeOPT: {
      OPT opt;
      while (pos < end) {
        EdnsOption o;
        QUARL_ASSIGN_OR_RETURN(o.code, r.U16(pos, end));
        QUARL_ASSIGN_OR_RETURN(uint16_t n, r.U16(pos, end));
        QUARL_ASSIGN_OR_RETURN(auto b, r.Bytes(pos, end, n));
        o.data.assign(b.begin(), b.end());
        opt.options.push_back(std::move(o));
      }
      out = std::move(opt);
      break;
    }
    default: {
      // Types without a case here keep their bytes as they are, and PackData writes them back
      // unchanged.
      QUARL_ASSIGN_OR_RETURN(auto b, r.Bytes(pos, end, end - pos));
      out = Raw{std::vector<uint8_t>(b.begin(), b.end())};
      break;
    }
  }
  // The fields must use up the data exactly, so an A record with 5 bytes is refused here, while
  // one with 3 already failed as truncated.
  if (pos != end) {
    return Err(Malformed(fmt::format("{} record data longer than its fields", TypeToString(type))));
  }
  return out;
}

Result<RR> UnpackRR(Reader& r, size_t& pos) {
  RR rr;
  size_t size = r.Size();
  QUARL_ASSIGN_OR_RETURN(rr.name, r.Name(pos, size));
  QUARL_ASSIGN_OR_RETURN(rr.type, r.U16(pos, size));
  QUARL_ASSIGN_OR_RETURN(rr.rrclass, r.U16(pos, size));
  QUARL_ASSIGN_OR_RETURN(rr.ttl, r.U32(pos, size));
  QUARL_ASSIGN_OR_RETURN(uint16_t len, r.U16(pos, size));
  // The reads above leave `pos` at or before `size`, so the subtraction cannot wrap. The check
  // makes `end` a valid bound for UnpackData.
  if (len > size - pos) return Err(Reader::Truncated());
  size_t end = pos + len;
  QUARL_ASSIGN_OR_RETURN(rr.data, UnpackData(r, rr.type, pos, end));
  pos = end;
  return rr;
}

}  // namespace

// Offsets count from the start of `rdata`, so a compression pointer in it is resolved within these
// bytes and not within a surrounding message.
Result<RData> UnpackRData(uint16_t type, std::span<const uint8_t> rdata) {
  Reader r(rdata);
  return UnpackData(r, type, 0, rdata.size());
}

Result<Message> Unpack(std::span<const uint8_t> wire) {
  Reader r(wire);
  size_t pos = 0;
  size_t size = wire.size();
  // This check is what allows the six header reads below to be dereferenced without testing each
  // result.
  if (size < 12) return Err(Malformed("message shorter than its header"));
  Message msg;
  Header& h = msg.header;
  h.id = *r.U16(pos, size);
  uint16_t flags = *r.U16(pos, size);
  h.response = flags & 0x8000;
  h.opcode = static_cast<uint8_t>((flags >> 11) & 0xF);
  h.authoritative = flags & 0x0400;
  h.truncated = flags & 0x0200;
  h.recursion_desired = flags & 0x0100;
  h.recursion_available = flags & 0x0080;
  h.zero = flags & 0x0040;
  h.authenticated_data = flags & 0x0020;
  h.checking_disabled = flags & 0x0010;
  h.rcode = static_cast<uint8_t>(flags & 0xF);
  uint16_t qd = *r.U16(pos, size);
  uint16_t an = *r.U16(pos, size);
  uint16_t ns = *r.U16(pos, size);
  uint16_t ar = *r.U16(pos, size);
  // Counts are not trusted for sizing: every entry takes bytes, so the data runs out first.
  for (uint16_t i = 0; i < qd; ++i) {
    Question q;
    QUARL_ASSIGN_OR_RETURN(q.name, r.Name(pos, size));
    QUARL_ASSIGN_OR_RETURN(q.type, r.U16(pos, size));
    QUARL_ASSIGN_OR_RETURN(q.qclass, r.U16(pos, size));
    msg.questions.push_back(std::move(q));
  }
  // Reads the sections in wire order through one shared `pos`. One bad record fails the whole
  // message, and bytes left after the last counted record are ignored.
  for (auto [count, section] : {std::pair{an, &msg.answers}, std::pair{ns, &msg.authorities},
                                std::pair{ar, &msg.additionals}}) {
    for (uint16_t i = 0; i < count; ++i) {
      QUARL_ASSIGN_OR_RETURN(auto rr, UnpackRR(r, pos));
      section->push_back(std::move(rr));
    }
  }
  return msg;
}

Result<std::vector<uint8_t>> Pack(const Message& msg) {
  // Most messages fit a first guess; one that does not is written again into the room its first
  // pass measured. That pass lost only compression, so it measured at least what is needed.
  std::vector<uint8_t> out(512);
  for (;;) {
    // Each pass starts with a fresh Writer, because suffix offsets from the previous pass describe
    // bytes that are about to be rewritten.
    Writer w(out, kMaxMessageSize);
    if (auto err = PackWith(w, msg)) return Err(err);
    if (!w.Spilled()) {
      out.resize(w.Size());
      return out;
    }
    out.resize(w.Size());
  }
}

// Packs into the caller's buffer and returns the number of bytes used. Room and limit are equal,
// so a message that does not fit is an error, not a cut-off result; `out` may then hold part of
// it.
Result<size_t> PackInto(const Message& msg, std::span<uint8_t> out) {
  if (out.size() > kMaxMessageSize) out = out.first(kMaxMessageSize);
  Writer w(out, out.size());
  if (auto err = PackWith(w, msg)) return Err(err);
  return w.Size();
}

std::optional<std::vector<uint8_t>> SVCB::ECH() const {
  // Returns a copy of the first match. Records from UnpackData have at most one value per key, as
  // their keys strictly ascend; nullopt means the key is absent, which differs from an empty
  // value.
  for (const auto& p : params) {
    if (p.key == kSvcECH) return p.value;
  }
  return std::nullopt;
}

// ---- client subnet ----

Result<ClientSubnet> ClientSubnet::ForAddress(std::span<const uint8_t> ip, uint8_t prefix) {
  ClientSubnet cs;
  if (ip.size() == 4) {
    cs.family = 1;
  } else if (ip.size() == 16) {
    cs.family = 2;
  } else {
    return Err(errors::New("dns: client subnet address must be 4 or 16 bytes"));
  }
  if (prefix > ip.size() * 8) return Err(errors::New("dns: client subnet prefix too long"));
  cs.source_prefix = prefix;
  size_t n = (prefix + 7) / 8;
  cs.address.assign(ip.begin(), ip.begin() + n);
  if (prefix % 8 != 0) cs.address[n - 1] &= static_cast<uint8_t>(0xFF << (8 - prefix % 8));
  return cs;
}

// Accepts only the form ForAddress produces: exactly as many address bytes as the prefix needs,
// with the unused low bits zero. The four bytes in front are the family in two bytes, the source
// prefix and the scope prefix.
Result<ClientSubnet> ClientSubnet::FromOption(const EdnsOption& opt) {
  if (opt.code != kEdnsClientSubnet) return Err(Malformed("not a client subnet option"));
  if (opt.data.size() < 4) return Err(Malformed("client subnet option too short"));
  ClientSubnet cs;
  cs.family = static_cast<uint16_t>((opt.data[0] << 8) | opt.data[1]);
  cs.source_prefix = opt.data[2];
  cs.scope_prefix = opt.data[3];
  size_t bits;
  if (cs.family == 1) {
    bits = 32;
  } else if (cs.family == 2) {
    bits = 128;
  } else {
    return Err(Malformed(fmt::format("client subnet family {} unknown", cs.family)));
  }
  if (cs.source_prefix > bits || cs.scope_prefix > bits) {
    return Err(Malformed("client subnet prefix too long"));
  }
  size_t n = (cs.source_prefix + 7u) / 8;
  if (opt.data.size() - 4 != n) {
    return Err(Malformed("client subnet address length does not match its prefix"));
  }
  cs.address.assign(opt.data.begin() + 4, opt.data.end());
  // With prefix 20 the test mask is 0xFF >> 4 = 0x0F, so a third byte of 0xF0 passes and 0xF1 is
  // refused. A nonzero remainder means n is at least 1.
  if (cs.source_prefix % 8 != 0 &&
      (cs.address[n - 1] & static_cast<uint8_t>(0xFF >> (cs.source_prefix % 8))) != 0) {
    return Err(Malformed("client subnet address has bits beyond its prefix"));
  }
  return cs;
}

// Writes the address as it stands, so its length must already agree with `source_prefix` for
// FromOption to accept the result.
EdnsOption ClientSubnet::ToOption() const {
  EdnsOption o;
  o.code = kEdnsClientSubnet;
  o.data.resize(4 + address.size());
  o.data[0] = static_cast<uint8_t>(family >> 8);
  o.data[1] = static_cast<uint8_t>(family);
  o.data[2] = source_prefix;
  o.data[3] = scope_prefix;
  std::copy(address.begin(), address.end(), o.data.begin() + 4);
  return o;
}

// An OPT record reuses the class as a UDP size and splits the TTL into fields. A TTL of 0x01008000
// gives extended rcode 1, version 0, dnssec_ok set and z 0. The caller must pass an OPT record, as
// the type is not checked.
EdnsHeader EdnsHeaderOf(const RR& opt) {
  EdnsHeader h;
  h.udp_size = opt.rrclass;
  h.extended_rcode = static_cast<uint8_t>(opt.ttl >> 24);
  h.version = static_cast<uint8_t>(opt.ttl >> 16);
  h.dnssec_ok = (opt.ttl & 0x8000) != 0;
  h.z = static_cast<uint16_t>(opt.ttl & 0x7FFF);
  return h;
}

RR MakeOPT(const EdnsHeader& h, std::vector<EdnsOption> options) {
  RR rr;
  rr.name.push_back('.');  // the root; an assignment here trips a false g++ 12 warning
  rr.type = kTypeOPT;
  rr.rrclass = h.udp_size;
  // The inverse of EdnsHeaderOf. Masking `z` to 15 bits keeps it from setting the dnssec_ok bit
  // above it.
  rr.ttl = (uint32_t{h.extended_rcode} << 24) | (uint32_t{h.version} << 16) |
           (h.dnssec_ok ? 0x8000u : 0u) | (h.z & 0x7FFFu);
  rr.data = OPT{std::move(options)};
  return rr;
}

// Leaves a name that is already absolute unchanged. An empty name becomes ".", the root.
std::string Fqdn(std::string_view name) {
  if (IsFqdn(name)) return std::string(name);
  return std::string(name) + ".";
}

bool IsFqdn(std::string_view name) {
  if (name.empty() || name.back() != '.') return false;
  // A final "\." is an escaped dot inside the last label, unless the backslash is itself escaped.
  size_t slashes = 0;
  // Counts the backslashes directly before the final dot. "a\." has one, so the dot belongs to the
  // label and the result is false; "a\\." has two, which escape each other, so the dot ends the
  // name.
  for (size_t i = name.size() - 1; i-- > 0 && name[i] == '\\';) ++slashes;
  return slashes % 2 == 0;
}

}  // namespace quarl::dnsmsg
