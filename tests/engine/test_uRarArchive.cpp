/*
 * Tests RAR archiving: reading part numbers from volume names, listing a split archive's volumes,
 * building the tool's arguments, passing the password, splitting and clearing old volumes, setting
 * file modes, reporting failures, building combined archives and stopping a hung run.
 * TEngineFixture supplies the rar tool, and fx.RarCalls() returns each call it recorded, with its
 * argv, a SHA-256 digest of the password it read, and its pid. The STANDIN_RAR_MODE variable
 * switches that tool to hang, fail or produce no volumes. The stop request is process-wide, so the
 * tests that use it reset it before and after.
 */
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

#include "engine/EngineTestSupport.h"
#include "engine/uRarArchive.h"
#include "foundation/uAppConfig.h"
#include "platform/uAtomicFile.h"
#include "platform/uCrypto.h"
#include "platform/uPlatform.h"
#include "platform/uStopSignal.h"

using namespace vaultrix;
using namespace vaultrix::test;

namespace {

// The content is all 'x', so only the size matters. The split tests compare it with a 1 MiB
// volume.
void MakeFile(const std::string& path, size_t bytes) {
    WriteAll(path, std::string(bytes, 'x'));
}

// splitMB of 0 adds no -v switch, and a blank password adds no -hp, as the seven-argument case
// below shows.
TBackupPlan RarPlan(int splitMB, const std::string& password = "") {
    TBackupPlan plan;
    plan.Name = "Gece";
    plan.RarSplitVolumeMB = splitMB;
    plan.RarPassword = password;
    return plan;
}

// How the stand-in records a password: its SHA-256 in hexadecimal.
std::string Digest(const std::string& password) {
    return HexLower(Sha256(password));
}

// The header the stand-in writes at the start of an archive (files and password digest).
TJson ArchiveHeader(const std::string& archive) {
    // Anything not starting with the tag gives a null TJson, so a missing password field and an
    // untagged archive read the same. Only the text up to the first newline is parsed.
    std::string bytes = ReadAll(archive);
    const std::string tag = "RARSTANDIN ";
    if (bytes.compare(0, tag.size(), tag) != 0)
        return TJson();
    return TJson::parse(bytes.substr(tag.size(), bytes.find('\n') - tag.size()));
}

// Only the file names are kept, so expected lists do not depend on the temporary directory.
std::vector<std::string> Names(const std::vector<std::string>& paths) {
    std::vector<std::string> names;
    for (const auto& p : paths)
        names.push_back(ExtractFileName(p));
    return names;
}

} // namespace

TEST(RarArchive, PartNumbersAndVolumeOrder) {
    struct TCase {
        const char* Name;
        int Part;
    };
    // Per these cases, the first ".partN." in a name decides the number, leading zeros are read as
    // decimal, and no digits gives 0.
    for (const TCase& c : {TCase{"x.part9.rar", 9}, TCase{"X.PART10.RAR", 10}, TCase{"x.part.rar", 0},
                           TCase{"x.rar", 0}, TCase{"a.part2.b.part7.rar", 2}, TCase{"x.part007.rar", 7}})
        EXPECT_EQ(GetRarPartNumber(c.Name), c.Part) << c.Name;

    TTempDir dir;
    // Of these six files, only the three with the base "x" and ".partN.rar" are listed, in numeric
    // order so 9 comes before 10. The ".failed" file, "xy" and the ".zip" are skipped.
    for (const char* name :
         {"x.part10.rar", "x.part9.rar", "x.part1.rar", "x.part2.failed.rar", "xy.part3.rar", "x.part11.zip"})
        MakeFile(dir.File(name), 1);
    EXPECT_EQ(Names(ListRarVolumes(dir.File("x.rar"))),
              (std::vector<std::string>{"x.part1.rar", "x.part9.rar", "x.part10.rar"}));
}

TEST(RarArchive, PasswordReachesTheToolOnlyThroughItsStandardInput) {
    TEngineFixture fx;
    const std::string source = fx.File("Stok \"test\"_.bak");
    const std::string archive = fx.File("Stok \"test\"_.rar");
    MakeFile(source, 1000);
    // Leading and trailing spaces, quotes, a shell substitution and a switch lookalike: any
    // trimming or quoting would change it.
    const std::string password = " p\"a ss'$(x) -hp ";
    TRarArchiveResult result = CreateRarArchive(DefaultProcessRunner(), RarPlan(100, password), source);
    ASSERT_TRUE(result.Success) << result.ErrorText;
    EXPECT_EQ(result.Files, (std::vector<std::string>{archive}));
    EXPECT_TRUE(FileExists(source)); // the source stays
    auto calls = fx.RarCalls();
    ASSERT_EQ(calls.size(), 1u);
    // "-hp" carries no value, so the password reaches the tool only by its reading standard input.
    EXPECT_EQ(calls[0]["argv"], TJson({"a", "-ep", "-m5", "-idq", "-hp", archive, source}));
    // The tool read the whole, untrimmed password, and the archive is protected with it.
    EXPECT_EQ(calls[0]["password"], Digest(password));
    EXPECT_EQ(ArchiveHeader(archive)["password"], Digest(password));
    // No argument may hold even a fragment of the password, and neither may the application log
    // below.
    for (const TJson& arg : calls[0]["argv"])
        EXPECT_EQ(arg.get<std::string>().find("ss'"), std::string::npos) << arg;
    EXPECT_EQ(ReadAll(JoinPath(TAppConfig::Instance().GetConfigDir(), "log.txt")).find("ss'"),
              std::string::npos);

    // The log line shows that a password is used, never which.
    const std::string line =
        DescribeRarCommandLine(BuildRarArguments("rar", RarPlan(0, password), false, "a.rar", {"b"}));
    // The log line shows only a masked placeholder after -hp, and every path is quoted.
    EXPECT_EQ(line, "\"rar\" a -ep -m5 -idq -hp\"***\" \"a.rar\" \"b\"");
    // The whole untrimmed password plus one newline is what the tool reads.
    EXPECT_EQ(RarPasswordInput(RarPlan(0, password)), password + "\n");
    // A blank password is no password: no switch, nothing for the tool to read.
    EXPECT_EQ(BuildRarArguments("rar", RarPlan(0, "  "), false, "a.rar", {"b"}).size(), 7u);
    EXPECT_FALSE(RarPasswordInput(RarPlan(0, "  ")).has_value());
    // This overwrites the same archive, now with no password in its header.
    TRarArchiveResult open = CreateRarArchive(DefaultProcessRunner(), RarPlan(0, " "), source);
    ASSERT_TRUE(open.Success) << open.ErrorText;
    EXPECT_EQ(ArchiveHeader(archive)["password"], TJson());
}

TEST(RarArchive, APasswordWithALineBreakIsRefusedBeforeTheToolStarts) {
    // The tool reads one line: "ab\ncd" would silently become "ab".
    TEngineFixture fx;
    MakeFile(fx.File("Stok_.bak"), 10);
    // Both \n and \r are refused, in any position. Since RarCalls stays empty, the check happens
    // before the process starts.
    for (const char* password : {"ab\ncd", "ab\r", "\nab"}) {
        TRarArchiveResult result =
            CreateRarArchive(DefaultProcessRunner(), RarPlan(0, password), fx.File("Stok_.bak"));
        EXPECT_FALSE(result.Success);
        EXPECT_EQ(result.ErrorText, "RAR sifresi satir sonu karakteri iceremez.");
    }
    EXPECT_TRUE(fx.RarCalls().empty());
}

TEST(RarArchive, NoLocalUserReadsThePasswordWhileTheToolRuns) {
    TEngineFixture fx;
    MakeFile(fx.File("Stok_.bak"), 10);
    // In hang mode the tool stays running, so its /proc entries can be read while it lives.
    TScopedEnv mode("STANDIN_RAR_MODE", std::string("hang"));
    ResetStopRequest();
    const std::string password = "cok-gizli-arsiv-sifresi";
    TRarArchiveResult result;
    std::jthread run([&] {
        result = CreateRarArchive(DefaultProcessRunner(), RarPlan(0, password), fx.File("Stok_.bak"));
    });
    const auto started = std::chrono::steady_clock::now();
    // This polls for up to 30 s until the tool records its call, which gives its pid.
    while (fx.RarCalls().empty() && std::chrono::steady_clock::now() - started < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto calls = fx.RarCalls();
    std::string cmdline, environment, seenByNobody;
    if (!calls.empty()) {
        const std::string proc = "/proc/" + std::to_string(calls[0]["pid"].get<int>());
        cmdline = ReadAll(proc + "/cmdline");
        environment = ReadAll(proc + "/environ");
        // What any local user sees of the running tool.
        seenByNobody = RunUnprivileged([&] { return ReadAll(proc + "/cmdline"); });
    }
    // The stop ends the hung tool, so the thread returns, and the result is a failure.
    RequestStop();
    run.join();
    ResetStopRequest();

    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["password"], Digest(password)); // the tool has it
    EXPECT_NE(cmdline.find("-hp"), std::string::npos) << cmdline;
    EXPECT_EQ(seenByNobody, cmdline);
    EXPECT_EQ(cmdline.find(password), std::string::npos) << cmdline;
    EXPECT_EQ(environment.find(password), std::string::npos);
    EXPECT_FALSE(result.Success);
}

TEST(RarArchive, SplittingVolumesAndLeftovers) {
    TEngineFixture fx;
    const std::string exact = fx.File("Exact_.bak");
    // Exactly 1 MiB with 1 MB volumes still fits one volume, so the plain ".rar" name is used
    // rather than ".part1".
    MakeFile(exact, 1024 * 1024);
    TRarArchiveResult single = CreateRarArchive(DefaultProcessRunner(), RarPlan(1), exact);
    ASSERT_TRUE(single.Success) << single.ErrorText;
    EXPECT_EQ(Names(single.Files), (std::vector<std::string>{"Exact_.rar"})); // exactly one volume: no split

    const std::string big = fx.File("Stok_.bak");
    // 2.5 MiB in 1 MiB volumes gives three parts.
    MakeFile(big, 5 * 1024 * 1024 / 2);
    // A stale part4 from an earlier run is removed, because it would be mistaken for a fourth
    // volume. The ".failed" file is left alone.
    MakeFile(fx.File("Stok_.part4.rar"), 10);        // from an earlier, larger run
    MakeFile(fx.File("Stok_.part2.failed.rar"), 10); // kept for the failed-file retention
    TRarArchiveResult split = CreateRarArchive(DefaultProcessRunner(), RarPlan(1), big);
    ASSERT_TRUE(split.Success) << split.ErrorText;
    EXPECT_EQ(Names(split.Files),
              (std::vector<std::string>{"Stok_.part1.rar", "Stok_.part2.rar", "Stok_.part3.rar"}));
    // Without a password, argv[4] follows "a", "-ep", "-m5" and "-idq".
    EXPECT_EQ(fx.RarCalls().back()["argv"][4], "-v1m");
    EXPECT_FALSE(FileExists(fx.File("Stok_.part4.rar")));
    EXPECT_TRUE(FileExists(fx.File("Stok_.part2.failed.rar")));
}

TEST(RarArchive, ArchivesAndVolumesAreClosedToOtherUsersWhateverTheToolsUmask) {
    TEngineFixture fx;
    // Under umask 022 the tool would leave its files readable by all, so the modes checked below
    // must be set afterwards.
    TScopedUmask umask(022); // rar creates its files 0644 under it
    const std::string big = fx.File("Stok_.bak");
    MakeFile(big, 5 * 1024 * 1024 / 2);
    // Both the split and the password-protected single archive are checked.
    for (const TBackupPlan& plan : {RarPlan(1), RarPlan(0, "arsiv-sifresi")}) {
        TRarArchiveResult rar = CreateRarArchive(DefaultProcessRunner(), plan, big);
        ASSERT_TRUE(rar.Success) << rar.ErrorText;
        ASSERT_FALSE(rar.Files.empty());
        for (const std::string& file : rar.Files)
            EXPECT_EQ(FileMode(file), SecretFileMode()) << file;
    }
}

TEST(RarArchive, ToolFailures) {
    TEngineFixture fx;
    const std::string big = fx.File("Stok_.bak");
    MakeFile(big, 3 * 1024 * 1024);
    struct TCase {
        const char* Mode;
        std::string Expected;
    };
    for (const TCase& c :
         {TCase{"novolumes", "RAR bolme etkin ancak parca dosyalari olusmadi: " + fx.File("Stok_.rar")},
          TCase{"fail", "RAR arsivi olusturulamadi. Cikis kodu: 3"}}) {
        TScopedEnv mode("STANDIN_RAR_MODE", std::string(c.Mode));
        TRarArchiveResult result = CreateRarArchive(DefaultProcessRunner(), RarPlan(1), big);
        EXPECT_FALSE(result.Success);
        EXPECT_EQ(result.ErrorText, c.Expected);
    }
    EXPECT_EQ(CreateRarArchive(DefaultProcessRunner(), RarPlan(0), fx.File("none.bak")).ErrorText,
              "RAR arsivi icin backup dosyasi bulunamadi: " + fx.File("none.bak"));
    // With PATH pointing at a directory that does not exist, no rar is found. Only the message's
    // prefix is fixed, checked by rfind from position 0.
    TScopedEnv path("PATH", std::string("/nonexistent"));
    TRarArchiveResult missing = CreateRarArchive(DefaultProcessRunner(), RarPlan(0), big);
    EXPECT_EQ(missing.ErrorText.rfind(
                  "RAR baslatilamadi. WinRAR/RAR kurulu olmali veya rar.exe uygulama klasorunde "
                  "bulunmali. ",
                  0),
              0u)
        << missing.ErrorText;
}

TEST(RarArchive, CombinedArchiveTakesEveryFileInOrder) {
    TEngineFixture fx;
    // 700 KiB each is 1.4 MiB together, which needs two 1 MiB volumes.
    MakeFile(fx.File("Stok_.bak"), 700 * 1024);
    MakeFile(fx.File("Cari_.bak"), 700 * 1024);
    auto plan = RarPlan(1, "pw");
    const std::vector<std::string> files = {fx.File("Stok_.bak"), fx.File("Cari_.bak")};
    TRarArchiveResult result =
        CreateCombinedRarArchive(DefaultProcessRunner(), plan, files, "Gece_Birlesik_", fx.File("out"));
    ASSERT_TRUE(result.Success) << result.ErrorText;
    // 1.4 MiB together: split although each file alone is below the volume size.
    EXPECT_EQ(Names(result.Files),
              (std::vector<std::string>{"Gece_Birlesik_.part1.rar", "Gece_Birlesik_.part2.rar"}));
    EXPECT_EQ(ExtractFileDir(result.Files[0]), fx.File("out"));
    // The order is the password switch, then the volume switch, then the archive path, then the
    // files in the order given.
    EXPECT_EQ(fx.RarCalls().back()["argv"], TJson({"a", "-ep", "-m5", "-idq", "-hp", "-v1m",
                                                   fx.File("out/Gece_Birlesik_.rar"), files[0], files[1]}));
    EXPECT_EQ(fx.RarCalls().back()["password"], Digest("pw"));
    EXPECT_EQ(ArchiveHeader(result.Files[0])["password"], Digest("pw"));
    // An empty file list fails with its own message before anything else is done.
    EXPECT_EQ(CreateCombinedRarArchive(DefaultProcessRunner(), plan, {}, "x", "").ErrorText,
              "Birlestirilecek yedek dosyasi bulunamadi.");
}

TEST(RarArchive, AHungToolNeverKeepsTheServiceFromStopping) {
    TEngineFixture fx;
    MakeFile(fx.File("Stok_.bak"), 10);
    TScopedEnv mode("STANDIN_RAR_MODE", std::string("hang"));
    ResetStopRequest();
    // The stop arrives after 500 ms, and the run must return well within 20 s despite the hung
    // tool.
    std::jthread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        RequestStop();
    });
    const auto started = std::chrono::steady_clock::now();
    TRarArchiveResult result = CreateRarArchive(DefaultProcessRunner(), RarPlan(0), fx.File("Stok_.bak"));
    stopper.join();
    ResetStopRequest();
    EXPECT_FALSE(result.Success);
    EXPECT_EQ(result.ErrorText, "RAR arsivleme durduruldu: servis veya program kapatiliyor.");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}
