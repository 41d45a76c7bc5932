#pragma once
// Paths as UTF-8 text in one portable form: "/" separators, no "//", no trailing "/",
// no "\\?\" prefix. Nothing here throws for a missing or unreadable file.
#include <string>
#include <vector>

namespace vexo {

std::string normalizePath(const std::string& path);
std::string parentPath(const std::string& path);
std::string fileName(const std::string& path);
std::string fileExtension(const std::string& path);
std::string fileStem(const std::string& path);
std::vector<std::string> splitPath(const std::string& path);
std::string toNativePath(const std::string& path);
std::string quotedNativePath(const std::string& path);
// True when the normal form has at least two characters and the second is ':'.
bool isAbsolutePath(const std::string& path);

bool fileExists(const std::string& path);
bool isRegularFile(const std::string& path);
bool isDirectory(const std::string& path);
bool isHidden(const std::string& path);
bool isReparsePoint(const std::string& path);  // symbolic link on Linux
bool isSameFile(const std::string& a, const std::string& b);

std::string getCurrentDirectory();
std::string getExecutableDirectory();
std::string getHomeDirectory();

std::string absolutePath(const std::string& path, const std::string& base);
std::string relativePath(const std::string& path, const std::string& base, bool& isRelative);
std::string shortenPath(const std::string& path, const std::string& base, bool useHome);
std::string expandPath(const std::string& path, const std::string& base, bool useHome);
std::string canonicalPath(const std::string& path);
std::string finalPathName(const std::string& path);

std::vector<std::string> listDirectory(const std::string& path, bool recursive);
bool makePath(const std::string& path);
bool removeFile(const std::string& path);
bool renameFile(const std::string& oldPath, const std::string& newPath);
std::string readTextFile(const std::string& path);
std::string toUtf8(const std::u16string& text);

}  // namespace vexo
