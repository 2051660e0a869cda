#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace ambrel::test {

// A pseudo-terminal: the test holds the master side, the code under test gets the slave.
// Both ends are -1 when it could not be opened.
struct Pty {
    int master = -1;
    int slave = -1;

    static Pty open() {
        Pty p;
        p.master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (p.master < 0) return p;
        if (::grantpt(p.master) != 0 || ::unlockpt(p.master) != 0) {
            ::close(p.master);
            p.master = -1;
            return p;
        }
        p.slave = ::open(::ptsname(p.master), O_RDWR | O_NOCTTY);
        if (p.slave < 0) {
            ::close(p.master);
            p.master = -1;
        }
        return p;
    }
    bool ok() const { return master >= 0 && slave >= 0; }
};

// Reads what the master side has until `done` says stop (or a generous bound passes, which
// only guards against a hung child and is not what a test measures).
template <class Done>
void read_until(int master, std::string& out, Done done, std::chrono::seconds bound = std::chrono::seconds(30)) {
    const auto give_up = std::chrono::steady_clock::now() + bound;
    while (!done() && std::chrono::steady_clock::now() < give_up) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0 && (p.revents & POLLIN)) {
            char buf[4096];
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n > 0) out.append(buf, static_cast<std::size_t>(n));
        }
    }
}

}  // namespace ambrel::test
