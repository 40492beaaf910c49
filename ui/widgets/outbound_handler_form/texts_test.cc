// The forms speak the user's language: every section of the node form (each protocol, transport
// and security) and of the inbound forms (each server protocol, transport and security), built in
// Russian and in Chinese, shows none of the English texts of the handler forms' table.

#include "ui/runtime/fake_loop.h"
#include "ui/widgets/outbound_handler_form/form_test_util.h"
#include "ui/widgets/outbound_handler_form/inbound_form.h"
#include "ui/widgets/outbound_handler_form/outbound_handler_form.h"
#include "ui/widgets/outbound_handler_form/server_sections.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace corvane::outbound_handler_form {
namespace {

using common::ProxyProtocolLabel;
using namespace testing;  // NOLINT: the form drivers

// Each text a user reads, with the path of its control (or group) for the failure message.
void Collect(const Items& items, const std::string& where,
             std::vector<std::pair<std::string, std::string>>& out) {
  auto add = [&](const std::string& path, const std::string& text) {
    if (!text.empty()) out.emplace_back(where + " " + path, text);
  };
  for (const Item& i : items) {
    if (const auto* t = std::get_if<TextItem>(&i.v)) {
      if (t->hidden) continue;
      add(t->path, t->label);
      add(t->path, t->helper);
      add(t->path, t->hint);
    } else if (const auto* s = std::get_if<ToggleItem>(&i.v)) {
      add(s->path, s->label);
      add(s->path, s->subtitle);
    } else if (const auto* c = std::get_if<ChoiceItem>(&i.v)) {
      add(c->path, c->label);
      for (const auto& o : c->options) add(c->path, o.label);
    } else if (const auto* n = std::get_if<NoteItem>(&i.v)) {
      add("note", n->text);
    } else if (const auto* a = std::get_if<ActionItem>(&i.v)) {
      add(a->path, a->label);
    } else if (const auto* g = std::get_if<GroupItem>(&i.v)) {
      add(g->path, g->title);
      add(g->path, g->subtitle);
      Collect(g->items, where, out);
    }
  }
}

struct Table {
  std::set<std::string> english;    // the English texts that the language writes otherwise
  std::set<std::string> localized;  // the language's own texts
};

Table ReadTable(int column) {
  std::ifstream in(KIVO_HANDLER_FORMS_TEXTS);
  EXPECT_TRUE(in) << KIVO_HANDLER_FORMS_TEXTS;
  Table out;
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::stringstream ss(line);
    for (std::string cell; std::getline(ss, cell, '\t');) cells.push_back(cell);
    if (cells.size() < 4) continue;
    auto trim = [](std::string s) {
      while (!s.empty() && s.back() == ' ') s.pop_back();
      while (!s.empty() && s.front() == ' ') s.erase(s.begin());
      return s;
    };
    const std::string en = trim(cells[1]);
    out.localized.insert(cells[column]);
    if (en.size() < 2 || trim(cells[column]).find(en) != std::string::npos) continue;
    out.english.insert(en);
  }
  EXPECT_GT(out.english.size(), 150u);
  return out;
}

class TranslatedFormsTest : public ::testing::TestWithParam<l10n::Language> {
 protected:
  const l10n::AppLocalizations& L() { return l10n::AppLocalizations::Of(GetParam()); }
  FormContext Ctx() { return FormContext{L(), loop_, &api_, nullptr, nullptr}; }
  // A text fails when it is an English text of the table, or holds a long one without being a
  // text of the language (which may name a protocol in English).
  void Check(const Items& items, const std::string& where) {
    static std::map<l10n::Language, Table> tables;
    if (!tables.count(GetParam())) {
      tables[GetParam()] = ReadTable(GetParam() == l10n::Language::ru ? 2 : 3);
    }
    const Table& table = tables[GetParam()];
    std::vector<std::pair<std::string, std::string>> texts;
    Collect(items, where, texts);
    for (const auto& [path, text] : texts) {
      if (table.localized.count(text)) continue;
      for (const std::string& en : table.english) {
        const bool hit = text == en || (en.size() >= 12 && text.find(en) != std::string::npos);
        EXPECT_FALSE(hit) << path << " shows the English \"" << en << "\"";
        if (hit) break;
      }
    }
  }
  runtime::FakeLoop loop_;
  FakeCertificatePort api_;
};

const char* const kTransports[] = {"tcp", "kcp", "websocket", "grpc", "httpupgrade", "splithttp"};
const char* const kSecurities[] = {"tls", "reality"};

TEST_P(TranslatedFormsTest, EveryNodeFormSection) {
  for (ProxyProtocolLabel label : MenuProtocols()) {
    for (const char* transport : kTransports) {
      for (const char* security : kSecurities) {
        auto form = OutboundHandlerForm::Make(nullptr, L(), loop_, &api_);
        ASSERT_TRUE(form);
        (*form)->SetProtocol(label);
        Items items = (*form)->Build();
        if (FindChoice(items, "form/transport/protocol")) {
          Pick(items, "form/transport/protocol", transport);
          Pick((*form)->Build(), "form/transport/security", security);
        }
        Check((*form)->Build(),
              ProxyProtocolLabelToString(label) + "/" + transport + "/" + security);
      }
    }
  }
}

TEST_P(TranslatedFormsTest, EveryInboundFormSection) {
  const FormContext ctx = Ctx();
  for (ProxyProtocolLabel label : ServerProtocols()) {
    for (const char* transport : kTransports) {
      for (const char* security : kSecurities) {
        auto form = InboundForm::Make(kivo::inbound::ProxyInboundConfig(), ctx);
        ASSERT_TRUE(form);
        (*form)->protocols().Add(label);
        (*form)->transport().SetProtocol(transport);
        (*form)->transport().SetSecurity(security);
        Check((*form)->Build(),
              "inbound " + ProxyProtocolLabelToString(label) + "/" + transport + "/" + security);
      }
    }
  }
  auto multi = MultiInboundForm::Make(kivo::inbound::MultiProxyInboundConfig(), ctx);
  ASSERT_TRUE(multi);
  (*multi)->transports().Add("websocket");
  (*multi)->securities().Add("tls");
  Check((*multi)->Build(), "multi inbound");
}

INSTANTIATE_TEST_SUITE_P(Languages, TranslatedFormsTest,
                         ::testing::Values(l10n::Language::ru, l10n::Language::zh),
                         [](const auto& info) {
                           return std::string(l10n::LanguageCode(info.param));
                         });

}  // namespace
}  // namespace corvane::outbound_handler_form
