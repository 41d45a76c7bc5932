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
    if (p.size() >= 2 && p[1] == ':' &&
        ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')))
        p.erase(0, 2);
    if (p.empty()) p = "/";
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_root.empty() && p[0] == '/') return g_root + p;
    return p;
}

void setWindowsPathRoot(const std::string& root) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_root = root;
    while (!g_root.empty() && g_root.back() == '/') g_root.pop_back();
}

}  // namespace vexo::platform
