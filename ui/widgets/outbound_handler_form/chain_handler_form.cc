#include "ui/widgets/outbound_handler_form/chain_handler_form.h"

#include "ui/data/database/outbound_handler.h"

namespace corvane::outbound_handler_form {

using l10n::TextId;
namespace ob = kivo::outbound;

ExpansionHandler::ExpansionHandler(int64_t key, std::optional<ob::OutboundHandlerConfig> config)
    : key_(key), last_(std::move(config)) {
  if (last_) name_ = last_->tag();
}

std::string ExpansionHandler::subtitle() const {
  if (!last_) return "";
  auto p = database::getDisplayProtocol(*last_);
  return p ? *p : "";
}

quarl::Error ExpansionHandler::Expand(const l10n::AppLocalizations& l10n, runtime::Loop& loop,
                                      CertificatePort* api) {
  if (form_) return {};
  auto form = OutboundHandlerForm::Make(last_ ? &*last_ : nullptr, l10n, loop, api);
  if (!form) return form.error();
  form_ = std::move(*form);
  form_->SetOnNameChanged([this](const std::string& n) { name_ = n; });
  return {};
}

void ExpansionHandler::Collapse() {
  if (!form_) return;
  // The typed texts reach the settings through their rules; errors do not stop the collapse.
  form_->Validate();
  if (auto c = form_->outboundHandler()) {
    last_ = *c;
    name_ = c->tag();
  }
  form_.reset();
}

std::optional<ob::OutboundHandlerConfig> ExpansionHandler::Config() {
  if (!form_) return last_;
  if (!form_->Validate()) return std::nullopt;
  auto c = form_->outboundHandler();
  if (!c) return std::nullopt;
  return *c;
}

ChainHandlerForm::ChainHandlerForm(const ob::ChainHandlerConfig* config,
                                   std::vector<std::string> group_names, LoadGroup load,
                                   const l10n::AppLocalizations& l10n, runtime::Loop& loop,
                                   CertificatePort* api)
    : l10n_(l10n), loop_(loop), api_(api), load_(std::move(load)) {
  if (config) {
    name_ = config->tag();
    for (const ob::OutboundHandlerConfig& h : config->handlers()) {
      members_.push_back(std::make_shared<ExpansionHandler>(next_key_++, h));
    }
  }
  for (std::string& n : group_names) groups_.push_back(ChainGroup{std::move(n), {}, false});
}

ChainHandlerForm::~ChainHandlerForm() = default;

void ChainHandlerForm::Start() {
  if (!load_) return;
  pending_ = groups_.size();
  for (size_t i = 0; i < groups_.size(); ++i) {
    runtime::Spawn(loop_, lifetime_.Ref(), LoadOne(i), "chain group");
  }
}

runtime::Task<void> ChainHandlerForm::LoadOne(size_t index) {
  quarl::Result<std::vector<ob::OutboundHandlerConfig>> nodes = co_await load_(index);
  if (nodes) {
    groups_[index].nodes = std::move(*nodes);
    groups_[index].loaded = true;
  }
  if (--pending_ == 0) Changed();
}

void ChainHandlerForm::Insert(size_t position, std::optional<ob::OutboundHandlerConfig> config) {
  position = std::min(position, members_.size());
  members_.insert(members_.begin() + long(position),
                  std::make_shared<ExpansionHandler>(next_key_++, std::move(config)));
  Changed();
}

void ChainHandlerForm::Remove(int64_t key) {
  std::erase_if(members_, [key](const auto& m) { return m->key() == key; });
  Changed();
}

void ChainHandlerForm::Move(size_t from, size_t to) {
  if (from >= members_.size() || to > members_.size()) return;
  auto m = members_[from];
  members_.erase(members_.begin() + long(from));
  if (from < to) --to;
  members_.insert(members_.begin() + long(std::min(to, members_.size())), m);
  Changed();
}

quarl::Error ChainHandlerForm::Expand(int64_t key) {
  for (auto& m : members_) {
    if (m->key() == key) {
      quarl::Error e = m->Expand(l10n_, loop_, api_);
      Changed();
      return e;
    }
  }
  return {};
}

void ChainHandlerForm::Collapse(int64_t key) {
  for (auto& m : members_) {
    if (m->key() == key) m->Collapse();
  }
  Changed();
}

quarl::Result<ob::ChainHandlerConfig> ChainHandlerForm::config() {
  ob::ChainHandlerConfig out;
  out.set_tag(name_);
  for (auto& m : members_) {
    std::optional<ob::OutboundHandlerConfig> c = m->Config();
    if (!c) return quarl::Err(quarl::errors::New("config is null"));
    *out.add_handlers() = std::move(*c);
  }
  return out;
}

quarl::Result<ob::ChainHandlerConfig> ChainHandlerForm::Save() {
  auto c = config();
  if (!c) return c;
  if (c->handlers_size() < 2) {
    return quarl::Err(quarl::errors::New(l10n_.Text(TextId::kHfAtLeastTwoNodes)));
  }
  return c;
}

}  // namespace corvane::outbound_handler_form
