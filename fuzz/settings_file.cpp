// Whole settings files, as a hostile or broken file (or a received configuration,
// which reaches the same section readers) may hold them: the load succeeds or is
// refused, never crashes, hangs or builds without bound.
#include <fstream>
#include <memory>

#include "app/Settings.h"
#include "fuzz/support/FuzzSupport.h"
#include "fuzz/support/SettingsFuzz.h"

namespace {

// A scratch folder for the settings file and everything a load writes beside it; no
// shell command runs.
const std::string& scratch() {
    static const std::string dir = vexo::fuzz::makeScratchFolder();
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
    vexo::fuzz::backToEmptyGateway();
    return 0;
}
