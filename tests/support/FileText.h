#pragma once
// The whole content of a file ("" when it cannot be read).
#include <fstream>
#include <sstream>
#include <string>

namespace vexo::test {

inline std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace vexo::test
