// vaultrixctl account: the headless server's way to make a customer account the machine's
// active account, show it and sign it out; and the hashed form of a password for an account record.
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include "clouddb/uAccountPasswordHash.h"
#include "clouddb/uFirebaseAccountAuth.h"
#include "clouddb/uFirebaseActiveAccount.h"
#include "platform/uTextUtils.h"
#include "uCtlCommands.h"

namespace vaultrix::ctl {

namespace {

const char* const kAccountUsage =
    "Kullanim: vaultrixctl account login KULLANICI [--password-stdin]\n"
    "          vaultrixctl account show\n"
    "          vaultrixctl account logout\n"
    "          vaultrixctl account hash-password [--password-stdin]\n"
    "  login   hesapla giris yapar ve hesabi bu makinenin etkin hesabi yapar; sifre terminalden\n"
    "          gorunmeden sorulur ya da --password-stdin ile standart girdiden ilk satir okunur\n"
    "  show    kayitli hesabin kullanici adini ve musteri adini yazar (sifreyi asla)\n"
    "  logout  kayitli hesap bilgisini siler\n"
    "  hash-password\n"
    "          hesap kaydinin Sifre alanina acik sifre yerine yazilacak ozeti (pbkdf2-sha256) yazar;\n"
    "          sifre terminalden gorunmeden iki kez sorulur ya da standart girdiden ilk satir okunur\n";

// An empty problem means help was asked: the usage goes to stdout with kExitOk; otherwise the
// problem and the usage go to stderr with kExitUsage.
int AccountUsage(const std::string& problem) {
    if (!problem.empty())
        std::fprintf(stderr, "Hata: %s\n", problem.c_str());
    std::fputs(kAccountUsage, problem.empty() ? stdout : stderr);
    return problem.empty() ? kExitOk : kExitUsage;
}

// Only trailing CR and LF are removed, so "abc\r" from a CRLF input file becomes "abc" while inner
// or leading spaces stay part of the password.
void StripLineEnd(std::string& line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
}

// Fails only when getline read nothing, such as on end of input at once; a last line without a
// newline still counts. An empty line succeeds with an empty password, so callers must check it
// themselves.
bool ReadPasswordLine(std::string& password) {
    password.clear();
    if (!std::getline(std::cin, password) && password.empty())
        return false;
    StripLineEnd(password);
    return true;
}

// The terminal as it was before the prompt, for the signal handler to put back.
termios gTerminalBeforePrompt{};
// -1 means no prompt is active; the handler restores the terminal only while this holds a
// descriptor. Being volatile sig_atomic_t, it can be read safely from the handler.
volatile sig_atomic_t gPromptTerminal = -1;

// A signal during the prompt still ends the program, but not with the user's terminal left
// without echo (a shell does not put it back).
void PromptSignalHandler(int signalNumber) {
    if (gPromptTerminal >= 0)
        tcsetattr(gPromptTerminal, TCSANOW, &gTerminalBeforePrompt);
    // Resetting to the default action before raising keeps the raised signal from re-entering this
    // handler, so the program ends the way it would have.
    signal(signalNumber, SIG_DFL);
    raise(signalNumber); // delivered, with the default action, when the handler returns
}

// Installs the handler for the prompt's lifetime; signals the caller ignores stay ignored.
class TPromptSignalGuard {
public:
    // Each old disposition is saved in FOld before any change, so the destructor can put back
    // exactly what was there.
    TPromptSignalGuard() {
        struct sigaction sa {};
        sa.sa_handler = PromptSignalHandler;
        sigemptyset(&sa.sa_mask);
        for (size_t i = 0; i < kCount; ++i) {
            sigaction(kSignals[i], nullptr, &FOld[i]);
            // Under nohup, for example, SIGHUP is ignored and keeps being ignored during the
            // prompt.
            if (FOld[i].sa_handler != SIG_IGN)
                sigaction(kSignals[i], &sa, nullptr);
        }
    }
    ~TPromptSignalGuard() {
        for (size_t i = 0; i < kCount; ++i)
            sigaction(kSignals[i], &FOld[i], nullptr);
    }
    // A copy would restore the dispositions a second time from its own destructor.
    TPromptSignalGuard(const TPromptSignalGuard&) = delete;
    TPromptSignalGuard& operator=(const TPromptSignalGuard&) = delete;

private:
    // The four signals that end a terminal program by default; each gets the handler for the
    // length of the prompt.
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    static constexpr size_t kCount = sizeof kSignals / sizeof kSignals[0];
    struct sigaction FOld[kCount] {};
};

// Asks on the terminal with echo switched off; the echo comes back whatever happens.
bool AskPassword(std::string& password, const char* prompt = "Sifre: ") {
    // Piped or redirected input gives false here, and ReadCtlPassword then tells the user to use
    // --password-stdin.
    if (!isatty(STDIN_FILENO))
        return false;
    termios saved{};
    if (tcgetattr(STDIN_FILENO, &saved) != 0)
        return false;
    // Only ECHO is cleared; canonical mode stays, so the line is still edited and ended by Enter.
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // The globals are set before the guard installs the handler, so a signal that arrives at once
    // already finds the state to restore.
    gTerminalBeforePrompt = saved;
    gPromptTerminal = STDIN_FILENO;
    bool ok = false;
    {
        TPromptSignalGuard guard;
        std::fputs(prompt, stderr);
        std::fflush(stderr);
        // TCSAFLUSH also discards input typed before the prompt appeared, so stray typeahead does
        // not become part of the password.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        ok = ReadPasswordLine(password);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    }
    // Cleared only after the guard has put the old handlers back, so no handler can still read it.
    gPromptTerminal = -1;
    // The user's Enter was not echoed, so the next output would otherwise start on the prompt
    // line.
    std::fputs("\n", stderr);
    return ok;
}

// The first argument that is not an option is the login; "-" alone is taken as a login because
// only arguments longer than one character count as options.
int Login(const TArgs& args) {
    std::string login;
    bool fromStdin = false;
    for (const auto& a : args) {
        if (a == "--password-stdin")
            fromStdin = true;
        else if (a.size() > 1 && a[0] == '-')
            return AccountUsage("bilinmeyen secenek: " + a);
        else if (login.empty())
            login = a;
        else
            return AccountUsage("fazla parametre");
    }
    if (login.empty())
        return AccountUsage("kullanici adi verilmedi");
    std::string password;
    if (!ReadCtlPassword(fromStdin, password))
        return kExitFailed;
    // MessageText carries the service's text both on failure and on success, where it heads the
    // printed summary.
    const TAccountAuthResult result = SignInAccount(login, password);
    if (!result.Success) {
        std::fprintf(stderr, "Hata: %s\n", result.MessageText.c_str());
        return kExitFailed;
    }
    std::printf("%s\nKullanici: %s\nMusteri: %s\n", result.MessageText.c_str(), result.LoginName.c_str(),
                result.DisplayName.c_str());
    return kExitOk;
}

int Show() {
    TStoredAccountCredentials stored;
    std::string error;
    // An empty error means no account is stored, so the fixed message is shown; otherwise the read
    // failure itself is reported.
    if (!ReadStoredAccount(stored, &error)) {
        std::fprintf(stderr, "Hata: %s\n", error.empty() ? kNoStoredAccountMessage : error.c_str());
        return kExitFailed;
    }
    std::printf("Kullanici: %s\nMusteri: %s\n", stored.LoginName.c_str(), stored.DisplayName.c_str());
    return kExitOk;
}

int Logout() {
    std::string error;
    if (!ClearStoredAccount(&error)) {
        std::fprintf(stderr, "Hata: %s\n", error.c_str());
        return kExitFailed;
    }
    std::printf("Kayitli hesap bilgisi silindi.\n");
    return kExitOk;
}

// The password to hash; asked twice on a terminal, since a typo would lock the customer out.
bool ReadNewPassword(bool fromStdin, std::string& password) {
    if (!ReadCtlPassword(fromStdin, password))
        return false;
    // Standard input gives one line only, so there is nothing to confirm against.
    if (fromStdin)
        return true;
    std::string again;
    // A failed second read and a mismatch are reported the same way.
    if (!AskPassword(again, "Sifre (tekrar): ") || again != password) {
        std::fprintf(stderr, "Hata: sifreler ayni degil.\n");
        return false;
    }
    return true;
}

// hash-password takes no positional argument, so every argument other than --password-stdin is
// reported as either an unknown option or an extra parameter.
int HashPassword(const TArgs& args) {
    bool fromStdin = false;
    for (const auto& a : args) {
        if (a == "--password-stdin")
            fromStdin = true;
        else
            return AccountUsage((a.size() > 1 && a[0] == '-' ? "bilinmeyen secenek: " : "fazla parametre: ") +
                                a);
    }
    std::string password;
    if (!ReadNewPassword(fromStdin, password))
        return kExitFailed;
    // Checked after reading, since both a terminal and standard input can give an empty line.
    if (password.empty()) {
        std::fprintf(stderr, "Hata: Sifre zorunlu.\n");
        return kExitFailed;
    }
    // The sign-in window sends UTF-8; a password typed in another encoding would never match.
    if (!IsValidUtf8(password)) {
        std::fprintf(stderr, "Hata: sifre UTF-8 degil; terminalin karakter kodlamasini UTF-8 yapin.\n");
        return kExitFailed;
    }
    // Only the hash goes to stdout, with prompts and errors on stderr, so the output can be
    // captured as it is.
    std::printf("%s\n", HashAccountPassword(password).c_str());
    return kExitOk;
}

} // namespace

bool ReadCtlSecretLine(std::string& secret) {
    return ReadPasswordLine(secret);
}

bool AskCtlSecret(const char* prompt, std::string& secret) {
    return AskPassword(secret, prompt);
}

bool ReadCtlPassword(bool fromStdin, std::string& password) {
    // The error text depends on the source: an unreadable stdin, or no terminal to prompt on.
    if (fromStdin ? ReadPasswordLine(password) : AskPassword(password))
        return true;
    std::fprintf(stderr, "Hata: %s\n",
                 fromStdin ? "standart girdiden sifre okunamadi."
                           : "sifre sorulacak terminal yok; --password-stdin kullanin.");
    return false;
}

int CmdAccount(const TArgs& args) {
    if (args.empty())
        return AccountUsage("alt komut verilmedi");
    // --help or -h anywhere wins, so "account login x -h" prints the usage instead of signing in.
    for (const auto& a : args)
        if (a == "--help" || a == "-h")
            return AccountUsage("");
    const TArgs rest(args.begin() + 1, args.end());
    if (args[0] == "login")
        return Login(rest);
    if (args[0] == "hash-password")
        return HashPassword(rest);
    if (args[0] != "show" && args[0] != "logout")
        return AccountUsage("bilinmeyen account komutu: " + args[0]);
    // show and logout take no arguments after the subcommand.
    if (!rest.empty())
        return AccountUsage("fazla parametre");
    return args[0] == "show" ? Show() : Logout();
}

} // namespace vaultrix::ctl
