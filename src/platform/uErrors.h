#pragma once
// The system's error type: private steps raise it with a Turkish message, public operations
// catch it and turn it into their result message.
#include <stdexcept>
#include <string>

namespace vaultrix {

class EVaultrixError : public std::runtime_error {
public:
    explicit EVaultrixError(const std::string& message) : std::runtime_error(message) {}
    virtual const char* ClassName() const { return "EVaultrixError"; }
};

// Name of an exception's class for log lines ("%s | %s: %s").
std::string ExceptionClassName(const std::exception& e);

} // namespace vaultrix
