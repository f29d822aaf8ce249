#include "platform/uJson.h"

#include <cstdio>

#include "platform/uTextUtils.h"

namespace vaultrix {

std::string ToCompactAsciiJson(const TJson& value) {
    const std::string dumped = value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    // The library writes some control characters in short form (\n, \t, ...); the stored form
    // always uses \u00XX. Walk the text so an escaped backslash is never mistaken for one.
    std::string out;
    out.reserve(dumped.size());
    bool inString = false;
    for (size_t i = 0; i < dumped.size(); ++i) {
        char c = dumped[i];
        if (!inString) {
            if (c == '"')
                inString = true;
            out += c;
            continue;
        }
        if (c == '"') {
            inString = false;
            out += c;
            continue;
        }
        if (c != '\\' || i + 1 >= dumped.size()) {
            out += c;
            continue;
        }
        char next = dumped[++i];
        int code = -1;
        switch (next) {
        case 'b':
            code = 0x08;
            break;
        case 'f':
            code = 0x0C;
            break;
        case 'n':
            code = 0x0A;
            break;
        case 'r':
            code = 0x0D;
            break;
        case 't':
            code = 0x09;
            break;
        default:
            break;
        }
        // 127 itself is written as it is; only codes below 32 and above 127 are escaped.
        if (next == 'u' && i + 4 < dumped.size() &&
            SameText(std::string_view(dumped).substr(i + 1, 4), "007f")) {
            out += '\x7F';
            i += 4;
            continue;
        }
        if (code >= 0) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", code);
            out += buf;
        } else {
            out += '\\';
            out += next;
        }
    }
    return out;
}

std::optional<TJson> TryParseJson(const std::string& text) {
    TJson parsed = TJson::parse(text, nullptr, false);
    if (parsed.is_discarded())
        return std::nullopt;
    return parsed;
}

std::string JsonValueText(const TJson& value) {
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_boolean())
        return value.get<bool>() ? "true" : "false";
    if (value.is_number_integer())
        return value.dump();
    if (value.is_number_float()) {
        // Range first: converting a double outside long long (1e20) is undefined.
        const double d = value.get<double>();
        if (d > -9e18 && d < 9e18 && d == static_cast<double>(static_cast<long long>(d)))
            return std::to_string(static_cast<long long>(d));
        return value.dump();
    }
    return {};
}

bool JsonHasMember(const TJson& object, const char* key) {
    return object.is_object() && object.contains(key);
}

std::string JsonTextMember(const TJson& object, const char* key, const std::string& fallback) {
    if (!JsonHasMember(object, key))
        return fallback;
    return JsonValueText(object.at(key));
}

} // namespace vaultrix
