// Feeds one input to the readers of stored column texts. The first byte picks the reader; whatever
// a reader accepts must write out and read back to the same value, and write the same text again.
#include "kivo/outbound/outbound.pb.h"
#include "ui/data/database/converters.h"
#include "ui/data/database/date_time.h"
#include "ui/data/database/field_number_json.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

using namespace corvane::database;

void DateTimeStable(const std::string& text) {
  auto t = DateTimeFromSql(text);
  if (!t) return;
  for (bool utc : {true, false}) {
    const DateTime as{t->at, utc};
    auto written = DateTimeToSql(as);
    if (!written) continue;  // a year the stored form cannot hold
    auto back = DateTimeFromSql(*written);
    if (!back || !(*back == as)) std::abort();
    auto again = DateTimeToSql(*back);
    if (!again || *again != *written) std::abort();
  }
}

void FieldNumberJsonStable(const std::string& text) {
  kivo::outbound::HandlerConfig m;
  HeldAsideKeys aside;
  if (!ReadFieldNumberJson(text, &m, &aside)) return;
  const std::string written = WriteFieldNumberJson(m, &aside);
  kivo::outbound::HandlerConfig back;
  HeldAsideKeys back_aside;
  if (!ReadFieldNumberJson(written, &back, &back_aside)) std::abort();
  if (WriteFieldNumberJson(back, &back_aside) != written) std::abort();
  // The binary form the database stores reads back too.
  auto stored = OutboundConverter::FromSql(OutboundConverter::ToSql(back));
  if (!stored) std::abort();
}

void StringListStable(const std::string& text) {
  auto list = StringListConverter::FromSql(text);
  if (!list) return;
  auto back = StringListConverter::FromSql(StringListConverter::ToSql(*list));
  if (!back || back->size() != list->size()) std::abort();
}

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
  switch (data[0] % 3) {
    case 0:
      DateTimeStable(text);
      break;
    case 1:
      FieldNumberJsonStable(text);
      break;
    default:
      StringListStable(text);
      break;
  }
  return 0;
}
