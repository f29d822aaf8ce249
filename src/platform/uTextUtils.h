#pragma once
// Text helpers shared by every store: trimming, ASCII-only case folding, formatting.
#include <cstdarg>
#include <string>
#include <string_view>
#include <vector>

namespace vaultrix {

// Removes leading and trailing characters whose code is below 33.
std::string Trim(std::string_view s);
std::string TrimRight(std::string_view s);

// Case folding of the ASCII letters only; other bytes (UTF-8 included) stay as they are.
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);
bool SameText(std::string_view a, std::string_view b);
bool StartsText(std::string_view prefix, std::string_view s);
bool EndsText(std::string_view suffix, std::string_view s);

// Well-formed UTF-8: no stray or missing continuation bytes, no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool IsValidUtf8(std::string_view s);
// The text with every byte that is not part of a well-formed UTF-8 sequence written as \xNN
// (for log lines naming a file whose name is not UTF-8).
std::string EscapeInvalidUtf8(std::string_view s);

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to);
std::vector<std::string> SplitString(std::string_view s, char separator);

// printf-style formatting into a std::string.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string FormatV(const char* fmt, va_list args);

// Strict decimal parse of a 32-bit or 64-bit signed integer (optional sign, no blanks).
bool TryStrToInt(std::string_view s, int& value);
bool TryStrToInt64(std::string_view s, long long& value);

// Path helpers (POSIX separators).
std::string IncludeTrailingSeparator(std::string_view path);
std::string ExcludeTrailingSeparator(std::string_view path);
std::string JoinPath(std::string_view dir, std::string_view name);
std::string ExtractFileName(std::string_view path);
std::string ExtractFileDir(std::string_view path);
std::string ExtractFileExt(std::string_view path); // with the dot, "" when none
std::string ChangeFileExt(std::string_view path, std::string_view ext);

} // namespace vaultrix
