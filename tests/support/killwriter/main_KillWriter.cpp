// A writer for the kill test: saves the plan file, the activity file, config.ini and the Google
// token cache of one configuration folder through the programs' own code, generation after
// generation, until it is killed. Each generation's values carry its number; after the four
// files of a generation are saved its number goes to standard output, so the test knows which
// generations every file may hold after a kill.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>

#include "drive/uGoogleAuth.h"
#include "foundation/uAppConfig.h"
#include "plans/uBackupPlans.h"
#include "plans/uPlanActivityStore.h"

using namespace vaultrix;

namespace {

void Say(const std::string& line) {
    const std::string text = line + "\n";
    // Unbuffered, so what the test reads is what was done before the kill.
    if (::write(STDOUT_FILENO, text.data(), text.size()) < 0)
        std::_Exit(3);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s CONFIG_DIR FIRST_GENERATION\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    long generation = std::stol(argv[2]);
    try {
        TAppConfig config(dir, dir + "/no-legacy-folder");
        TBackupPlanStore plans(dir);
        TPlanActivityStore activity(dir);
        TGoogleAuth auth("client", "secret", 8080, false);
        const std::string tokenPath = config.GetGoogleTokenCachePath();
        Say("ready");
        for (;; ++generation) {
            const std::string g = std::to_string(generation);
            TBackupPlans list(2);
            list[0].ID = "{A}";
            list[0].Name = "Plan A " + g;
            list[0].DatabaseName = "Stok";
            list[1].ID = "{B}";
            list[1].Name = "Plan B " + g;
            list[1].UseRarEncryption = true;
            list[1].RarPassword = "parola " + g;
            plans.SavePlans(list);

            TPlanActivitySnapshot snapshot;
            snapshot.PlanID = "{A}";
            snapshot.PlanName = "Plan A";
            snapshot.LastMessage = "gen " + g;
            activity.UpsertActivitySnapshot(snapshot);

            config.SetRootFolderID("root-" + g);

            TTokenData token;
            token.AccessToken = "access-" + g;
            token.RefreshToken = "refresh-" + g;
            token.ExpiresAt = EncodeDateTime(2030, 1, 2, 3, 4, 5);
            auth.SetTokenData(token);
            auth.SaveTokens(tokenPath);

            Say(g);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
