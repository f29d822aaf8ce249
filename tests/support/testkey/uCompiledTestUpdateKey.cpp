// Linked into the test build of the service only (VaultrixService-testkey): this definition takes
// the place of the one the core carries, so that build trusts the throw-away test key pair.
#include "execution/uUpdateSignature.h"
#include "support/uTestUpdateKey.h"

namespace vaultrix {

std::string CompiledUpdatePublicKey() {
    return test::kTestUpdatePublicKey;
}

} // namespace vaultrix
