/*
 * Reads and edits an INI file by loading the whole file into lines on every call, editing that
 * vector and writing all of it back, so nothing is cached between calls and each read sees what is
 * on disk now. LoadLines splits the bytes and records the UTF-8 mark and the line ending.
 * FindSection and IsKeyLine locate a key, ApplyWrite edits the lines, and SaveLines rebuilds the
 * text with the recorded mark and ending. Writers load once, apply every change in order, then
 * save once.
 */
#include "platform/uIniFile.h"

#include <optional>
#include <vector>

#include "foundation/uTextFile.h"
#include "platform/uTextUtils.h"

namespace vaultrix {

namespace {

// The file as loaded: its lines without their endings, whether a UTF-8 mark was stripped, and the
// ending to write back. A missing or unreadable file leaves it empty, with CRLF endings and no
// mark.
struct TIniLines {
    std::vector<std::string> Lines;
    bool HadBom = false;
    std::string Eol = "\r\n";
};

bool HasUtf16Mark(const std::string& bytes) {
    return bytes.rfind("\xFF\xFE", 0) == 0 || bytes.rfind("\xFE\xFF", 0) == 0;
}

TIniLines LoadLines(const std::string& path) {
    TIniLines r;
    std::string bytes;
    if (!ReadFileBytes(path, bytes))
        return r;
    if (HasUtf16Mark(bytes)) {
        // Taken as text; written back as UTF-8 without a mark, so it never grows by mixing.
        std::string text;
        if (!ReadTextFile(path, text))
            return r;
        bytes = std::move(text);
    } else if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) {
        r.HadBom = true;
        bytes.erase(0, 3);
    }
    // LF is chosen only when the text has no CRLF at all and at least one LF. A file with no line
    // break, or one that mixes both endings, keeps CRLF.
    if (bytes.find("\r\n") == std::string::npos && bytes.find('\n') != std::string::npos)
        r.Eol = "\n";
    // A final line break adds no empty line: "a\nb\n" gives ["a","b"]. SaveLines puts an ending
    // after every line, so that file is written back unchanged, and a last line without an ending
    // gains one.
    size_t start = 0;
    while (start < bytes.size()) {
        size_t nl = bytes.find('\n', start);
        std::string line = bytes.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        r.Lines.push_back(line);
        if (nl == std::string::npos)
            break;
        start = nl + 1;
    }
    return r;
}

std::optional<std::string> SectionName(const std::string& line) {
    std::string t = Trim(line);
    // "[ Main ]" gives "Main", and "[]" gives an empty name.
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']')
        return Trim(t.substr(1, t.size() - 2));
    return std::nullopt;
}

bool IsKeyLine(const std::string& line, const std::string& key) {
    size_t eq = line.find('=');
    if (eq == std::string::npos)
        return false;
    std::string t = Trim(line);
    // A commented line such as "; x=1" contains '=' but is still not a key line.
    if (!t.empty() && (t[0] == ';' || t[0] == '#'))
        return false;
    return SameText(Trim(line.substr(0, eq)), Trim(key));
}

// Index range [first, last) of the section's body, or npos when missing.
bool FindSection(const std::vector<std::string>& lines, const std::string& section, size_t& first,
                 size_t& last) {
    // Only the first header with a matching name is used. Its body runs until the next header or
    // the end of the file.
    for (size_t i = 0; i < lines.size(); ++i) {
        auto name = SectionName(lines[i]);
        if (!name || !SameText(*name, section))
            continue;
        first = i + 1;
        last = first;
        while (last < lines.size() && !SectionName(lines[last]))
            ++last;
        return true;
    }
    return false;
}

// A value wrapped over several lines continues on the lines that follow it until a blank
// line, a header or a line holding "="; a replaced value must not inherit them.
void RemoveContinuationLines(std::vector<std::string>& lines, size_t from) {
    while (from < lines.size()) {
        std::string t = Trim(lines[from]);
        if (t.empty() || SectionName(t) || t.find('=') != std::string::npos)
            return;
        lines.erase(lines.begin() + static_cast<long>(from));
    }
}

} // namespace

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& def) const {
    TIniLines ini = LoadLines(FPath);
    size_t first = 0, last = 0;
    if (!FindSection(ini.Lines, section, first, last))
        return def;
    // The first matching key line in the section wins.
    for (size_t i = first; i < last; ++i) {
        if (!IsKeyLine(ini.Lines[i], key))
            continue;
        // The value is everything after the first '=', so "url=a=b" yields "a=b". Quotes are
        // removed only when both ends carry the same quote: ' "a b" ' gives "a b", while "a' stays
        // as it is.
        std::string v = Trim(ini.Lines[i].substr(ini.Lines[i].find('=') + 1));
        if (v.size() >= 2 &&
            ((v.front() == '"' && v.back() == '"') || (v.front() == '\'' && v.back() == '\'')))
            v = v.substr(1, v.size() - 2);
        return v;
    }
    return def;
}

namespace {

void ApplyWrite(TIniLines& ini, const std::string& section, const std::string& key,
                const std::string& value) {
    // The key and value are written exactly as given, with no quoting.
    std::string newLine = key + "=" + value;
    size_t first = 0, last = 0;
    if (FindSection(ini.Lines, section, first, last)) {
        bool replaced = false;
        // Only the first matching key line is replaced. The loop stops after it, so any later
        // duplicate stays.
        for (size_t i = first; i < last && !replaced; ++i) {
            if (IsKeyLine(ini.Lines[i], key)) {
                ini.Lines[i] = newLine;
                RemoveContinuationLines(ini.Lines, i + 1);
                replaced = true;
            }
        }
        if (!replaced) {
            // Append after the section's last non-blank line.
            size_t at = last;
            while (at > first && Trim(ini.Lines[at - 1]).empty())
                --at;
            ini.Lines.insert(ini.Lines.begin() + static_cast<long>(at), newLine);
        }
    } else {
        // A new section goes at the end. Trailing empty lines are dropped first, then one blank
        // line separates it from earlier content; an empty file starts directly with the header.
        while (!ini.Lines.empty() && ini.Lines.back().empty())
            ini.Lines.pop_back();
        if (!ini.Lines.empty())
            ini.Lines.emplace_back();
        ini.Lines.push_back("[" + section + "]");
        ini.Lines.push_back(newLine);
    }
}

void SaveLines(const std::string& path, const TIniLines& ini, TFileSecrecy secrecy) {
    // The UTF-8 mark returns only if the file had one. A UTF-16 file loads with HadBom false, so
    // it is saved without any mark.
    std::string out = ini.HadBom ? "\xEF\xBB\xBF" : "";
    for (const auto& l : ini.Lines)
        out += l + ini.Eol;
    WriteFileAtomic(path, out, secrecy);
}

} // namespace

void TIniFile::WriteString(const std::string& section, const std::string& key, const std::string& value) {
    WriteStrings({{section, key, value}});
}

// Values apply in order to the same lines. A later entry for the same section and key overrides an
// earlier one, and a section created by one entry takes the next entry's key.
void TIniFile::WriteStrings(const std::vector<TIniValue>& values) {
    TIniLines ini = LoadLines(FPath);
    for (const auto& v : values)
        ApplyWrite(ini, v.Section, v.Key, v.Value);
    SaveLines(FPath, ini, FSecrecy);
}

bool TIniFile::IsUtf16() const {
    std::string bytes;
    // Reads the raw bytes, so the mark is reported, whereas LoadLines takes such a file through
    // ReadTextFile.
    return ReadFileBytes(FPath, bytes) && HasUtf16Mark(bytes);
}

void TIniFile::DeleteKey(const std::string& section, const std::string& key) {
    TIniLines ini = LoadLines(FPath);
    size_t first = 0, last = 0;
    if (!FindSection(ini.Lines, section, first, last))
        return;
    // Only the first matching line is removed, and the file is rewritten only then. A missing
    // section or key leaves the file untouched.
    for (size_t i = first; i < last; ++i) {
        if (IsKeyLine(ini.Lines[i], key)) {
            ini.Lines.erase(ini.Lines.begin() + static_cast<long>(i));
            SaveLines(FPath, ini, FSecrecy);
            return;
        }
    }
}

} // namespace vaultrix
