/*
 * Turns Drive file and revision records into list texts and local save paths. Sizes, types and
 * times are formatted for display, and revision names get a time stamp or a running number.
 * MakeTargetPath splits a Drive path into sanitised parts with SafeParts and creates the folders
 * on the way. It then uses IsBelow on canonical paths to refuse a folder that resolves outside the
 * chosen one, and only after that picks an unused name.
 */
#include "desktop/uDriveFileTexts.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "engine/uBackupRetrieval.h"
#include "platform/uPlatform.h"
#include "platform/uTextUtils.h"

namespace vaultrix {

namespace {

// Only the first '.' of the printf text is swapped, so 1.5 with "," gives "1,5".
std::string OneDecimal(double value, const std::string& separator) {
    std::string text = Format("%.1f", value);
    const size_t dot = text.find('.');
    if (dot != std::string::npos)
        text.replace(dot, 1, separator);
    return text;
}

// The parts of a relative path from Drive, each one safe as a single name.
std::vector<std::string> SafeParts(const std::string& relative) {
    std::vector<std::string> parts;
    std::string part;
    auto flush = [&] {
        // Empty parts from doubled or leading separators and "." parts are dropped: "/a//./b"
        // yields a and b before each is made safe.
        if (!part.empty() && part != ".")
            parts.push_back(SafeLocalFileName(part));
        part.clear();
    };
    for (char c : relative) {
        if (c == '/' || c == '\\')
            flush();
        else
            part += c;
    }
    // The last part has no separator after it and is flushed here.
    flush();
    return parts;
}

bool IsBelow(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    // Walks both paths element by element until the first difference or the end of either.
    auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    // Below means outer was used up, or only its empty last element is left, which a trailing
    // separator produces: outer "/x/" against "/x/y" stops at that empty element and still counts.
    return o == outer.end() || (o->empty() && std::next(o) == outer.end());
}

} // namespace

std::string DriveSizeText(int64_t bytes, const std::string& decimalSeparator) {
    constexpr int64_t kKB = 1024, kMB = kKB * 1024, kGB = kMB * 1024;
    const double n = static_cast<double>(bytes);
    // Largest unit first: 1536 bytes fails the GB and MB tests, is not below 1024, and gives "1.5
    // KB".
    if (bytes >= kGB)
        return OneDecimal(n / double(kGB), decimalSeparator) + " GB";
    if (bytes >= kMB)
        return OneDecimal(n / double(kMB), decimalSeparator) + " MB";
    if (bytes < kKB)
        return std::to_string(bytes) + " B";
    return OneDecimal(n / double(kKB), decimalSeparator) + " KB";
}

std::string DriveFileTypeText(const std::string& name) {
    const std::string ext = ExtractFileExt(name);
    return ext.empty() ? std::string() : AsciiUpper(ext.substr(1));
}

std::string DriveListTime(TDateTime value, bool withSeconds) {
    // Written as a negated comparison so that zero, negative values and NaN all give "-".
    if (!(value > 0))
        return "-";
    const TDateTimeParts p = DecodeDateTime(value);
    return withSeconds
               ? Format("%02d.%02d.%04d %02d:%02d:%02d", p.Day, p.Month, p.Year, p.Hour, p.Minute, p.Second)
               : Format("%02d.%02d.%04d %02d:%02d", p.Day, p.Month, p.Year, p.Hour, p.Minute);
}

std::string DriveFileShownName(const TDriveFileInfo& file) {
    if (Trim(file.RelativePath).empty())
        return file.Name;
    return ReplaceAll(file.RelativePath, "\\", "/");
}

void SortRevisionsNewestFirst(std::vector<TDriveRevisionInfo>& revisions) {
    std::stable_sort(revisions.begin(), revisions.end(),
                     [](const TDriveRevisionInfo& a, const TDriveRevisionInfo& b) {
                         return a.ModifiedTime > b.ModifiedTime;
                     });
}

std::string ProposedRevisionFileName(const TDriveFileInfo& file, const TDriveRevisionInfo& revision,
                                     int number) {
    const std::string name = SafeLocalFileName(file.Name);
    const std::string ext = ExtractFileExt(name);
    // The extension is taken from the sanitised name, so base plus ext rebuilds that name exactly.
    const std::string base = name.substr(0, name.size() - ext.size());
    std::string stamp;
    if (revision.ModifiedTime > 0) {
        const TDateTimeParts p = DecodeDateTime(revision.ModifiedTime);
        stamp = Format("%04d%02d%02d_%02d%02d%02d", p.Year, p.Month, p.Day, p.Hour, p.Minute, p.Second);
    } else {
        // Without a time the caller's number is used: file b.bak with number 3 gives b_rev_3.bak
        // before the final sanitising.
        stamp = std::to_string(number);
    }
    return SafeLocalFileName(Format("%s_%s%s", base.c_str(), ("rev_" + stamp).c_str(), ext.c_str()));
}

std::string MakeTargetPath(const std::string& folder, const TDriveFileInfo& file, std::string& error) {
    error.clear();
    // A blank relative path falls back to the file name, which is split the same way, so a name
    // holding separators still becomes folders.
    std::vector<std::string> parts =
        SafeParts(Trim(file.RelativePath).empty() ? file.Name : file.RelativePath);
    // A path made only of separators or "." parts leaves nothing; the sanitised name alone is then
    // used.
    if (parts.empty())
        parts.push_back(SafeLocalFileName(file.Name));
    const std::string name = parts.back();
    parts.pop_back();
    std::string dir = folder;
    for (const auto& part : parts)
        dir = JoinPath(dir, part);
    // Folders are created only when the path had folder parts; a bare name goes straight into the
    // chosen folder.
    if (!parts.empty() && !ForceDirectories(dir)) {
        error = "Klasor olusturulamadi: " + dir;
        return {};
    }
    // A link placed inside the chosen folder must not carry the file somewhere else.
    std::error_code ec;
    const auto outer = std::filesystem::weakly_canonical(folder, ec);
    // weakly_canonical resolves links in the parts that already exist, so a link among the folders
    // shows up as a path outside outer; any error refuses the target.
    const auto inner = ec ? std::filesystem::path() : std::filesystem::weakly_canonical(dir, ec);
    if (ec || !IsBelow(inner, outer)) {
        error = "Hedef klasor secilen klasorun disina cikiyor: " + dir;
        return {};
    }
    // The name is checked against what already exists in the final folder, so an existing file is
    // not overwritten.
    return GetUniqueLocalPath(dir, name);
}

} // namespace vaultrix
