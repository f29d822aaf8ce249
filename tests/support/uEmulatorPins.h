#pragma once
// Keep-forever marks of revisions on the emulator's Drive, set the way any program on the account
// would (revisions.update), for tests that need older revisions to stay downloadable or not.
#include <gtest/gtest.h>

#include <string>

#include "support/uEmulatorFixture.h"

namespace vaultrix::test {

inline void SetRevisionPin(TEmulatorFixture& emu, const std::string& fileID, const std::string& revisionID,
                           bool keepForever) {
    const TEmuHttpReply reply =
        EmuHttp("PATCH", emu.BaseUrl() + "/drive/v3/files/" + fileID + "/revisions/" + revisionID,
                TJson{{"keepForever", keepForever}}.dump(),
                {"Authorization: Bearer " + emu.IssueAccessToken(kEmulatorRefreshToken),
                 "Content-Type: application/json"});
    EXPECT_EQ(reply.Status, 200) << reply.Body;
}

// Every revision of every file kept forever, as runs that pin their new content leave them.
inline void PinEveryRevision(TEmulatorFixture& emu) {
    for (const auto& f : emu.DriveFiles())
        for (const auto& r : f.value("revisions", TJson::array()))
            if (!r.value("keepForever", false))
                SetRevisionPin(emu, f.value("id", ""), r.value("id", ""), true);
}

// The ids of a Drive file's revisions, oldest first (empty when there is no file of that name).
inline std::vector<std::string> RevisionIDs(TEmulatorFixture& emu, const std::string& name) {
    std::vector<std::string> ids;
    for (const auto& f : emu.DriveFiles())
        if (f.value("name", "") == name)
            for (const auto& r : f.value("revisions", TJson::array()))
                ids.push_back(r.value("id", ""));
    return ids;
}

} // namespace vaultrix::test
