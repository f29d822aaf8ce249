/*
 * Tests checking of Ed25519 update signatures: turning the public key text into 32 raw bytes,
 * verifying a signature over a file's exact bytes, and agreement between the signing script and
 * VerifyUpdateSignature. Helpers from uTestUpdateKey sign with a test seed and derive its public
 * key. The key compiled into the core must differ from that test key.
 */
#include <gtest/gtest.h>

#include "execution/uUpdateSignature.h"
#include "platform/uAtomicFile.h"
#include "platform/uProcess.h"
#include "platform/uTextUtils.h"
#include "support/TestSupport.h"
#include "support/uTestUpdateKey.h"

using namespace vaultrix;
using namespace vaultrix::test;

namespace {

// value() throws when the test key text does not parse, so every test that uses it fails at once.
std::string RawTestKey() {
    return ParseUpdatePublicKey(kTestUpdatePublicKey).value();
}

} // namespace

TEST(UpdateSignature, TheTestKeyPairBelongsTogetherAndStaysOutOfRealBuilds) {
    // sizeof minus one drops the array's terminating NUL, so only the seed bytes are passed.
    EXPECT_EQ(PublicKeyOfSeed(std::string_view(kTestUpdateKeySeed, sizeof(kTestUpdateKeySeed) - 1)),
              kTestUpdatePublicKey);
    // Only the test build of the service trusts it; the core every program links does not.
    EXPECT_NE(CompiledUpdatePublicKey(), kTestUpdatePublicKey);
}

TEST(UpdateSignature, KeyText) {
    // Whitespace around the text is trimmed and the result is exactly 32 bytes. Each malformed
    // text in the list must give no value.
    EXPECT_EQ(ParseUpdatePublicKey(std::string(" ") + kTestUpdatePublicKey + "\n").value().size(), 32u);
    for (const char* bad :
         {"", "  ", "D9ag/+6VFprTou1kymYTZilfkQtCIw+wxYfKFlpaRnY", "AAAA",
          "D9ag/+6VFprTou1kymYTZilfkQtCIw+wxYfKFlpaRnYA=AAA", "D9ag-_6VFprTou1kymYTZilfkQtCIw-wxYfKFlpaRnY="})
        EXPECT_FALSE(ParseUpdatePublicKey(bad).has_value()) << bad;
}

TEST(UpdateSignature, OnlyTheExactFileUnderTheExactKeyVerifies) {
    // 100004 bytes beginning like an ELF header, so the check works on large binary-like input.
    const std::string data = "\x7F"
                             "ELF" +
                             std::string(100000, 'v');
    const std::string signature = SignWithTestUpdateKey(data);
    ASSERT_EQ(signature.size(), kUpdateSignatureBytes);
    EXPECT_TRUE(VerifyUpdateSignature(RawTestKey(), data, signature));

    std::string changed = data;
    changed[50000] ^= 1;
    std::string badSignature = signature;
    badSignature[10] ^= 1;
    const std::string otherKey =
        ParseUpdatePublicKey(PublicKeyOfSeed("another-throw-away-test-seed-32b")).value();
    struct TCase {
        const char* Name;
        std::string Key, Data, Signature;
    };
    // Each case changes exactly one input: a flipped bit in the data or the signature, another
    // key, a missing first byte, a signature one byte short, a key one byte short, or no signature
    // at all.
    for (const TCase& c :
         std::vector<TCase>{{"one bit of the file", RawTestKey(), changed, signature},
                            {"one bit of the signature", RawTestKey(), data, badSignature},
                            {"another key", otherKey, data, signature},
                            {"a cut file", RawTestKey(), data.substr(1), signature},
                            {"a short signature", RawTestKey(), data, signature.substr(0, 63)},
                            {"a short key", RawTestKey().substr(1), data, signature},
                            {"no signature", RawTestKey(), data, ""}})
        EXPECT_FALSE(VerifyUpdateSignature(c.Key, c.Data, c.Signature)) << c.Name;
}

// Generates an Ed25519 key with openssl, then signs a file with the repository script. The public
// key line the script prints must match its --public-key output. The .sig file written beside the
// binary must verify, and must fail on one extra byte.
TEST(UpdateSignature, TheSigningScriptMakesWhatTheUpdaterVerifies) {
    TTempDir dir;
    auto run = [](std::vector<std::string> args) {
        TProcessOptions o;
        o.Args = std::move(args);
        o.CaptureStdOut = o.CaptureStdErr = true;
        // Each tool gets 60 seconds, so a hung process fails the test instead of blocking it.
        o.TimeLimitMs = 60000;
        return RunProcess(o);
    };
    TProcessResult key = run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", dir.File("key.pem")});
    ASSERT_TRUE(key.Succeeded()) << key.Describe() << key.StdErr;
    const std::string build = "\x7F"
                              "ELF" +
                              std::string(70000, 'b');
    WriteAll(dir.File("VaultrixService"), build);

    TProcessResult sign =
        run({SourcePath("scripts/sign-update.sh"), dir.File("key.pem"), dir.File("VaultrixService")});
    ASSERT_TRUE(sign.Succeeded()) << sign.Describe() << sign.StdErr;
    TProcessResult pub = run({SourcePath("scripts/sign-update.sh"), "--public-key", dir.File("key.pem")});
    ASSERT_TRUE(pub.Succeeded()) << pub.Describe() << pub.StdErr;
    const std::string keyText = Trim(pub.StdOut);
    EXPECT_NE(sign.StdOut.find("VAULTRIX_UPDATE_PUBLIC_KEY=" + keyText + "\n"), std::string::npos)
        << sign.StdOut;

    std::string signature;
    ASSERT_TRUE(ReadFileBytes(dir.File("VaultrixService.sig"), signature));
    EXPECT_EQ(signature.size(), kUpdateSignatureBytes);
    auto raw = ParseUpdatePublicKey(keyText);
    ASSERT_TRUE(raw.has_value()) << keyText;
    EXPECT_TRUE(VerifyUpdateSignature(*raw, build, signature));
    EXPECT_FALSE(VerifyUpdateSignature(*raw, build + "x", signature));

    // A key that is not an Ed25519 private key is refused before anything is written.
    TProcessResult wrong =
        run({SourcePath("scripts/sign-update.sh"), dir.File("VaultrixService"), dir.File("VaultrixService")});
    // The binary passed as the key must make the script exit with 1.
    EXPECT_EQ(wrong.ExitCode, 1) << wrong.StdOut << wrong.StdErr;
}
