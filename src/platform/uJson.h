#pragma once
// The one JSON writer of the system: compact, pure ASCII (every character below 32 or above 127
// as \uXXXX, UTF-16 surrogate pairs above U+FFFF), member order kept.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vaultrix {

using TJson = nlohmann::ordered_json;

std::string ToCompactAsciiJson(const TJson& value);

// Parses JSON text; nullopt when it does not parse.
std::optional<TJson> TryParseJson(const std::string& text);

// The text form of a JSON value as the stores read it: strings as they are, booleans "true" or
// "false", numbers in decimal, null and containers empty.
std::string JsonValueText(const TJson& value);

// Members by name; missing members give the fallback.
std::string JsonTextMember(const TJson& object, const char* key, const std::string& fallback = {});
bool JsonHasMember(const TJson& object, const char* key);

} // namespace vaultrix
