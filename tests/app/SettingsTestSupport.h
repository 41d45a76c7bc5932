/*
 * Gives each settings test its own Settings object, reading a file in a temporary directory. SetUp
 * redirects Windows paths and the command runner before it builds that object; the test then
 * writes the file, mostly through useFixture, and loads it. TearDown stops the devices and closes
 * the queues, because their managers are shared by the whole process and would carry them into the
 * next test.
 */
#pragma once
// Common frame of the settings tests: a temporary directory holding settings.xml
// (copied from tests/app/SettingsFixtures, with @NAME@ placeholders replaced),
// adapter files landing under the same directory, and a recording command runner.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "core/ConfigManager.h"
#include "app/Settings.h"
#include "machines/DeviceManager.h"
#include "link/QueueManager.h"
#include "platform/CommandRunner.h"
#include "platform/WindowsPath.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace vexo::test {

inline std::string fixturePath(const std::string& name) {
    return std::string(VEXO_SOURCE_DIR) + "/tests/app/SettingsFixtures/" + name;
}

// Reads in binary mode, so line endings arrive unchanged. A file that cannot be opened gives an
// empty string, not an error.
inline std::string readFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void writeFileText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

class SettingsTestBase : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir.path() + "/data/network");
        platform::setWindowsPathRoot(dir.path());
        runner = std::make_shared<platform::RecordingCommandRunner>();
        platform::setCommandRunner(runner);
        settings = std::make_shared<Settings>();
        settings->setPath(path());
    }
    void TearDown() override {
        DeviceManager::getInstance()->stopAll(false);
        QueueManager::getInstance()->closeAll();
        platform::setWindowsPathRoot("");
    }

    std::string path() const { return dir.file("settings.xml"); }

    // Places a fixture as the settings file.
    void useFixture(const std::string& name, const std::map<std::string, std::string>& values = {}) {
        std::string text = readFileText(fixturePath(name));
        for (const auto& [k, v] : values) {
            const std::string key = "@" + k + "@";
            // The search resumes behind the inserted value, so a value that contains its own
            // placeholder is not replaced again, which would loop without end.
            for (size_t p = text.find(key); p != std::string::npos; p = text.find(key, p + v.size()))
                text.replace(p, key.size(), v);
        }
        writeFileText(path(), text);
    }

    TempDir dir;
    std::shared_ptr<platform::RecordingCommandRunner> runner;
    std::shared_ptr<Settings> settings;
};

}  // namespace vexo::test
