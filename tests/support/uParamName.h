#pragma once
// Names for the rows of parameterised tests, so that a failing row says which case it is instead
// of "/7": the case's title turned into a test name ("last three of five" -> "LastThreeOfFive").
#include <cctype>
#include <string>

namespace vaultrix::test {

inline std::string ParamName(const std::string& title) {
    std::string name;
    bool upper = true;
    for (const unsigned char c : title) {
        if (std::isalnum(c)) {
            name += static_cast<char>(upper ? std::toupper(c) : c);
            upper = false;
        } else {
            upper = true;
        }
    }
    return name.empty() ? "Unnamed" : name;
}

} // namespace vaultrix::test
