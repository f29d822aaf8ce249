#pragma once
// The two cloud database reads the report mail and the self-update need, behind small function
// types so that their logic is testable with fixed answers.
#include <functional>
#include <string>

namespace vaultrix {

// One GET of a node under the service identity: true with the node's JSON text ("null" when the
// node does not exist); false with the sign-in error text when no signed-in session could be had.
// A failed request raises.
using TCloudNodeReader =
    std::function<bool(const std::string& path, std::string& answer, std::string& signInError)>;

// The active account's dealer login name (untrimmed, may be empty); false when the active
// account could not be read.
using TActiveDealerReader = std::function<bool(std::string& dealerLogin)>;

// The production reads: the service sign-in and the cloud database client.
TCloudNodeReader ServiceCloudNodeReader();
TActiveDealerReader ActiveAccountDealerReader();

} // namespace vaultrix
