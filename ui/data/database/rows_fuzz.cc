// Feeds one input to the JSON readers of the row classes (what another device sends through sync)
// and to the string-list column reader. The first byte picks the reader; whatever a reader accepts
// must write out and read back to the same text. Seeds: testdata/rows_fuzz_seeds (the first byte
// picks the reader).
#include "ui/data/database/outbound_handler.h"
#include "ui/data/database/records.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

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
constexpr Reader kReaders[] = {
    JsonStable<Subscription>,
    JsonStable<OutboundHandler>,
    JsonStable<OutboundHandlerGroup>,
    JsonStable<OutboundHandlerGroupRelation>,
    JsonStable<DnsRecord>,
    JsonStable<AtomicDomainSet>,
    JsonStable<GeoDomain>,
    JsonStable<GreatDomainSet>,
    JsonStable<AtomicIpSet>,
    JsonStable<GreatIpSet>,
    JsonStable<AppSet>,
    JsonStable<App>,
    JsonStable<Cidr>,
    JsonStable<SshServer>,
    JsonStable<CommonSshKey>,
    JsonStable<CustomRouteMode>,
    JsonStable<HandlerSelector>,
    JsonStable<SelectorHandlerRelation>,
    JsonStable<SelectorHandlerGroupRelation>,
    JsonStable<SelectorSubscriptionRelation>,
    JsonStable<DnsServer>,
};
constexpr size_t kReaderCount = sizeof(kReaders) / sizeof(kReaders[0]);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool zone = [] {
    // A zone with a minute offset and no daylight saving: every local time has one offset.
    setenv("TZ", "NPT-5:45", 1);
    tzset();
    return true;
  }();
  (void)zone;
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t pick = data[0] % (kReaderCount + 1);
  if (pick == kReaderCount) {
    StringListStable(text);
    return 0;
  }
  const Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return 0;
  kReaders[pick](j);
  return 0;
}
