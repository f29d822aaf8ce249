#pragma once
// Readers of Drive's answers, apart from the requests so that any answer can be tried on them
// (the fuzz targets and the tests do).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "drive/uGoogleDrive.h"

namespace vaultrix {

// The appProperties key that carries TDriveFileInfo::ContentDigest.
inline constexpr const char* kContentDigestProperty = "vaultrixDigest";

// One files.list page (appended to `files`); false when the answer holds no file list.
bool ParseDriveFileListPage(const std::string& body, std::vector<TDriveFileInfo>& files,
                            std::string& nextPageToken);
// One revisions.list page (appended to `revisions`); false when the answer is not an object.
bool ParseDriveRevisionListPage(const std::string& body, std::vector<TDriveRevisionInfo>& revisions,
                                std::string& nextPageToken);
bool ParseDriveStorageQuota(const std::string& body, TDriveStorageQuota& quota);
// An upload answer; nullopt when it is not an object or names an error (isError true).
std::optional<TJson> ParseUploadAnswer(const std::string& body, bool& isError);
// The file record of an upload answer.
TDriveFileInfo UploadResultFromJson(const TJson& json);
// The offset after the last byte that the Range header of a 308 answer ("bytes=0-N") says the
// server kept; false when the header names no usable byte.
bool ParseResumableRange(const std::string& range, int64_t& nextOffset);

} // namespace vaultrix
