#pragma once
// MD5 checksums of local files, read once in large blocks with flat memory, and the size of a
// file as a reader sees it. Both open the file the way a backup reader does, so a file that
// another program holds open is reported as such (a lock error the upload steps recognise).
#include <cstdint>
#include <functional>
#include <string>

#include "foundation/uContentCipher.h"
#include "platform/uPlatform.h"

namespace vaultrix {

inline constexpr size_t kFileHashBlockSize = 1048576;

// 32 lower-case hexadecimal digits; raises "Dosya bulunamadı: <path>" for a missing file and
// "Dosya acilamadi: ..." / "Dosya okunamadi: ..." when it cannot be read.
// With `expected`, the path is opened without following a final link and must lead to that very
// file; otherwise EFileChanged is raised.
std::string HashFileMD5(const std::string& path, const TFileIdentity* expected = nullptr);
// The keyed digest of the file's plain content (64 lower-case hexadecimal digits); raises as HashFileMD5.
std::string HashFileContentDigest(const std::string& path, const TContentKey& key,
                                  const TFileIdentity* expected = nullptr);
// The size of a file opened for reading; raises as HashFileMD5.
int64_t ReadableFileSize(const std::string& path, const TFileIdentity* expected = nullptr);

// Linux has no mandatory locks, so tests say which files another program holds open. Returns
// the previous probe; an empty probe reports no file as held.
using TFileHeldProbe = std::function<bool(const std::string& path)>;
TFileHeldProbe SetFileHeldProbe(TFileHeldProbe probe);

} // namespace vaultrix
