#pragma once
// The one way local files are replaced: write a temporary file beside the target, flush it,
// then rename it over the target, so a crash never leaves a truncated file.
#include <string>
#include <string_view>

#include "platform/uSharedGroup.h"

namespace vaultrix {

enum class TFileSecrecy {
    Public, // 0644
    Secret, // for the service and the shared group only: 0600, or 0660 with the shared group
};

// Replaces `path` with `bytes`; raises EVaultrixError with the system's reason on failure.
void WriteFileAtomic(const std::string& path, std::string_view bytes, TFileSecrecy secrecy);

// Reads a whole file; false when it cannot be read.
bool ReadFileBytes(const std::string& path, std::string& bytes);

// Copies a file without overwriting an existing target, the copy with the secrecy mode (never the
// mode of the original); raises on failure.
void CopyFileNoOverwrite(const std::string& from, const std::string& to, TFileSecrecy secrecy);

// Applies the secrecy mode (and shared group) to an open descriptor.
void ApplyFileSecrecy(int fd, TFileSecrecy secrecy);

// Creates an empty secret file that another writer then fills, so it is never readable by other
// users, not even half written; raises when the name is taken (a link included).
void CreateSecretFile(const std::string& path);

// The mode ApplyFileSecrecy gives a secret file: 0660 when the shared group exists, else 0600.
unsigned SecretFileMode();

// Closes a file another program wrote (a backup tool, a download) to other local users: opened
// without following a final link, and only a regular file is changed. False with the reason.
bool RestrictWrittenFile(const std::string& path, std::string& error);

} // namespace vaultrix
