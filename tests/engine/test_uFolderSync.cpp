#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <fcntl.h>
#include <sys/stat.h>

#include "drive/uGoogleAuth.h"
#include "drive/uGoogleDrive.h"
#include "engine/uBackupPolicyStore.h"
#include "engine/uFileHasher.h"
#include "engine/uFolderSync.h"
#include "engine/uHashCache.h"
#include "foundation/uContentCipher.h"
#include "platform/uErrors.h"
#include "foundation/uLogger.h"
#include "platform/uTextUtils.h"
#include "support/uScopedSettings.h"
#include "support/TestSupport.h"
#include "support/uEmulatorFixture.h"

using namespace vaultrix;
using namespace vaultrix::test;

namespace {

// Uploads at once in the folder runs of the test under way (every test runs with one and four).
int gConcurrency = 1;

class FolderSync : public ::testing::TestWithParam<int> {
protected:
  void SetUp() override { gConcurrency = GetParam(); }
  void TearDown() override { gConcurrency = 1; }
};

// One folder run's world: the emulator's Drive, a source folder, a plan folder
// on Drive.
class TFolderSyncWorld {
public:
  TFolderSyncWorld()
      : FAuth(kEmulatorClientId, kEmulatorClientSecret, 0, false),
        FDrive(FAuth) {
    TTokenData token;
    token.RefreshToken = kEmulatorRefreshToken;
    FAuth.SetTokenData(token);
    PlanFolder =
        FDrive.EnsureFolderPath(Emu.RootFolderId(), "Musteri/Belgeler");
    FDrive.ResetFolderCache();
    Plan.Name = "Belgeler";
    Plan.SourceFolder = Source.Path();
    std::filesystem::create_directories(Source.Path() + "/sub");
    WriteAll(Source.File("a.txt"), "alpha");
    WriteAll(Source.File("sub/b.txt"), "bravo");
  }
  // Content uploads since the request log was last cleared.
  int Uploads() {
    return Emu.CountRequests("POST", "/upload/") +
           Emu.CountRequests("PATCH", "/upload/");
  }
  // No policy unless a test installs one; whatever source the process had comes back.
  TScopedBackupPolicySource PolicySource{TBackupPolicySource{}};

  TFolderSyncContext Context() {
    TFolderSyncContext c;
    c.Drive = &FDrive;
    c.GetPlanDriveFolderID = [this](const TBackupPlan &) { return PlanFolder; };
    c.CheckUploadQuota = [](int64_t, std::string &) { return true; };
    c.CreateReadableCopy = [this](const std::string &, std::string &,
                                  std::string &message) {
      ++CopyAttempts;
      message = "CopyLockedFile.ps1 bulunamadi";
      return false;
    };
    c.DeleteReadableCopy = [](const std::string &) {};
    c.Report = [this](const TBackupPlan &, const std::string &stage,
                      const std::string &message, bool, const std::string &) {
      Reports.push_back(stage + "|" + message);
    };
    c.ProgressIntervalMs = 0;
    c.HashCacheDir = HashCacheDir;
    c.Concurrency = gConcurrency;
    c.HashCacheRacyWindowMs = 0;
    return c;
  }

  bool Run(std::string &message) {
    std::string path;
    TFolderSync sync(Context());
    const bool ok = sync.SyncFolderToDrive(Plan, path, message);
    EXPECT_EQ(path, Plan.SourceFolder);
    return ok;
  }

  // name -> (parent folder name, revision count) of the plan's files on Drive.
  std::map<std::string, std::pair<std::string, size_t>> DriveFiles() {
    std::map<std::string, std::pair<std::string, size_t>> out;
    std::map<std::string, std::string> folderNames;
    const TJson all = Emu.DriveFiles();
    for (const auto &f : all)
      folderNames[f.value("id", "")] = f.value("name", "");
    for (const auto &f : all) {
      if (f.value("mimeType", "") == kDriveFolderMimeType)
        continue;
      std::string parent;
      if (f.contains("parents") && !f["parents"].empty())
        parent = folderNames[f["parents"][0].get<std::string>()];
      out[f.value("name", "")] = {
          parent, f.contains("revisions") ? f["revisions"].size() : 0};
    }
    return out;
  }

  std::string CreateDriveFolder(const std::string &name) {
    return FDrive.CreateFolder(name, PlanFolder);
  }
  TGoogleDrive &Drive() { return FDrive; }

  TEmulatorFixture Emu;
  TTempDir Source;
  TBackupPlan Plan;
  std::string PlanFolder;
  std::vector<std::string> Reports;
  int CopyAttempts = 0;
  std::string HashCacheDir; // empty: no hash cache

private:
  TGoogleAuth FAuth;
  TGoogleDrive FDrive;
};

} // namespace

TEST_P(FolderSync, NewThenUnchangedThenRevision) {
  TScopedConfigDir config;
  TFolderSyncWorld w;
  // Folders match by exact name: "SUB" on Drive is not the source's "sub".
  ASSERT_FALSE(w.CreateDriveFolder("SUB").empty());
  std::string message;
  ASSERT_TRUE(w.Run(message)) << message;
  EXPECT_EQ(message,
            "2 dosya kontrol edildi: 2 yeni, 0 guncellendi, 0 degismemis.");
  auto files = w.DriveFiles();
  ASSERT_EQ(files.count("a.txt"), 1u);
  ASSERT_EQ(files.count("b.txt"), 1u);
  EXPECT_EQ(files["a.txt"].first, "Belgeler");
  EXPECT_EQ(files["b.txt"].first, "sub");

  w.Emu.ClearRequestLog();
  ASSERT_TRUE(w.Run(message)) << message;
  EXPECT_EQ(message,
            "2 dosya kontrol edildi: 0 yeni, 0 guncellendi, 2 degismemis.");
  EXPECT_EQ(w.Uploads(), 0);

  WriteAll(w.Source.File("a.txt"), "alpha, changed");
  ASSERT_TRUE(w.Run(message)) << message;
  EXPECT_EQ(message,
            "2 dosya kontrol edildi: 0 yeni, 1 guncellendi, 1 degismemis.");
  files = w.DriveFiles();
  EXPECT_EQ(files.size(), 2u) << "a new revision, not a second file";
  EXPECT_GE(files["a.txt"].second, 2u);
}

TEST_P(FolderSync, PolicyNarrowsTheListOrStopsTheRunBeforeAnyUpload) {
  TScopedConfigDir config;
  TFolderSyncWorld w;
  WriteAll(w.Source.File("scratch.tmp"), "t");
  WriteAll(w.Source.File("sub/c.doc"), "d");
  std::string policyId = "ofis";
  SetBackupPolicySource(
      {[](const std::string &path, std::string &body, std::string &) {
         body =
             path == "YedeklemePolitikalari/ofis"
                 ? R"({"Ad":"Ofis","DahilListesi":["*.txt"],"HaricListesi":["*.tmp"]})"
                 : "null";
         return true;
       },
       [&policyId](std::string &id, std::string &) {
         id = policyId;
         return true;
       }});
  std::string message;
  ASSERT_TRUE(w.Run(message)) << message;
  EXPECT_EQ(message,
            "2 dosya kontrol edildi: 2 yeni, 0 guncellendi, 0 degismemis.");
  const auto files = w.DriveFiles();
  EXPECT_EQ(files.size(), 2u);
  EXPECT_EQ(files.count("scratch.tmp") + files.count("c.doc"), 0u);

  // An assigned policy that cannot be read: the run fails and nothing is
  // uploaded.
  policyId = "silinmis";
  ResetBackupPolicyCache();
  WriteAll(w.Source.File("new.txt"), "n");
  w.Emu.ClearRequestLog();
  try {
    w.Run(message);
    FAIL() << "expected the run to fail";
  } catch (const EVaultrixError &e) {
    EXPECT_TRUE(
        StartsText("Hesaba atanan yedekleme politikasi okunamadi:", e.what()))
        << e.what();
  }
  EXPECT_EQ(w.Emu.CountRequests("POST", "/upload/"), 0);

  // A policy excluding everything: nothing to back up, still a success.
  policyId = "hepsi";
  SetBackupPolicySource(
      {[](const std::string &, std::string &body, std::string &) {
         body = R"({"Ad":"Hic","HaricListesi":{"1":"*"}})";
         return true;
       },
       [&policyId](std::string &id, std::string &) {
         id = policyId;
         return true;
       }});
  ASSERT_TRUE(w.Run(message));
  EXPECT_EQ(message, "Yedeklenecek dosya yok (klasor bos veya politika "
                     "filtreleri tum dosyalari disladi). "
                     "Drive tarafinda degisiklik yapilmadi.");
}

TEST_P(FolderSync, FileHeldOpenIsSkippedWhenNoCopyCanBeMade) {
  TScopedConfigDir config;
  InitLogger(config.Path());
  TFolderSyncWorld w;
  std::string message;
  ASSERT_TRUE(w.Run(message)) << message;
  WriteAll(w.Source.File("a.txt"), "alpha, changed while open");
  WriteAll(w.Source.File("sub/new.txt"), "new");
  const std::string held = w.Source.File("a.txt");
  bool ok = false;
  {
    TScopedFileHeldProbe probe(
        [held](const std::string &path) { return path == held; });
    ok = w.Run(message);
  }
  ASSERT_TRUE(ok) << message;
  EXPECT_EQ(message, "3 dosya kontrol edildi: 1 yeni, 0 guncellendi, 1 "
                     "degismemis. 1 dosya baska uygulama "
                     "tarafindan acik oldugu icin atildi.");
  EXPECT_EQ(w.CopyAttempts, 1);
  EXPECT_EQ(std::count_if(
                w.Reports.begin(), w.Reports.end(),
                [](const std::string &r) {
                  return StartsText("Klasor Upload|", r) &&
                         EndsText(" dosya acik oldugu icin atildi: a.txt", r);
                }),
            1);
  EXPECT_NE(ReadAll(config.File("log.txt"))
                .find("[WARN ] Dosya okunamadi, snapshot da basarisiz: a.txt | "
                      "CopyLockedFile.ps1 bulunamadi"),
            std::string::npos);
  EXPECT_EQ(w.DriveFiles().count("new.txt"), 1u);
}

TEST_P(FolderSync, ListsEachDriveFolderOnceAndFailsOnBadInput) {
  TScopedConfigDir config;
  TFolderSyncWorld w;
  for (int i = 0; i < 7; ++i)
    WriteAll(w.Source.File(Format("sub/f%d.txt", i)), Format("%d", i));
  w.Emu.SetPolicies({{"maxPageSize", 3}, {"shortPages", false}});
  std::string message;
  ASSERT_TRUE(w.Run(message)) << message;
  EXPECT_EQ(message,
            "9 dosya kontrol edildi: 9 yeni, 0 guncellendi, 0 degismemis.");
  w.Emu.ClearRequestLog();
  ASSERT_TRUE(w.Run(message)) << message;
  EXPECT_EQ(message,
            "9 dosya kontrol edildi: 0 yeni, 0 guncellendi, 9 degismemis.");
  // Plan folder: 1 page (it names sub too); sub: 3 pages of 3 (8 files); no look-ups.
  const int gets = w.Emu.CountRequests("GET", "/drive/v3/files");
  EXPECT_EQ(gets, 1 + 3) << w.Emu.RequestLog().dump();

  TBackupPlan blank = w.Plan;
  blank.SourceFolder = "  ";
  std::string path;
  TFolderSync sync(w.Context());
  EXPECT_THROW(
      {
        try {
          sync.SyncFolderToDrive(blank, path, message);
        } catch (const EVaultrixError &e) {
          EXPECT_STREQ(e.what(),
                       "Klasor yedegi icin kaynak klasor girilmemis.");
          throw;
        }
      },
      EVaultrixError);
  blank.SourceFolder = w.Source.File("yok");
  EXPECT_THROW(sync.SyncFolderToDrive(blank, path, message), EVaultrixError);
}

TEST_P(FolderSync, NamesThatDifferOnlyInCaseAreTwoFilesOnDrive) {
  TScopedConfigDir config;
  TFolderSyncWorld w;
  WriteAll(w.Source.File("A.txt"), "ALPHA, another file");
  std::string message;
  ASSERT_TRUE(w.Run(message)) << message;
  EXPECT_EQ(message,
            "3 dosya kontrol edildi: 3 yeni, 0 guncellendi, 0 degismemis.");
  std::map<std::string, std::string> md5ByName;
  for (const auto &f : w.Emu.DriveFiles())
    md5ByName[f.value("name", "")] = f.value("md5Checksum", "");
  EXPECT_EQ(md5ByName["a.txt"], HashFileMD5(w.Source.File("a.txt")));
  EXPECT_EQ(md5ByName["A.txt"], HashFileMD5(w.Source.File("A.txt")));

  // Neither overwrites the other on the next run.
  w.Emu.ClearRequestLog();
  ASSERT_TRUE(w.Run(message)) << message;
  EXPECT_EQ(message,
            "3 dosya kontrol edildi: 0 yeni, 0 guncellendi, 3 degismemis.");
  EXPECT_EQ(w.Uploads(), 0);
}

// One run with its log in the folder, as "ok|", "failed|" or "raised|" and the message (what a
// run as another user can hand back to the test).
static std::string RunLoggedTo(TFolderSyncWorld &w, const std::string &logDir) {
  InitLogger(logDir);
  std::string message;
  try {
    return std::string(w.Run(message) ? "ok|" : "failed|") + message;
  } catch (const std::exception &e) {
    return std::string("raised|") + e.what();
  }
}

TEST_P(FolderSync, AnUnreadableSubFolderIsSkippedAndCounted) {
  TScopedConfigDir config;
  TFolderSyncWorld w;
  // A local user who is not root: the plan's folder holds a folder only its
  // owner may read.
  std::filesystem::create_directories(w.Source.File("gizli/ic"));
  WriteAll(w.Source.File("gizli/ic/maas.xlsx"), "maas");
  namespace fs = std::filesystem;
  fs::permissions(w.Source.Path(), fs::perms::owner_all | fs::perms::group_read |
                                       fs::perms::group_exec |
                                       fs::perms::others_read |
                                       fs::perms::others_exec);
  TTempDir logDir;
  fs::permissions(logDir.Path(), fs::perms::all);
  fs::permissions(w.Source.File("gizli"), fs::perms::none);
  const auto run = [&w, &logDir] { return RunLoggedTo(w, logDir.Path()); };
  const std::string first = RunUnprivileged(run);
  fs::permissions(w.Source.File("gizli"), fs::perms::owner_all);
  EXPECT_EQ(first, "ok|2 dosya kontrol edildi: 2 yeni, 0 guncellendi, 0 "
                   "degismemis. 1 klasor okunamadigi icin atlandi.");
  EXPECT_NE(ReadAll(logDir.File("log.txt"))
                .find("[WARN ] Klasor okunamadi, atlandi: gizli | "),
            std::string::npos);
  const auto files = w.DriveFiles();
  EXPECT_EQ(files.count("a.txt") + files.count("b.txt"), 2u);
  EXPECT_EQ(files.count("maas.xlsx"), 0u);

  // Nothing readable at all: that is a failed run, not an empty folder.
  fs::remove(w.Source.File("a.txt"));
  fs::remove_all(w.Source.File("sub"));
  fs::permissions(w.Source.File("gizli"), fs::perms::none);
  const std::string second = RunUnprivileged(run);
  fs::permissions(w.Source.File("gizli"), fs::perms::owner_all);
  EXPECT_EQ(second, "raised|Kaynak klasordeki 1 alt klasor okunamadi, "
                    "okunabilen dosya yok: gizli");
}

TEST_P(FolderSync, NamesThatAreNotUtf8AreSkippedNotUploadedAgainEachRun) {
  TScopedConfigDir config;
  InitLogger(config.Path());
  TFolderSyncWorld w;
  WriteAll(w.Source.File("fatura-\xC5\x9F.txt"), "gecerli"); // valid: s-cedilla
  WriteAll(w.Source.File("eski-\xFD.txt"), "latin5 adi");     // a Latin-5 byte
  std::filesystem::create_directories(w.Source.File("ar\xFE iv"));
  WriteAll(w.Source.File("ar\xFE iv/x.txt"), "klasor adi bozuk");
  std::string message;
  ASSERT_TRUE(w.Run(message)) << message;
  EXPECT_EQ(message, "3 dosya kontrol edildi: 3 yeni, 0 guncellendi, 0 "
                     "degismemis. 2 dosyanin adi gecerli UTF-8 olmadigi icin "
                     "atlandi.");
  const std::string log = ReadAll(config.File("log.txt"));
  EXPECT_NE(log.find("Dosya adi gecerli UTF-8 degil, atlandi: eski-\\xFD.txt"),
            std::string::npos);
  EXPECT_NE(log.find("Dosya adi gecerli UTF-8 degil, atlandi: ar\\xFE iv/x.txt"),
            std::string::npos);
  EXPECT_EQ(w.DriveFiles().count("fatura-\xC5\x9F.txt"), 1u);

  w.Emu.ClearRequestLog();
  ASSERT_TRUE(w.Run(message)) << message;
  EXPECT_EQ(w.Uploads(), 0);
}

// A local user who may write into a backed-up folder plants links to what only
// root may read: nothing behind a link reaches Drive.
TEST_P(FolderSync, SymbolicLinksAreSkippedNamedAndCounted) {
  TScopedConfigDir config;
  InitLogger(config.Path());
  TFolderSyncWorld w;
  TTempDir outside;
  WriteAll(outside.File("shadow"), "root:gizli-ozet:19000");
  std::filesystem::create_directories(outside.File("etc"));
  WriteAll(outside.File("etc/passwd-copy"), "root:gizli-ozet:19000");
  namespace fs = std::filesystem;
  fs::create_symlink(outside.File("shadow"), w.Source.File("shadow"));
  fs::create_directory_symlink(outside.File("etc"), w.Source.File("sub/etc"));
  std::string message;
  ASSERT_TRUE(w.Run(message)) << message;
  EXPECT_EQ(message, "2 dosya kontrol edildi: 2 yeni, 0 guncellendi, 0 "
                     "degismemis. 2 sembolik baglanti atlandi.");
  const std::string log = ReadAll(config.File("log.txt"));
  EXPECT_NE(log.find("[WARN ] Sembolik baglanti atlandi: shadow"),
            std::string::npos);
  EXPECT_NE(log.find("[WARN ] Sembolik baglanti atlandi: sub/etc"),
            std::string::npos);
  const auto files = w.DriveFiles();
  EXPECT_EQ(files.size(), 2u);
  EXPECT_EQ(files.count("shadow") + files.count("passwd-copy") +
                files.count("etc"),
            0u);
  for (const auto &f : w.Emu.DriveFiles())
    EXPECT_NE(f.value("name", ""), "etc");
}

// The link is swapped in after the listing saw a plain file: at the first
// read (hash or size), just before the upload opens it, or as a folder on the
// way. What was listed is what is read, or the file is skipped.
TEST_P(FolderSync, AFileSwappedForALinkAfterListingIsNeverRead) {
  TScopedConfigDir config;
  InitLogger(config.Path());
  TFolderSyncWorld w;
  namespace fs = std::filesystem;
  TTempDir outside;
  const std::string secret = "root:gizli-ozet:19000";
  WriteAll(outside.File("shadow"), secret);
  WriteAll(outside.File("b.txt"), secret);
  WriteAll(w.Source.File("c.txt"), "charlie");
  std::string message;
  ASSERT_TRUE(w.Run(message)) << message; // a.txt, sub/b.txt, c.txt on Drive
  WriteAll(w.Source.File("c.txt"), "charlie, changed");
  WriteAll(w.Source.File("d.txt"), "delta, new");

  // In one step, as an attacker would: another upload thread may be reading it just then.
  const auto swapForLink = [&](const std::string &rel) {
    fs::create_symlink(outside.File("shadow"), w.Source.File(rel + ".link"));
    fs::rename(w.Source.File(rel + ".link"), w.Source.File(rel));
  };
  TFolderSyncContext c = w.Context();
  c.ApplyPolicy = [&](const TBackupPlan &, std::vector<std::string> &) {
    // Between listing and the first read.
    swapForLink("a.txt");
    fs::rename(w.Source.File("sub"), w.Source.File("sub-eski"));
    fs::create_directory_symlink(outside.Path(), w.Source.File("sub"));
  };
  // Between the size read and the upload's own open.
  std::mutex swapLock;
  c.CheckUploadQuota = [&](int64_t, std::string &) {
    std::lock_guard<std::mutex> lock(swapLock);
    for (const char *rel : {"c.txt", "d.txt"})
      if (!fs::is_symlink(w.Source.File(rel)))
        swapForLink(rel);
    return true;
  };
  std::string path;
  TFolderSync sync(c);
  ASSERT_TRUE(sync.SyncFolderToDrive(w.Plan, path, message)) << message;
  EXPECT_EQ(message, "0 dosya kontrol edildi: 0 yeni, 0 guncellendi, 0 "
                     "degismemis. 4 dosya listelendikten sonra degistigi "
                     "icin atlandi.");
  for (const auto &f : w.Emu.DriveFiles())
    EXPECT_NE(f.value("md5Checksum", ""), HashFileMD5(outside.File("shadow")))
        << f.dump();
  EXPECT_EQ(w.DriveFiles().count("d.txt"), 0u);
  const std::string log = ReadAll(config.File("log.txt"));
  for (const char *rel : {"a.txt", "sub/b.txt", "c.txt", "d.txt"})
    EXPECT_NE(log.find(std::string("[WARN ] Dosya listelendikten sonra "
                                   "degisti, guvenli degil, atlandi: ") +
                       rel),
              std::string::npos)
        << rel << "\n" << log;
  EXPECT_EQ(w.CopyAttempts, 0);
}

// On Linux a file "held by another program" is, in practice, one the service may not open: a
// local user's file closed to everyone else. It is skipped and named, the rest goes up.
TEST_P(FolderSync, AFileTheServiceMayNotReadIsSkippedLikeAHeldOne) {
  TScopedConfigDir config;
  TFolderSyncWorld w;
  namespace fs = std::filesystem;
  WriteAll(w.Source.File("sub/kapali.xlsx"), "kimse okuyamaz");
  fs::permissions(w.Source.Path(), fs::perms::owner_all | fs::perms::group_read |
                                       fs::perms::group_exec |
                                       fs::perms::others_read |
                                       fs::perms::others_exec);
  fs::permissions(w.Source.File("sub"), fs::perms::owner_all |
                                            fs::perms::others_read |
                                            fs::perms::others_exec);
  fs::permissions(w.Source.File("sub/kapali.xlsx"), fs::perms::none);
  for (const char *name : {"a.txt", "sub/b.txt"})
    fs::permissions(w.Source.File(name),
                    fs::perms::owner_read | fs::perms::owner_write |
                        fs::perms::others_read);
  TTempDir logDir;
  fs::permissions(logDir.Path(), fs::perms::all);
  const std::string result =
      RunUnprivileged([&w, &logDir] { return RunLoggedTo(w, logDir.Path()); });
  fs::permissions(w.Source.File("sub/kapali.xlsx"), fs::perms::owner_all);
  EXPECT_EQ(result, "ok|3 dosya kontrol edildi: 2 yeni, 0 guncellendi, 0 "
                    "degismemis. 1 dosya baska uygulama tarafindan acik "
                    "oldugu icin atildi.");
  const auto files = w.DriveFiles();
  EXPECT_EQ(files.count("a.txt") + files.count("b.txt"), 2u);
  EXPECT_EQ(files.count("kapali.xlsx"), 0u);
  EXPECT_NE(ReadAll(logDir.File("log.txt")).find("kapali.xlsx"),
            std::string::npos);
}

namespace {

TJson DriveFileNamed(TFolderSyncWorld &w, const std::string &name) {
  for (const auto &f : w.Emu.DriveFiles())
    if (f.value("name", "") == name)
      return f;
  return TJson();
}

} // namespace

// A file Drive refuses every time (413), early in the listing, no longer keeps
// every later file from being backed up: they go, and the run fails naming it.
TEST_P(FolderSync, AFileDriveRefusesIsNamedWhileTheOthersGo) {
  TScopedConfigDir config;
  InitLogger(config.Path());
  TFolderSyncWorld w;
  WriteAll(w.Source.File("c.txt"), "charlie");
  WriteAll(w.Source.File("sub/d.txt"), "delta");
  std::string message;
  ASSERT_TRUE(w.Run(message)) << message;
  const std::string refusedId = DriveFileNamed(w, "a.txt").value("id", "");
  ASSERT_FALSE(refusedId.empty());
  for (const char *rel : {"a.txt", "sub/b.txt", "c.txt", "sub/d.txt"})
    WriteAll(w.Source.File(rel), std::string(rel) + " changed");
  WriteAll(w.Source.File("sub/e.txt"), "echo");
  w.Emu.InjectFault({{"kind", "status"},
                     {"status", 413},
                     {"count", 1000},
                     {"method", "PATCH"},
                     {"path", "/upload/drive/v3/files/" + refusedId}});
  EXPECT_FALSE(w.Run(message));
  EXPECT_EQ(message, "1 dosya yuklenemedi: a.txt. 4 dosya kontrol edildi: 1 "
                     "yeni, 3 guncellendi, 0 degismemis.");
  for (const char *name : {"b.txt", "c.txt", "d.txt"})
    EXPECT_EQ(DriveFileNamed(w, name).value("md5Checksum", ""),
              HashFileMD5(w.Source.File(name[0] == 'c' ? name
                                                       : std::string("sub/") + name)))
        << name;
  EXPECT_EQ(w.DriveFiles().count("e.txt"), 1u);
  EXPECT_NE(DriveFileNamed(w, "a.txt").value("md5Checksum", ""),
            HashFileMD5(w.Source.File("a.txt")));
  EXPECT_NE(ReadAll(config.File("log.txt"))
                .find("Dosya yuklenemedi, diger dosyalarla devam ediliyor: "
                      "Drive dosya guncelleme basarisiz: a.txt"),
            std::string::npos);

  // Once Drive takes it again, the next run mends it.
  w.Emu.Admin("DELETE", "faults");
  ASSERT_TRUE(w.Run(message)) << message;
  EXPECT_EQ(message,
            "5 dosya kontrol edildi: 0 yeni, 1 guncellendi, 4 degismemis.");
}

// A full Drive still ends the run at the first refusal: every later file
// would be refused too.
TEST_P(FolderSync, AFullDriveEndsTheRunAtOnce) {
  TScopedConfigDir config;
  TFolderSyncWorld w;
  for (int i = 0; i < 6; ++i)
    WriteAll(w.Source.File(Format("f%d.txt", i)), std::string(1000, 'x'));
  w.Emu.SetQuota(500);
  w.Emu.ClearRequestLog();
  std::string message;
  try {
    w.Run(message);
    FAIL() << "expected the run to end: " << message;
  } catch (const EVaultrixError &e) {
    EXPECT_TRUE(StartsText("Kota yetersiz: ", e.what())) << e.what();
  }
  const int uploads = w.Emu.CountRequests("POST", "/upload/");
  EXPECT_GE(uploads, 1);
  EXPECT_LE(uploads, GetParam()) << "only the uploads already under way";
}

namespace {

// Rewrites a file in place with other bytes of the same size and gives it its
// old modification time back: only the change time (in nanoseconds) tells.
void ChangeKeepingSizeAndMtime(const std::string &path, const std::string &bytes) {
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_EQ(static_cast<size_t>(before.st_size), bytes.size());
  FILE *f = std::fopen(path.c_str(), "r+");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  ASSERT_EQ(after.st_ino, before.st_ino);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

} // namespace

// Unchanged files are not opened again; a change that keeps size and
// modification time is still seen; a cache that is damaged, another plan's, or
// set aside by the plan never saves a read.
TEST_P(FolderSync, TheHashCacheSkipsOnlyFilesThatAreSurelyUnchanged) {
  TScopedConfigDir config;
  TFolderSyncWorld w;
  w.HashCacheDir = config.Path();
  w.Plan.ID = "plan-a";
  std::vector<std::string> opened;
  TScopedFileHeldProbe probe([&opened](const std::string &path) {
    opened.push_back(path);
    return false;
  });
  std::string message;
  ASSERT_TRUE(w.Run(message)) << message;
  const std::string cacheFile =
      THashCache::PathFor(config.Path(), w.Plan.ID);
  ASSERT_TRUE(std::filesystem::exists(cacheFile));
  EXPECT_EQ(ReadAll(cacheFile).find("alpha"), std::string::npos);

  opened.clear();
  ASSERT_TRUE(w.Run(message)) << message;
  EXPECT_EQ(message,
            "2 dosya kontrol edildi: 0 yeni, 0 guncellendi, 2 degismemis.");
  EXPECT_TRUE(opened.empty()) << opened.front();

  ChangeKeepingSizeAndMtime(w.Source.File("a.txt"), "ALPHA");
  opened.clear();
  ASSERT_TRUE(w.Run(message)) << message;
  EXPECT_EQ(message,
            "2 dosya kontrol edildi: 0 yeni, 1 guncellendi, 1 degismemis.");
  EXPECT_EQ(DriveFileNamed(w, "a.txt").value("md5Checksum", ""),
            HashFileMD5(w.Source.File("a.txt")));

  // Each case: the cache as it is after a good run, then spoilt; a.txt is
  // then changed (same size, same mtime) and must be sent.
  struct TCase {
    const char *Name;
    std::function<void(TBackupPlan &)> Spoil;
  };
  const std::string stored = ReadAll(cacheFile);
  const std::vector<TCase> cases = {
      {"entry made to match the changed file, seal not",
       [&](TBackupPlan &) {
         THashCacheStat now;
         ASSERT_TRUE(ReadHashCacheStat(w.Source.File("a.txt"), now));
         std::string text = ReadAll(cacheFile);
         const size_t line = text.find("\ta.txt\n");
         const size_t start = text.rfind('\n', line) + 1;
         const std::string md5 = text.substr(line - 32, 32);
         text.replace(start, line - start,
                      Format("%lld\t%lld\t%llu\t%lld\t",
                             (long long)now.Size, (long long)now.MtimeNs,
                             (unsigned long long)now.Inode,
                             (long long)now.CtimeNs) +
                          md5);
         WriteAll(cacheFile, text);
       }},
      {"another plan's cache",
       [&](TBackupPlan &plan) {
         WriteAll(THashCache::PathFor(config.Path(), "plan-b"), stored);
         plan.ID = "plan-b";
       }},
      {"the plan asks for every file to be read",
       [&](TBackupPlan &plan) { plan.AlwaysRehash = true; }},
  };
  int round = 0;
  for (const TCase &c : cases) {
    SCOPED_TRACE(c.Name);
    WriteAll(cacheFile, stored);
    ChangeKeepingSizeAndMtime(w.Source.File("a.txt"), Format("alp%da", ++round));
    TBackupPlan plan = w.Plan;
    c.Spoil(w.Plan);
    opened.clear();
    ASSERT_TRUE(w.Run(message)) << message;
    w.Plan = plan;
    EXPECT_EQ(DriveFileNamed(w, "a.txt").value("md5Checksum", ""),
              HashFileMD5(w.Source.File("a.txt")));
    EXPECT_GE(opened.size(), 2u) << "both files read again";
  }
}

// Slow round trips, lost answers and refusals while several uploads run: each
// folder and each file still ends up on Drive once, as a serial run leaves it.
TEST_P(FolderSync, EachFolderAndFileIsMadeOnceWhateverTheNetworkDoes) {
  TScopedConfigDir config;
  TFolderSyncWorld w;
  for (int d = 0; d < 3; ++d)
    for (int i = 0; i < 4; ++i) {
      std::filesystem::create_directories(w.Source.File(Format("k%d/alt", d)));
      WriteAll(w.Source.File(Format("k%d/alt/f%d.txt", d, i)),
               Format("dosya %d %d", d, i));
      WriteAll(w.Source.File(Format("k%d/f%d.txt", d, i)), Format("%d", i));
    }
  w.Emu.Admin("POST", "latency", {{"ms", 20}});
  w.Emu.InjectFault({{"kind", "dropAnswer"},
                     {"count", 3},
                     {"method", "POST"},
                     {"path", "/upload/drive/v3/files"}});
  w.Emu.InjectFault({{"kind", "status"},
                     {"status", 503},
                     {"count", 3},
                     {"method", "POST"},
                     {"path", "/upload/drive/v3/files"}});
  w.Emu.InjectFault({{"kind", "status"},
                     {"status", 429},
                     {"count", 2},
                     {"method", "GET"},
                     {"path", "/drive/v3/files"}});
  std::string message;
  ASSERT_TRUE(w.Run(message)) << message;
  EXPECT_EQ(message,
            "26 dosya kontrol edildi: 26 yeni, 0 guncellendi, 0 degismemis.");
  std::map<std::pair<std::string, std::string>, int> byParentAndName;
  int files = 0, altFolders = 0;
  for (const auto &f : w.Emu.DriveFiles()) {
    const std::string parent =
        f.contains("parents") && !f["parents"].empty()
            ? f["parents"][0].get<std::string>()
            : std::string();
    const auto key = std::make_pair(parent, f.value("name", ""));
    EXPECT_EQ(++byParentAndName[key], 1) << f.dump();
    if (f.value("mimeType", "") != kDriveFolderMimeType)
      ++files;
    else if (f.value("name", "") == "alt")
      ++altFolders;
  }
  EXPECT_EQ(files, 26);
  EXPECT_EQ(altFolders, 3);

  w.Emu.Admin("DELETE", "latency");
  w.Emu.ClearRequestLog();
  ASSERT_TRUE(w.Run(message)) << message;
  EXPECT_EQ(message,
            "26 dosya kontrol edildi: 0 yeni, 0 guncellendi, 26 degismemis.");
  EXPECT_EQ(w.Emu.CountRequests("POST", "") + w.Emu.CountRequests("PATCH", ""), 0);
}

// A file deleted between the listing and its turn (a temporary file) is
// skipped and counted; it no longer ends the run.
TEST_P(FolderSync, AFileDeletedAfterListingIsSkipped) {
  TScopedConfigDir config;
  TFolderSyncWorld w;
  std::string message;
  ASSERT_TRUE(w.Run(message)) << message;
  WriteAll(w.Source.File("sub/b.txt"), "bravo, changed");
  WriteAll(w.Source.File("gecici.tmp"), "t");
  TFolderSyncContext c = w.Context();
  c.ApplyPolicy = [&](const TBackupPlan &, std::vector<std::string> &) {
    std::filesystem::remove(w.Source.File("a.txt"));      // on Drive already
    std::filesystem::remove(w.Source.File("gecici.tmp")); // new
  };
  std::string path;
  TFolderSync sync(c);
  ASSERT_TRUE(sync.SyncFolderToDrive(w.Plan, path, message)) << message;
  EXPECT_EQ(message, "1 dosya kontrol edildi: 0 yeni, 1 guncellendi, 0 "
                     "degismemis. 2 dosya listelendikten sonra degistigi "
                     "icin atlandi.");
}

// An encrypting account compares keyed digests of the plain content: files that
// went up in clear before go again encrypted, an unchanged re-run sends and reads
// nothing, and Drive never holds a plain MD5 of a file (it would let anyone with
// the pool's tokens confirm a guessed content).
TEST_P(FolderSync, AnEncryptingAccountComparesKeyedDigestsNeverPlainMd5) {
  TScopedConfigDir config;
  TFolderSyncWorld w;
  w.HashCacheDir = config.Path();
  w.Plan.ID = "plan-a";
  std::string message;
  ASSERT_TRUE(w.Run(message)) << message; // in clear, before encryption
  const auto key = TContentKey::Generate();
  w.Drive().SetContentKey(key, true);
  ASSERT_TRUE(w.Run(message)) << message;
  EXPECT_EQ(message,
            "2 dosya kontrol edildi: 0 yeni, 2 guncellendi, 0 degismemis.");
  const auto checkDrive = [&] {
    for (const char *rel : {"a.txt", "sub/b.txt"}) {
      SCOPED_TRACE(rel);
      const TJson f = DriveFileNamed(w, ExtractFileName(rel));
      EXPECT_EQ(f["appProperties"].value("vaultrixDigest", ""),
                HashFileContentDigest(w.Source.File(rel), *key));
      EXPECT_NE(f.value("md5Checksum", ""),
                HashFileMD5(w.Source.File(rel)));
    }
  };
  checkDrive();
  const std::string cacheFile = THashCache::PathFor(config.Path(), w.Plan.ID);
  EXPECT_NE(ReadAll(cacheFile).find(KeyedDigestKind(key->KeyIDHex())),
            std::string::npos);

  std::vector<std::string> opened;
  TScopedFileHeldProbe probe([&opened](const std::string &path) {
    opened.push_back(path);
    return false;
  });
  w.Emu.ClearRequestLog();
  ASSERT_TRUE(w.Run(message)) << message;
  EXPECT_EQ(message,
            "2 dosya kontrol edildi: 0 yeni, 0 guncellendi, 2 degismemis.");
  EXPECT_EQ(w.Uploads(), 0);
  EXPECT_TRUE(opened.empty()) << opened.front();

  WriteAll(w.Source.File("a.txt"), "alpha, changed");
  WriteAll(w.Source.File("c.txt"), "charlie");
  ASSERT_TRUE(w.Run(message)) << message;
  EXPECT_EQ(message,
            "3 dosya kontrol edildi: 1 yeni, 1 guncellendi, 1 degismemis.");
  checkDrive();
  EXPECT_EQ(DriveFileNamed(w, "c.txt")["appProperties"].value("vaultrixDigest", ""),
            HashFileContentDigest(w.Source.File("c.txt"), *key));

  // Another key: its digests are no match for the first key's, cached or on Drive.
  const auto other = TContentKey::Generate();
  w.Drive().SetContentKey(other, true);
  ASSERT_TRUE(w.Run(message)) << message;
  EXPECT_EQ(message,
            "3 dosya kontrol edildi: 0 yeni, 3 guncellendi, 0 degismemis.");
}

// The quota guard is asked for what goes up: a new file's encrypted size, and for a new revision
// what the encrypted file grows by over the one on Drive.
TEST_P(FolderSync, AnEncryptingAccountAsksTheQuotaForEncryptedSizes) {
  TScopedConfigDir config;
  TFolderSyncWorld w;
  w.HashCacheDir = config.Path();
  w.Plan.ID = "plan-a";
  w.Drive().SetContentKey(TContentKey::Generate(), true);
  std::mutex askedLock;
  std::vector<int64_t> asked;
  TFolderSyncContext c = w.Context();
  c.CheckUploadQuota = [&](int64_t bytes, std::string &) {
    std::lock_guard<std::mutex> lock(askedLock);
    asked.push_back(bytes);
    return true;
  };
  const auto run = [&] {
    asked.clear();
    std::string path, message;
    TFolderSync sync(c);
    EXPECT_TRUE(sync.SyncFolderToDrive(w.Plan, path, message)) << message;
    std::sort(asked.begin(), asked.end());
    return asked;
  };
  EXPECT_EQ(run(), (std::vector<int64_t>{EncryptedSize(5), EncryptedSize(5)}));
  WriteAll(w.Source.File("a.txt"), "alpha, changed");
  EXPECT_EQ(run(), std::vector<int64_t>{EncryptedSize(14) - EncryptedSize(5)});
}

INSTANTIATE_TEST_SUITE_P(Concurrency, FolderSync, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int> &info) {
                           return info.param == 1 ? std::string("Serial")
                                                  : "Parallel" + std::to_string(info.param);
                         });
