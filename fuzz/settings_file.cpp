// Whole settings files, as a hostile or broken file (or a received configuration,
// which reaches the same section readers) may hold them: the load succeeds or is
// refused, never crashes, hangs or builds without bound.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "app/Settings.h"
#include "core/ConfigManager.h"
#include "data/DataManager.h"
#include "data/ExpressionManager.h"
#include "data/MaintenanceManager.h"
#include "fuzz/support/FuzzSupport.h"
#include "link/QueueManager.h"
#include "machines/DeviceManager.h"
#include "platform/CommandRunner.h"
#include "platform/WindowsPath.h"

namespace {

// A scratch folder for the settings file and everything a load writes beside it
// (Windows paths of the network section map into it too); no shell command runs.
std::shared_ptr<vexo::platform::RecordingCommandRunner> g_runner;

const std::string& scratch() {
    static const std::string dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "vexo-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        std::filesystem::create_directories(pattern + "/data/network");
        vexo::platform::setWindowsPathRoot(pattern);
        g_runner = std::make_shared<vexo::platform::RecordingCommandRunner>();
        vexo::platform::setCommandRunner(g_runner);
        return pattern;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = vexo::fuzz::text(data, size);
    // SQLite queues open files at the paths they name, which may be anywhere: left out.
    if (text.find("QueueSQlite") != std::string::npos) return 0;
    const std::string path = scratch() + "/settings.xml";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    vexo::fuzz::quietLog();
    auto settings = std::make_shared<vexo::Settings>();
    settings->setPath(path);
    (void)settings->load();
    // Back to an empty gateway for the next input.
    vexo::DeviceManager::getInstance()->stopAll(false);
    vexo::ExpressionManager::getInstance()->clear();
    vexo::MaintenanceManager::getInstance()->clear();
    vexo::DataManager::getInstance()->clearDataBlocks();
    vexo::QueueManager::getInstance()->closeAll();
    vexo::ConfigManager::getInstance()->resetToDefaults();
    g_runner->clear();
    vexo::SetReportingLevel(std::getenv("VEXO_FUZZ_LOG") ? vexo::logDEBUG : -1);
    return 0;
}
