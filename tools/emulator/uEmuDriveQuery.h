#pragma once
// The small languages of Drive requests: `fields` selections, `q` search queries and `orderBy`.
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "uEmuState.h"

namespace vaultrix::emu {

// A parse failure of one of the languages; the text is what Drive names in its answer.
class EQueryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct TFieldSelection {
    bool All = false;
    // Child selection per name; null means the whole member.
    std::map<std::string, std::shared_ptr<TFieldSelection>> Members;
};

enum class TSchemaKind { File, FileList, About, Revision, RevisionList };

// Parses and validates `fields` against a resource; EQueryError names the first invalid selection.
TFieldSelection ParseFields(const std::string& text, TSchemaKind kind);
TJson ApplyFields(const TJson& full, const TFieldSelection& selection);

struct TQueryContext {
    std::string User;
    std::string RootId;
    bool NameIgnoresCase = true;
};

using TFilePredicate = std::function<bool(const TDriveFile&)>;
// Parses a `q` query; EQueryError on bad syntax, unknown fields or bad escapes.
TFilePredicate ParseDriveQuery(const std::string& q, const TQueryContext& context);

// Comparison for `orderBy`; EQueryError on unknown keys.
using TFileOrder = std::function<bool(const TDriveFile&, const TDriveFile&)>;
TFileOrder ParseOrderBy(const std::string& orderBy);

} // namespace vaultrix::emu
