/*
 * Encrypts and decrypts small values with AES-256-GCM under a key derived by HKDF-SHA256, binding
 * each blob to this machine's identity and to an installation secret kept in a file.
 * MachineProtect and MachineUnprotect fetch the identity (a test override first), derive the key,
 * and call Seal or Open with authenticated data naming the version, file and key.
 * LoadInstallSecret reads the secret after checking the file's type, owner and mode. If there is
 * none yet, it creates one through a temporary file and a link, so that processes starting at once
 * agree on one secret. The identity override is the only shared state, guarded by a mutex.
 */
#include "platform/uMachineProtect.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/uAtomicFile.h"
#include "platform/uErrors.h"
#include "platform/uPlatform.h"
#include "platform/uSharedGroup.h"
#include "platform/uTextUtils.h"
#include "platform/uUniqueFd.h"

namespace vaultrix {

namespace {

// A version byte is the first byte of every blob and selects how MachineUnprotect derives the key
// and its authenticated data.
constexpr unsigned char kVersionMachineOnly = 1;
constexpr unsigned char kVersionBound = 2;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// Length of the installation secret; ReadSecretFile refuses a file of any other size.
constexpr size_t kSecretSize = 32;
// Each version has its own salt, so the two derivations give different keys even from the same
// material.
constexpr const char kSaltV1[] = "Vaultrix machine protection salt v1";
constexpr const char kSaltV2[] = "Vaultrix machine protection salt v2";
constexpr const char kInfo[] = "Vaultrix machine key";

// gOverride holds the identity set by SetMachineIdentityOverride; both functions touch it only
// under gOverrideLock.
std::mutex gOverrideLock;
std::optional<std::string> gOverride;

std::string CurrentIdentity() {
    {
        // The lock covers only the copy of the override; the machine-id files are read without
        // holding it.
        std::lock_guard<std::mutex> lock(gOverrideLock);
        if (gOverride)
            return *gOverride;
    }
    return ReadMachineIdentity();
}

// HKDF with SHA-256, the given salt and kInfo as context, giving 32 bytes, the AES-256 key length.
// Any failing step throws instead of returning a partial key.
std::string DeriveKey(const std::string& material, std::string_view salt) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), EVP_PKEY_CTX_free);
    std::string key(32, '\0');
    size_t len = key.size();
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
        EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), reinterpret_cast<const unsigned char*>(salt.data()),
                                    static_cast<int>(salt.size())) <= 0 ||
        EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), reinterpret_cast<const unsigned char*>(material.data()),
                                   static_cast<int>(material.size())) <= 0 ||
        EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(kInfo),
                                    sizeof kInfo - 1) <= 0 ||
        EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(key.data()), &len) <= 0)
        throw EVaultrixError("Anahtar turetilemedi");
    return key;
}

// The secret comes first: it has a fixed length, so the two parts cannot be shifted into each other.
std::string BoundKey(const std::string& identity) {
    return DeriveKey(LoadInstallSecret(InstallSecretPath()) + identity, {kSaltV2, sizeof kSaltV2 - 1});
}

// What a version 2 blob is bound to: its version byte, file and key name.
std::string BoundData(std::string_view file, std::string_view key) {
    // Example: file "a.ini" and key "pw" give the byte 2, then "a.ini", a NUL and "pw". The NUL
    // keeps file "ab" with key "c" apart from file "a" with key "bc". The leading byte also
    // authenticates the version, since Open recomputes it rather than taking it from the blob.
    std::string aad(1, static_cast<char>(kVersionBound));
    aad.append(file);
    aad += '\0';
    aad.append(key);
    return aad;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* Bytes(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

std::string Seal(const std::string& key, std::string_view aad, std::string_view clear) {
    // Each seal gets a fresh random 12-byte nonce. A short result from getrandom throws rather
    // than sealing with unfilled bytes.
    unsigned char nonce[kNonceSize];
    if (getrandom(nonce, sizeof nonce, 0) != static_cast<ssize_t>(sizeof nonce))
        throw EVaultrixError("rastgele veri uretilemedi");
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // GCM output is as long as its input; the 16 extra bytes leave room for the final call.
    std::string cipher(clear.size() + 16, '\0');
    int len = 0, total = 0;
    unsigned char tag[kTagSize];
    bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), nonce) == 1 &&
              EVP_EncryptUpdate(ctx.get(), nullptr, &len, Bytes(aad), static_cast<int>(aad.size())) == 1 &&
              EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()), &len,
                                Bytes(clear), static_cast<int>(clear.size())) == 1;
    total = len;
    ok = ok &&
         EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()) + total, &len) == 1;
    total += len;
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
    if (!ok)
        throw EVaultrixError("sifreleme basarisiz");
    // The blob's version byte is taken from the first byte of aad, so aad must not be empty. For a
    // 5-byte value the blob is 1 + 12 + 5 + 16 = 34 bytes.
    std::string out(aad.substr(0, 1));
    out.append(reinterpret_cast<const char*>(nonce), kNonceSize);
    out.append(cipher.data(), static_cast<size_t>(total));
    out.append(reinterpret_cast<const char*>(tag), kTagSize);
    return out;
}

std::optional<std::string> Open(const std::string& key, std::string_view aad, std::string_view blob) {
    // Precondition: the blob holds at least 29 bytes, which MachineUnprotect checks. The
    // ciphertext is whatever lies between the nonce and the tag.
    const auto* nonce = Bytes(blob.substr(1, kNonceSize));
    std::string_view cipher = blob.substr(1 + kNonceSize, blob.size() - 1 - kNonceSize - kTagSize);
    std::string tag(blob.substr(blob.size() - kTagSize));

    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::string clear(cipher.size() + 16, '\0');
    int len = 0, total = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), nonce) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &len, Bytes(aad), static_cast<int>(aad.size())) == 1 &&
              EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(clear.data()), &len,
                                Bytes(cipher), static_cast<int>(cipher.size())) == 1;
    total = len;
    // The tag must be set before DecryptFinal, which verifies it. A wrong key, an altered byte or
    // different aad makes the final call fail, and the result is nullopt, not an exception.
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1;
    ok = ok &&
         EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(clear.data()) + total, &len) == 1;
    if (!ok)
        return std::nullopt;
    total += len;
    clear.resize(static_cast<size_t>(total));
    return clear;
}

std::string SecretProblem(const std::string& path, const char* reason) {
    return std::string("kurulum anahtari kullanilamaz (") + reason + "): " + path;
}

// Who may hold and see the secret: root or we own it; nobody else may write it; only the shared
// group may read it besides its owner.
void CheckSecretFile(const std::string& path, const struct stat& st) {
    // These checks run on the descriptor already opened, so they describe the file actually read.
    if (!S_ISREG(st.st_mode))
        throw EVaultrixError(SecretProblem(path, "normal bir dosya degil"));
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        throw EVaultrixError(SecretProblem(path, "baska bir kullaniciya ait"));
    // 0037 covers group write and execute and every bit for others. Example: 0640 passes this
    // mask, 0644 fails on read by others, and 0660 fails on group write.
    if ((st.st_mode & 0037) != 0)
        throw EVaultrixError(SecretProblem(path, "baska kullanicilara acik"));
    // Group read is allowed only when the file's group is the shared group. When no shared group
    // exists, any group-readable file is refused.
    if ((st.st_mode & S_IRGRP) != 0) {
        const std::optional<gid_t> shared = SharedGroupId();
        if (!shared || st.st_gid != *shared)
            throw EVaultrixError(SecretProblem(path, "baska bir gruba acik"));
    }
}

// The service opens a secret of an earlier version (root's alone) to the shared group, so its
// desktop users can read what it protects. Only root can, and only for root's own file of one
// name (a second name could be a file elsewhere linked in by a user of the folder).
void ShareRootSecret(int fd, const struct stat& st) {
    const std::optional<gid_t> shared = SharedGroupId();
    // Nothing changes unless the process is root, the file is root's, its mode is exactly 0600 and
    // it has a single link.
    if (!shared || ::geteuid() != 0 || st.st_uid != 0 || (st.st_mode & 07777) != 0600 || st.st_nlink != 1)
        return;
    // The mode is widened only after the group change succeeds, so the file never becomes readable
    // by its previous group.
    if (::fchown(fd, static_cast<uid_t>(-1), *shared) == 0)
        ::fchmod(fd, 0640);
}

// Reads an existing secret; false when there is no file yet.
bool ReadSecretFile(const std::string& path, std::string& secret) {
    // O_NOFOLLOW makes a symlink at path fail instead of being read, and O_NONBLOCK keeps a fifo
    // from blocking the open.
    TUniqueFd f{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (f.Get() < 0) {
        if (errno == ENOENT)
            return false;
        if (errno == EACCES)
            throw EVaultrixError(
                SecretProblem(path, "bu kullanici okuyamiyor; servis yeniden basladiginda gruba acilir"));
        throw EVaultrixError(SecretProblem(path, std::strerror(errno)));
    }
    struct stat st {};
    if (::fstat(f.Get(), &st) != 0)
        throw EVaultrixError(SecretProblem(path, std::strerror(errno)));
    CheckSecretFile(path, st);
    // One byte more than expected is requested so an oversized file shows: a read of 33 bytes and
    // one of 31 are both refused, and only exactly 32 passes.
    secret.assign(kSecretSize + 1, '\0');
    ssize_t n = ::read(f.Get(), secret.data(), secret.size());
    if (n != static_cast<ssize_t>(kSecretSize))
        throw EVaultrixError(SecretProblem(path, "boyutu gecersiz"));
    secret.resize(kSecretSize);
    // Sharing happens only after every check and a read of the right size.
    ShareRootSecret(f.Get(), st);
    return true;
}

// Root, or the owner of the folder, makes the secret. A secret another user made in root's shared
// folder would be refused by the service, so a desktop user waits for the service's.
void RequireMayCreateSecret(const std::string& path) {
    if (::geteuid() == 0)
        return;
    struct stat st {};
    const std::string dir = ExtractFileDir(path);
    // An empty folder part means the path is relative, so the working directory's owner is
    // checked.
    if (::stat(dir.empty() ? "." : dir.c_str(), &st) == 0 && st.st_uid == ::geteuid())
        return;
    throw EVaultrixError(SecretProblem(path, "henuz yok; servis bir kez basladiginda olusturulur"));
}

// Written whole under a private name, then linked in: link never replaces an existing file, so of
// two processes starting at once one secret wins and both use it. The shared group may read it.
void CreateInstallSecretFile(const std::string& path) {
    RequireMayCreateSecret(path);
    std::string temp = path + ".XXXXXX";
    // mkstemp replaces the XXXXXX suffix in temp's buffer and creates the file 0600, so only we
    // can read it until the mode below is set.
    TUniqueFd f{::mkstemp(temp.data())};
    if (f.Get() < 0)
        throw EVaultrixError(SecretProblem(path, std::strerror(errno)));
    unsigned char secret[kSecretSize];
    const std::optional<gid_t> shared = SharedGroupId();
    // If the group change fails, the file stays 0600.
    const bool grouped = shared && ::fchown(f.Get(), static_cast<uid_t>(-1), *shared) == 0;
    bool ok = ::fchmod(f.Get(), grouped ? 0640 : 0600) == 0 &&
              getrandom(secret, sizeof secret, 0) == static_cast<ssize_t>(kSecretSize) &&
              ::write(f.Get(), secret, sizeof secret) == static_cast<ssize_t>(kSecretSize) &&
              ::fsync(f.Get()) == 0;
    int linkError = 0;
    // EEXIST means another process linked its secret first. That is not an error here, and
    // LoadInstallSecret then reads that file.
    if (ok && ::link(temp.c_str(), path.c_str()) != 0)
        linkError = errno;
    ::unlink(temp.c_str());
    // Clears the stack copy of the secret whether or not the link succeeded.
    explicit_bzero(secret, sizeof secret);
    if (!ok || (linkError != 0 && linkError != EEXIST))
        throw EVaultrixError(SecretProblem(path, std::strerror(linkError ? linkError : errno)));
}

} // namespace

std::string ReadMachineIdentity() {
    // The first file whose trimmed content is not empty wins.
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::string bytes;
        if (ReadFileBytes(path, bytes)) {
            std::string id = Trim(bytes);
            if (!id.empty())
                return id;
        }
    }
    return {};
}

std::optional<std::string> SetMachineIdentityOverride(std::optional<std::string> identity) {
    std::lock_guard<std::mutex> lock(gOverrideLock);
    // The swap installs the new value and leaves the previous one in identity, which is returned.
    std::swap(gOverride, identity);
    return identity;
}

std::string InstallSecretPath() {
    // The folder comes from ResolveConfigDir, which drops any problem message. Reading or creating
    // the secret there reports the trouble instead.
    return JoinPath(ResolveConfigDir(DefaultConfigDirCandidates()), kInstallSecretFileName);
}

std::string LoadInstallSecret(const std::string& path) {
    std::string secret;
    if (ReadSecretFile(path, secret))
        return secret;
    // Creation either links a new file or finds that one already exists; either way the file is
    // read again through the same checks.
    CreateInstallSecretFile(path);
    if (!ReadSecretFile(path, secret))
        throw EVaultrixError(SecretProblem(path, "olusturulamadi"));
    return secret;
}

std::string MachineProtect(std::string_view clear, std::string_view file, std::string_view key) {
    const std::string identity = CurrentIdentity();
    // Protecting without an identity throws, whereas unprotecting returns nullopt.
    if (identity.empty())
        throw EVaultrixError("makine kimligi bulunamadi (/etc/machine-id)");
    return Seal(BoundKey(identity), BoundData(file, key), clear);
}

std::optional<std::string> MachineUnprotect(std::string_view blob, std::string_view file,
                                            std::string_view key) {
    // 29 bytes is a version byte, a nonce and a tag with an empty ciphertext; anything shorter
    // cannot be a blob.
    if (blob.size() < 1 + kNonceSize + kTagSize)
        return std::nullopt;
    const std::string identity = CurrentIdentity();
    if (identity.empty())
        return std::nullopt;
    const auto version = static_cast<unsigned char>(blob[0]);
    if (version == kVersionMachineOnly)
        return Open(DeriveKey(identity, {kSaltV1, sizeof kSaltV1 - 1}), blob.substr(0, 1), blob);
    if (version != kVersionBound)
        return std::nullopt;
    return Open(BoundKey(identity), BoundData(file, key), blob);
}

} // namespace vaultrix
