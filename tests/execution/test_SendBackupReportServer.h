/*
 * TMailTestServer starts the helper script with an output folder and the caller's flags, reads one
 * JSON line of port numbers from the helper's standard output, and exposes the ports as public
 * fields. Everything the helper saw is read back later from files in that folder: the certificate,
 * the POP3 and raw SMTP logs, and one numbered JSON file per accepted mail. The constructor throws
 * when the process cannot start or prints no port object. The destructor stops the process, first
 * with SIGTERM and then with SIGKILL.
 */
#pragma once
// Real mail servers for the report mail tests: Debian's aiosmtpd (with STARTTLS and
// authentication when asked) and a scripted POP3 listener, started as one process on free
// loopback ports by test_SendBackupReportServer.py and stopped at the end of the scope.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/uJson.h"
#include "support/TestSupport.h"

// The environment is passed as is to posix_spawn, so the helper inherits the test's environment.
extern char** environ;

namespace vaultrix::test {

// Debian's interpreter, which has aiosmtpd; the mail script itself runs on any python3.
inline const char* kServerPython = "/usr/bin/python3";

// The header fields are kept apart from the envelope fields MailFrom and Recipients, so a test can
// check that a blind copy reaches the envelope but not the headers.
struct TReceivedMail {
    std::string MailFrom;
    std::vector<std::string> Recipients; // the envelope: blind copies included
    std::string AuthUser;
    bool Tls = false;
    std::string From, To, Subject, ContentType, Charset, Body;
    bool HasBccHeader = false;
};

class TMailTestServer {
public:
    // args: --smtp, --tls, --auth USER:PASS, --pop3 MODE, --rawsmtp MODE, --silent
    explicit TMailTestServer(const std::vector<std::string>& args) {
        // "--out" names FDir; the helper writes every file this class reads back there. The
        // caller's flags follow.
        std::vector<std::string> argv = {kServerPython,
                                         SourcePath("tests/execution/test_SendBackupReportServer.py"),
                                         "--out", FDir.Path()};
        argv.insert(argv.end(), args.begin(), args.end());
        int out[2];
        // Both pipe ends are close-on-exec, so they do not leak into the child. The dup2 onto fd 1
        // gives the child a descriptor without that flag, so only its standard output stays
        // connected.
        if (pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<char*> cargs;
        for (auto& a : argv)
            cargs.push_back(a.data());
        cargs.push_back(nullptr);
        int rc = posix_spawn(&FPid, kServerPython, &fa, nullptr, cargs.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        // The write end is closed here right after the spawn, so a helper that exits without
        // printing makes read return 0 and ReadLine stops early instead of waiting the full 20
        // seconds.
        close(out[1]);
        if (rc != 0) {
            close(out[0]);
            throw std::runtime_error("mail test server could not start");
        }
        std::string line = ReadLine(out[0], 20000);
        close(out[0]);
        auto ports = TryParseJson(line);
        // Stop is called by hand because a destructor does not run when the constructor throws.
        if (!ports || !ports->is_object()) {
            Stop();
            throw std::runtime_error("mail test server gave no ports: " + line);
        }
        // value(..., 0) leaves 0 for any server the flags did not ask for.
        SmtpPort = ports->value("smtp", 0);
        Pop3Port = ports->value("pop3", 0);
        SilentPort = ports->value("silent", 0);
        RawSmtpPort = ports->value("rawsmtp", 0);
    }
    ~TMailTestServer() { Stop(); }
    TMailTestServer(const TMailTestServer&) = delete;
    TMailTestServer& operator=(const TMailTestServer&) = delete;

    int SmtpPort = 0, Pop3Port = 0, SilentPort = 0, RawSmtpPort = 0;
    std::string CertFile() const { return FDir.File("cert.pem"); }
    std::string Pop3Log() const { return ReadAll(FDir.File("pop3.log")); }
    // Every line the scripted SMTP server received.
    std::string RawSmtpLog() const { return ReadAll(FDir.File("rawsmtp.log")); }

    // Messages reads msg_1.json, msg_2.json and so on, and stops at the first missing number, so
    // mails must be numbered from 1 without gaps. parse throws on a malformed file.
    std::vector<TReceivedMail> Messages() const {
        std::vector<TReceivedMail> out;
        for (int i = 1;; ++i) {
            std::string path = FDir.File("msg_" + std::to_string(i) + ".json");
            if (!std::filesystem::exists(path))
                return out;
            TJson j = TJson::parse(ReadAll(path));
            TReceivedMail m;
            m.MailFrom = j["mail_from"];
            for (auto& r : j["rcpt_tos"])
                m.Recipients.push_back(r);
            m.AuthUser = j["auth_user"];
            m.Tls = j["tls"];
            m.From = j["from"], m.To = j["to"], m.Subject = j["subject"];
            m.ContentType = j["content_type"], m.Charset = j["charset"], m.Body = j["body"];
            m.HasBccHeader = j["has_bcc_header"];
            out.push_back(m);
        }
    }

private:
    // ReadLine polls in 100 ms slices until a newline arrives, the stream ends or fails, or the
    // deadline passes. When no newline arrives, find gives npos and the whole partial text is
    // returned.
    static std::string ReadLine(int fd, int timeoutMs) {
        std::string line;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char buf[256];
            ssize_t n = read(fd, buf, sizeof(buf));
            if (n <= 0)
                break;
            line.append(buf, static_cast<size_t>(n));
        }
        return line.substr(0, line.find('\n'));
    }
    // A PID of 0 marks the helper as stopped, so later calls return at once. The helper gets 50 ×
    // 100 ms, about 5 seconds, to exit before SIGKILL.
    void Stop() {
        if (FPid <= 0)
            return;
        kill(FPid, SIGTERM);
        for (int i = 0; i < 50; ++i) {
            if (waitpid(FPid, nullptr, WNOHANG) == FPid) {
                FPid = 0;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        kill(FPid, SIGKILL);
        waitpid(FPid, nullptr, 0);
        FPid = 0;
    }

    // The destructor body runs Stop before the members are destroyed, so this folder is removed
    // only after the helper has exited.
    TTempDir FDir;
    pid_t FPid = 0;
};

} // namespace vaultrix::test
