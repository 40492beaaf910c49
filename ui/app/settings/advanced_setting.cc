/*
 * Turns edits of the advanced settings into stored preferences and a state to show. The state is
 * read once from the preferences at construction; after that each edit copies the current state,
 * changes it, writes the preference if the text is usable, and emits the copy. Switches go
 * further: `Toggle` stores and emits first, makes sure of the fallback domain set where that
 * switch is concerned, and then awaits a restart that runs as its own task. `ports_.prefs` must be
 * set before construction, while the set store and the restart may be absent.
 */
#include "ui/app/settings/advanced_setting.h"

#include "ui/app/routing/repo/repos.h"
#include "ui/runtime/completion.h"
#include "ui/utils/log.h"

#include <cctype>
#include <charconv>

namespace corvane::settings {
namespace {

using quarl::Error;
using runtime::Task;

// Used for the lookup as well as for the new set. With two different names the lookup would miss
// the set that was added, and each toggle would try to add it again.
constexpr std::string_view kFallbackSetName = "Fallback";

// Returns a view into the caller's text, so it is good only as long as that text. The casts matter
// because `isspace` is undefined for negative values, which bytes beyond ASCII have where `char`
// is signed.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

int64_t StoredPolicy(const pref_helper::PrefHelperExtension& p, PolicyField f) {
  switch (f) {
    case PolicyField::connectionIdle:
      return p.policyConnectionIdleTimeout();
    case PolicyField::udpIdle:
      return p.policyUdpIdleTimeout();
    case PolicyField::upLinkOnly:
      return p.policyUpLinkOnlyTimeout();
    case PolicyField::downLinkOnly:
      return p.policyDownLinkOnlyTimeout();
  }
  return 0;
}

// Getters stand behind these values, so a preference that was never stored shows up as its default
// and not as an empty field.
AdvancedState StoredAdvanced(const pref_helper::PrefHelperExtension& p) {
  AdvancedState s;
  s.switches.sniff = p.sniff();
  s.switches.interruptSessionsOnHandlerChange = p.interruptSessionsOnHandlerChange();
  s.switches.changeIpv6ToDomain = p.changeIpv6ToDomain();
  s.switches.automaticallyAddFallbackDomain = p.automaticallyAddFallbackDomain();
  s.switches.changeDomainToIpv6 = p.changeDomainToIpv6();
  s.switches.changeDomainToIpv4 = p.changeDomainToIpv4();
  s.switches.rejectQuicHysteria = p.rejectQuicHysteria();
  s.fallback_timeout = std::to_string(p.fallbackTimeout());
  s.direct_dialing_timeout = std::to_string(p.directDialingTimeout());
  s.global_dial_timeout = std::to_string(p.globalDialTimeout());
  // Filled by position in `kPolicyFields`, whereas `EditPolicy` indexes by the enum's value. The
  // two agree because the array lists the fields in enum order; keep it so when adding one.
  for (size_t i = 0; i < kPolicyFields.size(); ++i) {
    s.policy[i] = std::to_string(StoredPolicy(p, kPolicyFields[i]));
  }
  s.dynamic_ports = p.dynamicSystemProxyPorts();
  s.socks_port = std::to_string(p.socksPort());
  s.http_port = std::to_string(p.httpPort());
  return s;
}

// Takes both arguments by value so that they live in this coroutine's frame. The callable has to
// outlast the task it returned, and the asker may be gone by then.
Task<void> RunAndComplete(std::function<Task<Error>()> restart, runtime::Completion<Error> done) {
  Error err = co_await restart();
  done.Complete(err);
}

}  // namespace

// The spawned task is given no owner, so ending the caller stops only the waiting below. The
// restart still runs to `Complete`, whose result then simply goes unread.
Task<Error> RestartDetached(runtime::Loop& loop, std::function<Task<Error>()> restart) {
  runtime::Completion<Error> done(loop);
  runtime::Spawn(loop, RunAndComplete(std::move(restart), done), "restart");
  auto wait = done.Wait();
  co_return co_await wait;
}

std::string_view ApplyFailureMessage(AdvancedSwitch which) {
  switch (which) {
    case AdvancedSwitch::sniff:
      return "Failed to apply sniff setting";
    case AdvancedSwitch::interruptSessionsOnHandlerChange:
      return "Failed to apply interruptSessionsOnHandlerChange";
    case AdvancedSwitch::changeIpv6ToDomain:
      return "Failed to apply changeIpv6ToDomain";
    case AdvancedSwitch::automaticallyAddFallbackDomain:
      return "Failed to apply fallback domain setting";
    case AdvancedSwitch::changeDomainToIpv6:
      return "Failed to apply changeDomainToIpv6";
    case AdvancedSwitch::changeDomainToIpv4:
      return "Failed to apply changeDomainToIpv4";
    case AdvancedSwitch::rejectQuicHysteria:
      return "Failed to apply rejectQuicHysteria";
  }
  return {};
}

int64_t PolicyDefault(PolicyField field) {
  switch (field) {
    case PolicyField::connectionIdle:
      return 60;
    case PolicyField::udpIdle:
      return 120;
    case PolicyField::upLinkOnly:
    case PolicyField::downLinkOnly:
      return -1;
  }
  return -1;
}

// A new switch needs a case here, in `Set`, in `Store` and in `ApplyFailureMessage`, plus a line
// in `StoredAdvanced`. The value after the switch is reached only by a number outside the enum.
bool AdvancedSwitches::Get(AdvancedSwitch which) const {
  switch (which) {
    case AdvancedSwitch::sniff:
      return sniff;
    case AdvancedSwitch::interruptSessionsOnHandlerChange:
      return interruptSessionsOnHandlerChange;
    case AdvancedSwitch::changeIpv6ToDomain:
      return changeIpv6ToDomain;
    case AdvancedSwitch::automaticallyAddFallbackDomain:
      return automaticallyAddFallbackDomain;
    case AdvancedSwitch::changeDomainToIpv6:
      return changeDomainToIpv6;
    case AdvancedSwitch::changeDomainToIpv4:
      return changeDomainToIpv4;
    case AdvancedSwitch::rejectQuicHysteria:
      return rejectQuicHysteria;
  }
  return false;
}

void AdvancedSwitches::Set(AdvancedSwitch which, bool on) {
  switch (which) {
    case AdvancedSwitch::sniff:
      sniff = on;
      break;
    case AdvancedSwitch::interruptSessionsOnHandlerChange:
      interruptSessionsOnHandlerChange = on;
      break;
    case AdvancedSwitch::changeIpv6ToDomain:
      changeIpv6ToDomain = on;
      break;
    case AdvancedSwitch::automaticallyAddFallbackDomain:
      automaticallyAddFallbackDomain = on;
      break;
    case AdvancedSwitch::changeDomainToIpv6:
      changeDomainToIpv6 = on;
      break;
    case AdvancedSwitch::changeDomainToIpv4:
      changeDomainToIpv4 = on;
      break;
    case AdvancedSwitch::rejectQuicHysteria:
      rejectQuicHysteria = on;
      break;
  }
}

// Trims first because `from_chars` skips no white space. The end check refuses "12a", where 12 is
// read but a character is left over; "+5" fails as well, since `from_chars` accepts no plus sign.
std::optional<int64_t> ParseWholeNumber(std::string_view text) {
  text = Trim(text);
  if (text.empty()) return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// Does not trim, so " 5" keeps nothing. The result can still be no number: "--3" keeps "-", which
// `ParseWholeNumber` then refuses.
std::string KeepLeadingSignedDigits(std::string_view text) {
  size_t n = 0;
  if (n < text.size() && text[n] == '-') ++n;
  while (n < text.size() && std::isdigit(static_cast<unsigned char>(text[n]))) ++n;
  return std::string(text.substr(0, n));
}

// Refuses the same texts that `EditPolicy` leaves unstored, so the message appears just when the
// stored value was not changed. "00" counts as 0.
std::optional<l10n::TextId> ValidatePolicyTimeout(std::string_view text) {
  std::optional<int64_t> v = ParseWholeNumber(text);
  if (!v || *v == 0) return l10n::TextId::kAdvFieldRequired;
  return std::nullopt;
}

std::optional<l10n::TextId> ValidateSystemProxyPort(std::string_view text) {
  if (text.empty()) return l10n::TextId::kAdvPortEmpty;
  return std::nullopt;
}

// The base is initialized before `ports_`, so the preferences are read before `ports` is moved
// from. With `drop_equal`, emitting a state equal to the current one does not notify listeners.
AdvancedSettingCubit::AdvancedSettingCubit(runtime::Loop& loop, AdvancedPorts ports)
    : runtime::Cubit<AdvancedState>(loop, StoredAdvanced(*ports.prefs), {.drop_equal = true}),
      ports_(std::move(ports)) {}

void AdvancedSettingCubit::Store(AdvancedSwitch which, bool on) {
  pref_helper::PrefHelperExtension& p = *ports_.prefs;
  switch (which) {
    case AdvancedSwitch::sniff:
      p.setSniff(on);
      break;
    case AdvancedSwitch::interruptSessionsOnHandlerChange:
      p.setInterruptSessionsOnHandlerChange(on);
      break;
    case AdvancedSwitch::changeIpv6ToDomain:
      p.setChangeIpv6ToDomain(on);
      break;
    case AdvancedSwitch::automaticallyAddFallbackDomain:
      p.setAutomaticallyAddFallbackDomain(on);
      break;
    case AdvancedSwitch::changeDomainToIpv6:
      p.setChangeDomainToIpv6(on);
      break;
    case AdvancedSwitch::changeDomainToIpv4:
      p.setChangeDomainToIpv4(on);
      break;
    case AdvancedSwitch::rejectQuicHysteria:
      p.setRejectQuicHysteria(on);
      break;
  }
}

// Without a set store there is nothing to make sure of, which counts as success and lets the
// restart go on. A set that is found is left untouched, whatever its flags are.
Task<Error> AdvancedSettingCubit::EnsureFallbackSet() {
  if (ports_.sets == nullptr) co_return Error();
  quarl::Result<std::optional<repo::AtomicDomainSet>> found =
      co_await ports_.sets->getAtomicDomainSet(std::string(kFallbackSetName));
  if (!found) co_return found.error();
  if (found->has_value()) co_return Error();
  repo::AtomicDomainSet set;
  set.name = std::string(kFallbackSetName);
  set.inverse = false;
  set.useBloomFilter = false;
  quarl::Result<void> added = co_await ports_.sets->addAtomicDomainSet(std::move(set));
  if (!added) co_return added.error();
  co_return Error();
}

Task<void> AdvancedSettingCubit::Toggle(AdvancedSwitch which, bool on) {
  // Taken before the first wait. Afterwards the holder may be gone, so the reference is checked
  // before any member is used again.
  runtime::OwnerRef owner = Owner();
  // Stored before the restart, because the configuration for the new start is built from the
  // preferences.
  Store(which, on);
  AdvancedState next = State();
  next.switches.Set(which, on);
  // The pair excludes each other only on the way on; turning one off leaves the other.
  if (on && which == AdvancedSwitch::changeDomainToIpv4 && next.switches.changeDomainToIpv6) {
    // Both the preference and the copy are corrected before the one `Emit`. With IPv6 on, turning
    // IPv4 on therefore goes straight to IPv6 off and IPv4 on, and listeners do not see both on.
    ports_.prefs->setChangeDomainToIpv6(false);
    next.switches.changeDomainToIpv6 = false;
  }
  if (on && which == AdvancedSwitch::changeDomainToIpv6 && next.switches.changeDomainToIpv4) {
    ports_.prefs->setChangeDomainToIpv4(false);
    next.switches.changeDomainToIpv4 = false;
  }
  Emit(std::move(next));
  // Runs when the switch is turned off as well. On failure the new value stays stored and shown,
  // but the restart is left out.
  if (which == AdvancedSwitch::automaticallyAddFallbackDomain) {
    Error persisted = co_await EnsureFallbackSet();
    if (owner.expired()) co_return;
    if (persisted) {
      utils::Logger().E("Failed to persist fallback domain setting", persisted.Message());
      ports_.notices->snack(persisted.Message());
      co_return;
    }
  }
  if (!ports_.restart) co_return;
  // Passes a copy of the callable, so the running restart does not depend on `ports_` after the
  // holder is gone.
  Error err = co_await RestartDetached(GetLoop(), ports_.restart);
  // The owner check comes first, since the lines below use `ports_`. An empty error means success.
  if (owner.expired() || !err) co_return;
  utils::Logger().E(ApplyFailureMessage(which), err.Message());
  ports_.notices->snack(err.Message());
}

void AdvancedSettingCubit::StartToggle(AdvancedSwitch which, bool on) {
  Start(Toggle(which, on), "advanced toggle");
}

// The typed text is shown even when it is no number, and the last stored number then stays. Unlike
// a policy field, this one stores 0.
void AdvancedSettingCubit::EditFallbackTimeout(std::string text) {
  AdvancedState next = State();
  next.fallback_timeout = text;
  if (std::optional<int64_t> v = ParseWholeNumber(text)) ports_.prefs->setFallbackTimeout(*v);
  Emit(std::move(next));
}

void AdvancedSettingCubit::EditDirectDialingTimeout(std::string text) {
  AdvancedState next = State();
  next.direct_dialing_timeout = text;
  if (std::optional<int64_t> v = ParseWholeNumber(text)) ports_.prefs->setDirectDialingTimeout(*v);
  Emit(std::move(next));
}

void AdvancedSettingCubit::EditGlobalDialTimeout(std::string text) {
  AdvancedState next = State();
  next.global_dial_timeout = text;
  // A blank field has a meaning here, stored as 0, whereas other unreadable text leaves the stored
  // number alone.
  if (Trim(text).empty()) {
    ports_.prefs->setGlobalDialTimeout(0);
  } else if (std::optional<int64_t> v = ParseWholeNumber(text)) {
    ports_.prefs->setGlobalDialTimeout(*v);
  }
  Emit(std::move(next));
}

// "45s" becomes "45", which is shown, stored and returned so that the field can correct itself.
// "0" or "-" is shown and returned too, but the previously stored number stays.
std::string AdvancedSettingCubit::EditPolicy(PolicyField field, std::string text) {
  std::string kept = KeepLeadingSignedDigits(text);
  std::optional<int64_t> v = ParseWholeNumber(kept);
  if (v && *v != 0) {
    pref_helper::PrefHelperExtension& p = *ports_.prefs;
    switch (field) {
      case PolicyField::connectionIdle:
        p.setPolicyConnectionIdleTimeout(*v);
        break;
      case PolicyField::udpIdle:
        p.setPolicyUdpIdleTimeout(*v);
        break;
      case PolicyField::upLinkOnly:
        p.setPolicyUpLinkOnlyTimeout(*v);
        break;
      case PolicyField::downLinkOnly:
        p.setPolicyDownLinkOnlyTimeout(*v);
        break;
    }
  }
  AdvancedState next = State();
  next.policy[static_cast<size_t>(field)] = kept;
  Emit(std::move(next));
  return kept;
}

// Leaves the two stored port numbers alone, so going back to static ports brings them back.
void AdvancedSettingCubit::ChooseDynamicPorts(bool random) {
  ports_.prefs->setDynamicSystemProxyPorts(random);
  AdvancedState next = State();
  next.dynamic_ports = random;
  Emit(std::move(next));
}

// Shows any text but stores only what reads as a whole number, so clearing the field keeps the
// last port. The range is not checked: 70000 is stored.
void AdvancedSettingCubit::EditSocksPort(std::string text) {
  if (!text.empty()) {
    if (std::optional<int64_t> v = ParseWholeNumber(text)) ports_.prefs->setSocksPort(*v);
  }
  AdvancedState next = State();
  next.socks_port = std::move(text);
  Emit(std::move(next));
}

void AdvancedSettingCubit::EditHttpPort(std::string text) {
  if (!text.empty()) {
    if (std::optional<int64_t> v = ParseWholeNumber(text)) ports_.prefs->setHttpPort(*v);
  }
  AdvancedState next = State();
  next.http_port = std::move(text);
  Emit(std::move(next));
}

}  // namespace corvane::settings
