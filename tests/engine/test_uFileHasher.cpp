/*
 * Checks HashFileMD5 against the in-memory Md5Hex for file sizes around kFileHashBlockSize, and
 * checks that a missing file or one the scoped probe reports as held raises EVaultrixError.
 * ReadableFileSize is checked alongside it for both cases.
 */
#include <gtest/gtest.h>

#include "engine/uFileHasher.h"
#include "platform/uCrypto.h"
#include "platform/uErrors.h"
#include "support/TestSupport.h"
#include "support/uScopedSettings.h"

using namespace vaultrix;
using namespace vaultrix::test;

TEST(FileHasher, HashesAcrossBlockBoundaries) {
    TTempDir dir;
    // The sizes cover empty, one byte, one block exactly, one byte short of a block, and two
    // blocks plus 17, so the last read is partial.
    for (size_t size : {size_t(0), size_t(1), size_t(4096), kFileHashBlockSize - 1, kFileHashBlockSize,
                        kFileHashBlockSize * 2 + 17}) {
        std::string bytes(size, '\0');
        // Each byte depends on the size too, so each rewrite differs. For example, size 1 gives
        // byte value 1.
        for (size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>((i * 131 + size) & 0xff);
        WriteAll(dir.File("f.bin"), bytes);
        EXPECT_EQ(HashFileMD5(dir.File("f.bin")), Md5Hex(bytes)) << size;
        EXPECT_EQ(ReadableFileSize(dir.File("f.bin")), static_cast<int64_t>(size));
    }
    WriteAll(dir.File("abc"), "abc");
    // Pins one fixed digest, so a fault shared by Md5Hex and HashFileMD5 still fails.
    EXPECT_EQ(HashFileMD5(dir.File("abc")), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(FileHasher, MissingAndHeldFilesRaise) {
    TTempDir dir;
    try {
        HashFileMD5(dir.File("yok.txt"));
        FAIL();
    } catch (const EVaultrixError& e) {
        EXPECT_EQ(std::string(e.what()), "Dosya bulunamadı: " + dir.File("yok.txt"));
    }
    WriteAll(dir.File("held.txt"), "x");
    const std::string held = dir.File("held.txt");
    {
        // The probe flags only this path. It is scoped, so once the block ends the same file
        // hashes normally.
        TScopedFileHeldProbe probe([held](const std::string& path) { return path == held; });
        EXPECT_THROW(HashFileMD5(held), EVaultrixError);
        EXPECT_THROW(ReadableFileSize(held), EVaultrixError);
    }
    EXPECT_EQ(HashFileMD5(held), Md5Hex("x"));
}
