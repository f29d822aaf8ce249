// vaultrixctl encryption: turns the account's encryption on and off, opens its key on this
// machine and tells the state. The passphrase comes from standard input or a prompt, never from
// the command line.
#include <openssl/crypto.h>

#include <cstdio>
#include <memory>
#include <string>

#include "engine/uAccountEncryption.h"
#include "platform/uAtomicFile.h"
#include "platform/uTextUtils.h"
#include "uCtlCommands.h"

namespace vaultrix::ctl {

namespace {

const char* const kEncryptionUsage =
    "Kullanim: vaultrixctl encryption enable [--passphrase-stdin]\n"
    "          vaultrixctl encryption unlock [--passphrase-stdin] [--recovery-kit DOSYA]\n"
    "          vaultrixctl encryption disable [--passphrase-stdin]\n"
    "          vaultrixctl encryption status\n"
    "  enable   hesabin yedeklerini yuklemeden once bu makinede sifreler: rastgele bir anahtar\n"
    "           uretilir, parolayla sarilip Drive'a ve bu makineye yazilir; kurtarma belgesi bir\n"
    "           kez yazdirilir, saklayin. Kapatilmis sifreleme ayni anahtarla yeniden acilir.\n"
    "  unlock   hesabin anahtarini bu makinede acar (yeni makine, yeniden kurulum); Drive'daki\n"
    "           kayit silindiyse --recovery-kit ile kurtarma belgesinden\n"
    "  disable  yeni yuklemeleri sifresiz yapar; anahtar saklanir, eski sifreli yedekler geri\n"
    "           yuklenebilir. Parola gerekir.\n"
    "  status   sifreleme acik mi, anahtar bu makinede var mi\n"
    "  Parola terminalden gorunmeden sorulur (enable'da iki kez) ya da --passphrase-stdin ile\n"
    "  standart girdinin ilk satirindan okunur; en az 12 karakter olmali.\n";

// An empty `problem` means help was asked for: usage goes to standard output and the exit code is
// 0. Otherwise the error and the usage go to standard error with exit 2.
int EncryptionUsage(const std::string& problem) {
    if (!problem.empty())
        std::fprintf(stderr, "Hata: %s\n", problem.c_str());
    std::fputs(kEncryptionUsage, problem.empty() ? stdout : stderr);
    return problem.empty() ? kExitOk : kExitUsage;
}

int Failed(const std::string& message) {
    std::fprintf(stderr, "Hata: %s\n", CtlTerminalText(message).c_str());
    return kExitFailed;
}

// The passphrase leaves memory with the command.
struct TPassphrase {
    std::string Text;
    // Wipes the characters with OPENSSL_cleanse before the string frees its buffer, on every
    // return path of the command. Only the current buffer is wiped.
    ~TPassphrase() {
        if (!Text.empty())
            OPENSSL_cleanse(Text.data(), Text.size());
    }
};

// When reading from standard input, one line is taken and never confirmed, even if `twice` is set.
// On the terminal, `twice` asks a second time and requires an exact match. The second copy is
// wiped by its own destructor.
bool ReadPassphrase(bool fromStdin, bool twice, TPassphrase& passphrase) {
    if (fromStdin) {
        if (ReadCtlSecretLine(passphrase.Text))
            return true;
        std::fprintf(stderr, "Hata: standart girdiden parola okunamadi.\n");
        return false;
    }
    if (!AskCtlSecret("Sifreleme parolasi: ", passphrase.Text)) {
        std::fprintf(stderr, "Hata: parola sorulacak terminal yok; --passphrase-stdin kullanin.\n");
        return false;
    }
    if (!twice)
        return true;
    // A typo here would lock the customer out of every encrypted backup.
    TPassphrase again;
    // A missing terminal on the second prompt is reported the same way as a mismatch.
    if (!AskCtlSecret("Sifreleme parolasi (tekrar): ", again.Text) || again.Text != passphrase.Text) {
        std::fprintf(stderr, "Hata: parolalar ayni degil.\n");
        return false;
    }
    return true;
}

} // namespace

int CmdEncryption(const TArgs& args) {
    if (args.empty())
        return EncryptionUsage("alt komut verilmedi");
    // A help flag anywhere, even after other words, wins over every other check.
    for (const auto& a : args)
        if (a == "--help" || a == "-h")
            return EncryptionUsage("");
    const std::string& op = args[0];
    if (op != "enable" && op != "unlock" && op != "disable" && op != "status")
        return EncryptionUsage("bilinmeyen encryption komutu: " + op);
    bool fromStdin = false;
    std::string kitPath;
    // Options are accepted per subcommand. "--passphrase-stdin" is refused for status and
    // "--recovery-kit" is accepted only for unlock. For example, "status --passphrase-stdin" fails
    // with "bilinmeyen secenek" and exit 2, while any bare extra word fails with "fazla
    // parametre".
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--passphrase-stdin" && op != "status") {
            fromStdin = true;
        } else if (a == "--recovery-kit" && op == "unlock") {
            if (i + 1 >= args.size())
                return EncryptionUsage("--recovery-kit bir dosya ister");
            // The next word is taken as the path even if it begins with "-".
            kitPath = args[++i];
        } else {
            return EncryptionUsage(
                (a.size() > 1 && a[0] == '-' ? "bilinmeyen secenek: " : "fazla parametre: ") + a);
        }
    }
    std::string kitText;
    // The kit file is read before any passphrase prompt, so a wrong path fails without asking for
    // the passphrase.
    if (!kitPath.empty() && !ReadFileBytes(kitPath, kitText))
        return Failed("kurtarma belgesi okunamadi: " + kitPath);

    std::string message;
    // Status needs no passphrase. Its text is printed even when the call fails, and the failure
    // message follows on standard error.
    if (op == "status") {
        TActiveAccountEncryption session;
        std::string text;
        const bool ok = session.Encryption().Status(text, message);
        std::fputs(text.c_str(), stdout);
        return ok ? kExitOk : Failed(message);
    }
    // The passphrase and its rule come before any request: a typo costs no Drive round trip.
    TPassphrase passphrase;
    if (!ReadPassphrase(fromStdin, op == "enable", passphrase))
        return kExitFailed;
    // Only enable checks the full passphrase rule. Unlock and disable must accept the passphrase
    // already in use, so they reject only an empty one.
    if (op == "enable") {
        if (const std::string rule = CheckPassphraseRule(passphrase.Text); !rule.empty())
            return Failed(rule);
    } else if (passphrase.Text.empty()) {
        return Failed(kPassphraseRuleMessage);
    }
    // The account session opens only after the passphrase has passed, so a bad entry makes no
    // Drive request.
    TActiveAccountEncryption session;
    if (op == "enable") {
        std::string kit;
        if (!session.Encryption().Enable(passphrase.Text, kit, message))
            return Failed(message);
        std::printf("%s\n", message.c_str());
        // The recovery kit goes to standard output once, after the result message, and only when
        // Enable produced one.
        if (!kit.empty())
            std::printf("\n%s\n", kit.c_str());
        return kExitOk;
    }
    // `kitText` is empty unless "--recovery-kit" was given, and then Unlock relies on the Drive
    // copy of the key.
    const bool ok = op == "unlock" ? session.Encryption().Unlock(passphrase.Text, kitText, message)
                                   : session.Encryption().Disable(passphrase.Text, message);
    if (!ok)
        return Failed(message);
    std::printf("%s\n", message.c_str());
    return kExitOk;
}

} // namespace vaultrix::ctl
