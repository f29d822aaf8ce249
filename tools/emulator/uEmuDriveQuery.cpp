/*
 * Parses and applies the three listing parameters of an emulated drive API. The "fields" parameter
 * becomes a TFieldSelection tree, checked against a fixed per-resource schema. The "q" parameter
 * becomes a TFilePredicate over TDriveFile, and "orderBy" becomes a TFileOrder comparator.
 * ParseFields builds the selection that ApplyFields later walks over a full JSON response.
 * ParseDriveQuery and ParseOrderBy compile their text once into closures that hold copies of
 * everything they need. Malformed input of any kind throws EQueryError instead of being ignored.
 */
#include "uEmuDriveQuery.h"

#include <set>

#include "platform/uTextUtils.h"

namespace vaultrix::emu {

// ---- fields ------------------------------------------------------------------------------

namespace {

// A null entry means the name is accepted but nothing below it is checked, so a selection like
// "owners/anything" passes because ParseItem then runs with a null schema.
struct TSchema {
    std::map<std::string, const TSchema*> Members; // null: a leaf (or a nested object we do not check)
};

// Every schema is a function-local static built on first call, and the returned reference lives
// for the rest of the program. fileList and about hold the addresses of file, storageQuota and
// user, and revisionList holds the address of revision, so those statics are declared before the
// ones that point at them. The final return covers a kind value outside the listed enumerators.
const TSchema& SchemaOf(TSchemaKind kind) {
    static const TSchema storageQuota{
        {{"limit", nullptr}, {"usage", nullptr}, {"usageInDrive", nullptr}, {"usageInDriveTrash", nullptr}}};
    static const TSchema user{{{"kind", nullptr},
                               {"displayName", nullptr},
                               {"emailAddress", nullptr},
                               {"me", nullptr},
                               {"permissionId", nullptr},
                               {"photoLink", nullptr}}};
    // Built by a lambda from a flat name list, so every file member is a leaf and nested objects
    // such as capabilities or owners are not checked below their top-level name.
    static const TSchema file = [] {
        TSchema s;
        for (const char* n : {"kind",
                              "id",
                              "name",
                              "mimeType",
                              "description",
                              "starred",
                              "trashed",
                              "explicitlyTrashed",
                              "parents",
                              "properties",
                              "appProperties",
                              "spaces",
                              "version",
                              "webContentLink",
                              "webViewLink",
                              "iconLink",
                              "hasThumbnail",
                              "thumbnailLink",
                              "thumbnailVersion",
                              "viewedByMe",
                              "viewedByMeTime",
                              "createdTime",
                              "modifiedTime",
                              "modifiedByMeTime",
                              "modifiedByMe",
                              "sharedWithMeTime",
                              "sharingUser",
                              "owners",
                              "driveId",
                              "lastModifyingUser",
                              "shared",
                              "ownedByMe",
                              "capabilities",
                              "viewersCanCopyContent",
                              "copyRequiresWriterPermission",
                              "writersCanShare",
                              "permissions",
                              "permissionIds",
                              "hasAugmentedPermissions",
                              "folderColorRgb",
                              "originalFilename",
                              "fullFileExtension",
                              "fileExtension",
                              "md5Checksum",
                              "sha1Checksum",
                              "sha256Checksum",
                              "size",
                              "quotaBytesUsed",
                              "headRevisionId",
                              "contentHints",
                              "imageMediaMetadata",
                              "videoMediaMetadata",
                              "isAppAuthorized",
                              "exportLinks",
                              "shortcutDetails",
                              "contentRestrictions",
                              "resourceKey",
                              "linkShareMetadata",
                              "labelInfo",
                              "trashedTime",
                              "trashingUser"})
            s.Members[n] = nullptr;
        return s;
    }();
    static const TSchema fileList{
        {{"kind", nullptr}, {"nextPageToken", nullptr}, {"incompleteSearch", nullptr}, {"files", &file}}};
    static const TSchema about{{{"kind", nullptr},
                                {"storageQuota", &storageQuota},
                                {"user", &user},
                                {"maxUploadSize", nullptr},
                                {"importFormats", nullptr},
                                {"exportFormats", nullptr},
                                {"appInstalled", nullptr},
                                {"folderColorPalette", nullptr},
                                {"maxImportSizes", nullptr},
                                {"driveThemes", nullptr},
                                {"canCreateDrives", nullptr},
                                {"canCreateTeamDrives", nullptr}}};
    static const TSchema revision = [] {
        TSchema s;
        for (const char* n : {"kind", "id", "mimeType", "modifiedTime", "keepForever", "published",
                              "publishedLink", "publishAuto", "publishedOutsideDomain", "lastModifyingUser",
                              "originalFilename", "md5Checksum", "size", "exportLinks"})
            s.Members[n] = nullptr;
        return s;
    }();
    static const TSchema revisionList{
        {{"kind", nullptr}, {"nextPageToken", nullptr}, {"revisions", &revision}}};
    switch (kind) {
    case TSchemaKind::File:
        return file;
    case TSchemaKind::FileList:
        return fileList;
    case TSchemaKind::About:
        return about;
    case TSchemaKind::Revision:
        return revision;
    case TSchemaKind::RevisionList:
        return revisionList;
    }
    return file;
}

// Grammar is list = item {',' item} and item = name ('/' item | '(' list ')')?. FText is a
// reference, so the text must outlive the parser, and FPos is the single read cursor shared by
// every method.
class TFieldParser {
public:
    explicit TFieldParser(const std::string& text) : FText(text) {}

    // Example: "kind,files(id,name)" yields Members {kind: null, files: {id: null, name: null}}.
    // The loop stops at the first item not followed by a comma, and the caller checks whatever
    // remains.
    TFieldSelection ParseList(const TSchema* schema, const std::string& prefix) {
        TFieldSelection sel;
        do {
            SkipBlanks();
            ParseItem(sel, schema, prefix);
            SkipBlanks();
        } while (Accept(','));
        return sel;
    }

    bool AtEnd() {
        SkipBlanks();
        return FPos >= FText.size();
    }
    // Skips spaces first, so "files ( id )" is read the same as "files(id)".
    bool Accept(char c) {
        SkipBlanks();
        if (FPos < FText.size() && FText[FPos] == c) {
            ++FPos;
            return true;
        }
        return false;
    }

private:
    const std::string& FText;
    size_t FPos = 0;

    void SkipBlanks() {
        while (FPos < FText.size() && FText[FPos] == ' ')
            ++FPos;
    }

    // A name runs up to the next comma, parenthesis or slash and is then trimmed. An empty result
    // throws, which catches "a,,b", a trailing comma, "()" and an empty fields string.
    std::string Name() {
        size_t start = FPos;
        while (FPos < FText.size() && std::string(",()/").find(FText[FPos]) == std::string::npos)
            ++FPos;
        std::string n = Trim(FText.substr(start, FPos - start));
        if (n.empty())
            throw EQueryError("Invalid field selection " + FText);
        return n;
    }

    // "*" sets All and records nothing. Other names must exist in the schema when one is given,
    // and the error path uses the prefix, for example "files/bogus". The slot comes from
    // operator[], so repeated names merge: "files/id,files/name" adds both ids into one nested
    // selection. A later bare "files" resets it to the whole member, and a later "files(...)"
    // replaces it.
    void ParseItem(TFieldSelection& sel, const TSchema* schema, const std::string& prefix) {
        std::string name = Name();
        if (name == "*") {
            sel.All = true;
            return;
        }
        const TSchema* child = nullptr;
        if (schema) {
            auto it = schema->Members.find(name);
            if (it == schema->Members.end())
                throw EQueryError("Invalid field selection " + prefix + name);
            child = it->second;
        }
        auto& slot = sel.Members[name];
        if (Accept('/')) {
            // Only a slash reuses an existing nested selection; a null slot here means no
            // sub-selection has been made yet, so a fresh one is started and narrows the member.
            if (!slot)
                slot = std::make_shared<TFieldSelection>();
            ParseItem(*slot, child, prefix + name + "/");
        } else if (Accept('(')) {
            auto inner = std::make_shared<TFieldSelection>(ParseList(child, prefix + name + "/"));
            if (!Accept(')'))
                throw EQueryError("Invalid field selection " + FText);
            slot = inner;
        } else {
            slot = nullptr; // the whole member
        }
    }
};

} // namespace

// Parsing starts at the root schema of the requested kind with an empty path prefix. Text left
// after the list, such as the ")" in "id)", throws.
TFieldSelection ParseFields(const std::string& text, TSchemaKind kind) {
    TFieldParser parser(text);
    TFieldSelection sel = parser.ParseList(&SchemaOf(kind), "");
    if (!parser.AtEnd())
        throw EQueryError("Invalid field selection " + text);
    return sel;
}

// Walks the members of full, not the selection. Members not selected are dropped, selected names
// absent from full are not added, and output keeps full's member order. A null sub-selection
// copies the member whole. Arrays are filtered element by element, so "files(id)" turns
// {"files":[{"id":1,"name":"a"}]} into {"files":[{"id":1}]}.
TJson ApplyFields(const TJson& full, const TFieldSelection& selection) {
    // Scalars reached through a nested selection, and a top-level non-object, are returned
    // unchanged.
    if (selection.All || !full.is_object())
        return full;
    TJson out = TJson::object();
    for (const auto& [name, child] : full.items()) {
        auto it = selection.Members.find(name);
        if (it == selection.Members.end())
            continue;
        if (!it->second) {
            out[name] = child;
        } else if (child.is_array()) {
            TJson arr = TJson::array();
            for (const TJson& e : child)
                arr.push_back(ApplyFields(e, *it->second));
            out[name] = arr;
        } else {
            out[name] = ApplyFields(child, *it->second);
        }
    }
    return out;
}

// ---- q -----------------------------------------------------------------------------------

namespace {

enum class TTok { End, Word, String, Op, LParen, RParen, LBrace, RBrace };

// End is also the state of a default token, so Next resets FTok to End before reading.
struct TToken {
    TTok Kind = TTok::End;
    std::string Text;
};

// The constructor reads the first token, so FTok is always the current lookahead and each parse
// step calls Next to consume it. Precedence is not over and over or, with and and or folding left
// to right. FQ is a reference used only while parsing; FCtx is a copy.
class TQueryParser {
public:
    TQueryParser(const std::string& q, const TQueryContext& ctx) : FQ(q), FCtx(ctx) { Next(); }

    // An empty or all-blank q leaves FTok at End, which ParseTerm rejects, so an empty query
    // throws rather than matching everything.
    TFilePredicate Parse() {
        TFilePredicate p = ParseOr();
        if (FTok.Kind != TTok::End)
            Fail();
        return p;
    }

private:
    const std::string& FQ;
    TQueryContext FCtx;
    size_t FPos = 0;
    TToken FTok;

    // Every syntax error reports the same message, whatever token caused it.
    [[noreturn]] void Fail() { throw EQueryError("Invalid Value"); }

    void Next() {
        while (FPos < FQ.size() && isspace(static_cast<unsigned char>(FQ[FPos])))
            ++FPos;
        FTok = {};
        if (FPos >= FQ.size())
            return;
        char c = FQ[FPos];
        if (c == '(' || c == ')' || c == '{' || c == '}') {
            FTok.Kind = c == '('   ? TTok::LParen
                        : c == ')' ? TTok::RParen
                        : c == '{' ? TTok::LBrace
                                   : TTok::RBrace;
            ++FPos;
            return;
        }
        if (c == '\'') {
            ++FPos;
            std::string value;
            while (true) {
                if (FPos >= FQ.size())
                    Fail();
                char d = FQ[FPos++];
                if (d == '\'')
                    break;
                if (d == '\\') {
                    if (FPos >= FQ.size())
                        Fail();
                    char e = FQ[FPos++];
                    if (e != '\'' && e != '\\')
                        Fail(); // only the two documented escapes
                    value += e;
                } else {
                    value += d;
                }
            }
            FTok = {TTok::String, value};
            return;
        }
        // Reads one comparison character plus an optional '=', giving =, !=, <, <=, >, >= and also
        // "=="; a lone '!' fails. "==" passes here but matches no comparison branch below.
        if (c == '=' || c == '!' || c == '<' || c == '>') {
            std::string op(1, c);
            ++FPos;
            if (FPos < FQ.size() && FQ[FPos] == '=')
                op += FQ[FPos++];
            if (op == "!")
                Fail();
            FTok = {TTok::Op, op};
            return;
        }
        size_t start = FPos;
        while (FPos < FQ.size()) {
            char d = FQ[FPos];
            if (isalnum(static_cast<unsigned char>(d)) || d == '_' || d == '.' || d == '-' || d == ':')
                ++FPos;
            else
                break;
        }
        if (FPos == start)
            Fail();
        FTok = {TTok::Word, FQ.substr(start, FPos - start)};
    }

    bool IsWord(const char* w) const { return FTok.Kind == TTok::Word && SameText(FTok.Text, w); }

    // Each step wraps copies of both closures, so "a or b or c" evaluates as (a||b)||c and
    // short-circuits from the left.
    TFilePredicate ParseOr() {
        TFilePredicate left = ParseAnd();
        while (IsWord("or")) {
            Next();
            TFilePredicate right = ParseAnd();
            left = [left, right](const TDriveFile& f) { return left(f) || right(f); };
        }
        return left;
    }

    TFilePredicate ParseAnd() {
        TFilePredicate left = ParseNot();
        while (IsWord("and")) {
            Next();
            TFilePredicate right = ParseNot();
            left = [left, right](const TDriveFile& f) { return left(f) && right(f); };
        }
        return left;
    }

    // "not" recurses into itself, so "not not x" is allowed. A parenthesised group restarts at
    // ParseOr, and a missing ')' fails.
    TFilePredicate ParseNot() {
        if (IsWord("not")) {
            Next();
            TFilePredicate inner = ParseNot();
            return [inner](const TDriveFile& f) { return !inner(f); };
        }
        if (FTok.Kind == TTok::LParen) {
            Next();
            TFilePredicate inner = ParseOr();
            if (FTok.Kind != TTok::RParen)
                Fail();
            Next();
            return inner;
        }
        return ParseTerm();
    }

    std::string ExpectString() {
        if (FTok.Kind != TTok::String)
            Fail();
        std::string v = FTok.Text;
        Next();
        return v;
    }

    // Handles two shapes: 'value' in field, or field followed by an operator, "contains" or "has".
    // With the first shape, only parents, owners, writers and readers are accepted.
    TFilePredicate ParseTerm() {
        if (FTok.Kind == TTok::String) {
            std::string value = FTok.Text;
            Next();
            if (!IsWord("in"))
                Fail();
            Next();
            if (FTok.Kind != TTok::Word)
                Fail();
            std::string field = FTok.Text;
            Next();
            if (field == "parents") {
                // Example: with RootId "r1", "'root' in parents" matches files whose Parents list
                // contains "r1".
                std::string id = value == "root" ? FCtx.RootId : value;
                return [id](const TDriveFile& f) {
                    return std::find(f.Parents.begin(), f.Parents.end(), id) != f.Parents.end();
                };
            }
            // All three fields check only f.Owner: the value matches Owner through SameText, or
            // the literal "me" matches when Owner equals the context User exactly.
            if (field == "owners" || field == "writers" || field == "readers") {
                std::string user = FCtx.User;
                return [value, user](const TDriveFile& f) {
                    return SameText(value, f.Owner) || (value == "me" && f.Owner == user);
                };
            }
            Fail();
        }
        if (FTok.Kind != TTok::Word)
            Fail();
        std::string field = FTok.Text;
        Next();
        if (IsWord("has"))
            return ParseHas(field);
        std::string op;
        if (FTok.Kind == TTok::Op)
            op = FTok.Text;
        else if (IsWord("contains"))
            op = "contains";
        else
            Fail();
        Next();
        return ParseComparison(field, op);
    }

    // Accepts only the fixed form { key = 'k' and value = 'v' }. A property matches only when it
    // exists and is a JSON string equal to v, so {"a":1} does not match value '1' but {"a":"1"}
    // does.
    TFilePredicate ParseHas(const std::string& field) {
        if (field != "appProperties" && field != "properties")
            Fail();
        Next();
        if (FTok.Kind != TTok::LBrace)
            Fail();
        Next();
        if (!IsWord("key"))
            Fail();
        Next();
        if (FTok.Kind != TTok::Op || FTok.Text != "=")
            Fail();
        Next();
        std::string key = ExpectString();
        if (!IsWord("and"))
            Fail();
        Next();
        if (!IsWord("value"))
            Fail();
        Next();
        if (FTok.Kind != TTok::Op || FTok.Text != "=")
            Fail();
        Next();
        std::string value = ExpectString();
        if (FTok.Kind != TTok::RBrace)
            Fail();
        Next();
        bool app = field == "appProperties";
        return [app, key, value](const TDriveFile& f) {
            const TJson& props = app ? f.AppProperties : f.Properties;
            return props.contains(key) && props[key].is_string() && props[key].get<std::string>() == value;
        };
    }

    // Finds needle in name after AsciiLower on both, only at position 0 or after a
    // non-alphanumeric character. Example: "My report.txt" matches "rep" at index 3 after a space,
    // but not "port". An empty needle matches every name, including an empty one.
    static bool PrefixOfWord(const std::string& name, const std::string& needle) {
        std::string n = AsciiLower(name), w = AsciiLower(needle);
        for (size_t i = 0; i + w.size() <= n.size(); ++i) {
            bool wordStart = i == 0 || !isalnum(static_cast<unsigned char>(n[i - 1]));
            if (wordStart && n.compare(i, w.size(), w) == 0)
                return true;
        }
        return false;
    }

    // name, mimeType and fullText need a quoted value. fullText allows only contains, searching
    // Name and Description. Name equality ignores case only when NameIgnoresCase is set, while
    // mimeType equality is always exact. Name contains uses word prefixes; mimeType contains is a
    // plain substring. Ordering operators on these fields fail.
    TFilePredicate ParseComparison(const std::string& field, const std::string& op) {
        if (field == "name" || field == "mimeType" || field == "fullText") {
            std::string value = ExpectString();
            bool isName = field == "name";
            bool ignoreCase = isName && FCtx.NameIgnoresCase;
            if (field == "fullText") {
                if (op != "contains")
                    Fail();
                return [value](const TDriveFile& f) {
                    return AsciiLower(f.Name).find(AsciiLower(value)) != std::string::npos ||
                           AsciiLower(f.Description).find(AsciiLower(value)) != std::string::npos;
                };
            }
            auto get = [isName](const TDriveFile& f) -> const std::string& {
                return isName ? f.Name : f.MimeType;
            };
            if (op == "=" || op == "!=") {
                bool negate = op == "!=";
                return [=](const TDriveFile& f) {
                    bool eq = ignoreCase ? SameText(get(f), value) : get(f) == value;
                    return eq != negate;
                };
            }
            if (op == "contains") {
                if (isName)
                    return [=](const TDriveFile& f) { return PrefixOfWord(f.Name, value); };
                return [=](const TDriveFile& f) { return f.MimeType.find(value) != std::string::npos; };
            }
            Fail();
        }
        // The value is a bare word true or false, not a quoted string. It is read before the
        // operator is checked, and only = and != are accepted.
        if (field == "trashed" || field == "starred") {
            if (FTok.Kind != TTok::Word || (!SameText(FTok.Text, "true") && !SameText(FTok.Text, "false")))
                Fail();
            bool value = SameText(FTok.Text, "true");
            Next();
            if (op != "=" && op != "!=")
                Fail();
            bool negate = op == "!=";
            bool trashed = field == "trashed";
            return
                [=](const TDriveFile& f) { return ((trashed ? f.Trashed : f.Starred) == value) != negate; };
        }
        // The value must be a quoted RFC 3339 time. The file's time is the left operand, so
        // "modifiedTime > 'T'" keeps files changed after T. createdTime reads CreatedMs; the other
        // two fields read ModifiedMs.
        if (field == "modifiedTime" || field == "createdTime" || field == "viewedByMeTime") {
            auto when = ParseRfc3339(ExpectString());
            if (!when)
                Fail();
            long long t = *when;
            bool created = field == "createdTime";
            auto cmp = [op](long long a, long long b) {
                if (op == "=")
                    return a == b;
                if (op == "!=")
                    return a != b;
                if (op == "<")
                    return a < b;
                if (op == "<=")
                    return a <= b;
                if (op == ">")
                    return a > b;
                if (op == ">=")
                    return a >= b;
                return false;
            };
            // contains is refused only after the time string has been consumed, but Fail aborts
            // the whole parse anyway.
            if (op == "contains")
                Fail();
            return [=](const TDriveFile& f) { return cmp(created ? f.CreatedMs : f.ModifiedMs, t); };
        }
        Fail();
    }
};

} // namespace

// The parser is a temporary; the returned predicate holds only copies, so it may outlive both q
// and context.
TFilePredicate ParseDriveQuery(const std::string& q, const TQueryContext& context) {
    return TQueryParser(q, context).Parse();
}

// Each comma-separated part is "key [asc|desc]". Direction words and unknown keys cause a throw.
// The comparator tries keys in order, flips for desc, and breaks final ties on Seq, so equal files
// keep their original order.
TFileOrder ParseOrderBy(const std::string& orderBy) {
    struct TKey {
        std::string Name;
        bool Desc;
    };
    std::vector<TKey> keys;
    // A blank orderBy sorts purely by Seq.
    if (Trim(orderBy).empty())
        return [](const TDriveFile& a, const TDriveFile& b) { return a.Seq < b.Seq; };
    static const std::set<std::string> known = {
        "createdTime",    "folder",  "modifiedByMeTime", "modifiedTime", "name",          "name_natural",
        "quotaBytesUsed", "recency", "sharedWithMeTime", "starred",      "viewedByMeTime"};
    for (const std::string& part : SplitString(orderBy, ',')) {
        auto words = SplitString(Trim(part), ' ');
        // Splitting on single spaces leaves empty words for runs of spaces, as in "name  desc", so
        // they are removed before counting.
        words.erase(std::remove(words.begin(), words.end(), std::string()), words.end());
        if (words.empty() || words.size() > 2 || !known.count(words[0]))
            throw EQueryError("Invalid Value");
        bool desc = false;
        if (words.size() == 2) {
            if (SameText(words[1], "desc"))
                desc = true;
            else if (!SameText(words[1], "asc"))
                throw EQueryError("Invalid Value");
        }
        keys.push_back({words[0], desc});
    }
    // A negative c means a sorts first in ascending order. folder and starred compute b minus a,
    // so folders and starred files come first when ascending. name and name_natural compare the
    // same way. Every other accepted key compares ModifiedMs. Example: "folder,name desc" puts
    // folders before files, then names from Z to A.
    return [keys](const TDriveFile& a, const TDriveFile& b) {
        for (const TKey& k : keys) {
            int c = 0;
            if (k.Name == "folder")
                c = (b.IsFolder() ? 1 : 0) - (a.IsFolder() ? 1 : 0);
            else if (k.Name == "name" || k.Name == "name_natural")
                c = AsciiLower(a.Name).compare(AsciiLower(b.Name));
            else if (k.Name == "createdTime")
                c = a.CreatedMs < b.CreatedMs ? -1 : a.CreatedMs > b.CreatedMs;
            else if (k.Name == "starred")
                c = (b.Starred ? 1 : 0) - (a.Starred ? 1 : 0);
            else
                c = a.ModifiedMs < b.ModifiedMs ? -1 : a.ModifiedMs > b.ModifiedMs;
            // For a descending key, a positive c returns true, so a goes ahead of b. Only a
            // nonzero c decides the order; otherwise the loop moves on to the next key.
            if (c != 0)
                return k.Desc ? c > 0 : c < 0;
        }
        return a.Seq < b.Seq;
    };
}

} // namespace vaultrix::emu
