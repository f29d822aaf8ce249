// Realtime Database REST: any path ending in ".json", with the key rules, the auth checks and
// the error bodies of the real service.
#include <algorithm>

#include "platform/uTextUtils.h"
#include "uEmulator.h"

namespace vaultrix::emu {

namespace db {

namespace {

// Value of one hex digit in either case, or -1 for any other character; callers test for a
// negative result.
int Hex(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Rebuilds out from scratch. Each '%' must be followed by two hex digits or the whole decode
// fails. Every other character is copied as is, so '+' stays '+'.
bool PercentDecode(const std::string& s, std::string& out) {
    out.clear();
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size() || Hex(s[i + 1]) < 0 || Hex(s[i + 2]) < 0)
            return false;
        // The high digit times 16 plus the low digit: "%41" gives 4 * 16 + 1 = 65. The loop then
        // skips the two digits it just used.
        out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
        i += 2;
    }
    return true;
}

} // namespace

// A key is 1 to 768 bytes long, not characters, so multibyte text counts for more. It may hold no
// control byte below 0x20, no DEL and none of . $ # [ ] /. Bytes from 0x80 up pass, so UTF-8 text
// is accepted.
bool ValidKey(const std::string& key) {
    if (key.empty() || key.size() > 768)
        return false;
    for (unsigned char c : key) {
        if (c < 0x20 || c == 0x7F || c == '.' || c == '$' || c == '#' || c == '[' || c == ']' || c == '/')
            return false;
    }
    return true;
}

// Empty segments are skipped, so "/a//b/" gives {"a","b"}, and an empty path gives an empty
// vector, which means the root. Decoding runs before validation, so "a%2Fb" becomes "a/b" and is
// refused for its '/'. PATCH keys are split with decode false.
std::optional<std::vector<std::string>> SplitPath(const std::string& rawPath, bool decode) {
    std::vector<std::string> out;
    for (const std::string& seg : SplitString(rawPath, '/')) {
        if (seg.empty())
            continue;
        std::string key = seg;
        if (decode && !PercentDecode(seg, key))
            return std::nullopt;
        if (!ValidKey(key))
            return std::nullopt;
        out.push_back(key);
    }
    if (out.size() > 32)
        return std::nullopt;
    return out;
}

// Returns nullptr when a key is missing, when the walk meets a non-object before the path ends, or
// when the node reached is null. Callers therefore treat a stored null like an absent node. An
// empty path yields the root.
const TDbJson* Find(const TDbJson& root, const std::vector<std::string>& path) {
    const TDbJson* node = &root;
    for (const std::string& key : path) {
        if (!node->is_object())
            return nullptr;
        auto it = node->find(key);
        if (it == node->end())
            return nullptr;
        node = &*it;
    }
    return node->is_null() ? nullptr : node;
}

// An empty path replaces the whole tree. Otherwise a null value deletes the node, and any other
// value overwrites it.
void Set(TDbJson& root, const std::vector<std::string>& path, TDbJson value) {
    if (path.empty()) {
        root = std::move(value);
        return;
    }
    if (value.is_null()) {
        // Remove the node, then every ancestor left empty.
        std::vector<TDbJson*> chain = {&root};
        for (size_t i = 0; i + 1 < path.size(); ++i) {
            TDbJson* node = chain.back();
            // An ancestor that is missing or is not an object means the target does not exist, so
            // there is nothing to delete.
            if (!node->is_object() || !node->contains(path[i]))
                return;
            chain.push_back(&(*node)[path[i]]);
        }
        if (!chain.back()->is_object())
            return;
        chain.back()->erase(path.back());
        // chain[i] is stored under path[i - 1] in chain[i - 1]. Going up from the deepest, an
        // emptied ancestor is erased from its parent, which may empty that parent too. Deleting
        // a/b/c from {a:{b:{c:1}}} erases c, then b, then a, and the root then becomes null.
        for (size_t i = chain.size() - 1; i > 0; --i) {
            if (chain[i]->is_object() && chain[i]->empty())
                chain[i - 1]->erase(path[i - 1]);
        }
        if (root.is_object() && root.empty())
            root = nullptr;
        return;
    }
    // Missing objects are created along the way, and an ancestor holding a scalar is replaced by
    // an object. Writing a/b over {a:5} gives {a:{b:value}}.
    TDbJson* node = &root;
    for (const std::string& key : path) {
        if (!node->is_object())
            *node = TDbJson::object();
        node = &(*node)[key];
    }
    *node = std::move(value);
}

// Converts a client value to storage form. Arrays become objects keyed "0", "1" and so on, null
// children are dropped, and containers left empty become null. ".priority" is dropped and ".value"
// is unwrapped. [1,null,3] becomes {"0":1,"2":3}, and [null] becomes null.
TDbJson Normalize(const TDbJson& value) {
    if (value.is_array()) {
        TDbJson obj = TDbJson::object();
        for (size_t i = 0; i < value.size(); ++i) {
            TDbJson child = Normalize(value[i]);
            if (!child.is_null())
                obj[std::to_string(i)] = child;
        }
        return obj.empty() ? TDbJson() : obj;
    }
    if (value.is_object()) {
        TDbJson obj = TDbJson::object();
        for (auto& [k, v] : value.items()) {
            if (k == ".priority")
                continue;
            // ".value" returns at once with only its normalized content, so any siblings already
            // collected are discarded.
            if (k == ".value")
                return Normalize(v);
            TDbJson child = Normalize(v);
            if (!child.is_null())
                obj[k] = child;
        }
        return obj.empty() ? TDbJson() : obj;
    }
    return value;
}

// Turns stored objects back into arrays for replies. This happens when every key is a canonical
// non-negative integer and more than half of the slots 0..max are used. Everything else stays an
// object whose children are rendered recursively. An empty object is never an array.
TDbJson Render(const TDbJson& value) {
    if (!value.is_object())
        return value;
    long long maxIndex = -1;
    bool allIndexes = !value.empty();
    for (auto& [k, v] : value.items()) {
        long long n;
        // The to_string comparison rejects keys such as "01" or "+1", which parse as integers but
        // are not canonical.
        if (!TryStrToInt64(k, n) || n < 0 || std::to_string(n) != k) {
            allIndexes = false;
            break;
        }
        maxIndex = std::max(maxIndex, n);
    }
    // Keys {0,2}: size 2, and 2 * 2 = 4 > 3, so the result is [v0,null,v2] with the gap filled
    // with null. Keys {0,5}: 4 > 6 fails, so the object is kept.
    if (allIndexes && static_cast<long long>(value.size()) * 2 > maxIndex + 1) {
        TDbJson arr = TDbJson::array();
        for (long long i = 0; i <= maxIndex; ++i) {
            auto it = value.find(std::to_string(i));
            arr.push_back(it == value.end() ? TDbJson() : Render(*it));
        }
        return arr;
    }
    TDbJson obj = TDbJson::object();
    for (auto& [k, v] : value.items())
        obj[k] = Render(v);
    return obj;
}

} // namespace db

namespace {

// The message goes through dump, so quotes and backslashes in it are escaped inside the single
// "error" member.
void DbError(httplib::Response& res, int status, const std::string& message) {
    res.status = status;
    res.set_content("{\n  \"error\" : " + TDbJson(message).dump() + "\n}\n",
                    "application/json; charset=utf-8");
}

// print=silent answers 204 with no body, print=pretty indents by two spaces, and any other value
// gives compact JSON.
void DbAnswer(const httplib::Request& req, httplib::Response& res, const TDbJson& value) {
    std::string print = req.get_param_value("print");
    if (print == "silent") {
        res.status = 204;
        return;
    }
    res.status = 200;
    res.set_content(print == "pretty" ? value.dump(2) : value.dump(), "application/json; charset=utf-8");
}

// Checks keys of a body, resolves server values; returns an error text or empty.
std::string KeyError(const std::string& raw, const std::string& key) {
    size_t pos = raw.find(TDbJson(key).dump());
    return Format("Invalid data; couldn't parse key beginning at 1:%zu. Key value can't be empty or contain "
                  "$ # [ ] / or .",
                  pos == std::string::npos ? size_t(1) : pos + 1);
}

// depth starts at the number of path segments above the body, so a body under a deep path reaches
// the limit of 32 sooner. Scalars pass, and the first error found is returned.
std::string CheckKeys(const TDbJson& value, const std::string& raw, int depth, long long now) {
    if (depth > 32)
        return "Invalid data; data is nested too deeply.";
    if (!value.is_object() && !value.is_array())
        return {};
    // A server-value object must have ".sv" as its only member, and that member must be
    // "timestamp" or an object with "increment". Its contents are not walked further.
    if (value.is_object() && value.contains(".sv")) {
        const TDbJson& sv = value[".sv"];
        if (value.size() != 1 || !(sv == "timestamp" || (sv.is_object() && sv.contains("increment"))))
            return "Invalid data; couldn't parse server value.";
        return {};
    }
    for (auto& [k, v] : value.items()) {
        // Object keys must pass ValidKey, except the two special keys that Normalize handles.
        // Array elements have no keys to check but are still walked.
        if (value.is_object() && k != ".priority" && k != ".value" && !db::ValidKey(k))
            return KeyError(raw, k);
        std::string e = CheckKeys(v, raw, depth + 1, now);
        if (!e.empty())
            return e;
    }
    return {};
}

// current must be the stored node that value will replace, or null. "timestamp" becomes now. An
// increment is added to the stored number, and an absent or non-numeric value counts as 0.
TDbJson ResolveServerValues(const TDbJson& value, const TDbJson* current, long long now) {
    if (value.is_object() && value.contains(".sv")) {
        if (value[".sv"] == "timestamp")
            return now;
        const TDbJson& inc = value[".sv"]["increment"];
        double base = current && current->is_number() ? current->get<double>() : 0;
        // Integer arithmetic is used only when the increment is an integer and the stored value is
        // absent or an integer: 5 plus 2 gives 7. A stored 1.5 plus 2 gives the double 3.5.
        if (inc.is_number_integer() && (!current || current->is_number_integer()))
            return static_cast<long long>(base) + inc.get<long long>();
        return base + (inc.is_number() ? inc.get<double>() : 0);
    }
    if (!value.is_object() && !value.is_array())
        return value;
    TDbJson out = value.is_object() ? TDbJson::object() : TDbJson::array();
    // Each child is paired with the stored child under the same key, so nested increments add to
    // their own current values.
    for (auto& [k, v] : value.items()) {
        const TDbJson* child = nullptr;
        if (current && current->is_object() && current->contains(k))
            child = &(*current)[k];
        if (value.is_object())
            out[k] = ResolveServerValues(v, child, now);
        else
            out.push_back(ResolveServerValues(v, child, now));
    }
    return out;
}

// The tag is the MD5 of the compact rendered form, so it matches what GET returns. An absent node
// gets the fixed tag "null_etag".
std::string ETagOf(const TDbJson* value) {
    return value ? Md5Hex(db::Render(*value).dump()) : "null_etag";
}

// Firebase push ids: 8 characters of time, 12 random ones that increase within one millisecond.
std::string PushId(TEmuState& state) {
    // The 64 characters are in ascending ASCII order, so comparing ids as strings orders them by
    // time and then by counter.
    static const char chars[] = "-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";
    long long now = NowMs();
    std::string timePart(8, ' ');
    long long t = now;
    // Writes the time in base 64, most significant digit first, into 8 characters, which keeps the
    // low 48 bits of the millisecond count.
    for (int i = 7; i >= 0; --i) {
        timePart[i] = chars[t % 64];
        t /= 64;
    }
    // LastPushRandom holds twelve digit values 0..63, not characters. Within one millisecond they
    // are incremented as one base-64 number, so each id sorts after the previous one.
    if (now == state.LastPushMs && state.LastPushRandom.size() == 12) {
        std::string& r = state.LastPushRandom;
        int i = 11;
        // Trailing 63s roll over to 0 and the carry moves left. If all twelve were 63, all of them
        // become 0.
        for (; i >= 0 && r[i] == 63; --i)
            r[i] = 0;
        if (i >= 0)
            r[i]++;
    } else {
        // A new millisecond starts from twelve fresh random bytes, each reduced modulo 64.
        TBytes bytes = RandomBytes(12);
        state.LastPushRandom.assign(12, 0);
        for (int i = 0; i < 12; ++i)
            state.LastPushRandom[i] = static_cast<char>(static_cast<unsigned char>(bytes[i]) % 64);
    }
    state.LastPushMs = now;
    std::string id = timePart;
    for (char c : state.LastPushRandom)
        id += chars[static_cast<unsigned char>(c)];
    return id;
}

// A boolean rule is its own answer. "auth" admits any caller with a uid. An array admits a caller
// whose uid equals an entry or whose email matches one by SameText. Any other rule value denies.
bool RuleAllows(const TJson& rule, const std::string& uid, const std::string& email) {
    if (rule.is_boolean())
        return rule.get<bool>();
    if (rule == "auth")
        return !uid.empty();
    if (rule.is_array()) {
        for (const TJson& e : rule)
            if (e.is_string() && (e.get<std::string>() == uid || SameText(e.get<std::string>(), email)))
                return true;
    }
    return false;
}

TDbJson ApplyQuery(const httplib::Request& req, const TDbJson& value) {
    std::string orderBy = req.get_param_value("orderBy");
    // orderBy arrives as a JSON string, such as "$key" with its quotes, and the quotes are
    // stripped here.
    if (orderBy.size() >= 2 && orderBy.front() == '"' && orderBy.back() == '"')
        orderBy = orderBy.substr(1, orderBy.size() - 2);
    if (!value.is_object())
        return value;
    std::vector<std::pair<std::string, TDbJson>> items;
    for (auto& [k, v] : value.items())
        items.emplace_back(k, v);
    auto keyOf = [&](const std::pair<std::string, TDbJson>& item) -> TDbJson {
        // "$key" orders children by name; anything else orders them by value, using TDbJson's own
        // < across types. stable_sort keeps the original order for children that compare equal.
        return orderBy == "$key" ? TDbJson(item.first) : item.second;
    };
    std::stable_sort(items.begin(), items.end(),
                     [&](const auto& a, const auto& b) { return keyOf(a) < keyOf(b); });
    // Bounds are parsed as JSON, so startAt="a" is a string and startAt=3 is a number. A missing
    // or unparseable bound counts as absent. Bounds are inclusive.
    auto param = [&](const char* name) -> std::optional<TDbJson> {
        if (!req.has_param(name))
            return std::nullopt;
        try {
            return TDbJson::parse(req.get_param_value(name));
        } catch (...) {
            return std::nullopt;
        }
    };
    auto start = param("startAt"), end = param("endAt"), equal = param("equalTo");
    std::vector<std::pair<std::string, TDbJson>> kept;
    for (auto& item : items) {
        TDbJson k = keyOf(item);
        if (start && k < *start)
            continue;
        if (end && *end < k)
            continue;
        if (equal && k != *equal)
            continue;
        kept.push_back(item);
    }
    long long first = 0, last = 0;
    // limitToFirst keeps the first N children, then limitToLast keeps the last N of those. A limit
    // at or above the count changes nothing.
    if (req.has_param("limitToFirst") && TryStrToInt64(req.get_param_value("limitToFirst"), first) &&
        first < static_cast<long long>(kept.size()))
        kept.resize(static_cast<size_t>(first));
    if (req.has_param("limitToLast") && TryStrToInt64(req.get_param_value("limitToLast"), last) &&
        last < static_cast<long long>(kept.size()))
        kept.erase(kept.begin(), kept.end() - last);
    TDbJson out = TDbJson::object();
    for (auto& [k, v] : kept)
        out[k] = v;
    return out;
}

} // namespace

void TEmulator::Database(const httplib::Request& req, httplib::Response& res, TBody& body) {
    std::string method = req.method;
    // A POST can carry its real method in X-HTTP-Method-Override. The method is uppercased and
    // then handled like a direct call.
    if (method == "POST" && req.has_header("X-HTTP-Method-Override"))
        method = AsciiUpper(req.get_header_value("X-HTTP-Method-Override"));
    std::optional<std::string> text;
    if (method == "PUT" || method == "PATCH" || method == "POST") {
        // Only writes read their body, up to 256 MiB (256 << 20 bytes). Other methods drain it.
        text = ReadBody(body, 256u << 20);
        if (!text)
            return DbError(res, 400, "Invalid data; payload too large.");
    } else {
        DrainBody(body);
    }
    std::string raw = RawPath(req);
    // This handler is only reached for paths ending in ".json", so the last five bytes are that
    // suffix.
    raw.resize(raw.size() - 5); // ".json"
    auto path = db::SplitPath(raw, true);
    if (!path)
        return DbError(res, 400, "Invalid path: Invalid token in path");

    // FState is locked from the token lookups until the reply.
    std::lock_guard lock(FState.Mutex);
    // Authentication first: an ID token in `auth`, or a Google access token in `access_token`.
    std::string uid, email;
    // An auth token must be a known ID token that has not expired. The user's email is found by
    // scanning the accounts for the same LocalId.
    std::string token = req.get_param_value("auth");
    if (!token.empty()) {
        auto it = FState.IdTokens.find(token);
        if (it == FState.IdTokens.end())
            return DbError(res, 401, "Could not parse auth token.");
        if (it->second.ExpiresMs <= NowMs())
            return DbError(res, 401, "Auth token is expired");
        uid = it->second.LocalId;
        for (const auto& [k, a] : FState.Accounts)
            if (a.LocalId == uid)
                email = a.Email;
    } else if (req.has_param("access_token")) {
        // An access token gives one user string, which serves as both uid and email.
        auto it = FState.AccessTokens.find(req.get_param_value("access_token"));
        if (it == FState.AccessTokens.end() || it->second.ExpiresMs <= NowMs())
            return DbError(res, 401, "Could not parse auth token.");
        uid = it->second.User;
        email = it->second.User;
    }
    // Every method except GET is checked against the write rule.
    const bool write = method != "GET";
    if (!RuleAllows(write ? FState.Rules.Write : FState.Rules.Read, uid, email))
        return DbError(res, 401, "Permission denied");

    const bool shallow = req.get_param_value("shallow") == "true";
    const bool filtered = req.has_param("orderBy") || req.has_param("limitToFirst") ||
                          req.has_param("limitToLast") || req.has_param("startAt") ||
                          req.has_param("endAt") || req.has_param("equalTo");
    // current is read once, before any change. It serves the ETag, the if-match check and the base
    // for increments on PUT.
    const TDbJson* current = db::Find(FState.Database, *path);
    if (method == "GET") {
        if (shallow && filtered)
            return DbError(res, 400, "Mixing 'shallow' and querying parameters is not supported");
        if (filtered && !req.has_param("orderBy"))
            return DbError(res, 400, "orderBy must be defined when other query parameters are defined");
        if (filtered) {
            std::string ob = req.get_param_value("orderBy");
            // Only "$key" and "$value" are served. Any other orderBy is refused with the path it
            // would need an index on, or "/" for the root.
            if (ob != "\"$key\"" && ob != "\"$value\"") {
                std::string where;
                for (const std::string& k : *path)
                    where += "/" + k;
                return DbError(res, 400,
                               "Index not defined, add \".indexOn\": " + ob + ", for path \"" +
                                   (where.empty() ? "/" : where) + "\", to the rules");
            }
        }
        // The ETag is sent only on request, and also when the node is absent.
        if (req.get_header_value("X-Firebase-ETag") == "true")
            res.set_header("ETag", ETagOf(current));
        if (!current)
            return DbAnswer(req, res, TDbJson());
        if (shallow) {
            if (!current->is_object())
                return DbAnswer(req, res, *current);
            TDbJson keys = TDbJson::object();
            for (auto& [k, v] : current->items())
                keys[k] = true;
            return DbAnswer(req, res, keys);
        }
        return DbAnswer(req, res, db::Render(filtered ? ApplyQuery(req, *current) : *current));
    }
    if (shallow || filtered)
        return DbError(res, 400, "Invalid parameters for a write");
    // if-match applies only to PUT and DELETE. On a mismatch nothing is written, and the reply is
    // 412 with the current tag and the current rendered value rather than an error body.
    if (req.has_header("if-match")) {
        if (method == "PATCH" || method == "POST")
            return DbError(res, 400, "if-match is only supported for PUT and DELETE");
        if (req.get_header_value("if-match") != ETagOf(current)) {
            res.set_header("ETag", ETagOf(current));
            res.status = 412;
            res.set_content(current ? db::Render(*current).dump() : "null",
                            "application/json; charset=utf-8");
            return;
        }
    }
    // One timestamp serves the whole request, so every "timestamp" placeholder in a body gets the
    // same value.
    const long long now = NowMs();
    if (method == "DELETE") {
        db::Set(FState.Database, *path, nullptr);
        FState.MarkDirty();
        return DbAnswer(req, res, TDbJson());
    }
    TDbJson value;
    try {
        value = TDbJson::parse(*text);
    } catch (...) {
        return DbError(res, 400, "Invalid data; couldn't parse JSON object, array, or value.");
    }
    // The top-level keys of a PATCH are relative paths; their segments follow the key rules.
    std::string keyError;
    // PATCH keys are relative paths that may contain '/'. Each segment follows the key rules, and
    // values are checked at a depth of path plus key segments. A key that splits to nothing, such
    // as "/", is refused.
    if (method == "PATCH" && value.is_object()) {
        for (auto& [k, v] : value.items()) {
            auto rel = db::SplitPath(k, false);
            keyError = !rel || rel->empty()
                           ? KeyError(*text, k)
                           : CheckKeys(v, *text, static_cast<int>(path->size() + rel->size()), now);
            if (!keyError.empty())
                break;
        }
    } else {
        keyError = CheckKeys(value, *text, static_cast<int>(path->size()), now);
    }
    if (!keyError.empty())
        return DbError(res, 400, keyError);
    if (method == "PUT") {
        // The reply is the rendered stored value, so a PUT of [1,null] is answered with [1].
        TDbJson stored = db::Normalize(ResolveServerValues(value, current, now));
        db::Set(FState.Database, *path, stored);
        FState.MarkDirty();
        return DbAnswer(req, res, db::Render(stored));
    }
    if (method == "POST") {
        // The value is stored under a new push-id child. Increments start from 0 because there is
        // no current value.
        std::string id = PushId(FState);
        std::vector<std::string> child = *path;
        child.push_back(id);
        db::Set(FState.Database, child, db::Normalize(ResolveServerValues(value, nullptr, now)));
        FState.MarkDirty();
        return DbAnswer(req, res, TDbJson{{"name", id}});
    }
    if (method == "PATCH") {
        if (!value.is_object())
            return DbError(res, 400, "Invalid data; couldn't parse JSON object.");
        TDbJson echo = TDbJson::object();
        // Every update is resolved and normalized before any is applied, so a bad key leaves the
        // data unchanged. Each update resolves against the data as it was before this request.
        std::vector<std::pair<std::vector<std::string>, TDbJson>> updates;
        for (auto& [k, v] : value.items()) {
            auto rel = db::SplitPath(k, false);
            if (!rel || rel->empty())
                return DbError(res, 400, KeyError(*text, k));
            std::vector<std::string> full = *path;
            full.insert(full.end(), rel->begin(), rel->end());
            TDbJson resolved = ResolveServerValues(v, db::Find(FState.Database, full), now);
            updates.push_back({full, db::Normalize(resolved)});
            // The echo keeps the client's keys and the resolved values, without normalization.
            echo[k] = resolved;
        }
        for (auto& [p, v] : updates)
            db::Set(FState.Database, p, v);
        FState.MarkDirty();
        return DbAnswer(req, res, echo);
    }
    DbError(res, 405, "Method not allowed");
}

} // namespace vaultrix::emu
