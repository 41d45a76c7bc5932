#pragma once
// Writing a whole buffer to a file descriptor.
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace vexo {

// Writes every byte, going on after a partial or interrupted write; false when the
// descriptor fails. Async-signal-safe: the logger's crash path uses it.
inline bool writeAllBytes(int fd, const void* data, std::size_t size) noexcept {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace vexo
