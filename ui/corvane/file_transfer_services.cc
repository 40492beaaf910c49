#include "ui/corvane/file_transfer_services.h"

#include "ui/utils/log.h"

namespace corvane {

runtime::Task<quarl::Result<std::string>> AppFileTransferRealm::fetchRealmSecret() {
  co_return quarl::Err(
      quarl::errors::New("rendezvousPassword is required for " + servers().makerRealmHost));
}

void ControllerTransferStatus::openFileTransferPage() {
  if (c_.pageOpen()) return;
  if (opener) {
    opener();
  } else {
    utils::Logger().I("the file transfer page cannot open before the window");
  }
}

}  // namespace corvane
