// The emulator's Drive metadata API: folders, listing with q and paging, fields, about,
// downloads, deletion and revisions.
#include "drive/uGoogleDrive.h"
#include "platform/uCrypto.h"
#include "tools/emulator/EmulatorTestUtil.h"

namespace vaultrix::test {
namespace {

using DriveMetaTest = EmulatorTest;

const std::string kFolderMime = "application/vnd.google-apps.folder";

// Backslashes are escaped before quotes. In the other order, the backslash added in front of each
// quote would be doubled again. Example: O'Brien\2024 becomes O\'Brien\\2024.
std::string FindFolderQuery(const std::string& parent, const std::string& name) {
    std::string escaped = ReplaceAll(ReplaceAll(name, "\\", "\\\\"), "'", "\\'");
    return "'" + parent + "' in parents and name='" + escaped + "' and mimeType='" + kFolderMime +
           "' and trashed=false";
}

TEST_F(DriveMetaTest, NestedFoldersAreFoundByNameAndParent) {
    std::string a = CreateFolder("Backups");
    std::string b = CreateFolder("O'Brien\\2024", a);
    // A third folder with the same name, under b, which the lookup by root as parent must not
    // return.
    CreateFolder("Backups", b); // same name elsewhere does not match

    // "root" is used as the parent alias here, while created folders without a parent hang under
    // the real root.
    auto r = Drive("GET", "/drive/v3/files?fields=files(id,name)&q=" + Q(FindFolderQuery("root", "Backups")));
    ASSERT_EQ(r.Status, 200) << r.Body;
    ASSERT_EQ(r.Json()["files"].size(), 1u);
    EXPECT_EQ(r.Json()["files"][0]["id"], a);

    // The name with a quote and a backslash has to round-trip through the escaping and come back
    // unchanged.
    r = Drive("GET", "/drive/v3/files?fields=files(id,name)&q=" + Q(FindFolderQuery(a, "O'Brien\\2024")));
    ASSERT_EQ(r.Json()["files"].size(), 1u);
    EXPECT_EQ(r.Json()["files"][0]["id"], b);
    EXPECT_EQ(r.Json()["files"][0]["name"], "O'Brien\\2024");

    // Names compare without case, as reported of the real service.
    r = Drive("GET", "/drive/v3/files?fields=files(id)&q=" + Q(FindFolderQuery("root", "backups")));
    EXPECT_EQ(r.Json()["files"].size(), 1u);

    // A missing parent is a 404 on create.
    auto missing = Drive("POST", "/drive/v3/files",
                         TJson({{"name", "x"}, {"mimeType", kFolderMime}, {"parents", {"nope"}}}).dump());
    // Creating under a parent id that does not exist gives 404 with the reason notFound.
    EXPECT_EQ(missing.Status, 404);
    EXPECT_EQ(missing.Json()["error"]["errors"][0]["reason"], "notFound");
}

TEST_F(DriveMetaTest, FieldsSelectAndValidate) {
    TJson file = UploadSmall("data.bin", "hello");
    auto plain = Drive("GET", "/drive/v3/files/" + file["id"].get<std::string>());
    ASSERT_EQ(plain.Status, 200);
    TJson j = plain.Json();
    // Without a fields mask, a single-file get returns only the default four keys.
    EXPECT_EQ(j.size(), 4u) << j.dump(); // kind, id, name, mimeType only
    EXPECT_FALSE(j.contains("size"));

    auto chosen =
        Drive("GET", "/drive/v3/files/" + file["id"].get<std::string>() +
                         "?fields=id,size,md5Checksum,parents,modifiedTime,headRevisionId,quotaBytesUsed");
    j = chosen.Json();
    EXPECT_EQ(j["size"], "5"); // 64-bit numbers travel as strings
    EXPECT_EQ(j["quotaBytesUsed"], "5");
    EXPECT_EQ(j["md5Checksum"], Md5Hex("hello"));
    EXPECT_EQ(j["parents"][0], Emu->RootFolderId()); // the real root ID, never the alias
    EXPECT_NE(j["modifiedTime"].get<std::string>().find('Z'), std::string::npos);

    // Three rejected masks: a misspelled field, the list-only files(...) form on a single get, and
    // a trailing comma.
    for (const char* bad : {"id,sizee", "files(id)", "id,"}) {
        auto r = Drive("GET", "/drive/v3/files/" + file["id"].get<std::string>() + "?fields=" + Q(bad));
        EXPECT_EQ(r.Status, 400) << bad;
    }
    auto listBad = Drive("GET", "/drive/v3/files?fields=" + Q("files(id,bogus)"));
    EXPECT_EQ(listBad.Status, 400);
    // The error names the bad field by its full path, files/bogus.
    EXPECT_NE(listBad.Json()["error"]["message"].get<std::string>().find("files/bogus"), std::string::npos);

    // Folders have neither size nor checksum.
    std::string folder = CreateFolder("F");
    // Even with the wildcard mask, a folder has no size or checksum.
    j = Drive("GET", "/drive/v3/files/" + folder + "?fields=*").Json();
    EXPECT_FALSE(j.contains("size"));
    EXPECT_FALSE(j.contains("md5Checksum"));
}

TEST_F(DriveMetaTest, AboutNeedsFieldsAndReportsQuotaAsStrings) {
    // About refuses a request that has no fields mask.
    EXPECT_EQ(Drive("GET", "/drive/v3/about").Status, 400);
    auto unlimited = Drive("GET", "/drive/v3/about?fields=" +
                                      Q("storageQuota(limit,usage,usageInDrive,usageInDriveTrash)"));
    ASSERT_EQ(unlimited.Status, 200);
    EXPECT_FALSE(unlimited.Json()["storageQuota"].contains("limit"));

    // The third argument counts toward usage but not toward usageInDrive, as the checks show: 300
    // plus the 5 bytes of "12345" gives 305, while usageInDrive is 5.
    Emu->SetQuota(kEmulatorDriveUser, 1000000, 300);
    UploadSmall("a", "12345");
    TJson q = Drive("GET", "/drive/v3/about?fields=storageQuota").Json()["storageQuota"];
    EXPECT_EQ(q["limit"], "1000000");
    EXPECT_EQ(q["usage"], "305");
    EXPECT_EQ(q["usageInDrive"], "5");
    EXPECT_EQ(q["usageInDriveTrash"], "0");
}

TEST_F(DriveMetaTest, PagesAreSmallAndShortByDefault) {
    std::string folder = CreateFolder("many");
    for (int i = 0; i < 12; ++i)
        CreateFolder("f" + std::to_string(i), folder);
    // pageSize 1000 is asked for, but by default the emulator still answers with at most 10
    // entries per page.
    std::string base = "/drive/v3/files?pageSize=1000&fields=" + Q("nextPageToken,files(id,name)") +
                       "&q=" + Q("'" + folder + "' in parents");
    auto first = Drive("GET", base);
    ASSERT_EQ(first.Status, 200) << first.Body;
    EXPECT_LE(first.Json()["files"].size(), 10u);
    std::string token = first.Json().value("nextPageToken", "");
    ASSERT_FALSE(token.empty());
    // The next page is empty, yet more follow.
    auto second = Drive("GET", base + "&pageToken=" + Q(token));
    EXPECT_TRUE(second.Json()["files"].empty());
    // The second page is empty yet still carries a token, so a client must follow tokens rather
    // than stop at the first empty page.
    EXPECT_FALSE(second.Json().value("nextPageToken", "").empty());
    // Lenient: one page holds them all.
    Emu->SetPolicies({{"lenient", true}});
    auto whole = Drive("GET", base);
    EXPECT_EQ(whole.Json()["files"].size(), 12u);
    EXPECT_FALSE(whole.Json().contains("nextPageToken"));
}

// A token acts with its scopes: without a Drive scope nothing, with drive.readonly reading only,
// with drive.file only what its own app created (other apps' files answer 404 and are never
// listed), with the full drive scope everything.
TEST_F(DriveMetaTest, ScopesAndTheAppsOwnFiles) {
    const std::string other = "other.apps.googleusercontent.com";
    // A second OAuth client is seeded so that a file can belong to another app.
    Emu->Seed({{"oauthClients", TJson::array({{{"clientId", other}, {"clientSecret", "s"}}})}});
    // Mints an access token with the given scope through the admin API, for the given client or
    // the default client when none is given.
    const auto token = [this](const std::string& scope, const std::string& client = "") {
        TJson in = {{"scope", scope}};
        if (!client.empty())
            in["clientId"] = client;
        return Emu->Admin("POST", "accessToken", in)["access_token"].get<std::string>();
    };
    const std::string driveFile = "https://www.googleapis.com/auth/drive.file";
    // "theirs" is created under drive.file by the other client, so under drive.file it is
    // invisible to the default client.
    const std::string theirs = [&] {
        auto r =
            EmuHttp("POST", Url("/drive/v3/files?fields=id"),
                    TJson({{"name", "theirs"}, {"mimeType", kFolderMime}}).dump(),
                    {"Authorization: Bearer " + token(driveFile, other), "Content-Type: application/json"});
        EXPECT_EQ(r.Status, 200) << r.Body;
        return r.Json().value("id", "");
    }();
    const std::string mine = CreateFolder("mine");
    const std::string listQuery =
        "/drive/v3/files?fields=" + Q("files(name)") + "&q=" + Q("'root' in parents");
    // Each row gives the expected status of a root listing, a get of each folder, and a create
    // inside "mine", plus the names that the listing must return, in order.
    const struct {
        const char* Title;
        std::string Scope;
        TJson Policies;
        long List, GetTheirs, GetMine, Create;
        std::vector<std::string> Listed;
    } cases[] = {
        {"drive.file", driveFile, nullptr, 200, 404, 200, 200, {"mine"}},
        {"no Drive scope", "openid email", nullptr, 403, 403, 403, 403, {}},
        {"drive.readonly",
         "https://www.googleapis.com/auth/drive.readonly",
         nullptr,
         200,
         200,
         200,
         403,
         {"theirs", "mine"}},
        {"full drive",
         "https://www.googleapis.com/auth/drive",
         nullptr,
         200,
         200,
         200,
         200,
         {"theirs", "mine"}},
        {"drive.file, lenient", driveFile, {{"lenient", true}}, 200, 200, 200, 200, {"theirs", "mine"}},
        {"no Drive scope, lenient",
         "openid",
         {{"enforceScopes", false}},
         200,
         200,
         200,
         200,
         {"theirs", "mine"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Title);
        // A null Policies keeps the current settings. The reset at the end of each pass keeps one
        // row's policies out of the next row.
        if (!c.Policies.is_null())
            Emu->SetPolicies(c.Policies);
        const std::string auth = "Authorization: Bearer " + token(c.Scope);
        // Each row's token is sent on its own rather than through Drive(), which would add the
        // fixture's token as well.
        auto list = EmuHttp("GET", Url(listQuery), {}, {auth});
        EXPECT_EQ(list.Status, c.List) << list.Body;
        if (list.Status == 200) {
            std::vector<std::string> names;
            const TJson listed = list.Json();
            for (const TJson& f : listed["files"])
                names.push_back(f["name"]);
            EXPECT_EQ(names, c.Listed);
        } else {
            // A refused listing must give the reason insufficientPermissions.
            EXPECT_EQ(list.Json()["error"]["errors"][0]["reason"], "insufficientPermissions");
        }
        EXPECT_EQ(EmuHttp("GET", Url("/drive/v3/files/" + theirs), {}, {auth}).Status, c.GetTheirs);
        EXPECT_EQ(EmuHttp("GET", Url("/drive/v3/files/" + mine), {}, {auth}).Status, c.GetMine);
        auto create = EmuHttp("POST", Url("/drive/v3/files?fields=id"),
                              TJson({{"name", "child"}, {"parents", {mine}}}).dump(),
                              {auth, "Content-Type: application/json"});
        EXPECT_EQ(create.Status, c.Create) << create.Body;
        Emu->SetPolicies({{"lenient", false}});
    }
    // Under drive.file a folder of another app cannot take new files either.
    auto into = EmuHttp("POST", Url("/drive/v3/files?fields=id"),
                        TJson({{"name", "x"}, {"parents", {theirs}}}).dump(),
                        {"Authorization: Bearer " + token(driveFile), "Content-Type: application/json"});
    // 404 rather than 403: under drive.file the other app's folder is treated as not existing.
    EXPECT_EQ(into.Status, 404);
}

TEST_F(DriveMetaTest, PagingReturnsShortPagesAndEndsWithoutToken) {
    // Pages are capped at 4, and shortPages lets a page hold fewer than that while a token still
    // follows.
    Emu->SetPolicies({{"maxPageSize", 4}, {"shortPages", true}});
    std::string folder = CreateFolder("many");
    for (int i = 0; i < 11; ++i)
        CreateFolder("f" + std::to_string(i), folder);
    std::string base = "/drive/v3/files?pageSize=1000&fields=" + Q("nextPageToken,files(id,name)") +
                       "&q=" + Q("'" + folder + "' in parents and trashed=false");
    std::vector<std::string> names;
    std::string token;
    int pages = 0;
    bool sawShort = false;
    // Follows tokens until none is returned, giving up after 50 pages so that an endless chain of
    // tokens cannot hang the test.
    do {
        auto r = Drive("GET", base + (token.empty() ? "" : "&pageToken=" + Q(token)));
        ASSERT_EQ(r.Status, 200) << r.Body;
        TJson j = r.Json();
        for (const TJson& f : j["files"])
            names.push_back(f["name"]);
        token = j.value("nextPageToken", "");
        if (!token.empty() && j["files"].size() < 4)
            sawShort = true;
        ++pages;
    } while (!token.empty() && pages < 50);
    EXPECT_EQ(names.size(), 11u);
    EXPECT_EQ(names.front(), "f0");
    // f10 comes last although it sorts before f2 as text, so the order expected is creation order,
    // not name order.
    EXPECT_EQ(names.back(), "f10");
    EXPECT_TRUE(sawShort);

    // A tampered token, or one from another query, is refused.
    std::string first = Drive("GET", base).Json()["nextPageToken"];
    std::string tampered = first;
    // Swaps the third character between 'A' and 'B', so the token always changes.
    tampered[2] = tampered[2] == 'A' ? 'B' : 'A';
    EXPECT_EQ(Drive("GET", base + "&pageToken=" + Q(tampered)).Status, 400);
    // The same valid token is refused with a different query, and pageSize 0 is refused as well.
    EXPECT_EQ(Drive("GET", "/drive/v3/files?pageToken=" + Q(first)).Status, 400);
    EXPECT_EQ(Drive("GET", "/drive/v3/files?pageSize=0").Status, 400);
}

TEST_F(DriveMetaTest, QueryLanguage) {
    std::string folder = CreateFolder("Q");
    UploadSmall("Backup 2024.bak", "x", folder);
    UploadSmall("report.txt", "y", folder);
    // The third file is trashed, so it counts only in queries that do not exclude trashed files.
    std::string trashed = UploadSmall("old.bak", "z", folder)["id"];
    ASSERT_EQ(Drive("PATCH", "/drive/v3/files/" + trashed, R"({"trashed":true})").Status, 200);

    auto count = [&](const std::string& q) {
        auto r = Drive("GET", "/drive/v3/files?q=" + Q(q));
        EXPECT_EQ(r.Status, 200) << q << " " << r.Body;
        return r.Json()["files"].size();
    };
    const std::string in = "'" + folder + "' in parents";
    EXPECT_EQ(count(in), 3u); // trashed files are listed unless excluded
    EXPECT_EQ(count(in + " and trashed = false"), 2u);
    EXPECT_EQ(count(in + " and name contains '2024'"), 1u);
    EXPECT_EQ(count(in + " and name contains 'port'"), 0u); // prefix of a word only
    // Parentheses group the or so that the parent condition applies to both names.
    EXPECT_EQ(count(in + " and (name = 'report.txt' or name = 'old.bak')"), 2u);
    EXPECT_EQ(count(in + " and not name = 'report.txt' and trashed = false"), 1u);
    // Counted across the whole drive: each test gets a fresh emulator, so folder Q is the only
    // folder here.
    EXPECT_EQ(count("mimeType = '" + kFolderMime + "'"), 1u);
    // All three files were modified after the year-2000 bound, so all are counted.
    EXPECT_EQ(count(in + " and modifiedTime > '2000-01-01T00:00:00'"), 3u);

    // Six malformed queries. Each must give 400 with the error located at the q parameter.
    for (const char* bad : {"name = 'unterminated", "name = 'bad\\escape'", "name == 'x'", "bogus = 'x'",
                            "trashed = 'false'", "name = 'a' and"}) {
        auto r = Drive("GET", "/drive/v3/files?q=" + Q(bad));
        EXPECT_EQ(r.Status, 400) << bad;
        EXPECT_EQ(r.Json()["error"]["errors"][0]["location"], "q") << bad;
    }
}

TEST_F(DriveMetaTest, DownloadHonoursRangeAndRefusesFolders) {
    std::string content = Bytes(100000);
    std::string id = UploadSmall("blob", content)["id"];
    auto whole = Drive("GET", "/drive/v3/files/" + id + "?alt=media");
    ASSERT_EQ(whole.Status, 200);
    EXPECT_EQ(whole.Body, content);

    // The range 1000-1999 includes both ends, giving 1000 bytes and the header form "bytes
    // start-end/total".
    auto part = Drive("GET", "/drive/v3/files/" + id + "?alt=media", {}, {"Range: bytes=1000-1999"});
    EXPECT_EQ(part.Status, 206);
    EXPECT_EQ(part.Body, content.substr(1000, 1000));
    EXPECT_EQ(part.Header("content-range"), "bytes 1000-1999/100000");
    // A range that starts past the 100000-byte end gives 416.
    EXPECT_EQ(Drive("GET", "/drive/v3/files/" + id + "?alt=media", {}, {"Range: bytes=200000-"}).Status, 416);

    std::string folder = CreateFolder("nodl");
    auto r = Drive("GET", "/drive/v3/files/" + folder + "?alt=media");
    // Asking for a folder's media gives 403 with the reason fileNotDownloadable.
    EXPECT_EQ(r.Status, 403);
    EXPECT_EQ(r.Json()["error"]["errors"][0]["reason"], "fileNotDownloadable");
}

TEST_F(DriveMetaTest, DeleteRemovesDescendantsAndAnswers204) {
    std::string top = CreateFolder("top");
    std::string sub = CreateFolder("sub", top);
    std::string file = UploadSmall("f", "abc", sub)["id"];
    // Deleting a folder removes everything under it, and the success answer has no body.
    auto del = Drive("DELETE", "/drive/v3/files/" + top);
    EXPECT_EQ(del.Status, 204);
    EXPECT_TRUE(del.Body.empty());
    for (const std::string& id : {top, sub, file}) {
        auto r = Drive("GET", "/drive/v3/files/" + id);
        EXPECT_EQ(r.Status, 404);
        // A missing file's message quotes its id, ending in a full stop.
        EXPECT_EQ(r.Json()["error"]["message"], "File not found: " + id + ".");
    }
    // A second delete of the same folder gives 404, not 204.
    EXPECT_EQ(Drive("DELETE", "/drive/v3/files/" + top).Status, 404);
}

TEST_F(DriveMetaTest, UpdateRules) {
    std::string a = CreateFolder("A"), b = CreateFolder("B");
    std::string id = UploadSmall("f", "abc", a)["id"];
    auto namesIn = [&](const std::string& folder) {
        auto r = Drive("GET", "/drive/v3/files?fields=files(name)&q=" +
                                  Q("'" + folder + "' in parents and trashed=false"));
        EXPECT_EQ(r.Status, 200) << r.Body;
        std::vector<std::string> names;
        const TJson page = r.Json();
        for (const TJson& f : page["files"])
            names.push_back(f["name"]);
        return names;
    };
    EXPECT_EQ(namesIn(a), std::vector<std::string>{"f"});
    // Moves the file from A to B and renames it in one PATCH; the parents are changed through
    // query parameters, not the body.
    auto moved =
        Drive("PATCH",
              "/drive/v3/files/" + id + "?addParents=" + b + "&removeParents=" + a + "&fields=parents,name",
              R"({"name":"g"})");
    ASSERT_EQ(moved.Status, 200) << moved.Body;
    EXPECT_EQ(moved.Json()["parents"][0], b);
    EXPECT_EQ(moved.Json()["name"], "g");
    // Listings follow the move at once.
    EXPECT_TRUE(namesIn(a).empty());
    EXPECT_EQ(namesIn(b), std::vector<std::string>{"g"});
    // Putting parents in the body is refused with 403 and the reason fieldNotWritable.
    auto parentsInBody = Drive("PATCH", "/drive/v3/files/" + id, TJson({{"parents", {a}}}).dump());
    EXPECT_EQ(parentsInBody.Status, 403);
    EXPECT_EQ(parentsInBody.Json()["error"]["errors"][0]["reason"], "fieldNotWritable");
}

TEST_F(DriveMetaTest, RevisionsListPageDownloadAndKeepForever) {
    // maxPageSize 2 splits the four revisions over two pages, even though the request asks for
    // pageSize 200.
    Emu->SetPolicies({{"maxPageSize", 2}});
    std::string id = UploadSmall("db.bak", "v1")["id"];
    // With "v1", these give revisions of 2, 3, 4 and 5 bytes, oldest first.
    for (const char* v : {"v2-", "v3--", "v4---"}) {
        auto r = EmuHttp("PATCH", Url("/upload/drive/v3/files/" + id + "?uploadType=media&fields=id,size"), v,
                         {Bearer(), "Content-Type: application/octet-stream"});
        ASSERT_EQ(r.Status, 200) << r.Body;
    }
    std::vector<TJson> revs;
    std::string token;
    do {
        auto r = Drive(
            "GET",
            "/drive/v3/files/" + id + "/revisions?pageSize=200&fields=" +
                Q("nextPageToken,revisions(id,modifiedTime,size,md5Checksum,keepForever,originalFilename)") +
                (token.empty() ? "" : "&pageToken=" + Q(token)));
        ASSERT_EQ(r.Status, 200) << r.Body;
        TJson page = r.Json();
        for (const TJson& rev : page["revisions"])
            revs.push_back(rev);
        token = page.value("nextPageToken", "");
    } while (!token.empty());
    ASSERT_EQ(revs.size(), 4u);
    EXPECT_EQ(revs[0]["size"], "2");
    EXPECT_EQ(revs[0]["md5Checksum"], Md5Hex("v1"));
    EXPECT_EQ(revs[0]["originalFilename"], "db.bak");

    std::string firstRev = revs[0]["id"];
    // An old revision downloads only once it is kept forever; the head always does.
    auto old = Drive("GET", "/drive/v3/files/" + id + "/revisions/" + firstRev + "?alt=media");
    // An old revision that is not kept forever cannot be downloaded, and the answer carries this
    // exact message.
    EXPECT_EQ(old.Status, 403);
    EXPECT_EQ(old.Json()["error"]["message"],
              "This revision cannot be downloaded by the authenticated user.");
    EXPECT_EQ(Drive("GET",
                    "/drive/v3/files/" + id + "/revisions/" + revs[3]["id"].get<std::string>() + "?alt=media")
                  .Body,
              "v4---");

    // Quota counts the head plus revisions kept forever.
    auto quotaUsed = [&] {
        return Drive("GET", "/drive/v3/files/" + id + "?fields=quotaBytesUsed").Json()["quotaBytesUsed"];
    };
    // 5 is only the head "v4---". Pinning the 2-byte "v1" raises it to 7.
    EXPECT_EQ(quotaUsed(), "5");
    auto keep = Drive("PATCH", "/drive/v3/files/" + id + "/revisions/" + firstRev + "?fields=id,keepForever",
                      R"({"keepForever":true})");
    ASSERT_EQ(keep.Status, 200) << keep.Body;
    // The reply holds exactly the masked fields, id and keepForever.
    EXPECT_EQ(keep.Json(), TJson({{"id", firstRev}, {"keepForever", true}}));
    EXPECT_EQ(quotaUsed(), "7");
    EXPECT_EQ(Drive("GET", "/drive/v3/files/" + id + "/revisions/" + firstRev + "?alt=media").Body, "v1");

    // An unknown revision id gives 404.
    EXPECT_EQ(Drive("GET", "/drive/v3/files/" + id + "/revisions/nope").Status, 404);
}

// Drive's rules for old revisions of binary files, with the clock moved through the admin API.
class RevisionRulesTest : public DriveMetaTest {
protected:
    // Uploads new content as the next head and returns its id, or empty if the reply has none.
    std::string NewRevision(const std::string& id, const std::string& content) {
        auto r = EmuHttp("PATCH",
                         Url("/upload/drive/v3/files/" + id + "?uploadType=media&fields=id,headRevisionId"),
                         content, {Bearer(), "Content-Type: application/octet-stream"});
        EXPECT_EQ(r.Status, 200) << r.Body;
        return r.Json().value("headRevisionId", "");
    }
    // id -> keepForever, oldest first (the whole list, pages joined).
    std::vector<std::pair<std::string, bool>> Revisions(const std::string& id) {
        // Pages are joined by following nextPageToken until none is returned.
        std::vector<std::pair<std::string, bool>> out;
        std::string token;
        do {
            auto r = Drive("GET", "/drive/v3/files/" + id + "/revisions?pageSize=1000&fields=" +
                                      Q("nextPageToken,revisions(id,keepForever)") +
                                      (token.empty() ? "" : "&pageToken=" + Q(token)));
            EXPECT_EQ(r.Status, 200) << r.Body;
            const TJson page = r.Json();
            for (const TJson& rev : page["revisions"])
                out.emplace_back(rev.value("id", ""), rev.value("keepForever", false));
            token = page.value("nextPageToken", "");
        } while (!token.empty());
        return out;
    }
    // Returns the HTTP status, so callers can check both accepted and refused pins.
    int Pin(const std::string& id, const std::string& rev) {
        auto r = Drive("PATCH", "/drive/v3/files/" + id + "/revisions/" + rev + "?fields=id,keepForever",
                       R"({"keepForever":true})");
        return static_cast<int>(r.Status);
    }
    // The clock moves the token's expiry along: a new token for the time after.
    void Later(long long seconds) {
        // Moving the clock expires the old token, as the 401 check below shows, so a new one is
        // issued at once.
        Emu->AdvanceClock(seconds);
        Token = Emu->IssueAccessToken();
    }
    std::string Head(const std::string& id) {
        // Returns an empty string if the reply carries no headRevisionId.
        return Drive("GET", "/drive/v3/files/" + id + "?fields=headRevisionId")
            .Json()
            .value("headRevisionId", "");
    }
};

TEST_F(RevisionRulesTest, UnpinnedOldRevisionsArePurgedThirtyDaysAfterNewerContent) {
    std::string id = UploadSmall("Stok_.bak", "day0")["id"];
    const std::string r0 = Revisions(id)[0].first;
    // Timeline: r0 on day 0, r1 on day 10 and then pinned, r2 on day 20.
    Later(10 * 86400);
    const std::string r1 = NewRevision(id, "day10");
    ASSERT_EQ(Pin(id, r1), 200);
    Later(10 * 86400);
    const std::string r2 = NewRevision(id, "day20");
    // The emulator's times follow its clock: the new revision is twenty days after the first.
    auto times =
        Drive("GET", "/drive/v3/files/" + id + "/revisions?fields=" + Q("revisions(id,modifiedTime)"));
    const auto first =
        TGoogleDrive::ParseDriveDateTime(times.Json()["revisions"][0].value("modifiedTime", ""));
    const auto last =
        TGoogleDrive::ParseDriveDateTime(times.Json()["revisions"][2].value("modifiedTime", ""));
    EXPECT_NEAR(last - first, 20.0, 0.01);

    // r0 was followed by newer content on day 10: purged on day 40, not on day 39.
    Later(20 * 86400 - 60);
    EXPECT_EQ(Revisions(id).size(), 3u);
    Later(120);
    auto left = Revisions(id);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].first, r1); // kept forever
    EXPECT_EQ(left[1].first, r2); // the head, never purged
    EXPECT_EQ(Drive("GET", "/drive/v3/files/" + id + "/revisions/" + r0).Status, 404);
    // The clock is moved here without issuing a new token, to show that the old token now fails.
    Emu->AdvanceClock(400 * 86400);
    // The clock moved the access token's expiry along too.
    EXPECT_EQ(Drive("GET", "/drive/v3/files/" + id + "?fields=id").Status, 401);
    Token = Emu->IssueAccessToken();
    // 400 more days purge nothing further: r1 is kept forever and r2 is the head.
    EXPECT_EQ(Revisions(id).size(), 2u);
    EXPECT_EQ(Drive("GET", "/drive/v3/files/" + id + "/revisions/" + r1 + "?alt=media").Body, "day10");
    EXPECT_EQ(Drive("GET", "/drive/v3/files/" + id + "/revisions/" + r2 + "?alt=media").Body, "day20");
    // A clock never goes back.
    EXPECT_THROW(Emu->Admin("POST", "clock", {{"advanceSeconds", -5}}), std::runtime_error);
}

TEST_F(RevisionRulesTest, HundredUnpinnedAtMostAndTwoHundredPins) {
    Emu->SetPolicies({{"maxPageSize", 1000}, {"shortPages", false}});
    std::string id = UploadSmall("Cari_.bak", "r0")["id"];
    // r0 to r101 makes 102 uploads. The rule of at most 100 unpinned old revisions drops r0 when
    // r101 arrives.
    for (int i = 1; i <= 101; ++i)
        NewRevision(id, "r" + std::to_string(i));
    auto revs = Revisions(id);
    // 100 unpinned old ones plus the head: the oldest went when the 101st old one came.
    ASSERT_EQ(revs.size(), 101u);
    EXPECT_EQ(Drive("GET", "/drive/v3/files/" + id + "/revisions/" + revs.back().first + "?alt=media").Body,
              "r101");
    // Pinned ones do not count against the hundred; the 201st pin is refused.
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(Pin(id, revs[static_cast<size_t>(i)].first), 200);
    // Each new head is pinned right away, adding 100 more pins and reaching 200. r101 stays
    // unpinned and old from the moment r102 arrives.
    for (int i = 102; i <= 201; ++i)
        ASSERT_EQ(Pin(id, NewRevision(id, "r" + std::to_string(i))), 200);
    const std::string extra = NewRevision(id, "r202");
    // r202 would be the 201st pin. It is refused with 400, whether or not a fields mask is given.
    auto refused = Drive("PATCH", "/drive/v3/files/" + id + "/revisions/" + extra, R"({"keepForever":true})");
    EXPECT_EQ(refused.Status, 400);
    EXPECT_EQ(refused.Json()["error"]["errors"][0]["reason"], "revisionLimitExceeded");
    revs = Revisions(id);
    // Once r202 arrives, r201 is an old pinned revision, so the list holds 200 pinned revisions,
    // r101 and the head r202.
    EXPECT_EQ(revs.size(), 202u); // 200 pinned, the unpinned r101 and the head
    EXPECT_EQ(revs.back().first, Head(id));
}

TEST_F(RevisionRulesTest, TheOnlyRevisionStaysAndLenientDownloadsEverything) {
    std::string id = UploadSmall("Tek_.bak", "only")["id"];
    // Deleting the only revision of a file is refused with 400.
    auto only = Drive("DELETE", "/drive/v3/files/" + id + "/revisions/" + Revisions(id)[0].first);
    EXPECT_EQ(only.Status, 400);
    const std::string old = Revisions(id)[0].first;
    NewRevision(id, "second");
    // Once newer content exists, the unpinned first revision gives 403 on download.
    EXPECT_EQ(Drive("GET", "/drive/v3/files/" + id + "/revisions/" + old + "?alt=media").Status, 403);
    // With revision rules off, the old revision downloads again, and 90 days later it has still
    // not been purged.
    Emu->SetPolicies({{"revisionRules", false}});
    EXPECT_EQ(Drive("GET", "/drive/v3/files/" + id + "/revisions/" + old + "?alt=media").Body, "only");
    Later(90 * 86400);
    EXPECT_EQ(Revisions(id).size(), 2u);
}

} // namespace
} // namespace vaultrix::test
