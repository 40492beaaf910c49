// Feeds one input to the JSON readers of the row classes (what another device sends through sync)
// and to the string-list column reader. The first byte picks the reader; whatever a reader accepts
// must write out and read back to the same text. Seeds: testdata/rows_fuzz_seeds (the first byte
// picks the reader).
//
// KIVO_ROWS_FUZZ_CLASS names one reader (a row class such as "DnsServer", or "StringList") for a
// run that spends all its time on that class: the first byte is then skipped and the rest goes to
// it.
#include "ui/data/database/outbound_handler.h"
#include "ui/data/database/records.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace corvane::database;
using Json = nlohmann::ordered_json;

template <class R>
void JsonStable(const Json& j) {
  auto row = R::fromJson(j);
  if (!row) return;
  const std::string written = row->toJson().dump();
  auto back = R::fromJson(Json::parse(written));
  if (!back) std::abort();
  if (back->toJson().dump() != written) std::abort();
}

void StringListStable(const std::string& text) {
  auto list = StringListConverter::FromSql(text);
  if (!list) return;
  const SqlValue stored = StringListConverter::ToSql(*list);
  auto back = StringListConverter::FromSql(stored);
  if (!back || *back != *list) std::abort();
  if (!(StringListConverter::ToSql(*back) == stored)) std::abort();
}

using Reader = void (*)(const Json&);
struct Named {
  std::string_view name;
  Reader read;
};
constexpr Named kReaders[] = {
    {"Subscription", JsonStable<Subscription>},
    {"OutboundHandler", JsonStable<OutboundHandler>},
    {"OutboundHandlerGroup", JsonStable<OutboundHandlerGroup>},
    {"OutboundHandlerGroupRelation", JsonStable<OutboundHandlerGroupRelation>},
    {"DnsRecord", JsonStable<DnsRecord>},
    {"AtomicDomainSet", JsonStable<AtomicDomainSet>},
    {"GeoDomain", JsonStable<GeoDomain>},
    {"GreatDomainSet", JsonStable<GreatDomainSet>},
    {"AtomicIpSet", JsonStable<AtomicIpSet>},
    {"GreatIpSet", JsonStable<GreatIpSet>},
    {"AppSet", JsonStable<AppSet>},
    {"App", JsonStable<App>},
    {"Cidr", JsonStable<Cidr>},
    {"SshServer", JsonStable<SshServer>},
    {"CommonSshKey", JsonStable<CommonSshKey>},
    {"CustomRouteMode", JsonStable<CustomRouteMode>},
    {"HandlerSelector", JsonStable<HandlerSelector>},
    {"SelectorHandlerRelation", JsonStable<SelectorHandlerRelation>},
    {"SelectorHandlerGroupRelation", JsonStable<SelectorHandlerGroupRelation>},
    {"SelectorSubscriptionRelation", JsonStable<SelectorSubscriptionRelation>},
    {"DnsServer", JsonStable<DnsServer>},
};
constexpr size_t kReaderCount = sizeof(kReaders) / sizeof(kReaders[0]);
constexpr std::string_view kStringList = "StringList";

// The reader fixed by KIVO_ROWS_FUZZ_CLASS: an index into kReaders, kReaderCount for the string
// list, or none to let the first byte pick. An unknown name stops the run before it starts.
std::optional<size_t> FixedReader() {
  const char* env = std::getenv("KIVO_ROWS_FUZZ_CLASS");
  if (env == nullptr || *env == '\0') return std::nullopt;
  const std::string_view name(env);
  if (name == kStringList) return kReaderCount;
  for (size_t i = 0; i < kReaderCount; ++i) {
    if (kReaders[i].name == name) return i;
  }
  std::fprintf(stderr, "KIVO_ROWS_FUZZ_CLASS: no reader named %s\n", env);
  std::exit(2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::optional<size_t> fixed = FixedReader();
  static const bool zone = [] {
    // A zone with a minute offset and no daylight saving: every local time has one offset.
    setenv("TZ", "NPT-5:45", 1);
    tzset();
    return true;
  }();
  (void)zone;
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t pick = fixed ? *fixed : data[0] % (kReaderCount + 1);
  if (pick == kReaderCount) {
    StringListStable(text);
    return 0;
  }
  const Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return 0;
  kReaders[pick].read(j);
  return 0;
}
