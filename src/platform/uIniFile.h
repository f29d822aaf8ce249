#pragma once
// Our private-profile INI file: standard "[section]" and "key=value" lines. Writing replaces a
// key line in place, appends to an existing section, creates a missing section or file and
// keeps every other line (comments and blank lines included). Each write replaces the file
// atomically. A UTF-16 file (by its mark, as some editors save it) is read as text and written
// back as UTF-8.
#include <string>
#include <vector>

#include "platform/uAtomicFile.h"

namespace vaultrix {

struct TIniValue {
    std::string Section;
    std::string Key;
    std::string Value;
};

class TIniFile {
public:
    TIniFile(std::string path, TFileSecrecy secrecy) : FPath(std::move(path)), FSecrecy(secrecy) {}
    const std::string& Path() const { return FPath; }

    // Section and key compare case-insensitively, blanks around the key ignored; the value is
    // trimmed and one pair of enclosing quotes removed. Missing gives the default.
    std::string ReadString(const std::string& section, const std::string& key,
                           const std::string& def = {}) const;
    void WriteString(const std::string& section, const std::string& key, const std::string& value);
    // All values in one replacement of the file, so a reader never sees half of them.
    void WriteStrings(const std::vector<TIniValue>& values);
    // The file carries a UTF-16 mark; the next write stores it as UTF-8.
    bool IsUtf16() const;
    void DeleteKey(const std::string& section, const std::string& key);
    // Writes are on disk when each call returns; kept for callers that flush explicitly.
    void UpdateFile() {}

private:
    std::string FPath;
    TFileSecrecy FSecrecy;
};

} // namespace vaultrix
