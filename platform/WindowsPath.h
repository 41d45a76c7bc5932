#pragma once
// The one place where the Windows paths of the gateway become Linux paths: the drive
// letter is dropped ("c:/tmp/tarvex.txt" -> "/tmp/tarvex.txt", backslashes become
// slashes). Tests install a root directory under which every mapped path lands.
#include <string>

namespace vexo::platform {

std::string mapWindowsPath(const std::string& path);

// Serial port names: "COMn" (n from 1) becomes "/dev/ttyS<n-1>"; a name that starts
// with "/dev/" is used as it stands; anything else is returned unchanged.
std::string mapComPortName(const std::string& name);

// Test fake: every mapped absolute path is placed under `root` ("" restores the default).
void setWindowsPathRoot(const std::string& root);

}  // namespace vexo::platform
