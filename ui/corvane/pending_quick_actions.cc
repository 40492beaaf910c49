/*
 * Each call writes one info line to the application's log and changes nothing else.
 */
#include "ui/corvane/pending_quick_actions.h"

#include "ui/utils/log.h"

namespace corvane {

void PendingFileTransfer::openFileTransferPage() {
  utils::Logger().I("file transfer is not available in this version");
}

void PendingSync::sync() { utils::Logger().I("sync is not available in this version"); }

}  // namespace corvane
