/*
 * Reads text files as UTF-8 whatever their byte-order mark says, and writes them back with a UTF-8
 * mark. ReadTextFile picks the decoder from the first bytes: a UTF-8 mark is cut off, UTF-16 in
 * either byte order goes through Utf16ToUtf8 and AppendUtf8, and anything else is kept as raw
 * bytes without checks. Files written here read back to the same text, because the mark that is
 * added is removed again when read.
 */
#include "foundation/uTextFile.h"

#include <cstdint>

namespace vaultrix {

namespace {

// Encodes one code point in one to four bytes: U+00E9 becomes 0xC0 | 3 = 0xC3 followed by 0x80 |
// 0x29 = 0xA9.
void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string Utf16ToUtf8(const std::string& bytes, size_t start, bool bigEndian) {
    std::string out;
    auto unit = [&](size_t i) -> uint32_t {
        auto b0 = static_cast<unsigned char>(bytes[i]), b1 = static_cast<unsigned char>(bytes[i + 1]);
        return bigEndian ? (uint32_t(b0) << 8 | b1) : (uint32_t(b1) << 8 | b0);
    };
    // Walks two-byte units; a trailing odd byte is ignored.
    for (size_t i = start; i + 1 < bytes.size(); i += 2) {
        uint32_t u = unit(i);
        // A high surrogate followed by a low one combines: D83D DE00 gives 0x10000 + (0x3D << 10)
        // + 0x200 = 0x1F600.
        if (u >= 0xD800 && u < 0xDC00 && i + 3 < bytes.size()) {
            uint32_t lo = unit(i + 2);
            if (lo >= 0xDC00 && lo < 0xE000) {
                AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                i += 2;
                continue;
            }
        }
        // A surrogate without its partner becomes U+FFFD rather than invalid UTF-8.
        AppendUtf8(out, (u >= 0xD800 && u < 0xE000) ? 0xFFFD : u);
    }
    return out;
}

} // namespace

bool ReadTextFile(const std::string& path, std::string& text) {
    std::string bytes;
    if (!ReadFileBytes(path, bytes))
        return false;
    if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) {
        text = bytes.substr(3);
    } else if (bytes.rfind("\xFF\xFE", 0) == 0) {
        text = Utf16ToUtf8(bytes, 2, false);
    } else if (bytes.rfind("\xFE\xFF", 0) == 0) {
        text = Utf16ToUtf8(bytes, 2, true);
    } else {
        text = std::move(bytes);
    }
    return true;
}

void WriteTextFileUtf8Bom(const std::string& path, const std::string& text, TFileSecrecy secrecy) {
    WriteFileAtomic(path, "\xEF\xBB\xBF" + text, secrecy);
}

} // namespace vaultrix
