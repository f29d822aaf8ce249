// The update signing key of this build, alone in its file: a deployment passes its own public key
// at build time (cmake -DVAULTRIX_UPDATE_PUBLIC_KEY=... or -DVAULTRIX_UPDATE_PUBLIC_KEY=\"...\" in
// CMAKE_CXX_FLAGS); without one the build refuses every update. Test programs link their own
// definition of CompiledUpdatePublicKey in place of this one.
#include "execution/uUpdateSignature.h"

#ifndef VAULTRIX_UPDATE_PUBLIC_KEY
#define VAULTRIX_UPDATE_PUBLIC_KEY ""
#endif

namespace vaultrix {

std::string CompiledUpdatePublicKey() {
    return VAULTRIX_UPDATE_PUBLIC_KEY;
}

} // namespace vaultrix
