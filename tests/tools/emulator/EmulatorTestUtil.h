/*
 * Gives emulator tests a gtest fixture that starts a fresh TEmulatorFixture for each test and
 * holds a Drive access token issued by it. It also sends authorised requests through EmuHttp.
 * Alongside it are free helpers for URL encoding and decoding and for repeatable pseudo-random
 * bytes. SetUp builds the emulator from SeedForTest before it asks for the token, so a subclass
 * overrides SeedForTest to preload state. TearDown destroys the emulator after each test, so no
 * state carries from one test to the next.
 */
#pragma once
// Small helpers shared by the emulator's own tests: a fixture with a Drive token and request
// shortcuts that go through libcurl like the clients do.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/uTextUtils.h"
#include "support/uEmulatorFixture.h"

namespace vaultrix::test {

class EmulatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The virtual SeedForTest is called from SetUp, not from the constructor, so a subclass
        // override does take effect here.
        Emu = std::make_unique<TEmulatorFixture>(SeedForTest());
        Token = Emu->IssueAccessToken();
    }
    void TearDown() override { Emu.reset(); }
    virtual TJson SeedForTest() { return TJson::object(); }

    // pathAndQuery must start with '/', because it is joined straight onto the base URL.
    std::string Url(const std::string& pathAndQuery) const { return Emu->BaseUrl() + pathAndQuery; }
    std::string Bearer() const { return "Authorization: Bearer " + Token; }

    TEmuHttpReply Drive(const std::string& method, const std::string& pathAndQuery,
                        const std::string& body = {}, std::vector<std::string> headers = {}) {
        // headers is taken by value, so the bearer line is added to this call's copy only.
        headers.push_back(Bearer());
        // A PUT body gets no JSON content type; callers sending one add their own header.
        if (!body.empty() && method != "PUT")
            headers.push_back("Content-Type: application/json; charset=UTF-8");
        return EmuHttp(method, Url(pathAndQuery), body, headers);
    }

    std::string CreateFolder(const std::string& name, const std::string& parent = "") {
        TJson meta = {{"name", name}, {"mimeType", "application/vnd.google-apps.folder"}};
        if (!parent.empty())
            meta["parents"] = {parent};
        auto r = Drive("POST", "/drive/v3/files?fields=id,name", meta.dump());
        EXPECT_EQ(r.Status, 200) << r.Body;
        // Yields an empty id when the reply has none, for example after a failed create; the
        // EXPECT above records the failure and the test goes on.
        return r.Json().value("id", "");
    }

    // A new file through a multipart upload; returns its resource (id,name,size,md5Checksum).
    TJson UploadSmall(const std::string& name, const std::string& content, const std::string& parent = "") {
        TJson meta = {{"name", name}};
        if (!parent.empty())
            meta["parents"] = {parent};
        const std::string b = "VaultrixBoundary7E8F9A";
        // Two parts, JSON metadata first and then the raw content, each opened by the boundary;
        // the closing boundary ends with "--".
        std::string body = "--" + b + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" +
                           meta.dump() + "\r\n--" + b + "\r\nContent-Type: application/octet-stream\r\n\r\n" +
                           content + "\r\n--" + b + "--";
        auto r = EmuHttp("POST",
                         Url("/upload/drive/v3/files?uploadType=multipart&fields=id,name,size,md5Checksum"),
                         body, {Bearer(), "Content-Type: multipart/related; boundary=" + b});
        EXPECT_EQ(r.Status, 200) << r.Body;
        return r.Json();
    }

    std::unique_ptr<TEmulatorFixture> Emu;
    std::string Token;
};

inline std::string Q(const std::string& text) {
    // A short name for encoding text placed in a query value, such as a q expression or a fields
    // mask.
    return EmuUrlEncode(text);
}

inline std::string UrlDecode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // Only a '%' with two more characters after it is decoded: "%2F" becomes '/', while a "%4"
        // at the very end is copied as it is. If no hex digit follows the '%', std::stoi throws. A
        // '+' stays a '+'.
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

inline std::string Bytes(size_t size, unsigned seed = 1) {
    std::string s(size, '\0');
    // The seed is mixed into the starting state so that different seeds give different streams;
    // seed 0 starts the state at 12345.
    unsigned x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        // Each byte is bits 16 to 23 of the state after one step. The same size and seed always
        // give the same bytes, so a test can build the expected content again.
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

} // namespace vaultrix::test
