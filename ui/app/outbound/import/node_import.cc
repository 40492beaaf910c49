/*
 * Turns text from the clipboard, a QR picture or a file into a subscription or a set of nodes.
 * Both entry points end in getNodesFromUrls, which runs importText and turns an error into one
 * message. importText tries three readings in a fixed order: a link, an encoded bundle, then text
 * for the API to decode. Slow reads go through offLoop, while prompts and targets are used from
 * the importer's own coroutine. BlocTargets passes the results on to the app.
 */
#include "ui/app/outbound/import/node_import.h"

#include "ui/app/outbound/import/qr_code.h"
#include "ui/app/outbound/outbounds_bloc/outbounds_bloc.h"
#include "ui/common/utils.h"
#include "ui/runtime/completion.h"
#include "ui/utils/log.h"

#include <glib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvane::node_import {
namespace {

template <class T>
using Task = runtime::Task<T>;
using l10n::TextId;

constexpr auto kProgressSnack = std::chrono::seconds(10);
constexpr auto kFailureSnack = std::chrono::seconds(10);

// Removes white space at both ends: " a b\n" gives "a b". Text of nothing but white space is
// answered early, since `b` would be npos and substr would throw.
std::string Trim(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The port answers through a callback; the routine waits for it as one step.
Task<std::optional<std::string>> RequestText(runtime::Loop& loop, ports::Clipboard& clipboard) {
  // The callback holds its own copy of `got`, and completing that copy wakes the wait below, so
  // the two share one state.
  runtime::Completion<std::optional<std::string>> got(loop);
  clipboard.RequestText([got](std::optional<std::string> t) mutable { got.Complete(t); });
  co_return co_await got.Wait();
}

Task<std::optional<std::string>> RequestImage(runtime::Loop& loop, ports::Clipboard& clipboard) {
  runtime::Completion<std::optional<std::string>> got(loop);
  clipboard.RequestImage([got](std::optional<std::string> b) mutable { got.Complete(b); });
  co_return co_await got.Wait();
}

Task<std::optional<std::string>> PickFile(runtime::Loop& loop, ports::FilePicker& files,
                                          ports::FilePickRequest request) {
  runtime::Completion<std::optional<std::string>> got(loop);
  files.Pick(std::move(request), [got](std::optional<std::string> p) mutable { got.Complete(p); });
  co_return co_await got.Wait();
}

// Reads a file of up to `limit` bytes, the limit included. The size is checked before anything is
// read, so a huge file costs no memory. The error code form of file_size reports a missing file as
// an error and does not throw.
quarl::Result<std::string> ReadWholeFile(const std::string& path, uintmax_t limit) {
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return quarl::Err(quarl::errors::New(ec.message()));
  if (size > limit) return quarl::Err(quarl::errors::New("file too large"));
  std::ifstream in(path, std::ios::binary);
  if (!in) return quarl::Err(quarl::errors::New("cannot open the file"));
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

// "  Work " gives "Work"; a blank entry gives nullopt, so no group gets an empty name.
std::optional<std::string> ConfirmedGroupName(const std::string& typed) {
  std::string name = Trim(typed);
  if (name.empty()) return std::nullopt;
  return name;
}

// nullopt means the text is no bundle, which is normal for text meant for another reading, so the
// reason goes to the debug log and not to the user. A bundle with no nodes gives an empty vector,
// which callers have to tell apart.
std::optional<std::vector<kivo::outbound::HandlerConfig>> ReadNodeBundle(const std::string& text) {
  // A file or a paste may end in a line break that the sharer never wrote.
  auto bytes = common::decodeBase64(Trim(text));
  if (!bytes) {
    utils::Logger().D("HandlerConfigs.fromBuffer", bytes.error().Message());
    return std::nullopt;
  }
  kivo::outbound::HandlerConfigs configs;
  if (!configs.ParseFromString(*bytes)) {
    utils::Logger().D("HandlerConfigs.fromBuffer", "not an encoded HandlerConfigs");
    return std::nullopt;
  }
  return std::vector<kivo::outbound::HandlerConfig>(configs.configs().begin(),
                                                    configs.configs().end());
}

// Runs the job on the pool and resumes with its result. Without a pool the job runs right here and
// holds up the loop until it is done.
Task<quarl::Result<std::string>> NodeImporter::offLoop(
    std::function<quarl::Result<std::string>()> job) {
  if (!d_.pool) co_return job();
  quarl::Result<std::string> done = co_await d_.pool->Run(std::move(job));
  co_return done;
}

void NodeImporter::snack(std::string message, runtime::Duration duration) {
  ImportSnack s;
  s.message = std::move(message);
  s.duration = duration;
  d_.ui.ShowSnack(std::move(s));
}

Task<void> NodeImporter::fromClipboard() {
  ImportSnack progress;
  progress.message = d_.l10n.Text(TextId::kImportGettingNodes);
  progress.duration = kProgressSnack;
  progress.width = 300;
  d_.ui.ShowSnack(std::move(progress));
  std::optional<std::string> text = co_await RequestText(d_.loop, d_.clipboard);
  // A failure replaces the progress note at once rather than waiting 10 s behind it.
  auto fail = [this](TextId id) {
    d_.ui.HideSnack();
    snack(d_.l10n.Text(id));
  };
  // Text has priority; the image is requested only when the clipboard has no text or an empty one.
  if (!text || text->empty()) {
    std::optional<std::string> image = co_await RequestImage(d_.loop, d_.clipboard);
    if (!image || image->empty()) co_return fail(TextId::kImportClipboardEmpty);
    // A screenshot takes the reader a while: not on the loop.
    auto decode = [bytes = std::move(*image)] { return ReadQrCode(bytes); };
    auto read = co_await offLoop(decode);
    if (!read) {
      utils::Logger().D("ReadQrCode", read.error().Message());
      co_return fail(TextId::kImportQrFailed);
    }
    // From here on the code's content is treated like pasted text. It may be empty, hence the
    // second check.
    text = std::move(*read);
  }
  if (text->empty()) co_return fail(TextId::kImportClipboardEmpty);
  co_await getNodesFromUrls(std::move(*text));
}

Task<void> NodeImporter::fromFile() {
  ports::FilePickRequest request;
  request.title = d_.l10n.Text(TextId::kImportSelectFromFile);
  std::optional<std::string> path = co_await PickFile(d_.loop, d_.files, std::move(request));
  // No path means nothing was picked, so the import ends without a message.
  if (!path) co_return;
  auto load = [file = *path] { return ReadWholeFile(file, kMaxFileBytes); };
  auto content = co_await offLoop(load);
  if (!content) {
    utils::Logger().D("getNodes error", content.error().Message());
    co_return snack(d_.l10n.Text(TextId::kImportFileNotText));
  }
  // The length is passed in, so a zero byte inside the file also makes it fail, which catches many
  // binary files. An empty file passes and goes on to importText.
  if (!g_utf8_validate(content->data(), static_cast<gssize>(content->size()), nullptr)) {
    co_return snack(d_.l10n.Text(TextId::kImportFileNotText));
  }
  co_await getNodesFromUrls(std::move(*content));
}

// The cause goes to the log; the user gets the same message for a failed decode and a failed
// database query.
Task<void> NodeImporter::getNodesFromUrls(std::string text) {
  if (auto err = co_await importText(std::move(text))) {
    utils::Logger().D("getNodes error", err.Message());
    snack(d_.l10n.Text(TextId::kImportGetNodesFailed), kFailureSnack);
  }
}

Task<quarl::Error> NodeImporter::importText(std::string text) {
  // Takes the progress note away before any prompt opens.
  d_.ui.HideSnack();
  // Covers "https" too. The name is what follows the first "#": text ending in "#Work" is named
  // Work. Without one the user is asked, and an empty or missing answer falls back to a numbered
  // name. The whole text, fragment included, is passed on as the link.
  if (text.rfind("http", 0) == 0) {
    const size_t hash = text.find('#');
    std::string name = hash == std::string::npos ? "" : text.substr(hash + 1);
    if (name.empty()) {
      std::optional<std::string> remark = co_await d_.ui.AskRemark();
      if (remark && !remark->empty()) name = std::move(*remark);
    }
    if (name.empty()) {
      auto fallback = co_await defaultSubscriptionName();
      if (!fallback) co_return fallback.error();
      name = std::move(*fallback);
    }
    d_.targets.AddSubscription(std::move(name), std::move(text));
    co_return quarl::Error();
  }
  // A bundle without nodes does not count as one; the text then goes on to the decoder.
  if (auto bundle = ReadNodeBundle(text); bundle && !bundle->empty()) {
    auto group = co_await pickGroup();
    if (!group) co_return group.error();
    d_.targets.AddHandlers(std::move(*bundle), std::move(*group));
    co_return quarl::Error();
  }
  auto decoded = co_await d_.api.decode(std::move(text));
  if (!decoded) co_return decoded.error();
  // The group is asked for after decoding, so a failed decode does not bother the user with a
  // prompt.
  auto group = co_await pickGroup();
  if (!group) co_return group.error();
  std::vector<kivo::outbound::HandlerConfig> configs;
  configs.reserve(decoded->handlers_size());
  for (const auto& h : decoded->handlers()) *configs.emplace_back().mutable_outbound() = h;
  // Counted before the move below empties `configs`.
  const int64_t got = static_cast<int64_t>(configs.size());
  d_.targets.AddHandlers(std::move(configs), std::move(*group));

  std::vector<std::string> failed(decoded->failed_nodes().begin(), decoded->failed_nodes().end());
  ImportSnack result;
  result.message = d_.l10n.decodeResult(got, static_cast<int64_t>(failed.size()));
  result.duration = std::nullopt;
  result.action = d_.l10n.Text(TextId::kImportFailedNodes);
  // The action can run long after this coroutine has ended, so it captures the ImportUi pointer
  // and its own list of lines, not `this`. The ImportUi has to outlive the message.
  ImportUi* ui = &d_.ui;
  result.onAction = [ui, failed = std::move(failed)] { ui->ShowFailedNodes(failed); };
  d_.ui.ShowSnack(std::move(result));
  co_return quarl::Error();
}

// Each choice pairs the stored group name with the one to display. Closing the picker does not
// cancel the import: the nodes go to "default".
Task<quarl::Result<std::string>> NodeImporter::pickGroup() {
  auto groups = co_await d_.repo.getGroups();
  if (!groups) co_return quarl::Err(groups.error());
  std::vector<GroupChoice> choices;
  for (const auto& g : *groups) {
    choices.push_back({g.name, outbounds_bloc::groupNametoLocalizedName(g.name)});
  }
  std::optional<std::string> picked = co_await d_.ui.PickGroup(std::move(choices));
  co_return picked.value_or("default");
}

// Finds the lowest free number: with "Sub 1" and "Sub 3" taken it returns "Sub 2". The loop ends
// at the first free name or at a failed query.
Task<quarl::Result<std::string>> NodeImporter::defaultSubscriptionName() {
  for (int n = 1;; ++n) {
    std::string name = "Sub " + std::to_string(n);
    auto same = co_await d_.repo.getSubsByName(name);
    if (!same) co_return quarl::Err(same.error());
    if (same->empty()) co_return name;
  }
}

void BlocTargets::AddHandlers(std::vector<kivo::outbound::HandlerConfig> configs,
                              std::string group) {
  bloc_.Add(outbounds_bloc::AddHandlersEvent{std::move(configs), std::move(group), false});
}

void BlocTargets::AddSubscription(std::string name, std::string link) {
  if (subscriptions_) {
    subscriptions_(std::move(name), std::move(link));
    return;
  }
  // Never the link: it may carry the user's token.
  utils::Logger().D("subscription import has no receiver yet");
}

}  // namespace corvane::node_import
