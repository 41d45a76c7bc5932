#pragma once
// Shared by the fuzz targets that load settings: a scratch folder for what a load
// writes, and the way back to an empty gateway after each input.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/ConfigManager.h"
#include "core/Log.h"
#include "data/DataManager.h"
#include "data/ExpressionManager.h"
#include "data/MaintenanceManager.h"
#include "link/QueueManager.h"
#include "machines/DeviceManager.h"
#include "platform/CommandRunner.h"
#include "platform/WindowsPath.h"

namespace vexo::fuzz {

// The command runner of the fuzz process: records, never runs a shell command.
inline std::shared_ptr<platform::RecordingCommandRunner>& recordingRunner() {
    static std::shared_ptr<platform::RecordingCommandRunner> runner;
    return runner;
}

// A new folder under the temporary directory; Windows paths of the network section
// map into it, and the recording runner is installed.
inline std::string makeScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vexo-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    std::filesystem::create_directories(pattern + "/data/network");
    platform::setWindowsPathRoot(pattern);
    recordingRunner() = std::make_shared<platform::RecordingCommandRunner>();
    platform::setCommandRunner(recordingRunner());
    return pattern;
}

// Devices, expressions, maintenance counters, blocks, queues and keys back to an empty
// gateway for the next input; the log back to its fuzzing level.
inline void backToEmptyGateway() {
    DeviceManager::getInstance()->stopAll(false);
    ExpressionManager::getInstance()->clear();
    MaintenanceManager::getInstance()->clear();
    DataManager::getInstance()->clearDataBlocks();
    QueueManager::getInstance()->closeAll();
    ConfigManager::getInstance()->resetToDefaults();
    recordingRunner()->clear();
    SetReportingLevel(std::getenv("VEXO_FUZZ_LOG") ? logDEBUG : -1);
}

}  // namespace vexo::fuzz
