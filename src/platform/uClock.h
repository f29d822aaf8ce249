#pragma once
// Time behind a small seam: the scheduler, the runner and the stores take a clock so that tests
// can set the time instead of sleeping.
#include <functional>

#include "platform/uDateTime.h"

namespace vaultrix {

using TClock = std::function<TDateTime()>;

// The machine's local time (Now).
inline TClock SystemClock() {
    return [] { return Now(); };
}

} // namespace vaultrix
