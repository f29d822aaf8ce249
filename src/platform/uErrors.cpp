/*
 * Gives a readable class name for an exception, using the error type's own virtual ClassName and
 * otherwise the demangled runtime type name.
 */
#include "platform/uErrors.h"

#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <typeinfo>

namespace vaultrix {

std::string ExceptionClassName(const std::exception& e) {
    // Subclasses override ClassName, so this gives their own name, not the base's.
    if (auto* own = dynamic_cast<const EVaultrixError*>(&e))
        return own->ClassName();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), std::free);
    // If demangling fails, the mangled type name is returned as it is.
    return (status == 0 && name) ? std::string(name.get()) : std::string(typeid(e).name());
}

} // namespace vaultrix
