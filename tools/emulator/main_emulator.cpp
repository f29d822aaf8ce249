// vaultrix-cloud-emulator: Google OAuth, Drive v3, Identity Toolkit and the Realtime Database
// on one loopback port, for tests, the demo and development without a Google account.
//
//   vaultrix-cloud-emulator --state DIR [--port N] [--seed FILE] [--host 127.0.0.1]
//                           [--exit-with-parent] [--lenient]
//
// Prints "PORT <n>" on standard output once it accepts requests; SIGTERM or SIGINT stop it.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <optional>
#include <thread>

#include "foundation/uTextFile.h"
#include "platform/uAtomicFile.h"
#include "platform/uPlatform.h"
#include "platform/uTextUtils.h"
#include "uEmulator.h"

using namespace vaultrix;
using namespace vaultrix::emu;

namespace {

// Every open connection keeps a worker for as long as it stays open (keep-alive), and a delayed
// answer keeps one while it waits: with httplib's default of eight, a few of either would hold up
// every other request.
constexpr size_t kWorkerThreads = 64;

int Usage() {
    std::cerr << "usage: vaultrix-cloud-emulator --state DIR [--port N] [--seed FILE] [--host ADDR] "
                 "[--exit-with-parent] [--lenient]\n";
    return 2;
}

void RegisterRoutes(httplib::Server& server, TEmulator& emu) {
    auto plain = [&emu](const httplib::Request& req, httplib::Response& res) {
        TBody body;
        body.Read = &req.body;
        emu.Handle(req, res, body);
    };
    auto streamed = [&emu](const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader) {
        TBody body;
        body.Reader = &reader;
        emu.Handle(req, res, body);
        TEmulator::DrainBody(body);
    };
    server.Get(".*", plain);
    server.Delete(".*", plain);
    server.Post(".*", streamed);
    server.Put(".*", streamed);
    server.Patch(".*", streamed);
    server.set_post_routing_handler(
        [&emu](const httplib::Request& req, httplib::Response& res) { emu.LogRequest(req, res); });
}

} // namespace

int main(int argc, char** argv) {
    std::string stateDir, seedPath, host = "127.0.0.1";
    int port = 0;
    bool exitWithParent = false;
    bool lenient = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--state" || a == "--state-dir")
            stateDir = next();
        else if (a == "--port") {
            if (!TryStrToInt(next(), port) || port < 0 || port > 65535)
                return Usage();
        } else if (a == "--seed")
            seedPath = next();
        else if (a == "--host")
            host = next();
        else if (a == "--exit-with-parent")
            exitWithParent = true;
        else if (a == "--lenient")
            lenient = true;
        else
            return Usage();
    }
    if (stateDir.empty())
        return Usage();
    if (!ForceDirectories(stateDir)) {
        std::cerr << "cannot create state folder " << stateDir << "\n";
        return 1;
    }

    // Block the stop signals in every thread; one thread waits for them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    TEmulator emu(stateDir, port);
    try {
        std::string existing;
        if (ReadFileBytes(stateDir + "/state.json", existing)) {
            auto json = TryParseJson(existing);
            if (json)
                emu.State().LoadJson(*json);
        }
        // Before the seed, so that a seed's own policies still win.
        if (lenient)
            emu.State().ApplyPolicies({{"lenient", true}});
        if (!seedPath.empty()) {
            std::string text;
            if (!ReadFileBytes(seedPath, text)) {
                std::cerr << "cannot read seed file " << seedPath << "\n";
                return 1;
            }
            auto seed = TryParseJson(text);
            if (!seed || !seed->is_object()) {
                std::cerr << "seed file is not a JSON object: " << seedPath << "\n";
                return 1;
            }
            emu.State().ApplySeed(*seed);
        }
    } catch (const std::exception& e) {
        std::cerr << "cannot load state: " << e.what() << "\n";
        return 1;
    }

    httplib::Server server;
    server.set_read_timeout(60);
    server.set_write_timeout(60);
    server.set_keep_alive_timeout(30);
    server.set_keep_alive_max_count(1000);
    // Headers and body go out in separate writes; without this each answer waits for a delayed ACK.
    server.set_tcp_nodelay(true);
    server.set_payload_max_length(static_cast<size_t>(1) << 62);
    // httplib owns the pool it is given.
    server.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
    RegisterRoutes(server, emu);
    int bound = port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
    if (bound <= 0) {
        std::cerr << "cannot listen on " << host << ":" << port << "\n";
        return 1;
    }
    emu.SetPort(bound);

    std::atomic<bool> stopping{false};
    std::mutex flushMutex;
    std::condition_variable flushWake;
    std::thread flusher([&] {
        std::unique_lock lk(flushMutex);
        while (!stopping) {
            flushWake.wait_for(lk, std::chrono::milliseconds(200));
            std::optional<std::string> snapshot;
            {
                std::lock_guard state(emu.State().Mutex);
                snapshot = emu.State().DirtySnapshot();
            }
            try {
                if (snapshot)
                    emu.State().SaveSnapshot(*snapshot); // fsyncs: requests must not wait for it
            } catch (const std::exception& e) {
                std::cerr << "state not saved: " << e.what() << "\n";
            }
        }
    });
    std::thread waiter([&] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        stopping = true;
        // The pool's threads are joined on the way out; none may still sit out a delay.
        emu.Faults().Stop();
        server.stop();
    });

    // A test process that dies without stopping us must not leave us running.
    const pid_t parent = getppid();
    std::thread parentWatch([&] {
        while (exitWithParent && !stopping) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            if (getppid() != parent && !stopping) {
                kill(getpid(), SIGTERM);
                break;
            }
        }
    });

    std::thread listener([&] { server.listen_after_bind(); });
    while (!server.is_running() && listener.joinable())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::cout << "PORT " << bound << std::endl;

    listener.join();
    if (!stopping) {
        // The listener ended on its own: wake the signal waiter so it can be joined.
        stopping = true;
        kill(getpid(), SIGTERM);
    }
    waiter.join();
    flushWake.notify_all();
    flusher.join();
    parentWatch.join();
    std::lock_guard state(emu.State().Mutex);
    if (auto snapshot = emu.State().DirtySnapshot())
        emu.State().SaveSnapshot(*snapshot);
    return 0;
}
