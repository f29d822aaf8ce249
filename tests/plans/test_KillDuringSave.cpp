// A writer killed with SIGKILL at any moment must leave every file it saves either as it was or
// as it was going to be, complete, and readable by the programs' own loaders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "drive/uGoogleAuth.h"
#include "foundation/uAppConfig.h"
#include "plans/uBackupPlans.h"
#include "plans/uPlanActivityStore.h"
#include "support/TestSupport.h"

extern char** environ;

using namespace vaultrix;

namespace {

struct TWriterRound {
    long LastGeneration = 0; // the last generation reported complete, 0 when none
    std::chrono::microseconds FromReady{0}; // from the ready line to the kill
};

// The writer of one round: started, killed after `delayUs` past its ready line (or, with
// `untilGenerations`, once it has reported that many generations), reaped.
TWriterRound RunAndKill(const std::string& dir, long firstGeneration, int delayUs, int untilGenerations = 0) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string program = test::ProgramPath("vaultrix-kill-writer");
    const std::string first = std::to_string(firstGeneration);
    char* args[] = {const_cast<char*>(program.c_str()), const_cast<char*>(dir.c_str()),
                    const_cast<char*>(first.c_str()), nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        throw std::runtime_error("writer did not start");
    }
    std::string said;
    char buf[4096];
    auto readSome = [&](int timeoutMs) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return false;
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0)
            return false;
        said.append(buf, static_cast<size_t>(n));
        return true;
    };
    while (said.find("ready\n") == std::string::npos && readSome(10000)) {
    }
    const auto ready = std::chrono::steady_clock::now();
    if (untilGenerations > 0) {
        auto reported = [&] {
            const size_t at = said.find("ready\n");
            return at == std::string::npos ? 0 : std::count(said.begin() + static_cast<long>(at) + 6, said.end(), '\n');
        };
        while (reported() < untilGenerations && readSome(60000)) {
        }
    } else {
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
    }
    TWriterRound round;
    round.FromReady = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - ready);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    while (readSome(0)) {
    }
    ::close(out[0]);
    if (said.find("ready\n") == std::string::npos)
        throw std::runtime_error("writer never got ready: " + said);
    size_t start = said.find("ready\n") + 6;
    for (size_t end; (end = said.find('\n', start)) != std::string::npos; start = end + 1)
        round.LastGeneration = std::stol(said.substr(start, end - start));
    return round;
}

// The generation a file holds, from a value "<prefix><n>"; -1 when it is not of that form.
long GenerationOf(const std::string& value, const std::string& prefix) {
    if (value.rfind(prefix, 0) != 0 || value.size() == prefix.size())
        return -1;
    const std::string digits = value.substr(prefix.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::stol(digits);
}

// In memory when the machine has such a folder: a kill loses nothing that was written, so the
// flushes to disk only cost time here.
class TMemoryDir {
public:
    TMemoryDir() {
        if (::access("/dev/shm", W_OK) != 0) {
            FPath = FFallback.Path();
            return;
        }
        std::string tmpl = "/dev/shm/vaultrix-test-XXXXXX";
        if (!::mkdtemp(tmpl.data()))
            throw std::runtime_error("mkdtemp failed");
        FPath = tmpl;
        FOwned = true;
    }
    ~TMemoryDir() {
        std::error_code ec;
        if (FOwned)
            std::filesystem::remove_all(FPath, ec);
    }
    const std::string& Path() const { return FPath; }
    std::string File(const std::string& name) const { return FPath + "/" + name; }

private:
    test::TTempDir FFallback;
    std::string FPath;
    bool FOwned = false;
};

} // namespace

TEST(KillDuringSave, EveryFileIsTheOldOrTheNewCompleteVersion) {
    TMemoryDir dir;
    // How long one generation takes here (sanitizers, a slow disk without /dev/shm): the kills
    // must land inside generations on any machine, so the delays scale with it.
    const TWriterRound first = RunAndKill(dir.Path(), 1, 0, 3);
    ASSERT_EQ(first.LastGeneration, 3);
    const long generationUs = std::max<long>(first.FromReady.count() / 3, 100);
    std::mt19937 random(std::random_device{}());
    // Most kills land inside a generation's saves, some before the first save.
    std::uniform_int_distribution<long> delayUs(0, 3 * generationUs);
    long done = 3; // every file holds this generation or the next one
    int roundsWithPartialWrites = 0;
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + ", generation " + std::to_string(done));
        const long reported = RunAndKill(dir.Path(), done + 1, static_cast<int>(delayUs(random))).LastGeneration;
        if (reported > done)
            done = reported;

        TBackupPlans plans;
        ASSERT_NO_THROW(plans = TBackupPlanStore(dir.Path()).LoadPlans());
        TPlanActivitySnapshots snapshots;
        ASSERT_NO_THROW(snapshots = TPlanActivityStore(dir.Path()).LoadActivitySnapshots());
        TGoogleAuth auth("client", "secret", 8080, false);
        ASSERT_NO_THROW(auth.LoadTokens(dir.File("syc.dat")));
        std::string root;
        ASSERT_NO_THROW(root = TAppConfig(dir.Path(), dir.File("no-legacy-folder")).GetRootFolderID());

        long seen[4] = {-1, -1, -1, -1};
        if (plans.size() == 2) {
            const long a = GenerationOf(plans[0].Name, "Plan A ");
            ASSERT_EQ(GenerationOf(plans[1].Name, "Plan B "), a) << "one save, one generation";
            ASSERT_EQ(GenerationOf(plans[1].RarPassword, "parola "), a);
            seen[0] = a;
        } else {
            FAIL() << plans.size() << " plans";
        }
        if (snapshots.size() == 1)
            seen[1] = GenerationOf(snapshots[0].LastMessage, "gen ");
        else
            FAIL() << snapshots.size() << " snapshots";
        if (!root.empty())
            seen[2] = GenerationOf(root, "root-");
        else
            FAIL() << "no root folder ID";
        if (!auth.TokenData().AccessToken.empty()) {
            seen[3] = GenerationOf(auth.TokenData().AccessToken, "access-");
            ASSERT_EQ(GenerationOf(auth.TokenData().RefreshToken, "refresh-"), seen[3]);
            ASSERT_EQ(auth.TokenData().ExpiresAt, EncodeDateTime(2030, 1, 2, 3, 4, 5));
        } else {
            FAIL() << "no tokens";
        }
        bool partial = false;
        for (long g : seen) {
            ASSERT_TRUE(g == done || g == done + 1) << "a file holds generation " << g;
            partial = partial || g != seen[0];
        }
        roundsWithPartialWrites += partial ? 1 : 0;
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
        EXPECT_EQ(entry.path().string().find(".corrupt"), std::string::npos) << "set aside: " << entry.path();
    EXPECT_GT(done, 3) << "no generation was ever saved whole after the first writer";
    // Kills that fell between two files of a generation: the case the test is about.
    EXPECT_GT(roundsWithPartialWrites, 0);
}
