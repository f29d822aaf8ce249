#pragma once
// What the cloud files and revisions windows show and where they save, as plain functions
// without Qt, so that each rule is checked on its own.
#include <cstdint>
#include <string>
#include <vector>

#include "drive/uGoogleDrive.h"
#include "platform/uDateTime.h"

namespace vaultrix {

// "512 B", "1.5 KB", "2.0 MB", "1.3 GB" (one decimal with the given separator, no TB step).
std::string DriveSizeText(int64_t bytes, const std::string& decimalSeparator = ".");
// The extension of the name in upper case without its dot ("x.rar" gives "RAR"); empty without one.
std::string DriveFileTypeText(const std::string& name);
// "dd.MM.yyyy hh:nn" (with ":ss" when asked), or "-" for a time that is not above zero.
std::string DriveListTime(TDateTime value, bool withSeconds);
// The list's "Dosya": the relative path with "/" between its folders, else the name.
std::string DriveFileShownName(const TDriveFileInfo& file);

// Newest first; equal times keep the order the service gave.
void SortRevisionsNewestFirst(std::vector<TDriveRevisionInfo>& revisions);
// <name without extension>_rev_<yyyymmdd_hhnnss, or `number` without a time><extension>, made
// safe as one file name.
std::string ProposedRevisionFileName(const TDriveFileInfo& file, const TDriveRevisionInfo& revision,
                                     int number);

// Where a download of `file` into `folder` goes: its relative path (else its name) below the
// folder, "\" and "/" both taken as folder separators and every part made a safe file name, so
// that no name from Drive ("../../x", "/etc/x", control characters) leads outside the folder.
// The folders on the way are created. An existing file is never overwritten: b.bak, then b_1.bak,
// b_2.bak, ... Empty, with `error`, when the folder cannot be made or is not below `folder`.
std::string MakeTargetPath(const std::string& folder, const TDriveFileInfo& file, std::string& error);

} // namespace vaultrix
