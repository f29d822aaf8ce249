// The Drive client against the cloud emulator: folders, listings, downloads, revisions, quota.
#include <gtest/gtest.h>

#include "drive/DriveTestEnv.h"
#include "platform/uTextUtils.h"
#include "support/uLocalHttpServer.h"

using namespace vaultrix;
using namespace vaultrix::test;

TEST(GoogleDrive, FolderPathsAreCreatedOnceAndServedFromTheCache) {
    TDriveTestEnv env;
    const std::string root = env.RootId();
    // Leading, trailing and backslash separators are accepted. Each level is cached under
    // "parent|path so far", so two levels give two entries.
    std::string b = env.Drive.EnsureFolderPath(root, "\\Yedekler\\O'Brien\\");
    ASSERT_FALSE(b.empty());
    const auto& cache = env.Drive.FolderCache();
    ASSERT_EQ(cache.size(), 2u);
    EXPECT_TRUE(cache.count(root + "|Yedekler"));
    EXPECT_EQ(cache.at(root + "|Yedekler/O'Brien"), b);

    env.Emu.ClearRequestLog();
    // The same path written with forward slashes and no outer separators is served from the cache.
    EXPECT_EQ(env.Drive.EnsureFolderPath(root, "Yedekler/O'Brien"), b);
    EXPECT_EQ(env.Emu.RequestLog().size(), 0u); // no request at all

    // After a reset the folders are found again, not created twice.
    env.Drive.ResetFolderCache();
    // Empty segments from "//" are skipped. With the cache cleared, each of the two levels is
    // found by one listing and nothing is created.
    EXPECT_EQ(env.Drive.EnsureFolderPath(root, "/Yedekler//O'Brien"), b);
    EXPECT_EQ(env.CountRequests("POST", "/drive/v3/files"), 0);
    EXPECT_EQ(env.CountRequests("GET", "/drive/v3/files"), 2);

    // Drive may match names ignoring case; the client takes only the exact name.
    std::string lower = env.Drive.EnsureFolderPath(root, "yedekler");
    ASSERT_FALSE(lower.empty());
    // "yedekler" gets a new folder of its own, and looking up "Yedekler" still returns the
    // original.
    EXPECT_NE(lower, cache.at(root + "|Yedekler"));
    EXPECT_EQ(env.Drive.FindSubFolder(root, "Yedekler"), cache.at(root + "|Yedekler"));
}

TEST(GoogleDrive, ListingsFollowEveryPage) {
    // The emulator pages at most three items, with short pages enabled, so all nine entries arrive
    // only if every next page is followed.
    TDriveTestEnv env(TJson{{"policies", {{"maxPageSize", 3}, {"shortPages", true}}}});
    const std::string folder = env.Drive.EnsureFolderPath(env.RootId(), "Sayfa");
    const std::string sub = env.Drive.CreateFolder("a.bin", folder); // a folder named like a file
    ASSERT_FALSE(sub.empty());
    std::vector<std::string> names;
    for (int i = 0; i < 8; ++i) {
        std::string name = "f" + std::to_string(i) + ".bin";
        ASSERT_FALSE(env.UploadBytes(name, std::string(10 + i, 'x'), folder).FileID.empty());
        names.push_back(name);
    }
    ASSERT_FALSE(env.UploadBytes("a.bin", std::string(5, 'y'), sub).FileID.empty());

    env.Emu.ClearRequestLog();
    auto files = env.Drive.ListFiles(folder);
    // Nine entries are the eight files plus the subfolder, which the listing includes.
    EXPECT_EQ(files.size(), 9u);
    EXPECT_GE(env.CountRequests("GET", "/drive/v3/files"), 3);
    int found = 0;
    for (const auto& f : files)
        for (const auto& n : names)
            if (f.Name == n)
                ++found;
    EXPECT_EQ(found, 8);

    // The size descends into subfolders. The eight files of 10..17 bytes make 108, and the 5 bytes
    // inside "a.bin" bring it to 113.
    EXPECT_EQ(env.Drive.GetFolderSize(folder), (10 + 11 + 12 + 13 + 14 + 15 + 16 + 17) + 5);
    // File search ignores case ("F3.bin" finds "f3.bin") but skips folders, so "A.BIN" matches
    // nothing.
    TDriveFileInfo a = env.Drive.FindFileInFolder(folder, "A.BIN");
    EXPECT_TRUE(a.FileID.empty()); // only the folder carries that name here
    TDriveFileInfo f3 = env.Drive.FindFileInFolder(folder, "F3.bin");
    EXPECT_EQ(f3.Size, 13);
    // MD5 is the hex digest of the uploaded content, and a modification time is filled in.
    EXPECT_EQ(f3.MD5, Md5Hex(std::string(13, 'x')));
    EXPECT_GT(f3.ModifiedTime, 0);
}

TEST(GoogleDrive, DownloadsReplaceTheTargetOnlyWhenComplete) {
    TDriveTestEnv env;
    const std::string content = RandomBytes(300000);
    TDriveFileInfo up = env.UploadBytes("veri.bak", content, env.RootId());
    ASSERT_FALSE(up.FileID.empty());

    // The nested target directories do not exist yet, and the download still lands there.
    const std::string dest = env.Dir.File("inen/alt/veri.bak");
    int64_t reported = -1;
    // Progress never reports more than the total, and the last call reports all 300000 bytes.
    EXPECT_TRUE(env.Drive.DownloadFile(up.FileID, dest, [&](int64_t done, int64_t total) {
        EXPECT_LE(done, total);
        EXPECT_EQ(total, 300000);
        reported = done;
    }));
    EXPECT_EQ(ReadAll(dest), content);
    EXPECT_EQ(reported, 300000);
    // No ".part" file is left beside the finished target.
    EXPECT_FALSE(FileExists(dest + ".part"));

    // A failed download leaves the existing file alone and no partial file behind.
    WriteAll(dest, "eski");
    EXPECT_FALSE(env.Drive.DownloadFile("yok-boyle-bir-dosya", dest));
    EXPECT_EQ(ReadAll(dest), "eski");
    EXPECT_FALSE(FileExists(dest + ".part"));

    TDriveFileInfo meta = env.Drive.GetFileMetadata(up.FileID);
    EXPECT_EQ(meta.Name, "veri.bak");
    EXPECT_EQ(meta.Size, 300000);
    EXPECT_TRUE(env.Drive.GetFileMetadata("yok").FileID.empty());

    EXPECT_TRUE(env.Drive.DeleteFile(up.FileID));
    // A second delete of the same ID fails because the file is already gone.
    EXPECT_FALSE(env.Drive.DeleteFile(up.FileID));
}

TEST(GoogleDrive, RevisionsAreListedPinnedAndDownloadedByteIdentical) {
    TDriveTestEnv env;
    // Three different random contents let each revision be recognised by its MD5 alone.
    const std::string v1 = RandomBytes(1000), v2 = RandomBytes(2000), v3 = RandomBytes(6 * 1048576 + 7);
    TDriveFileInfo up = env.UploadBytes("db.bak", v1, env.RootId());
    ASSERT_FALSE(up.FileID.empty());
    WriteAll(env.Dir.File("db.bak"), v2);
    ASSERT_EQ(env.Drive.UpdateFileContent(up.FileID, env.Dir.File("db.bak")).MD5, Md5Hex(v2));
    WriteAll(env.Dir.File("db.bak"), v3);
    TDriveFileInfo third = env.Drive.UpdateFileContent(up.FileID, env.Dir.File("db.bak"));
    ASSERT_EQ(third.MD5, Md5Hex(v3));
    // Updating the content keeps the same file ID.
    EXPECT_EQ(third.FileID, up.FileID);

    auto revs = env.Drive.ListFileRevisions(up.FileID);
    ASSERT_GE(revs.size(), 2u);
    const TDriveRevisionInfo* first = nullptr;
    // Revision IDs are chosen by Drive, so the first version is found by its content hash.
    for (const auto& r : revs)
        if (r.MD5 == Md5Hex(v1))
            first = &r;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->Size, 1000);
    // The old revision is pinned before it is downloaded; its bytes must then match v1 exactly.
    EXPECT_TRUE(env.Drive.SetRevisionKeepForever(up.FileID, first->RevisionID, true));
    const std::string dest = env.Dir.File("rev1.bak");
    EXPECT_TRUE(env.Drive.DownloadFileRevision(up.FileID, first->RevisionID, dest));
    EXPECT_EQ(ReadAll(dest), v1);
    bool pinned = false;
    for (const auto& r : env.Drive.ListFileRevisions(up.FileID))
        if (r.RevisionID == first->RevisionID)
            pinned = r.KeepForever;
    EXPECT_TRUE(pinned);

    EXPECT_TRUE(env.Drive.DownloadFile(up.FileID, env.Dir.File("head.bak")));
    EXPECT_EQ(ReadAll(env.Dir.File("head.bak")), v3);
    // A blank file ID throws instead of returning false. An empty revision ID for pinning, or an
    // unknown file for listing, gives false or an empty list.
    EXPECT_THROW(env.Drive.DownloadFileRevision(" ", "1", dest), EVaultrixError);
    EXPECT_FALSE(env.Drive.SetRevisionKeepForever(up.FileID, "", true));
    EXPECT_TRUE(env.Drive.ListFileRevisions("yok").empty());
}

TEST(GoogleDrive, TheHeadIsTheNamedRevisionOrElseTheNewestListed) {
    // Builds a revision with only its ID, time and pin set.
    auto rev = [](const char* id, double time, bool keep) {
        TDriveRevisionInfo r;
        r.RevisionID = id;
        r.ModifiedTime = time;
        r.KeepForever = keep;
        return r;
    };
    const struct {
        const char* Head;
        std::vector<TDriveRevisionInfo> Revisions;
        std::vector<bool> Downloadable;
    } cases[] = {
        {"", {rev("a", 1, false), rev("b", 2, false), rev("c", 3, false)}, {false, false, true}},
        {"", {rev("c", 3, false), rev("a", 1, true), rev("b", 2, false)}, {true, true, false}},
        {"", {rev("a", 2, false), rev("b", 2, false)}, {false, true}}, // equal times: the last listed
        {"b", {rev("a", 1, false), rev("b", 2, false), rev("c", 3, false)}, {false, true, false}},
        {"", {}, {}},
    };
    // A pinned revision is downloadable. The head is also downloadable: the named one when a head
    // ID is given, otherwise the newest by ModifiedTime, with the later listed one winning on
    // equal times. For example, with c (time 3) listed first, a pinned and b neither, the marks
    // are {true, true, false}.
    for (const auto& c : cases) {
        auto revisions = c.Revisions;
        MarkDownloadableRevisions(revisions, c.Head);
        std::vector<bool> marks;
        for (const auto& r : revisions)
            marks.push_back(r.Downloadable);
        EXPECT_EQ(marks, c.Downloadable) << "head " << c.Head << ", " << c.Revisions.size() << " revisions";
    }
}

// Drive hands out only the head and the pinned revisions: the listing says which, and any other
// is refused before its content is asked for, also when its pin went after it was listed.
TEST(GoogleDrive, OnlyTheHeadAndPinnedRevisionsComeDownEvenWhenAPinGoesAfterTheListing) {
    TDriveTestEnv env;
    const std::string contents[] = {"bir", "iki daha uzun", "uc"};
    const TDriveFileInfo up = env.UploadBytes("db.bak", contents[0], env.RootId());
    ASSERT_FALSE(up.FileID.empty());
    for (int i = 1; i < 3; ++i) {
        WriteAll(env.Dir.File("db.bak"), contents[i]);
        ASSERT_FALSE(env.Drive.UpdateFileContent(up.FileID, env.Dir.File("db.bak")).FileID.empty());
    }
    auto revisions = env.Drive.ListFileRevisions(up.FileID);
    ASSERT_EQ(revisions.size(), 3u);
    ASSERT_TRUE(env.Drive.SetRevisionKeepForever(up.FileID, revisions[0].RevisionID, true));
    revisions = env.Drive.ListFileRevisions(up.FileID);
    ASSERT_EQ(revisions.size(), 3u);
    std::vector<bool> marks;
    for (const auto& r : revisions)
        marks.push_back(r.Downloadable);
    // The listing is oldest first. Pinning the oldest makes it downloadable next to the newest
    // (the head), and the middle one is not: {true, false, true}.
    EXPECT_EQ(marks, (std::vector<bool>{true, false, true}));

    env.Emu.ClearRequestLog();
    for (int i = 0; i < 3; ++i) {
        const std::string dest = env.Dir.File("rev" + std::to_string(i) + ".bak");
        // The middle revision fails with the not-downloadable flag and leaves neither target nor
        // ".part". The others come down with their own content.
        const bool ok = env.Drive.DownloadFileRevision(up.FileID, revisions[i].RevisionID, dest);
        EXPECT_EQ(ok, i != 1) << i;
        EXPECT_EQ(env.Drive.LastErrorIsRevisionNotDownloadable(), i == 1) << i;
        EXPECT_EQ(FileExists(dest), i != 1) << i;
        EXPECT_FALSE(FileExists(dest + ".part")) << i;
        if (ok)
            EXPECT_EQ(ReadAll(dest), contents[i]);
    }
    EXPECT_EQ(env.Drive.LastError().Message, std::string()); // the last one came down
    // No request for the middle revision asked for its content with alt=media.
    for (const auto& r : env.Emu.RequestLog())
        if (JsonTextMember(r, "path").find(revisions[1].RevisionID) != std::string::npos)
            EXPECT_EQ(JsonTextMember(r, "query").find("alt=media"), std::string::npos) << r.dump();

    // Unlucky: another program takes the pin away after the listing. A file already under the
    // chosen name stays as it was.
    ASSERT_TRUE(env.Drive.SetRevisionKeepForever(up.FileID, revisions[0].RevisionID, false));
    const std::string dest = env.Dir.File("sonra.bak");
    WriteAll(dest, "yerel dosya");
    // Downloading with the stale listing is still refused with the fixed text, and the existing
    // file is left untouched.
    EXPECT_FALSE(env.Drive.DownloadFileRevision(up.FileID, revisions[0].RevisionID, dest));
    EXPECT_TRUE(env.Drive.LastErrorIsRevisionNotDownloadable());
    EXPECT_EQ(env.Drive.LastError().Message, kRevisionNotDownloadableText);
    EXPECT_EQ(ReadAll(dest), "yerel dosya");
    EXPECT_FALSE(FileExists(dest + ".part"));
}

// When Drive itself refuses the transfer (the pin went between the check and the request), the
// client reports the same clear failure and leaves nothing behind.
TEST(GoogleDrive, DrivesRefusalOfARevisionIsTheClearFailureAndLeavesNoFile) {
    TScopedConfigDir config;
    InitLogger(config.Path());
    TTempDir dir;
    TLocalHttpServer server;
    int mediaRequests = 0;
    // Metadata requests answer with a pinned 10-byte revision, so the client's own check passes,
    // while every alt=media request gets Drive's 403 refusal.
    server.Server().Get(R"(/drive/v3/files/f1/revisions/r1)", [&](const httplib::Request& req,
                                                                  httplib::Response& res) {
        if (req.get_param_value("alt") != "media") {
            res.set_content(R"({"size":"10","keepForever":true})", "application/json");
            return;
        }
        ++mediaRequests;
        res.status = 403;
        res.set_content(
            R"({"error":{"code":403,"message":"This revision cannot be downloaded by the authenticated user.","errors":[{"domain":"global","reason":"forbidden","message":"This revision cannot be downloaded by the authenticated user."}]}})",
            "application/json");
    });
    TScopedEnv api("VAULTRIX_GOOGLE_API_URL", server.BaseUrl());
    TGoogleAuth auth{kEmulatorClientId, kEmulatorClientSecret, 8080, false};
    GiveFreshAccessToken(auth);
    TGoogleDrive drive{auth};
    drive.SetSleepHook([](int) {});

    const std::string dest = dir.File("geri.bak");
    EXPECT_FALSE(drive.DownloadFileRevision("f1", "r1", dest));
    EXPECT_TRUE(drive.LastErrorIsRevisionNotDownloadable());
    // The 403 status is kept, but the message becomes the fixed not-downloadable text.
    EXPECT_EQ(drive.LastError().Status, 403);
    EXPECT_EQ(drive.LastError().Message, kRevisionNotDownloadableText);
    EXPECT_FALSE(FileExists(dest));
    EXPECT_FALSE(FileExists(dest + ".part"));
    EXPECT_EQ(mediaRequests, 1); // a refusal is not tried again
}

TEST(GoogleDrive, StorageQuotaIsReadAndEnforced) {
    TDriveTestEnv env;
    // Against a 4 MB limit, 1000 bytes fit. Once those are used, another 4 MB would exceed it.
    env.Emu.SetQuota(4 * 1048576);
    TDriveStorageQuota q;
    ASSERT_TRUE(env.Drive.GetStorageQuota(q));
    EXPECT_EQ(q.LimitBytes, 4 * 1048576);
    ASSERT_FALSE(env.UploadBytes("small.bin", std::string(1000, 'a'), env.RootId()).FileID.empty());
    ASSERT_TRUE(env.Drive.GetStorageQuota(q));
    EXPECT_GE(q.UsedInDriveBytes, 1000);
    // Over the limit: Drive answers 403 storageQuotaExceeded and the upload reports failure.
    EXPECT_TRUE(env.UploadBytes("big.bin", std::string(4 * 1048576, 'b'), env.RootId()).FileID.empty());
    EXPECT_NE(env.Log().find("Drive upload hatasi"), std::string::npos);
}

TEST(GoogleDrive, RejectedTokenIsRefreshedOnceAndTheCacheRewritten) {
    TDriveTestEnv env;
    const std::string before = env.Auth.TokenData().AccessToken;
    env.Emu.InjectFault({{"kind", "expireAccessTokens"}});
    // The local clock still trusts the token; the 401 makes the client refresh and repeat.
    TDriveStorageQuota q;
    EXPECT_TRUE(env.Drive.GetStorageQuota(q));
    // The 401 led to a refresh, so the access token changed, and the new one was written to the
    // token cache that is reread below.
    EXPECT_NE(env.Auth.TokenData().AccessToken, before);
    TGoogleAuth reread(kEmulatorClientId, kEmulatorClientSecret, 8080, false);
    reread.LoadTokens(env.TokenPath());
    EXPECT_EQ(reread.TokenData().AccessToken, env.Auth.TokenData().AccessToken);
    EXPECT_FALSE(reread.TokenData().IsExpired());

    // The same in the middle of a one-request upload: the body is sent again with the new token.
    env.Emu.InjectFault({{"kind", "expireAccessTokens"}});
    const std::string bytes = RandomBytes(4096);
    // The matching MD5 shows the body arrived whole on the resend.
    EXPECT_EQ(env.UploadBytes("sonra.bin", bytes, env.RootId()).MD5, Md5Hex(bytes));

    // Without a working refresh token the 401 stays a failure.
    env.Emu.InjectFault({{"kind", "revokeRefreshToken"}, {"refreshToken", kEmulatorRefreshToken}});
    env.Emu.InjectFault({{"kind", "expireAccessTokens"}});
    EXPECT_FALSE(env.Drive.GetStorageQuota(q));
    EXPECT_TRUE(env.Drive.ListFiles(env.RootId()).empty());
}

TEST(GoogleDrive, InteractiveAuthorisationWithPastedAddress) {
    TDriveTestEnv env;
    // Port 53682 appears in the redirect address checked below.
    TGoogleAuth auth(kEmulatorClientId, kEmulatorClientSecret, 53682, false);
    std::string redirect;
    TGoogleAuthHooks hooks;
    // The hook plays the browser: it fetches the authorization address without following redirects
    // and keeps the Location header, which the next hook hands back as the pasted address.
    hooks.OpenBrowser = [&](const std::string& url) {
        // The emulator approves at once and redirects to the loopback address no one listens on.
        THttpClient browser;
        browser.SetFollowRedirects(false);
        THttpResponse r = browser.Get(url);
        redirect = r.Header("Location");
        return r.Status == 302 || r.Status == 303;
    };
    hooks.AskRedirectAddress = [&](const std::string&) { return redirect; };
    auth.SetHooks(hooks);
    ASSERT_TRUE(auth.Authenticate());
    // The pasted address is the loopback callback on the chosen port. Authenticate takes the code
    // from it and exchanges it for both tokens.
    EXPECT_EQ(redirect.rfind("http://localhost:53682/callback?", 0), 0u) << redirect;
    EXPECT_FALSE(auth.TokenData().AccessToken.empty());
    EXPECT_FALSE(auth.TokenData().RefreshToken.empty());
    EXPECT_FALSE(auth.TokenData().IsExpired());
    TGoogleDrive drive(auth);
    TDriveStorageQuota q;
    EXPECT_TRUE(drive.GetStorageQuota(q));

    // The code is single use: pasting the same address again fails with Google's error.
    hooks.OpenBrowser = [](const std::string&) { return false; };
    auth.SetHooks(hooks);
    EXPECT_FALSE(auth.Authenticate());
    EXPECT_NE(env.Log().find("OAuth hata: invalid_grant"), std::string::npos);
}

// Temporary answers of the metadata calls are tried again; a create or delete whose answer was
// lost is not repeated blindly; a failed look-up never passes for "not there".
TEST(GoogleDrive, MetadataCallsOutlastTemporaryFaultsAndLostAnswers) {
    struct TCase {
        const char* Name;
        std::vector<TJson> Faults;
        // Runs the call on a Drive holding the folder "Var" (ID `existing`) in the root; true when
        // it reports success.
        std::function<bool(TDriveTestEnv&, const std::string& root, const std::string& existing)> Call;
        bool Succeeds;
        int VarFolders;             // folders named "Var" in the root afterwards
        int YeniFolders;            // folders named "Yeni" in the root afterwards
        long long FirstWaitMs = -1; // when set: the first retry wait
    };
    // Makes a call that ensures a folder named `name` in the root; it succeeds when an ID comes
    // back.
    auto ensure = [](const char* name) {
        return [name](TDriveTestEnv& env, const std::string& root, const std::string&) {
            return !env.Drive.EnsureFolderPath(root, name).empty();
        };
    };
    // A single 503 on the folder look-up. lookupForever repeats it six times, more than the client
    // retries.
    TJson lookup503 = {{"kind", "status"}, {"status", 503}, {"method", "GET"}, {"path", "/drive/v3/files"}};
    TJson lookupForever = lookup503;
    lookupForever["count"] = 6;
    // With dropAnswer the emulator applies the request, but the client gets no answer.
    TJson lostCreate = {{"kind", "dropAnswer"}, {"method", "POST"}, {"path", "/drive/v3/files"}};
    TJson lostDelete = {{"kind", "dropAnswer"}, {"method", "DELETE"}, {"path", "/drive/v3/files/"}};
    // After a lost create answer the client looks again, finds the folder and succeeds with
    // exactly one "Yeni". A 429 first waits 1000 ms, or the 2000 ms that retryAfter asks for. A
    // 403 userRateLimitExceeded is retried like the others.
    const std::vector<TCase> cases = {
        {"503 on the look-up", {lookup503}, ensure("Var"), true, 1, 0},
        {"look-up failing every try", {lookupForever}, ensure("Var"), false, 1, 0},
        {"lost answer of a create", {lostCreate}, ensure("Yeni"), true, 1, 1},
        {"lost create answer, look-up failing after it",
         {lostCreate, lookupForever},
         [](TDriveTestEnv& env, const std::string& root, const std::string&) {
             try {
                 // CreateFolder alone either returns an ID or throws.
                 return !env.Drive.CreateFolder("Yeni", root).empty();
             } catch (const EVaultrixError&) {
                 return false; // not knowing whether it was made, it is not made again
             }
         },
         false,
         1,
         1},
        {"429 on the create",
         {{{"kind", "status"}, {"status", 429}, {"method", "POST"}, {"path", "/drive/v3/files"}}},
         ensure("Yeni"),
         true,
         1,
         1,
         1000},
        {"429 asking for 2 s",
         {{{"kind", "status"},
           {"status", 429},
           {"method", "GET"},
           {"path", "/drive/v3/files"},
           {"retryAfter", 2}}},
         ensure("Var"),
         true,
         1,
         0,
         2000},
        {"403 rate limit on the look-up",
         {{{"kind", "status"},
           {"status", 403},
           {"reason", "userRateLimitExceeded"},
           {"method", "GET"},
           {"path", "/drive/v3/files"}}},
         ensure("Var"),
         true,
         1,
         0,
         1000},
        {"lost answer of a delete",
         {lostDelete},
         [](TDriveTestEnv& env, const std::string&, const std::string& existing) {
             // The folder was deleted but the answer was lost; the delete is still reported as
             // done, and no "Var" remains.
             return env.Drive.DeleteFile(existing);
         },
         true,
         0,
         0},
        {"500 on the quota",
         {{{"kind", "status"}, {"status", 500}, {"method", "GET"}, {"path", "/drive/v3/about"}}},
         [](TDriveTestEnv& env, const std::string&, const std::string&) {
             TDriveStorageQuota q;
             return env.Drive.GetStorageQuota(q);
         },
         true,
         1,
         0},
        {"size of a folder whose listing fails",
         {lookupForever},
         [](TDriveTestEnv& env, const std::string& root, const std::string&) {
             // TryGetFolderSize reports failure rather than a size of zero when the listing cannot
             // be read.
             int64_t size = 0;
             return env.Drive.TryGetFolderSize(root, size);
         },
         false,
         1,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case gets a fresh emulator holding only the folder "Var" in the root.
        TDriveTestEnv env;
        const std::string root = env.RootId();
        const std::string existing = env.Drive.CreateFolder("Var", root);
        ASSERT_FALSE(existing.empty());
        for (const auto& f : c.Faults)
            env.Emu.InjectFault(f);
        EXPECT_EQ(c.Call(env, root, existing), c.Succeeds);
        int var = 0, yeni = 0;
        for (const auto& f : env.Emu.DriveFiles()) {
            var += f.value("name", "") == "Var";
            yeni += f.value("name", "") == "Yeni";
        }
        EXPECT_EQ(var, c.VarFolders);
        EXPECT_EQ(yeni, c.YeniFolders);
        EXPECT_EQ(env.Emu.Admin("GET", "faults").size(), 0u); // every fault was met
        if (c.FirstWaitMs >= 0) {
            ASSERT_FALSE(env.Sleeps.empty());
            // The first recorded sleep shows the backoff chosen for the first retry.
            EXPECT_EQ(env.Sleeps.front(), c.FirstWaitMs);
        }
    }
}

// A root folder inside a shared drive works only when every files call says the program
// understands shared drives, and listings ask for their items.
TEST(GoogleDrive, EveryFilesCallUnderstandsSharedDrives) {
    TDriveTestEnv env;
    // A two-level path makes the client list before creating, which supplies listing requests for
    // the count below.
    const std::string folder = env.Drive.EnsureFolderPath(env.RootId(), "Ortak/Yedek");
    ASSERT_FALSE(folder.empty());
    const TDriveFileInfo small = env.UploadBytes("kucuk.bin", "kucuk", folder);
    ASSERT_FALSE(small.FileID.empty());
    // One tiny file and one of 5 MB plus one byte (5 × 1048576 + 1).
    ASSERT_FALSE(env.UploadBytes("buyuk.bin", RandomBytes(5242881), folder).FileID.empty());
    WriteAll(env.Dir.File("kucuk.bin"), "yeni");
    ASSERT_FALSE(env.Drive.UpdateFileContent(small.FileID, env.Dir.File("kucuk.bin")).FileID.empty());
    EXPECT_EQ(env.Drive.GetFileMetadata(small.FileID).Name, "kucuk.bin");
    EXPECT_TRUE(env.Drive.DownloadFile(small.FileID, env.Dir.File("geri.bin")));
    EXPECT_EQ(env.Drive.ListFiles(folder).size(), 2u);
    EXPECT_TRUE(env.Drive.DeleteFile(small.FileID));

    int lists = 0, others = 0;
    for (const auto& r : env.Emu.RequestLog()) {
        const std::string path = JsonTextMember(r, "path"), query = JsonTextMember(r, "query");
        // Only calls to the files and upload endpoints are checked.
        const bool files = StartsText("/drive/v3/files", path) || StartsText("/upload/drive/v3/files", path);
        // Revisions take no such parameter; a session address is used as Drive gave it.
        if (!files || path.find("/revisions") != std::string::npos ||
            query.find("upload_id=") != std::string::npos)
            continue;
        SCOPED_TRACE(JsonTextMember(r, "method") + " " + path + "?" + query);
        // Every remaining call carries supportsAllDrives=true, and GET listings also carry
        // includeItemsFromAllDrives=true.
        EXPECT_NE(query.find("supportsAllDrives=true"), std::string::npos);
        if (path == "/drive/v3/files" && JsonTextMember(r, "method") == "GET") {
            EXPECT_NE(query.find("includeItemsFromAllDrives=true"), std::string::npos);
            ++lists;
        } else {
            ++others;
        }
    }
    // At least three listings and seven other files calls show that the checks covered the whole
    // sequence.
    EXPECT_GE(lists, 3);
    EXPECT_GE(others, 7);
}

// A server that lists a small file and then sends without end (a hostile or broken peer) fills
// neither the disk nor the memory: the download stops at the listed size and is not repeated.
TEST(GoogleDrive, DownloadStopsAtTheListedSize) {
    TScopedConfigDir config;
    InitLogger(config.Path());
    TTempDir dir;
    TLocalHttpServer server;
    int mediaRequests = 0;
    // Metadata lists the file at 1000 bytes, while the media request streams 64 KB blocks without
    // end.
    server.Server().Get(
        R"(/drive/v3/files/([^/]+))", [&](const httplib::Request& req, httplib::Response& res) {
            if (req.get_param_value("alt") != "media") {
                res.set_content(R"({"size":"1000"})", "application/json");
                return;
            }
            ++mediaRequests;
            res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
                const std::string block(65536, 'z');
                return sink.write(block.data(), block.size());
            });
        });
    TScopedEnv api("VAULTRIX_GOOGLE_API_URL", server.BaseUrl());
    TGoogleAuth auth{kEmulatorClientId, kEmulatorClientSecret, 8080, false};
    GiveFreshAccessToken(auth);
    TGoogleDrive drive{auth};
    drive.SetSleepHook([](int) {});

    const std::string dest = dir.File("veri.bak");
    WriteAll(dest, "eski");
    // The download fails once more than the listed 1000 bytes arrive. The old file stays, no
    // ".part" remains, and only one media request was made.
    EXPECT_FALSE(drive.DownloadFile("f1", dest));
    EXPECT_EQ(ReadAll(dest), "eski");
    EXPECT_FALSE(FileExists(dest + ".part"));
    EXPECT_EQ(mediaRequests, 1);
}
