#include "execution/uCloudNodeReader.h"

namespace vaultrix {

namespace {
constexpr const char* kCloudDbUnavailable = "Bulut hesap veritabani baglantisi bu surumde bulunmuyor.";
}

TCloudNodeReader ServiceCloudNodeReader() {
    return [](const std::string&, std::string& answer, std::string& signInError) {
        answer.clear();
        signInError = kCloudDbUnavailable;
        return false;
    };
}

TActiveDealerReader ActiveAccountDealerReader() {
    return [](std::string& dealerLogin) {
        dealerLogin.clear();
        return false;
    };
}

} // namespace vaultrix
