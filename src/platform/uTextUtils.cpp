/*
 * Byte-level string helpers: trimming of control and space bytes, ASCII-only case folding and
 * comparison, UTF-8 well-formedness checks, splitting and replacing, printf-style formatting,
 * strict integer parsing and POSIX path slicing. Everything works on single bytes, so multibyte
 * UTF-8 text passes through case folding and trimming unchanged. IsValidUtf8 and EscapeInvalidUtf8
 * share one sequence checker, so they agree on what counts as valid, and EscapeInvalidUtf8 uses
 * Format to write each bad byte. The path helpers build on each other: JoinPath uses
 * IncludeTrailingSeparator, and ChangeFileExt uses ExtractFileExt, which uses ExtractFileName.
 */
#include "platform/uTextUtils.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>

namespace vaultrix {

std::string Trim(std::string_view s) {
    size_t b = 0, e = s.size();
    // Bytes below 33 are the space and every ASCII control byte (tab, CR, LF, NUL). The unsigned
    // cast keeps UTF-8 bytes, which are 0x80 and above, from reading as negative and being
    // trimmed. The second loop stops at b, so an all-blank input gives an empty string.
    while (b < e && static_cast<unsigned char>(s[b]) < 33)
        ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) < 33)
        --e;
    return std::string(s.substr(b, e - b));
}

std::string TrimRight(std::string_view s) {
    size_t e = s.size();
    // Same rule as Trim, but only on the right end; leading blanks are kept.
    while (e > 0 && static_cast<unsigned char>(s[e - 1]) < 33)
        --e;
    return std::string(s.substr(0, e));
}

static char LowerAscii(char c) {
    // Only A to Z change; every other byte, including UTF-8 lead and continuation bytes, passes
    // through, so multibyte text is never altered.
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}
static char UpperAscii(char c) {
    return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}

std::string AsciiLower(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        c = LowerAscii(c);
    return r;
}

std::string AsciiUpper(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        c = UpperAscii(c);
    return r;
}

bool SameText(std::string_view a, std::string_view b) {
    // Sizes must match byte for byte, so "ABC" and "abc" match, but a non-ASCII letter and its
    // other-case form never do.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i]))
            return false;
    return true;
}

bool StartsText(std::string_view prefix, std::string_view s) {
    // The prefix comes first, then the text; an empty prefix matches any string.
    return s.size() >= prefix.size() && SameText(prefix, s.substr(0, prefix.size()));
}

bool EndsText(std::string_view suffix, std::string_view s) {
    return s.size() >= suffix.size() && SameText(suffix, s.substr(s.size() - suffix.size()));
}

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
    // The caller keeps i below s.size(); later bytes are read only after i + n has been checked
    // against the size.
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80)
        return 1;
    size_t n = 0;
    unsigned char low = 0x80, high = 0xBF;
    // 0xC0 and 0xC1 could only start overlong two-byte forms, and 0xF5 and above would exceed
    // U+10FFFF. Those lead bytes, like stray continuation bytes 0x80 to 0xBF, fall to the else
    // branch and return 0.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0)
            low = 0xA0; // overlong
        if (c == 0xED)
            high = 0x9F; // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0)
            low = 0x90; // overlong
        if (c == 0xF4)
            high = 0x8F; // above U+10FFFF
    } else {
        return 0;
    }
    // A sequence cut off by the end of the input is invalid; nothing is read past the end.
    if (i + n > s.size())
        return 0;
    // Only the second byte has the narrowed range. For example, E0 80 80 (an overlong NUL) fails
    // here because 0x80 is below low = 0xA0.
    if (byte(i + 1) < low || byte(i + 1) > high)
        return 0;
    // The third and fourth bytes, when present, must be plain continuation bytes.
    for (size_t k = 2; k < n; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF)
            return 0;
    return n;
}

} // namespace

bool IsValidUtf8(std::string_view s) {
    // Walks one sequence at a time; an empty string is valid.
    for (size_t i = 0; i < s.size();) {
        const size_t n = Utf8SequenceLength(s, i);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

std::string EscapeInvalidUtf8(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        const size_t n = Utf8SequenceLength(s, i);
        // Only the first byte of a bad sequence is escaped, and scanning resumes at the next byte,
        // so a valid sequence that follows is kept. Example: the bytes 'a', 0xFF, 'b' become
        // a\xFFb.
        if (n == 0) {
            out += Format("\\x%02X", static_cast<unsigned char>(s[i]));
            ++i;
            continue;
        }
        out.append(s.substr(i, n));
        i += n;
    }
    return out;
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
    // An empty pattern would match at every position and never advance, so the input is returned
    // unchanged.
    if (from.empty())
        return s;
    size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        // Skipping past the inserted text keeps a replacement that contains the pattern from being
        // replaced again: "a" to "aa" on "aa" gives "aaaa" instead of looping forever.
        pos += to.size();
    }
    return s;
}

// Every separator splits, so empty fields are kept: "a,,b" gives three parts, and "" gives one
// empty part. The result always has at least one element.
std::vector<std::string> SplitString(std::string_view s, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t pos = s.find(separator, start);
        if (pos == std::string_view::npos) {
            parts.emplace_back(s.substr(start));
            return parts;
        }
        parts.emplace_back(s.substr(start, pos - start));
        start = pos + 1;
    }
}

std::string FormatV(const char* fmt, va_list args) {
    // The length is measured with a copy, because one vsnprintf may use up a va_list. The second
    // call writes n characters plus a NUL, which the resize drops. A formatting error and an empty
    // result both return an empty string.
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n <= 0)
        return {};
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), fmt, args);
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string Format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string s = FormatV(fmt, args);
    va_end(args);
    return s;
}

bool TryStrToInt64(std::string_view s, long long& value) {
    if (s.empty())
        return false;
    // from_chars does not accept a leading '+', so it is skipped by hand. from_chars also reports
    // out-of-range values as an error, so anything beyond long long fails.
    size_t i = (s[0] == '+') ? 1 : 0;
    if (i == s.size())
        return false;
    long long v = 0;
    auto [ptr, ec] = std::from_chars(s.data() + i, s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size())
        return false;
    // After the skipped '+', from_chars would accept "+-5" as -5, so a sign after the plus is
    // refused here.
    if (i == 1 && s.size() > 1 && s[1] == '-')
        return false;
    value = v;
    return true;
}

bool TryStrToInt(std::string_view s, int& value) {
    // Parses as 64-bit, then range-checks, so "2147483648" fails instead of wrapping around.
    long long v = 0;
    if (!TryStrToInt64(s, v) || v < INT_MIN || v > INT_MAX)
        return false;
    value = static_cast<int>(v);
    return true;
}

std::string IncludeTrailingSeparator(std::string_view path) {
    std::string p(path);
    // An empty path becomes "/".
    if (p.empty() || p.back() != '/')
        p += '/';
    return p;
}

std::string ExcludeTrailingSeparator(std::string_view path) {
    std::string p(path);
    // At least one character is kept, so "/" and "///" both stay "/" instead of becoming empty.
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
    if (dir.empty())
        return std::string(name);
    return IncludeTrailingSeparator(dir) + std::string(name);
}

std::string ExtractFileName(std::string_view path) {
    size_t pos = path.find_last_of('/');
    return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

std::string ExtractFileDir(std::string_view path) {
    // A path without '/' has no folder part and gives "". "/x" gives "/", so the root is kept, and
    // "a/b/" gives "a/b".
    size_t pos = path.find_last_of('/');
    if (pos == std::string_view::npos)
        return {};
    if (pos == 0)
        return "/";
    return std::string(path.substr(0, pos));
}

std::string ExtractFileExt(std::string_view path) {
    std::string name = ExtractFileName(path);
    // The search runs only inside the last name, so "dir.d/file" has no extension. A name whose
    // only dot comes first, such as ".bashrc", has none either.
    size_t pos = name.find_last_of('.');
    if (pos == std::string::npos || pos == 0)
        return {};
    return name.substr(pos);
}

std::string ChangeFileExt(std::string_view path, std::string_view ext) {
    // Cuts the current extension off the end and appends ext: "a/b.txt" with ".bak" gives
    // "a/b.bak", and a name with no extension simply gets ext added.
    std::string p(path);
    std::string cur = ExtractFileExt(p);
    if (!cur.empty())
        p.resize(p.size() - cur.size());
    return p + std::string(ext);
}

} // namespace vaultrix
