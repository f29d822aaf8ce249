#pragma once
// A loopback HTTP server on a free port for the duration of a test (cpp-httplib), for tests that
// need to shape answers the emulator never gives.
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "support/uScopedSettings.h" // TScopedEnv

namespace vaultrix::test {

class TLocalHttpServer {
public:
    TLocalHttpServer() {
        FPort = FServer.bind_to_any_port("127.0.0.1");
        FThread = std::thread([this] { FServer.listen_after_bind(); });
        while (!FServer.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~TLocalHttpServer() {
        FServer.stop();
        FThread.join();
    }
    TLocalHttpServer(const TLocalHttpServer&) = delete;
    TLocalHttpServer& operator=(const TLocalHttpServer&) = delete;
    httplib::Server& Server() { return FServer; }
    std::string BaseUrl(const std::string& host = "127.0.0.1") const {
        return "http://" + host + ":" + std::to_string(FPort);
    }
    std::string Url(const std::string& path, const std::string& host = "127.0.0.1") const {
        return BaseUrl(host) + path;
    }
    int Port() const { return FPort; }

private:
    httplib::Server FServer;
    std::thread FThread;
    int FPort = 0;
};

} // namespace vaultrix::test
