// The upload stage of an FTP task's job (unit pBack): the worker sends the archive's volumes from
// ArchiveFolder to RemoteFolder with a client of its own, shows the upload display on every status
// and work event of the client, and marks the run failed when a volume does not go through.
//
// Thread: the job's worker, after a complete archive stage with Stage 1. The displays are handed to
// the main thread through the job, in order, without the worker waiting.
#pragma once

#include "job/pBack.h"
#include "net/FtpClient.h"

namespace ombrel {

// Runs the stage for `job`; the job's JobEnvironment::uploadStage calls it. `network` and
// `timeout` are the client's (tests shorten the time-out).
void RunUploadStage(TBackupThd& job, platform::Network& network = platform::Network::Default(),
                    platform::Timeout timeout = net::FtpClient::kDefaultTimeout);

}  // namespace ombrel
