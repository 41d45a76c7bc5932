/*
 * Brings path text into one portable form and does file system work on it through POSIX calls. The
 * text helpers and the lookups build on normalizePath, so they accept either kind of slash.
 * Existence and type lookups share statOf, which follows links, while link detection and removal
 * use lstat to see the link itself. A failed system call shows up as a plain value such as an
 * empty string, an empty list or false, with no reason attached. The state kept between calls is
 * the cached home directory, guarded by its own mutex.
 */
#include "core/Paths.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace vexo {

std::string normalizePath(const std::string& path) {
    std::string p = path;
    if (p.rfind("\\\\?\\", 0) == 0) p.erase(0, 4);
    std::replace(p.begin(), p.end(), '\\', '/');
    std::string out;
    out.reserve(p.size());
    for (char c : p) {
        if (c == '/' && !out.empty() && out.back() == '/') continue;
        out.push_back(c);
    }
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

// A name without a slash is its own parent, and "/a" gives an empty string, the normal form of the
// root. Loops that climb upwards must stop on both, as makePath does.
std::string parentPath(const std::string& path) {
    std::string n = normalizePath(path);
    std::size_t pos = n.rfind('/');
    return pos == std::string::npos ? n : n.substr(0, pos);
}

std::string fileName(const std::string& path) {
    std::string n = normalizePath(path);
    std::size_t pos = n.rfind('/');
    return pos == std::string::npos ? n : n.substr(pos + 1);
}

// The result keeps its dot, and a name without one gives "." rather than an empty string.
// "a.tar.gz" gives ".gz", and ".profile" counts as all extension with an empty stem.
std::string fileExtension(const std::string& path) {
    std::string name = fileName(path);
    std::size_t pos = name.rfind('.');
    if (name == "." || pos == std::string::npos) return ".";
    return name.substr(pos);
}

std::string fileStem(const std::string& path) {
    std::string name = fileName(path);
    std::size_t pos = name.rfind('.');
    if (name == "." || pos == std::string::npos) return name;
    return name.substr(0, pos);
}

// Empty pieces are dropped, so "/a/b" and "a/b" split alike; a caller that needs the leading slash
// must remember it, as canonicalPath does.
std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> pieces;
    std::stringstream ss(normalizePath(path));
    std::string piece;
    while (std::getline(ss, piece, '/'))
        if (!piece.empty()) pieces.push_back(piece);
    return pieces;
}

std::string toNativePath(const std::string& path) {
    std::string n = normalizePath(path);
    std::replace(n.begin(), n.end(), '/', '\\');
    return n;
}

std::string quotedNativePath(const std::string& path) { return "\"" + toNativePath(path) + "\""; }

// A drive letter makes a path absolute; on Linux a leading "/" does too.
bool isAbsolutePath(const std::string& path) {
    std::string n = normalizePath(path);
    if (!n.empty() && n[0] == '/') return true;
    return n.size() >= 2 && n[1] == ':';
}

namespace {
bool statOf(const std::string& path, struct stat& st) {
    std::string n = normalizePath(path);
    // Normalizing "/" leaves nothing, and stat on an empty name fails, so the root is put back. A
    // path that was empty from the start stays empty and is reported as missing.
    if (n.empty() && !path.empty() && path[0] == '/') n = "/";
    return ::stat(n.c_str(), &st) == 0;
}
}  // namespace

bool fileExists(const std::string& path) {
    struct stat st {};
    return statOf(path, st);
}

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return statOf(path, st) && S_ISREG(st.st_mode);
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return statOf(path, st) && S_ISDIR(st.st_mode);
}

bool isHidden(const std::string& path) {
    std::string name = fileName(path);
    return !name.empty() && name[0] == '.';
}

bool isReparsePoint(const std::string& path) {
    struct stat st {};
    // The normal form has no trailing slash, which matters here: lstat on "link/" would follow the
    // link and report its target instead.
    std::string n = normalizePath(path);
    return !n.empty() && ::lstat(n.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Device and inode identify the file; size and modification time must match too, so a write
// between the two lookups can make the answer false. A missing file is not the same as anything,
// even itself.
bool isSameFile(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    if (!statOf(a, sa) || !statOf(b, sb)) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino && sa.st_size == sb.st_size &&
           sa.st_mtim.tv_sec == sb.st_mtim.tv_sec && sa.st_mtim.tv_nsec == sb.st_mtim.tv_nsec;
}

std::string getCurrentDirectory() {
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) return "";
    return normalizePath(buf);
}

std::string getExecutableDirectory() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    // readlink does not terminate the text, so its length has to come from the returned count.
    std::string name(buf, static_cast<std::size_t>(n));
    if (isRegularFile(name)) return parentPath(name);
    return name;
}

std::string getHomeDirectory() {
    static std::mutex m;
    static std::string home;
    std::lock_guard<std::mutex> lock(m);
    // The first non-empty answer is kept for the life of the process, so later changes to HOME
    // have no effect. The order is HOME, then HOMEDRIVE with HOMEPATH, then the current directory.
    if (home.empty()) {
        const char* h = std::getenv("HOME");
        if (h && *h) home = normalizePath(h);
        if (home.empty()) {
            const char* drive = std::getenv("HOMEDRIVE");
            const char* hp = std::getenv("HOMEPATH");
            if (drive && hp) home = normalizePath(std::string(drive) + "/" + hp);
        }
        if (home.empty()) home = getCurrentDirectory();
    }
    return home;
}

// An absolute path is returned in normal form and the base plays no part in it. A relative base is
// first made absolute against the current directory.
std::string absolutePath(const std::string& path, const std::string& base) {
    std::string b = isAbsolutePath(base) ? normalizePath(base) : absolutePath(base, getCurrentDirectory());
    std::string n = normalizePath(path);
    if (isAbsolutePath(n)) return n;
    return normalizePath(b + "/" + path);
}

namespace {
// Lets callers pass either a directory or a file as base. Whatever is not an existing directory is
// treated as a file, and its parent is used.
std::string baseDirectory(const std::string& base) {
    return isDirectory(base) ? normalizePath(base) : parentPath(base);
}
}  // namespace

std::string relativePath(const std::string& path, const std::string& base, bool& isRelative) {
    std::string dir = baseDirectory(base);
    std::string n = normalizePath(path);
    if (n.compare(0, dir.size(), dir) == 0) {
        isRelative = true;
        // A path equal to the base directory has nothing after it, so the result is empty while
        // isRelative is still true.
        return dir.size() + 1 <= n.size() ? n.substr(dir.size() + 1) : std::string();
    }
    isRelative = false;
    return n;
}

// The base is tried before the home directory, so a path below both gets the "./" form. With base
// directory /srv/gw, /srv/gw/a.txt becomes ./a.txt, which expandPath turns back given the same
// base.
std::string shortenPath(const std::string& path, const std::string& base, bool useHome) {
    bool ok = false;
    std::string rel = relativePath(path, base, ok);
    if (ok) return "./" + rel;
    if (useHome) {
        rel = relativePath(path, getHomeDirectory(), ok);
        if (ok) return "~/" + rel;
    }
    return normalizePath(path);
}

std::string expandPath(const std::string& path, const std::string& base, bool useHome) {
    std::string n = normalizePath(path);
    // substr(1) drops just the dot and keeps the slash, which then joins the two parts.
    if (n.rfind("./", 0) == 0) return baseDirectory(base) + n.substr(1);
    if (useHome && n.rfind("~/", 0) == 0) return getHomeDirectory() + n.substr(1);
    return n;
}

std::string finalPathName(const std::string& path) {
    char buf[PATH_MAX];
    std::string n = normalizePath(path);
    if (!::realpath(n.c_str(), buf)) return "";
    return normalizePath(buf);
}

std::string canonicalPath(const std::string& path) {
    if (path.rfind(":/", 0) == 0) return path;
    // A path that does not exist is merely normalized, so it can stay relative.
    std::string text = fileExists(path) ? absolutePath(path, getCurrentDirectory()) : normalizePath(path);
    // splitPath loses the leading slash, so it is noted here: "/a/b" has to be rebuilt with it,
    // "C:/a" without it.
    const bool rooted = !text.empty() && text[0] == '/';
    // Bounded so that a loop of links cannot keep it busy for ever.
    for (int pass = 0; pass < 64; ++pass) {
        std::vector<std::string> pieces = splitPath(text);
        std::string built;
        bool restarted = false;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            const std::string& piece = pieces[i];
            if (piece == ".") continue;
            if (piece == "..") {
                built = parentPath(built);
                continue;
            }
            if (built.empty() && !rooted) built = piece;
            else built += "/" + piece;
            // Links are resolved from left to right, so ".." climbs from the target of a link and
            // not from its name. If /a/l points to /x/y, then /a/l/../b becomes /x/y/../b, and the
            // next pass gives /x/b.
            if (isReparsePoint(built)) {
                std::string target = finalPathName(built);
                if (target.empty()) return "";
                built = isAbsolutePath(target) ? target : parentPath(built) + "/" + target;
                for (std::size_t j = i + 1; j < pieces.size(); ++j) built += "/" + pieces[j];
                text = built;
                restarted = true;
                break;
            }
        }
        if (!restarted) return built;
    }
    return "";
}

namespace {
void listInto(const std::string& dir, bool recursive, std::vector<std::string>& out) {
    DIR* d = ::opendir(dir.empty() ? "/" : dir.c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string full = normalizePath(dir + "/" + name);
        out.push_back(full);
        // Links to directories are listed but not entered, otherwise a link to a parent would
        // recurse without end. Each level keeps its directory open while its children are read.
        if (recursive && isDirectory(full) && !isReparsePoint(full)) listInto(full, true, out);
    }
    ::closedir(d);
}
}  // namespace

std::vector<std::string> listDirectory(const std::string& path, bool recursive) {
    std::vector<std::string> out;
    if (!isDirectory(path)) return out;
    listInto(normalizePath(path), recursive, out);
    // Sorting works on the bytes of the full path, so a subdirectory's contents need not follow it
    // directly: "d/a", "d/a-b", "d/a/x".
    std::sort(out.begin(), out.end());
    return out;
}

bool makePath(const std::string& path) {
    if (fileExists(path)) return true;
    std::string n = normalizePath(path);
    if (n.empty()) return false;
    if (::mkdir(n.c_str(), 0755) == 0) return true;
    std::string parent = parentPath(n);
    // The result of creating the parents is ignored, since the final mkdir fails anyway if they
    // are still missing. Recursion ends at a path that is its own parent or at the root.
    if (parent != n && !parent.empty()) makePath(parent);
    return ::mkdir(n.c_str(), 0755) == 0;
}

bool removeFile(const std::string& path) {
    std::string n = normalizePath(path);
    struct stat st {};
    // lstat lets a dangling link be found and removed. A path that cannot be looked up counts as
    // already gone, which is success.
    if (::lstat(n.c_str(), &st) != 0) return true;
    return ::unlink(n.c_str()) == 0;
}

bool renameFile(const std::string& oldPath, const std::string& newPath) {
    return std::rename(oldPath.c_str(), newPath.c_str()) == 0;
}

std::string readTextFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) return "";
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string toUtf8(const std::u16string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // Each half of a surrogate pair carries ten bits: D83D DE00 gives 0x10000 + (0x3D <<
            // 10) + 0x200 = 0x1F600, written as F0 9F 98 80.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            // A surrogate without its partner has no UTF-8 form, so the replacement character
            // U+FFFD takes its place.
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

}  // namespace vexo
