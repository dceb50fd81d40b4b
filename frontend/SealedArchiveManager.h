// The manager's listing, test and restore of sealed archives (ArchiveManager hands them over).
#pragma once

#include <string>

#include "frontend/ArchiveManager.h"

namespace ombrel {

bool IsSealedArchivePath(const std::string& path);
ArchiveListing ListSealedArchiveFiles(const std::string& path, const std::string& password);
ArchiveTestResult TestSealedArchive(const std::string& path, const std::string& password,
                                    ArchiveProgress& progress);
RestoreResult RestoreSealedArchiveRequest(const RestoreRequest& request, ArchiveProgress& progress);

}  // namespace ombrel
