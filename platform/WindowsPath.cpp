/*
 * Rewrites Windows paths and COM port names as Linux ones purely by text, without looking at the
 * file system. The optional root is shared by all callers under a mutex.
 */
#include "platform/WindowsPath.h"

#include <mutex>

namespace vexo::platform {

namespace {
std::mutex g_mutex;
std::string g_root;
}  // namespace

std::string mapWindowsPath(const std::string& path) {
    std::string p = path;
    for (auto& c : p)
        if (c == '\\') c = '/';
    // "C:" alone ends up as "/", while "c:tmp" becomes the relative "tmp" and gets no root.
    if (p.size() >= 2 && p[1] == ':' &&
        ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')))
        p.erase(0, 2);
    if (p.empty()) p = "/";
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_root.empty() && p[0] == '/') return g_root + p;
    return p;
}

std::string mapComPortName(const std::string& name) {
    if (name.rfind("/dev/", 0) == 0) return name;
    if (name.size() > 3 && (name.compare(0, 3, "COM") == 0 || name.compare(0, 3, "com") == 0)) {
        int n = 0;
        for (std::size_t i = 3; i < name.size(); ++i) {
            // The bound keeps n at 1000009 or less, so it cannot overflow. "COM3" gives
            // "/dev/ttyS2"; "COM0" comes back unchanged.
            if (name[i] < '0' || name[i] > '9' || n > 100000) return name;
            n = n * 10 + (name[i] - '0');
        }
        if (n >= 1) return "/dev/ttyS" + std::to_string(n - 1);
    }
    return name;
}

void setWindowsPathRoot(const std::string& root) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // A mapped path brings its own leading slash, so trailing ones are cut; a root of "/" becomes
    // empty.
    g_root = root;
    while (!g_root.empty() && g_root.back() == '/') g_root.pop_back();
}

}  // namespace vexo::platform
