#pragma once
// Local text files: read with the byte-order mark choosing the encoding, written as UTF-8 with
// a byte-order mark and replaced atomically.
#include <string>

#include "platform/uAtomicFile.h"

namespace vaultrix {

// The file's text as UTF-8; false when it cannot be read. UTF-16 files (by their mark) are
// converted; a UTF-8 mark is dropped; without a mark the bytes are taken as UTF-8.
bool ReadTextFile(const std::string& path, std::string& text);
void WriteTextFileUtf8Bom(const std::string& path, const std::string& text, TFileSecrecy secrecy);

} // namespace vaultrix
