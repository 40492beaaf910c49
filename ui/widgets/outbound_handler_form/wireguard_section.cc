/*
 * Turns a `DeviceConfig` into editable form items and writes accepted texts back into that
 * message. The constructor loads stored values into tracked texts, and `Build` wraps these in
 * items whose checks and edit callbacks convert a text and store it. `peers_` runs parallel to the
 * message's peer list, position for position, so adding and removing a peer touch both. The item
 * callbacks capture positions and pointers, so items have to be built again after the peer list
 * changes.
 */
#include "ui/widgets/outbound_handler_form/wireguard_section.h"

#include "ui/widgets/outbound_handler_form/codec.h"

namespace corvane::outbound_handler_form {

namespace wg = kivo::proxy::wireguard;
using l10n::TextId;

namespace {

std::string JoinEntries(const google::protobuf::RepeatedPtrField<std::string>& list,
                        const char* sep) {
  std::string out;
  for (const std::string& s : list) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

// Zero counts as unset and shows as a blank field, while 1380 shows as "1380".
std::string PositiveText(int64_t v) { return v == 0 ? std::string() : std::to_string(v); }

}  // namespace

std::vector<std::string> SplitEntries(const std::string& text, bool commas) {
  std::vector<std::string> out;
  std::string piece;
  auto flush = [&] {
    std::string t = Trim(piece);
    if (!t.empty()) out.push_back(std::move(t));
    piece.clear();
  };
  for (char c : text) {
    if (c == '\n' || (commas && c == ',')) {
      flush();
    } else {
      piece += c;
    }
  }
  // The last piece has no separator after it, so it needs its own flush.
  flush();
  return out;
}

// Splits by hand because empty pieces must count here, and `SplitEntries` drops them: "1,,3" has
// three parts and fails the range check on the empty one, while "1,2" fails the count. A result
// with an error carries no bytes.
ReservedBytes ParseReservedBytes(const std::string& text, const l10n::AppLocalizations& l10n) {
  ReservedBytes out;
  if (Trim(text).empty()) return out;
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    parts.push_back(
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (parts.size() != 3) {
    out.error = l10n.Text(TextId::kHfNeedThreeBytes);
    return out;
  }
  for (const std::string& p : parts) {
    std::optional<int64_t> v = IntegerIn(Trim(p), 0, 255);
    if (!v) {
      out.error = l10n.Text(TextId::kHfEachByteRange);
      // For "1,2,256" two bytes are already stored when the third fails; dropping them keeps a
      // failed result empty.
      out.bytes.clear();
      return out;
    }
    out.bytes.push_back(static_cast<char>(*v));
  }
  return out;
}

WireguardSection::PeerEditors::PeerEditors(const wg::PeerConfig& p)
    : public_key(p.public_key()),
      pre_shared_key(p.pre_shared_key()),
      endpoint(p.endpoint()),
      keep_alive(PositiveText(p.keep_alive())),
      allowed_ips(JoinEntries(p.allowed_ips(), "\n")) {}

bool WireguardSection::PeerEditors::Changed() const {
  return fresh || public_key.Changed() || pre_shared_key.Changed() || endpoint.Changed() ||
         keep_alive.Changed() || allowed_ips.Changed();
}

// Sets the five fields on the existing peer instead of replacing it, so unknown fields the message
// carries stay. Texts are trimmed here, so spaces typed around a value don't reach the message.
void WireguardSection::PeerEditors::CopyTo(wg::PeerConfig& p) const {
  p.set_public_key(Trim(public_key.text()));
  if (std::string psk = Trim(pre_shared_key.text()); !psk.empty()) {
    p.set_pre_shared_key(psk);
  } else {
    p.clear_pre_shared_key();
  }
  p.set_endpoint(Trim(endpoint.text()));
  // A keepalive too large for the field leaves it cleared, as an empty one does.
  if (std::optional<int64_t> k = IntegerIn(Trim(keep_alive.text()), 1, kU32Max)) {
    p.set_keep_alive(uint32_t(*k));
  } else {
    // A typed 0 lies below the lower bound of 1 and ends here too.
    p.clear_keep_alive();
  }
  // Adding appends, so the old list has to go first or a second write would repeat it.
  p.clear_allowed_ips();
  for (std::string& ip : SplitEntries(allowed_ips.text(), true)) p.add_allowed_ips(std::move(ip));
}

// Keeps the message by reference, so the message must outlive the section. The empty peer is added
// before the loop over peers, so `peers_` and the message start with equal lengths.
WireguardSection::WireguardSection(wg::DeviceConfig& m, const FormContext& ctx) : m_(m), ctx_(ctx) {
  if (m_.peers_size() == 0) m_.add_peers();
  secret_key_ = TrackedText(m_.secret_key());
  addresses_ = TrackedText(JoinEntries(m_.endpoint(), "\n"));
  mtu_ = TrackedText(PositiveText(m_.mtu()));
  workers_ = TrackedText(PositiveText(m_.num_workers()));
  std::string reserved;
  // Reading as unsigned makes the byte 0xFF show as "255"; where plain char is signed it would
  // show as "-1".
  for (unsigned char b : m_.reserved()) {
    if (!reserved.empty()) reserved += ",";
    reserved += std::to_string(b);
  }
  reserved_ = TrackedText(reserved);
  for (const wg::PeerConfig& p : m_.peers()) peers_.push_back(std::make_shared<PeerEditors>(p));
}

// Appends to the message and to `peers_` in step and notifies last, when both lists agree. `fresh`
// makes the new card count as changed while its texts are still blank.
void WireguardSection::AddPeer() {
  m_.add_peers();
  auto editors = std::make_shared<PeerEditors>();
  editors->fresh = true;
  peers_.push_back(editors);
  ctx_.Changed();
}

// Drops the same position from both lists, so later peers and their cards move up together. The
// last peer can't be removed, and an index past the end is ignored without a notification.
void WireguardSection::RemovePeer(size_t index) {
  if (m_.peers_size() <= 1 || index >= peers_.size()) return;
  peers_.erase(peers_.begin() + static_cast<ptrdiff_t>(index));
  m_.mutable_peers()->DeleteSubrange(static_cast<int>(index), 1);
  ctx_.Changed();
}

Items WireguardSection::Build() {
  auto* m = &m_;
  const std::string p = "form/wireguard";
  const std::string required = ctx_.T(TextId::kHfFieldRequired);

  TextItem key = MakeText(p + "/private-key", ctx_.T(TextId::kHfPrivateKey), secret_key_,
                          WriteIfChanged(
                              secret_key_,
                              [required](const std::string& t) -> std::optional<std::string> {
                                if (Trim(t).empty()) return required;
                                return std::nullopt;
                              },
                              [m](const std::string& t) { m->set_secret_key(Trim(t)); }));
  key.helper = ctx_.T(TextId::kHfBase64OrHex);

  // The addresses do without `WriteIfChanged` because a failed check writes too: a blank list
  // empties the stored one.
  auto* addresses_state = &addresses_;
  TextItem addresses =
      MakeText(p + "/interface-addresses", ctx_.T(TextId::kHfInterfaceAddresses), addresses_,
               [m, required, addresses_state](const std::string& t) -> std::optional<std::string> {
                 std::vector<std::string> lines = SplitEntries(t, false);
                 if (lines.empty()) {
                   m->clear_endpoint();
                   return required;
                 }
                 // Unchanged text leaves the stored list alone, unless an earlier blank text
                 // emptied it: the old addresses typed back count as unchanged, yet they must be
                 // written again.
                 if (addresses_state->Changed() || m->endpoint_size() == 0) {
                   m->clear_endpoint();
                   for (std::string& l : lines) m->add_endpoint(std::move(l));
                 }
                 return std::nullopt;
               });
  addresses.helper = ctx_.T(TextId::kHfOnePerLineExample);
  addresses.lines = 3;

  TextItem mtu = MakeText(p + "/mtu", "MTU", mtu_,
                          WriteIfChanged(
                              mtu_,
                              [this](const std::string& t) -> std::optional<std::string> {
                                if (Trim(t).empty() || IntegerIn(Trim(t), 576, 65535)) {
                                  return std::nullopt;
                                }
                                return ctx_.T(TextId::kHfInvalidMtu);
                              },
                              [m](const std::string& t) {
                                if (Trim(t).empty()) {
                                  m->clear_mtu();
                                } else {
                                  // Dereferencing needs the check above to have accepted this same
                                  // text, so both have to use the same range.
                                  m->set_mtu(int32_t(*IntegerIn(Trim(t), 576, 65535)));
                                }
                              }));
  mtu.helper = ctx_.T(TextId::kHfMtuDefault);
  TextItem workers = MakeText(p + "/workers", ctx_.T(TextId::kHfWorkers), workers_,
                              WriteIfChanged(
                                  workers_,
                                  [this](const std::string& t) -> std::optional<std::string> {
                                    if (Trim(t).empty() || IntegerIn(Trim(t), 1, kI32Max))
                                      return std::nullopt;
                                    return ctx_.T(TextId::kHfInvalid);
                                  },
                                  [m](const std::string& t) {
                                    if (Trim(t).empty()) {
                                      m->clear_num_workers();
                                    } else {
                                      m->set_num_workers(int32_t(*IntegerIn(Trim(t), 1, kI32Max)));
                                    }
                                  }));
  GroupItem numbers{GroupItem::Kind::kRow};
  numbers.items = {mtu, workers};

  TextItem reserved = MakeText(p + "/reserved", ctx_.T(TextId::kHfReservedBytes), reserved_,
                               WriteIfChanged(
                                   reserved_,
                                   [this](const std::string& t) -> std::optional<std::string> {
                                     return ParseReservedBytes(t, ctx_.l10n).error;
                                   },
                                   [m, this](const std::string& t) {
                                     ReservedBytes r = ParseReservedBytes(t, ctx_.l10n);
                                     // Blank text gives no bytes and clears the field, while
                                     // "0,0,0" gives three zero bytes and is stored.
                                     if (r.bytes.empty()) {
                                       m->clear_reserved();
                                     } else {
                                       m->set_reserved(r.bytes);
                                     }
                                   }));
  reserved.helper = ctx_.T(TextId::kHfReservedHelp);

  ToggleItem tun{p + "/no-kernel-tun", ctx_.T(TextId::kHfNoKernelTun),
                 ctx_.T(TextId::kHfUserspaceTun), m_.no_kernel_tun(),
                 [m](bool on) { m->set_no_kernel_tun(on); }};

  GroupItem peers_head{GroupItem::Kind::kRow};
  peers_head.items = {
      NoteItem{ctx_.T(TextId::kHfPeers), NoteItem::Style::kTitle},
      ActionItem{p + "/add-peer", ctx_.T(TextId::kHfAddPeer), true, false, [this] { AddPeer(); }}};

  Items items{key, addresses, numbers, reserved, tun, peers_head};
  for (size_t i = 0; i < peers_.size(); ++i) {
    // The callbacks share ownership of the editors, so items built before a removal still refer to
    // live ones after `peers_` lets go of them.
    std::shared_ptr<PeerEditors> e = peers_[i];
    const std::string pp = p + "/peer/" + std::to_string(i);
    // Writes the card into its peer, when anything on it changed.
    auto copy = [m, e, i] {
      // The position was taken when the items were built and may lie past the end after a removal.
      // Without a change the peer isn't touched, so its stored bytes stay as they are.
      if (static_cast<int>(i) >= m->peers_size() || !e->Changed()) return;
      e->CopyTo(*m->mutable_peers(int(i)));
      // Written once, the card stays the peer's source, even typed back to what it showed.
      e->fresh = true;
    };
    auto required_then_copy = [required, copy](const std::string& t) -> std::optional<std::string> {
      if (Trim(t).empty()) return required;
      copy();
      return std::nullopt;
    };
    // A list of nothing but commas would leave the peer routing nothing.
    auto entries_then_copy = [required, copy](const std::string& t) -> std::optional<std::string> {
      // `Trim` alone would let "," through; split, it has no entries and gets the error.
      if (SplitEntries(t, true).empty()) return required;
      copy();
      return std::nullopt;
    };
    TextItem pub = MakeText(pp + "/public-key", ctx_.T(TextId::kHfPublicKey), e->public_key,
                            required_then_copy);
    TextItem psk = MakeText(pp + "/pre-shared-key", ctx_.T(TextId::kHfPreSharedKey),
                            e->pre_shared_key, nullptr);
    psk.helper = ctx_.T(TextId::kHfOptional);
    // An optional field has no check to carry the copy, so editing triggers it.
    psk.on_edit = copy;
    TextItem endpoint =
        MakeText(pp + "/endpoint", ctx_.T(TextId::kHfEndpoint), e->endpoint, required_then_copy);
    endpoint.helper = ctx_.T(TextId::kHfHostPortHelp);
    TextItem keep =
        MakeText(pp + "/keepalive", ctx_.T(TextId::kHfPersistentKeepalive), e->keep_alive, nullptr);
    keep.helper = ctx_.T(TextId::kHfOptional);
    keep.on_edit = copy;
    TextItem ips = MakeText(pp + "/allowed-ips", ctx_.T(TextId::kHfAllowedIps), e->allowed_ips,
                            entries_then_copy);
    ips.helper = ctx_.T(TextId::kHfOnePerLineOrComma);
    ips.lines = 3;

    GroupItem head{GroupItem::Kind::kRow};
    head.items = {
        NoteItem{ctx_.T(TextId::kHfPeer) + std::to_string(i + 1), NoteItem::Style::kTitle}};
    // Matches the guard in `RemovePeer`: a single card gets no remove button.
    if (peers_.size() > 1) {
      head.items.push_back(ActionItem{pp + "/remove", ctx_.T(TextId::kHfRemovePeer), true, false,
                                      [this, i] { RemovePeer(i); }});
    }
    GroupItem card{GroupItem::Kind::kFrame};
    card.items = {head, pub, psk, endpoint, keep, ips};
    items.push_back(card);
  }
  return items;
}

}  // namespace corvane::outbound_handler_form
