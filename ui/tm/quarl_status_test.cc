#include "ui/tm/quarl_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::tm {
namespace {

using l10n::AppLocalizations;
using l10n::Language;

TEST(QuarlStatusTest, LabelsInEachLanguage) {
  struct Case {
    QuarlStatus status;
    std::string en, ru, zh;
  };
  const std::vector<Case> cases = {
      {QuarlStatus::disconnected, "Disconnected", "Отключено", "已断开"},
      {QuarlStatus::connecting, "Connecting", "Подключение", "连接中"},
      {QuarlStatus::connected, "Connected", "Подключено", "已连接"},
      {QuarlStatus::disconnecting, "Disconnecting", "Отключение", "断开中"},
      {QuarlStatus::reconnecting, "Reconnecting", "Переподключение", "重新连接中"},
      {QuarlStatus::unknown, "Unknown", "Неизвестно", "未知"},
      {QuarlStatus::preparing, "Preparing", "Подготовка", "准备中"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.en);
    EXPECT_EQ(localizedString(c.status, AppLocalizations::Of(Language::en)), c.en);
    EXPECT_EQ(localizedString(c.status, AppLocalizations::Of(Language::ru)), c.ru);
    EXPECT_EQ(localizedString(c.status, AppLocalizations::Of(Language::zh)), c.zh);
  }
}

TEST(QuarlStatusTest, EachPlatformStatusMapsToTheOneOfTheSameName) {
  const std::vector<std::pair<TmStatus, QuarlStatus>> cases = {
      {TmStatus::disconnected, QuarlStatus::disconnected},
      {TmStatus::connecting, QuarlStatus::connecting},
      {TmStatus::connected, QuarlStatus::connected},
      {TmStatus::disconnecting, QuarlStatus::disconnecting},
      {TmStatus::reconnecting, QuarlStatus::reconnecting},
      {TmStatus::unknown, QuarlStatus::unknown},
  };
  for (const auto& [from, to] : cases) {
    EXPECT_EQ(ToQuarlStatus(from), to) << TmStatusName(from);
  }
}

TEST(QuarlStatusTest, StatusLogEntriesCompareByTimeAndStatus) {
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  EXPECT_EQ((QuarlStatusLog{t, QuarlStatus::connected}),
            (QuarlStatusLog{t, QuarlStatus::connected}));
  EXPECT_NE((QuarlStatusLog{t, QuarlStatus::connected}),
            (QuarlStatusLog{t, QuarlStatus::connecting}));
  EXPECT_NE((QuarlStatusLog{t, QuarlStatus::connected}),
            (QuarlStatusLog{t + std::chrono::seconds(1), QuarlStatus::connected}));
}

TEST(InboundModeTest, LabelsAndStoredIndexes) {
  const auto& en = AppLocalizations::Of(Language::en);
  const auto& ru = AppLocalizations::Of(Language::ru);
  const auto& zh = AppLocalizations::Of(Language::zh);
  EXPECT_EQ(localizedString(InboundMode::tun, ru), "TUN");
  EXPECT_EQ(localizedString(InboundMode::systemProxy, en), "System Proxy");
  EXPECT_EQ(localizedString(InboundMode::systemProxy, ru), "Системный прокси");
  EXPECT_EQ(localizedString(InboundMode::systemProxy, zh), "系统代理");
  EXPECT_EQ(localizedString(InboundMode::wfp, zh), "WFP");

  struct Case {
    std::optional<int64_t> stored;
    std::optional<InboundMode> mode;
  };
  const std::vector<Case> cases = {
      {std::nullopt, InboundMode::tun},  // absent reads as TUN
      {0, InboundMode::tun},
      {1, InboundMode::systemProxy},
      {2, InboundMode::wfp},
      {3, std::nullopt},
      {-1, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InboundModeFromIndex(c.stored), c.mode) << c.stored.value_or(-99);
  }
}

}  // namespace
}  // namespace corvane::tm
