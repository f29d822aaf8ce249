#pragma once
// An owned file descriptor, closed when the object goes.
#include <unistd.h>

namespace vaultrix {

class TUniqueFd {
public:
    TUniqueFd() = default;
    explicit TUniqueFd(int fd) : FFd(fd) {}
    ~TUniqueFd() { Close(); }
    TUniqueFd(const TUniqueFd&) = delete;
    TUniqueFd& operator=(const TUniqueFd&) = delete;

    void Reset(int fd) { Close(), FFd = fd; }
    int Get() const { return FFd; }
    bool Valid() const { return FFd >= 0; }
    // Hands the descriptor to the caller, who closes it.
    int Release() {
        const int fd = FFd;
        FFd = -1;
        return fd;
    }
    void Close() {
        if (FFd >= 0)
            ::close(FFd);
        FFd = -1;
    }

private:
    int FFd = -1;
};

} // namespace vaultrix
