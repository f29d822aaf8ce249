/*
 * These tests cover the updater: version comparison, reading update descriptors and failed
 * fetches, downloading to a staging file, replacing program files while keeping .old copies,
 * checking signature, version and size, handling links, removing old files, and the once-a-day
 * gate. UpdaterTest gives each test a logging configuration folder, an empty program folder and a
 * local HTTP server; Serve and ServeSigned register answers on that server before the code under
 * test fetches from it. ServiceUpdateStepTest adds a service context whose reader, clock and
 * restart are lambdas over fixture fields, so a test sets those fields and then runs the step.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "execution/uAppUpdater.h"
#include "foundation/uLogger.h"
#include "platform/uCrypto.h"
#include "platform/uErrors.h"
#include "platform/uFileVersion.h"
#include "platform/uPlatform.h"
#include "platform/uTextUtils.h"
#include "support/TestSupport.h"
#include "support/uLocalHttpServer.h"
#include "support/uTestUpdateKey.h"

using namespace vaultrix;
using namespace vaultrix::test;

namespace {

// An executable-looking file of the given size that carries a version marker.
std::string ElfBytes(size_t size, const std::string& version) {
    // The magic number is split into two literals because a hex escape is greedy: "\x7FELF" would
    // read \x7FE as a single escape.
    std::string bytes = "\x7F"
                        "ELF";
    // The version marker sits right after the magic bytes, and resize pads the bytes with 'x' up
    // to size. A size smaller than this header would cut off the marker.
    bytes += "VAULTRIX-FILE-VERSION:" + version + ";";
    bytes.resize(size, 'x');
    return bytes;
}

// ModeOf returns 0 for a path that cannot be stat'ed, and 0 never equals the modes compared in
// these tests.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TJson Descriptor(const char* text) {
    return TJson::parse(text);
}

class UpdaterTest : public ::testing::Test {
protected:
    // The logger writes into the scoped configuration folder, and Log() reads the log.txt file
    // there back.
    void SetUp() override { InitLogger(FConfig.Path()); }
    std::string Log() const { return ReadAll(FConfig.File("log.txt")); }
    // The handler captures status and body by value, so it stays valid after Serve returns.
    void Serve(const std::string& path, int status, std::string body) {
        FHttp.Server().Get(path, [status, body](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_content(body, "application/octet-stream");
        });
    }
    // The file and, at its address + ".sig", its signature under the test key pair.
    void ServeSigned(const std::string& path, const std::string& body) {
        Serve(path, 200, body);
        Serve(path + ".sig", 200, SignWithTestUpdateKey(body));
    }
    // Signed pairs the public half of the test key pair with the announced version and the default
    // size ceiling.
    static TUpdateRequirements Signed(const std::string& version) {
        return TUpdateRequirements{kTestUpdatePublicKey, version, kMaxUpdateFileBytes};
    }
    TScopedConfigDir FConfig;
    TTempDir FProgram;
    TLocalHttpServer FHttp;
};

} // namespace

TEST(UpdateVersions, NumericComparison) {
    struct TCase {
        const char *A, *B;
        int Sign;
    };
    for (const TCase& c : std::vector<TCase>{{"1.2.10", "1.2.9", 1},
                                             {"1.2", "1.2.0.0", 0},
                                             {"1.2.x", "1.2.0", 0},
                                             {" 2 ", "10", -1},
                                             {"", "0.0.0.0", 0},
                                             {"1.0.0.1", "1.0.0.0", 1}}) {
        int r = CompareVersions(c.A, c.B);
        // (r > 0) - (r < 0) reduces any result to -1, 0 or 1, so only the sign of CompareVersions
        // is checked.
        EXPECT_EQ((r > 0) - (r < 0), c.Sign) << c.A << " vs " << c.B;
    }
}

TEST(UpdateVersions, DescriptorCandidateNames) {
    TUpdateInfo info;
    std::string error;
    // Candidate member names other than Version, ControlUrl, ServiceUrl and Notes are accepted
    // here, and the spaces around the version are trimmed.
    ASSERT_TRUE(UpdateInfoFromJSON(
        Descriptor(R"({"surum":" 1.2.3 ","AppUrl":"a","ServisUrl":"s","Aciklama":"n"})"), info, error));
    EXPECT_EQ(info.Version, "1.2.3");
    EXPECT_EQ(info.ControlUrl, "a");
    EXPECT_EQ(info.ServiceUrl, "s");
    EXPECT_EQ(info.Notes, "n");
    EXPECT_TRUE(info.Enabled);

    // The first candidate in the table's order wins, whatever the member order.
    ASSERT_TRUE(
        UpdateInfoFromJSON(Descriptor(R"({"AppUrl":"a","ControlUrl":"c","Version":"2"})"), info, error));
    EXPECT_EQ(info.ControlUrl, "c");

    struct TCase {
        const char* Json;
        bool Enabled;
    };
    // Only the three values "hayir", false and "0" disable updates. An empty string, 1, and "EVET"
    // under a quoted, differently cased key all leave Enabled true.
    for (const TCase& c : std::vector<TCase>{{R"({"Version":"1","Aktif":"hayir"})", false},
                                             {R"({"Version":"1","Enabled":false})", false},
                                             {R"({"Version":"1","Enabled":"0"})", false},
                                             {R"({"Version":"1","Enabled":""})", true},
                                             {R"({"Version":"1","\"aktif\"":"EVET"})", true},
                                             {R"({"Version":"1","Enabled":1})", true}}) {
        ASSERT_TRUE(UpdateInfoFromJSON(Descriptor(c.Json), info, error)) << c.Json;
        EXPECT_EQ(info.Enabled, c.Enabled) << c.Json;
    }
    // A version of only spaces counts as missing, so reading fails even though a ServiceUrl is
    // present.
    EXPECT_FALSE(UpdateInfoFromJSON(Descriptor(R"({"Version":"  ","ServiceUrl":"s"})"), info, error));
    EXPECT_EQ(error, "Guncelleme dugumunde surum bilgisi (Version) yok.");
}

TEST(UpdateVersions, FetchFailures) {
    struct TCase {
        std::function<bool(const std::string&, std::string&, std::string&)> Reader;
        const char* Error;
    };
    // In order: the reader's own error passes through unchanged; a thrown error is wrapped with a
    // prefix; " Null " (trimmed, any letter case) and an empty answer both mean the node is
    // missing; and a JSON array is not the expected object.
    std::vector<TCase> cases = {
        {[](auto&, std::string&, std::string& e) { return e = "oturum acilamadi", false; },
         "oturum acilamadi"},
        {[](auto&, std::string&, std::string&) -> bool { throw EVaultrixError("baglanti koptu"); },
         "Guncelleme bilgisi okunamadi: baglanti koptu"},
        {[](auto&, std::string& a, std::string&) { return a = " Null ", true; },
         "Firebase'de AppUpdate dugumu bulunamadi."},
        {[](auto&, std::string& a, std::string&) { return a = "", true; },
         "Firebase'de AppUpdate dugumu bulunamadi."},
        {[](auto&, std::string& a, std::string&) { return a = "[1]", true; },
         "Guncelleme bilgisi beklenen formatta degil."},
    };
    for (const TCase& c : cases) {
        TUpdateInfo info;
        std::string error;
        EXPECT_FALSE(FetchUpdateInfo(c.Reader, info, error));
        EXPECT_EQ(error, c.Error);
    }
}

TEST(UpdateVersions, NewerThanTheProgramFile) {
    TTempDir dir;
    // A file without a marker counts as older than any non-blank version, while a blank announced
    // version is never newer.
    WriteAll(dir.File("prog"), ElfBytes(100, "1.2.3.4"));
    WriteAll(dir.File("plain"), "no marker");
    TUpdateInfo info;
    info.Version = "1.2.3.5";
    EXPECT_TRUE(IsNewerVersion(dir.File("prog"), info));
    info.Version = "1.2.3.4";
    EXPECT_FALSE(IsNewerVersion(dir.File("prog"), info));
    info.Version = "0.0.0.1";
    EXPECT_TRUE(IsNewerVersion(dir.File("plain"), info));
    info.Version = " ";
    EXPECT_FALSE(IsNewerVersion(dir.File("plain"), info));
}

TEST_F(UpdaterTest, DownloadKeepsOnlyWholeVerifiedPrograms) {
    Serve("/ok", 200, ElfBytes(70000, "2.0.0.0"));
    // This body starts with '<' rather than the ELF bytes, yet the expected error is the size one,
    // so the size floor is checked before the format.
    Serve("/html", 200, "<html>" + std::string(994, ' ')); // 1,000 bytes
    Serve("/missing", 404, "yok");
    // "MZ" plus 70000 bytes passes the size floor and fails only the ELF check.
    Serve("/windows", 200, "MZ" + std::string(70000, 'x'));
    FHttp.Server().Get("/redirect",
                       [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ok"); });
    FHttp.Server().Get("/partial", [](const httplib::Request&, httplib::Response& res) {
        // The declared length is 200000 bytes, but the provider stops after 100000, so the client
        // receives a short body and only the error prefix is fixed.
        res.set_content_provider(
            200000, "application/octet-stream", [](size_t offset, size_t, httplib::DataSink& sink) {
                if (offset >= 100000)
                    return false; // the connection drops half way
                std::string chunk = offset == 0 ? ElfBytes(50000, "2.0.0.0") : std::string(50000, 'y');
                sink.write(chunk.data(), chunk.size());
                return true;
            });
    });

    struct TCase {
        std::string Path;
        bool Ok;
        std::string Error;
    };
    std::vector<TCase> cases = {
        {"/ok", true, ""},
        {"/redirect", true, ""},
        {"/html", false, "Indirilen dosya cok kucuk, gecerli bir uygulama dosyasi degil."},
        {"/missing", false, "Indirme basarisiz (HTTP 404): " + FHttp.Url("/missing")},
        {"/windows", false, "Indirilen dosya gecerli bir Linux uygulamasi degil."},
        {"/partial", false, "Indirme hatasi: "},
    };
    std::string target = FConfig.File("updates/Vaultrix.download");
    for (const TCase& c : cases) {
        WriteAll(FConfig.File("stale"), "");
        std::string error;
        EXPECT_EQ(DownloadUpdateFile(FHttp.Url(c.Path), target, error), c.Ok) << c.Path;
        EXPECT_EQ(error.rfind(c.Error, 0), 0u) << c.Path << ": " << error;
        // The target exists exactly when the download succeeded, so a failed download leaves no
        // partial file at the target path.
        EXPECT_EQ(FileExists(target), c.Ok) << c.Path;
        if (c.Ok) {
            EXPECT_EQ(ReadAll(target), ElfBytes(70000, "2.0.0.0"));
        }
    }
    std::string error;
    // Nothing listens on port 1, so the connection is refused and the error has the same prefix as
    // the partial download.
    EXPECT_FALSE(DownloadUpdateFile("http://127.0.0.1:1/x", target, error));
    EXPECT_EQ(error.rfind("Indirme hatasi: ", 0), 0u) << error;
    EXPECT_FALSE(FileExists(target));
}

TEST_F(UpdaterTest, ReplaceKeepsOldFileAndGivesAFixedMode) {
    std::string program = FProgram.File("Vaultrix");
    WriteAll(program, "eski");
    chmod(program.c_str(), 0777);
    WriteAll(program + ".old", "daha eski");
    WriteAll(FConfig.File("new"), "yeni");
    std::string error;
    ASSERT_TRUE(ReplaceProgramFile(program, FConfig.File("new"), error)) << error;
    EXPECT_EQ(ReadAll(program), "yeni");
    EXPECT_EQ(ModeOf(program), 0755u); // never the mode the old file had
    // The existing .old is replaced by the contents of the program just replaced, and the new file
    // is moved rather than copied, so its source is gone afterwards.
    EXPECT_EQ(ReadAll(program + ".old"), "eski");
    EXPECT_FALSE(FileExists(FConfig.File("new")));

    // A stale .old that cannot be deleted: the current file gets a time-stamped .old name.
    unlink((program + ".old").c_str());
    // A non-empty directory named .old cannot be removed like a file, which forces the
    // time-stamped name.
    ASSERT_EQ(mkdir((program + ".old").c_str(), 0755), 0);
    WriteAll(program + ".old/inside", "");
    WriteAll(FConfig.File("new"), "en yeni");
    // yyyymmddhhnnss, taken around the call so that a run across midnight or New Year still fits.
    auto stampOf = [](TDateTime t) {
        const TDateTimeParts p = DecodeDateTime(t);
        return Format("%04d%02d%02d%02d%02d%02d", p.Year, p.Month, p.Day, p.Hour, p.Minute, p.Second);
    };
    const std::string earliest = stampOf(Now());
    ASSERT_TRUE(ReplaceProgramFile(program, FConfig.File("new"), error)) << error;
    const std::string latest = stampOf(Now());
    EXPECT_EQ(ReadAll(program), "en yeni");
    const std::string prefix = ExtractFileName(program) + ".";
    int stamped = 0;
    for (const auto& e : std::filesystem::directory_iterator(FProgram.Path())) {
        std::string name = e.path().filename();
        // A stamped name is the prefix, 14 digits and ".old". For example, "Vaultrix." +
        // "20260504105900" + ".old" is 9 + 14 + 4 = 27 characters. The digits are fixed-width, so
        // comparing them as strings orders them by time.
        const std::string stamp =
            name.size() == prefix.size() + 14 + 4 ? name.substr(prefix.size(), 14) : std::string();
        if (name.rfind(prefix, 0) == 0 && EndsText(".old", name) && stamp >= earliest && stamp <= latest) {
            ++stamped;
            EXPECT_EQ(ReadAll(e.path()), "yeni");
        }
    }
    EXPECT_EQ(stamped, 1);

    EXPECT_FALSE(ReplaceProgramFile(program, FConfig.File("yok"), error));
    // A missing new file fails the call with an error that names its path.
    EXPECT_EQ(error, "Yeni surum dosyasi bulunamadi: " + FConfig.File("yok"));
}

TEST_F(UpdaterTest, FailedPlacementNeverTouchesTheProgram) {
    std::string program = FProgram.File("VaultrixService");
    WriteAll(program, "calisan");
    // Something in the way of the staging copy beside the program.
    ASSERT_EQ(mkdir((program + ".update").c_str(), 0755), 0);
    WriteAll(program + ".update/x", "");
    WriteAll(FConfig.File("new"), "yeni");
    std::string error;
    // The staging copy cannot be created, so the call fails before the program is renamed and
    // before any .old file is made.
    EXPECT_FALSE(ReplaceProgramFile(program, FConfig.File("new"), error));
    EXPECT_EQ(error.rfind("Yeni dosya yerine tasinamadi: ", 0), 0u) << error;
    EXPECT_EQ(ReadAll(program), "calisan");
    EXPECT_FALSE(FileExists(program + ".old"));
}

TEST_F(UpdaterTest, DownloadAndReplaceLeavesNoDownloadBehind) {
    ServeSigned("/ok", ElfBytes(70000, "2.0.0.0"));
    // Both bodies are signed. The small one fails on size alone and leaves no .old file and no
    // download behind.
    ServeSigned("/html", std::string(1000, '<'));
    std::string program = FProgram.File("Vaultrix");
    WriteAll(program, ElfBytes(70000, "1.0.0.0"));
    std::string error;
    EXPECT_FALSE(DownloadAndReplace(FConfig.Path(), program, FHttp.Url("/html"), Signed("2.0"), error));
    EXPECT_EQ(error, "Indirilen dosya cok kucuk, gecerli bir uygulama dosyasi degil.");
    EXPECT_EQ(GetFileVersionText(program), "1.0.0.0");
    EXPECT_FALSE(FileExists(program + ".old"));
    EXPECT_FALSE(FileExists(FConfig.File("updates/Vaultrix.download")));

    ASSERT_TRUE(DownloadAndReplace(FConfig.Path(), program, FHttp.Url("/ok"), Signed("2.0"), error)) << error;
    EXPECT_EQ(GetFileVersionText(program), "2.0.0.0");
    EXPECT_EQ(GetFileVersionText(program + ".old"), "1.0.0.0");
    EXPECT_FALSE(FileExists(FConfig.File("updates/Vaultrix.download")));
}

TEST_F(UpdaterTest, OnlyASignedBuildOfTheAnnouncedVersionIsInstalled) {
    const std::string build = ElfBytes(70000, "2.0.0.0");
    const std::string signature = SignWithTestUpdateKey(build);
    std::atomic<int> okRequests{0};
    // This route answers both /ok and /ok.sig and counts every request; the last two cases use it
    // to show that nothing is fetched without a usable key.
    FHttp.Server().Get(R"(/ok(\.sig)?)", [&](const httplib::Request& req, httplib::Response& res) {
        ++okRequests;
        res.set_content(req.path == "/ok" ? build : signature, "application/octet-stream");
    });
    Serve("/unsigned", 200, build); // no /unsigned.sig: the server answers 404
    Serve("/empty-sig", 200, build);
    Serve("/empty-sig.sig", 200, "");
    Serve("/text-sig", 200, build);
    // Base64 text is longer than 64 bytes, so it fails the length check before any verification.
    Serve("/text-sig.sig", 200, Base64Encode(signature)); // only the 64 raw bytes are a signature
    Serve("/long-sig", 200, build);
    Serve("/long-sig.sig", 200, std::string(100000, 's'));
    Serve("/bad-sig", 200, build);
    // These 64 bytes have the right length, so they reach verification and fail there.
    Serve("/bad-sig.sig", 200, std::string(64, 'x'));
    Serve("/other-file", 200, build);
    Serve("/other-file.sig", 200, SignWithTestUpdateKey(ElfBytes(70000, "2.0.0.1")));
    Serve("/other-key", 200, build);
    Serve("/other-key.sig", 200, SignWithSeed("another-throw-away-test-seed-32b", build));
    ServeSigned("/older", ElfBytes(70000, "1.9.0.0")); // an older signed build offered as 2.0
    ServeSigned("/no-version", "\x7F"
                               "ELF" +
                                   std::string(70000, 'x'));
    // The file is signed and versioned correctly, and only the per-case ceiling of 200000 bytes
    // rejects it.
    ServeSigned("/huge", ElfBytes(300000, "2.0.0.0"));
    Serve("/endless.sig", 200, signature);
    // The chunked body never ends and declares no length, so the ceiling must be enforced while
    // reading.
    FHttp.Server().Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider(
            "application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
                std::string chunk = offset == 0 ? ElfBytes(65536, "2.0.0.0") : std::string(65536, 'y');
                return sink.write(chunk.data(), chunk.size()); // until the client hangs up
            });
    });

    struct TCase {
        std::string Path;
        std::string Key;
        long long MaxBytes;
        std::string Error; // the start of the message
    };
    const std::string key = kTestUpdatePublicKey;
    const std::string notSigned = "Guncelleme imzasi dogrulanamadi; dosya kurulmadi.";
    const std::string badFormat = "Guncelleme imzasi gecersiz: 64 baytlik Ed25519 imzasi bekleniyordu.";
    const std::vector<TCase> cases = {
        {"/unsigned", key, kMaxUpdateFileBytes,
         "Guncelleme imzasi indirilemedi (HTTP 404): " + FHttp.Url("/unsigned.sig")},
        {"/empty-sig", key, kMaxUpdateFileBytes, badFormat},
        {"/text-sig", key, kMaxUpdateFileBytes, badFormat},
        {"/long-sig", key, kMaxUpdateFileBytes, badFormat},
        {"/bad-sig", key, kMaxUpdateFileBytes, notSigned},
        {"/other-file", key, kMaxUpdateFileBytes, notSigned},
        {"/other-key", key, kMaxUpdateFileBytes, notSigned},
        {"/older", key, kMaxUpdateFileBytes,
         "Indirilen dosyanin surumu (1.9.0.0) guncelleme surumu (2.0) ile ayni degil."},
        {"/no-version", key, kMaxUpdateFileBytes,
         "Indirilen dosyanin surumu (yok) guncelleme surumu (2.0) ile ayni degil."},
        {"/huge", key, 200000, "Indirilen dosya cok buyuk: en fazla 200000 bayt kabul edilir."},
        {"/endless", key, 200000, "Indirilen dosya cok buyuk: en fazla 200000 bayt kabul edilir."},
        {"/ok", "", kMaxUpdateFileBytes,
         "Bu surume guncelleme imza anahtari derlenmemis; imzasiz guncelleme kurulmaz."},
        {"/ok", "bm90IGEga2V5", kMaxUpdateFileBytes,
         "Derlenmis guncelleme imza anahtari gecersiz; guncelleme kurulmadi."},
    };
    const std::string program = FProgram.File("Vaultrix");
    const std::string installed = ElfBytes(70000, "1.0.0.0");
    WriteAll(program, installed);
    // After every failed case, the program's contents and its 0750 mode must be unchanged.
    chmod(program.c_str(), 0750);
    for (const TCase& c : cases) {
        std::string error;
        EXPECT_FALSE(DownloadAndReplace(FConfig.Path(), program, FHttp.Url(c.Path),
                                        TUpdateRequirements{c.Key, "2.0", c.MaxBytes}, error))
            << c.Path;
        EXPECT_EQ(error.rfind(c.Error, 0), 0u) << c.Path << ": " << error;
        EXPECT_EQ(ReadAll(program), installed) << c.Path;
        EXPECT_EQ(ModeOf(program), 0750u) << c.Path;
        for (const char* leftover : {".old", ".update"})
            EXPECT_FALSE(FileExists(program + leftover)) << c.Path << leftover;
        EXPECT_FALSE(FileExists(FConfig.File("updates/Vaultrix.download"))) << c.Path;
    }
    // The two key cases use /ok, and no request reaches it, so the key is checked before anything
    // is fetched.
    EXPECT_EQ(okRequests.load(), 0); // without a usable key nothing is even downloaded
}

TEST_F(UpdaterTest, SignedUpdateReplacesALinkedProgramWithAFile0755) {
    // The program path is a link to a world-writable file of another owner.
    TTempDir elsewhere;
    const std::string target = elsewhere.File("Vaultrix-real");
    WriteAll(target, ElfBytes(70000, "1.0.0.0"));
    chmod(target.c_str(), 0777);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(target.c_str(), 65534, 65534), 0);
    }
    const std::string program = FProgram.File("Vaultrix");
    ASSERT_EQ(symlink(target.c_str(), program.c_str()), 0);

    ServeSigned("/ok", ElfBytes(70000, "2.0.0.0"));
    std::string error;
    ASSERT_TRUE(DownloadAndReplace(FConfig.Path(), program, FHttp.Url("/ok"), Signed("2.0"), error)) << error;

    struct stat st {};
    ASSERT_EQ(lstat(program.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)); // the link itself was replaced, not followed
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    if (root) {
        // When run as root, the new file belongs to uid 0 and gid 0, not to the owner of the old
        // file.
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
    }
    EXPECT_EQ(ReadAll(program), ElfBytes(70000, "2.0.0.0"));
    EXPECT_EQ(ReadAll(target), ElfBytes(70000, "1.0.0.0")); // what the link pointed at is untouched
    EXPECT_EQ(ModeOf(target), 0777u);
    // .old is the original link, renamed as it is, so it still points at the old target.
    EXPECT_EQ(std::filesystem::read_symlink(program + ".old"), target);
    EXPECT_FALSE(FileExists(FConfig.File("updates/Vaultrix.download")));
    // The updates folder, where downloads are staged, is created with mode 0700.
    EXPECT_EQ(ModeOf(FConfig.File("updates")), 0700u);

    // The old link goes at the next start like any .old file, whether or not it still points anywhere.
    unlink(target.c_str());
    CleanupOldProgramFiles(FProgram.Path());
    EXPECT_FALSE(std::filesystem::is_symlink(program + ".old"));
}

TEST_F(UpdaterTest, ALinkLeftAtTheDownloadPathIsNeverFollowed) {
    Serve("/ok", 200, ElfBytes(70000, "2.0.0.0"));
    TTempDir elsewhere;
    const std::string victim = elsewhere.File("shadow");
    WriteAll(victim, "kok:gizli\n");
    const std::string target = FConfig.File("updates/Vaultrix.download");
    ForceDirectories(FConfig.File("updates"));
    // A link planted at the download path must be replaced by a new file, never written through.
    ASSERT_EQ(symlink(victim.c_str(), target.c_str()), 0);
    std::string error;
    ASSERT_TRUE(DownloadUpdateFile(FHttp.Url("/ok"), target, error)) << error;
    EXPECT_EQ(ReadAll(victim), "kok:gizli\n");
    EXPECT_FALSE(std::filesystem::is_symlink(target));
    EXPECT_EQ(ReadAll(target), ElfBytes(70000, "2.0.0.0"));
}

TEST(UpdateFiles, CleanupRemovesOnlyOldFilesOfTheFolder) {
    TTempDir dir;
    // Only regular files at the top level whose names end exactly in ".old" are removed. x.older,
    // sub/y.old and the directory z.old remain, and a missing folder (checked last) is accepted
    // without error.
    for (const char* f : {"a.old", "Vaultrix.20260101120000.old", "x.older", "keep"})
        WriteAll(dir.File(f), "");
    mkdir(dir.File("sub").c_str(), 0755);
    WriteAll(dir.File("sub/y.old"), "");
    mkdir(dir.File("z.old").c_str(), 0755);
    CleanupOldProgramFiles(dir.Path());
    EXPECT_FALSE(FileExists(dir.File("a.old")));
    EXPECT_FALSE(FileExists(dir.File("Vaultrix.20260101120000.old")));
    EXPECT_TRUE(FileExists(dir.File("x.older")));
    EXPECT_TRUE(FileExists(dir.File("keep")));
    EXPECT_TRUE(FileExists(dir.File("sub/y.old")));
    EXPECT_TRUE(DirectoryExists(dir.File("z.old")));
    CleanupOldProgramFiles(dir.File("yok"));
}

TEST(UpdateFiles, DailyGatePerProgram) {
    TTempDir dir;
    // Worked example: 23:59 is marked. 600 minutes earlier is 13:59 on the same day, so no check
    // is due. One minute later is 00:00 on the next day, so a check is due again. Each program
    // name keeps its own date.
    TDateTime day = EncodeDateTime(2026, 5, 4, 23, 59, 0);
    EXPECT_TRUE(IsUpdateCheckDue(dir.Path(), "Service", day));
    MarkUpdateChecked(dir.Path(), "Service", day);
    EXPECT_FALSE(IsUpdateCheckDue(dir.Path(), "Service", IncMinute(day, -600)));
    EXPECT_TRUE(IsUpdateCheckDue(dir.Path(), "Control", day));
    EXPECT_TRUE(IsUpdateCheckDue(dir.Path(), "Service", IncMinute(day, 1)));
    EXPECT_NE(ReadAll(dir.File("update_state.ini")).find("[UpdateCheck]"), std::string::npos);
    EXPECT_NE(ReadAll(dir.File("update_state.ini")).find("Service=2026-05-04"), std::string::npos);
}

namespace {

// The service's update step on a program folder of its own with a fixed descriptor.
class ServiceUpdateStepTest : public UpdaterTest {
protected:
    // The lambdas read the fixture fields through this when they are called, so changes to FNow or
    // FDescriptor between steps take effect. UpdatePublicKey, however, is copied when Context() is
    // built. Restart always fills in an error message, which matters only when it returns false.
    TServiceUpdateContext Context() {
        TServiceUpdateContext c;
        c.ReadNode = [this](const std::string& path, std::string& answer, std::string&) {
            FReads.push_back(path);
            answer = FDescriptor;
            return true;
        };
        c.ConfigDir = FConfig.Path();
        c.ProgramDir = FProgram.Path();
        c.ServiceFile = FProgram.File("VaultrixService");
        c.Clock = [this] { return FNow; };
        c.Restart = [this](std::string& error) {
            ++FRestarts;
            error = "systemctl yok";
            return FRestartWorks;
        };
        c.UpdatePublicKey = FUpdateKey;
        return c;
    }
    std::string FDescriptor;
    std::vector<std::string> FReads;
    TDateTime FNow = EncodeDateTime(2026, 5, 4, 10, 0, 0);
    int FRestarts = 0;
    bool FRestartWorks = true;
    std::string FUpdateKey = kTestUpdatePublicKey;
};

} // namespace

TEST_F(ServiceUpdateStepTest, ReplacesBothProgramsAndRestartsOncePerDay) {
    ServeSigned("/service", ElfBytes(70000, "1.5.0.0"));
    ServeSigned("/control", ElfBytes(80000, "1.5.0.0"));
    WriteAll(FProgram.File("VaultrixService"), ElfBytes(70000, "1.4.0.0"));
    WriteAll(FProgram.File("Vaultrix"), ElfBytes(70000, "1.4.9.0"));
    FDescriptor = R"({"Version":"1.5","ServiceUrl":")" + FHttp.Url("/service") + R"(","ControlUrl":")" +
                  FHttp.Url("/control") + R"("})";
    int announced = 0;
    // The announcement callback must be called exactly once for the whole update.
    EXPECT_TRUE(RunServiceUpdateStep(Context(), [&] { ++announced; }));
    EXPECT_EQ(GetFileVersionText(FProgram.File("VaultrixService")), "1.5.0.0");
    EXPECT_EQ(GetFileVersionText(FProgram.File("Vaultrix")), "1.5.0.0");
    EXPECT_EQ(GetFileVersionText(FProgram.File("VaultrixService.old")), "1.4.0.0");
    EXPECT_EQ(announced, 1);
    EXPECT_EQ(FRestarts, 1);
    EXPECT_NE(Log().find("[INFO ] Kontrol uygulamasi 1.5 surumune guncellendi."), std::string::npos);
    EXPECT_NE(Log().find("[INFO ] Servis 1.5 surumune guncellendi, yeniden baslatiliyor."),
              std::string::npos);

    // The second tick of the day reads nothing.
    EXPECT_FALSE(RunServiceUpdateStep(Context(), [&] { ++announced; }));
    // A single recorded read shows that the daily gate stopped the second tick before any fetch.
    EXPECT_EQ(FReads.size(), 1u);
}

TEST_F(ServiceUpdateStepTest, FailuresAreLoggedAndNothingRestarts) {
    ServeSigned("/html", std::string(1000, '<'));
    WriteAll(FProgram.File("VaultrixService"), ElfBytes(70000, "1.4.0.0"));
    FDescriptor = R"({"Version":"1.5","ServiceUrl":")" + FHttp.Url("/html") + R"(","ControlUrl":")" +
                  FHttp.Url("/html") + R"("})";
    // FAIL inside the callback makes any announcement after a failed update an error.
    EXPECT_FALSE(RunServiceUpdateStep(Context(), [] { FAIL(); }));
    EXPECT_NE(Log().find("[WARN ] Servis guncellenemedi: Indirilen dosya cok kucuk"), std::string::npos);
    EXPECT_FALSE(FileExists(FProgram.File("Vaultrix"))); // an absent desktop program is not installed
    EXPECT_EQ(GetFileVersionText(FProgram.File("VaultrixService")), "1.4.0.0");
    EXPECT_EQ(FRestarts, 0);

    // The clock moves forward a day so the daily gate lets the next two steps read the descriptor.
    FNow = IncMinute(FNow, 24 * 60);
    FDescriptor = R"({"Version":"1.5","Aktif":"hayir"})";
    EXPECT_FALSE(RunServiceUpdateStep(Context(), {}));
    EXPECT_NE(Log().find("[INFO ] Uzaktan guncelleme devre disi (Enabled=false)."), std::string::npos);

    FNow = IncMinute(FNow, 24 * 60);
    FDescriptor = "null";
    EXPECT_FALSE(RunServiceUpdateStep(Context(), {}));
    EXPECT_NE(Log().find("[WARN ] Guncelleme kontrolu yapilamadi: Firebase'de AppUpdate dugumu bulunamadi."),
              std::string::npos);
}

TEST_F(ServiceUpdateStepTest, WithoutACompiledInKeyNothingIsInstalled) {
    ServeSigned("/service", ElfBytes(70000, "1.5.0.0"));
    WriteAll(FProgram.File("VaultrixService"), ElfBytes(70000, "1.4.0.0"));
    FDescriptor = R"({"Version":"1.5","ServiceUrl":")" + FHttp.Url("/service") + R"("})";
    // This must be set before Context() is built, because the key is copied into the context
    // there.
    FUpdateKey = "";
    EXPECT_FALSE(RunServiceUpdateStep(Context(), [] { FAIL(); }));
    EXPECT_NE(Log().find("[WARN ] Servis guncellenemedi: Bu surume guncelleme imza anahtari derlenmemis; "
                         "imzasiz guncelleme kurulmaz."),
              std::string::npos)
        << Log();
    EXPECT_EQ(GetFileVersionText(FProgram.File("VaultrixService")), "1.4.0.0");
    EXPECT_EQ(FRestarts, 0);
}

TEST_F(ServiceUpdateStepTest, RestartFailureIsWarned) {
    ServeSigned("/service", ElfBytes(70000, "1.5.0.0"));
    WriteAll(FProgram.File("VaultrixService"), ElfBytes(70000, "1.4.0.0"));
    FDescriptor = R"({"Version":"1.5","ServiceUrl":")" + FHttp.Url("/service") + R"("})";
    FRestartWorks = false;
    // The step still reports true: the program was replaced, and only the restart failed.
    EXPECT_TRUE(RunServiceUpdateStep(Context(), {}));
    EXPECT_NE(
        Log().find("[WARN ] Servis yeniden baslatma komutu verilemedi: systemctl yok. Yeni surum bir sonraki "
                   "servis baslangicinda devreye girecek."),
        std::string::npos);
}

TEST_F(UpdaterTest, RestartAsksSystemdWithoutWaiting) {
    // A stand-in systemctl that records its arguments.
    std::string fake = FProgram.File("systemctl");
    // The script writes a .tmp file and then renames it, so the polling loop below never reads a
    // half-written file.
    WriteAll(fake, "#!/bin/sh\necho \"$@\" > \"" + FProgram.File("args") + ".tmp\"\nmv \"" +
                       FProgram.File("args") + ".tmp\" \"" + FProgram.File("args") + "\"\n");
    chmod(fake.c_str(), 0755);
    TScopedEnv env("VAULTRIX_SYSTEMCTL", fake);
    std::string error;
    ASSERT_TRUE(RestartServiceDetached(error)) << error;
    // The restart does not wait for systemctl, so the test polls for up to 100 × 50 ms, about 5
    // seconds.
    for (int i = 0; i < 100 && !FileExists(FProgram.File("args")); ++i)
        usleep(50000);
    EXPECT_EQ(ReadAll(FProgram.File("args")), "--no-block restart VaultrixBackupService\n");

    // A systemctl path that does not exist must make the call fail with a non-empty error.
    TScopedEnv missing("VAULTRIX_SYSTEMCTL", FProgram.File("yok"));
    EXPECT_FALSE(RestartServiceDetached(error));
    EXPECT_FALSE(error.empty());
}
