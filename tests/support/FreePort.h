#pragma once
// A loopback TCP port that nothing uses right now, for a test server that cannot bind
// port 0 itself (or whose port a test must know before it starts).
//
// Ports are taken below the kernel's ephemeral range (32768 and up on Linux): a port
// found by binding port 0 comes from that range, and between its release and the test
// server's bind any outgoing connection of a test running beside it may be given the
// same port. Below the range only another test's explicit choice can collide, and each
// process starts at its own place in the range.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vexo::testsupport {

inline bool loopbackPortBindable(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // No SO_REUSEADDR: a port still in TIME_WAIT from an earlier server is passed over.
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

inline uint16_t freeLoopbackPort() {
    constexpr unsigned kFirst = 20000, kCount = 12000;  // 20000..31999
    static std::atomic<unsigned> next{[] {
        const auto now = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
        return (static_cast<unsigned>(::getpid()) * 2654435761u) ^ now;
    }()};
    for (unsigned tries = 0; tries < kCount; ++tries) {
        const auto port = static_cast<uint16_t>(kFirst + next.fetch_add(1) % kCount);
        if (loopbackPortBindable(port)) return port;
    }
    // Everything taken (never seen): fall back on the kernel's choice.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace vexo::testsupport
