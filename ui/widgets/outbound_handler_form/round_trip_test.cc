// Every node of the decode corpus, opened in the form and saved untouched, comes back byte for
// byte, fields the form does not know included; and an edit changes only what it edits.

#include "kivo/api/api.pb.h"
#include "kivo/proxy/vmess/vmess.pb.h"
#include "ui/runtime/fake_loop.h"
#include "ui/widgets/outbound_handler_form/form_test_util.h"
#include "ui/widgets/outbound_handler_form/outbound_handler_form.h"

#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace corvane::outbound_handler_form {
namespace {

using namespace testing;  // NOLINT: the form drivers
namespace ob = kivo::outbound;

struct CorpusNode {
  std::string file;
  ob::OutboundHandlerConfig config;
};

std::vector<CorpusNode> CorpusNodes() {
  std::vector<CorpusNode> out;
  for (const auto& entry : std::filesystem::directory_iterator(KIVO_DECODE_CORPUS)) {
    const std::string name = entry.path().filename().string();
    if (name.size() < 12 || name.substr(name.size() - 12) != ".golden.json") continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    nlohmann::json j = nlohmann::json::parse(text.str());
    if (!j.contains("configs")) continue;
    for (const auto& c : j["configs"]) {
      CorpusNode node{name, {}};
      auto status = google::protobuf::util::JsonStringToMessage(c.dump(), &node.config);
      EXPECT_TRUE(status.ok()) << name << ": " << status.ToString();
      out.push_back(std::move(node));
    }
  }
  return out;
}

// Fields of a newer release: an unknown field on the node, inside its transport and inside its
// protocol settings.
ob::OutboundHandlerConfig WithUnknownFields(ob::OutboundHandlerConfig c) {
  c.GetReflection()->MutableUnknownFields(&c)->AddVarint(999, 42);
  if (c.has_transport()) {
    auto* t = c.mutable_transport();
    t->GetReflection()->MutableUnknownFields(t)->AddLengthDelimited(900, "later");
    if (t->has_tls()) {
      t->mutable_tls()->GetReflection()->MutableUnknownFields(t->mutable_tls())->AddFixed32(901, 7);
    }
  }
  // Field 1000 as a varint of 42: key 8000 -> c0 3e, then 2a.
  c.mutable_protocol()->mutable_value()->append("\xc0\x3e\x2a");
  return c;
}

class RoundTripTest : public ::testing::Test {
 protected:
  runtime::FakeLoop loop_;
  FakeCertificatePort api_;
};

TEST_F(RoundTripTest, EveryCorpusNodeSavedUntouchedIsByteIdentical) {
  std::vector<CorpusNode> nodes = CorpusNodes();
  ASSERT_GE(nodes.size(), 50u);
  for (const CorpusNode& node : nodes) {
    for (bool unknown : {false, true}) {
      ob::HandlerConfig stored;
      *stored.mutable_outbound() = unknown ? WithUnknownFields(node.config) : node.config;
      auto form = OutboundHandlerForm::Make(&stored.outbound(), En(), loop_, &api_);
      ASSERT_TRUE(form) << node.file << " " << node.config.tag() << ": " << form.error().Message();
      Items items = (*form)->Build();
      ASSERT_TRUE(ValidateItems(items)) << node.file << " " << node.config.tag();
      auto result = (*form)->outboundHandler();
      ASSERT_TRUE(result);
      ob::HandlerConfig saved;
      *saved.mutable_outbound() = *result;
      EXPECT_EQ(saved.SerializeAsString(), stored.SerializeAsString())
          << node.file << " " << node.config.tag() << (unknown ? " (unknown fields)" : "")
          << "\nstored: " << stored.outbound().ShortDebugString()
          << "\nsaved:  " << saved.outbound().ShortDebugString();
    }
  }
}

TEST_F(RoundTripTest, AnEditChangesOnlyWhatItEdits) {
  std::vector<CorpusNode> nodes = CorpusNodes();
  for (const CorpusNode& node : nodes) {
    if (!node.config.transport().has_websocket() || !node.config.transport().has_tls()) continue;
    ob::OutboundHandlerConfig stored = WithUnknownFields(node.config);
    auto form = OutboundHandlerForm::Make(&stored, En(), loop_, &api_);
    ASSERT_TRUE(form);
    Items items = (*form)->Build();
    TypeText(items, "form/transport/ws/path", "/edited");
    TypeText(items, "form/transport/tls/server-name", "edited.example.com");
    ASSERT_TRUE(ValidateItems(items));
    ob::OutboundHandlerConfig want = stored;
    want.mutable_transport()->mutable_websocket()->set_path("/edited");
    want.mutable_transport()->mutable_tls()->set_server_name("edited.example.com");
    EXPECT_EQ((*form)->outboundHandler()->SerializeAsString(), want.SerializeAsString())
        << node.config.tag();
  }
}

TEST_F(RoundTripTest, ChangedPortsReplaceTheSinglePort) {
  ob::OutboundHandlerConfig stored;
  stored.set_address("a.example.com");
  stored.set_port(443);
  kivo::proxy::vmess::VmessClientConfig v;
  v.set_id("u");
  v.set_security(kivo::proxy::vmess::SecurityType_AUTO);
  stored.mutable_protocol()->PackFrom(v);
  auto form = OutboundHandlerForm::Make(&stored, En(), loop_, &api_);
  ASSERT_TRUE(form);
  Items items = (*form)->Build();
  EXPECT_EQ(FindText(items, "form/port")->state->text, "443");
  TypeText(items, "form/port", "8443");
  ASSERT_TRUE(ValidateItems(items));
  auto r = (*form)->outboundHandler();
  EXPECT_EQ(r->port(), 0u);
  ASSERT_EQ(r->ports_size(), 1);
  EXPECT_EQ(r->ports(0).from(), 8443u);
}

}  // namespace
}  // namespace corvane::outbound_handler_form
