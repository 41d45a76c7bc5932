// A configuration received from the server (CONFIG_S), as hostile or broken as it
// may come: applied over a stored settings file into the data memory and the device
// list, or refused; never a crash, a hang or building without bound. The devices are
// built and registered as the gateway builds them, but the start-up step is one that
// never starts or connects them, so no input reaches the network.
#include <filesystem>
#include <fstream>
#include <memory>

#include <pugixml.hpp>

#include "app/AppManager.h"
#include "app/AppServices.h"
#include "app/Settings.h"
#include "data/Data.h"
#include "data/DataBlock.h"
#include "fuzz/support/FuzzSupport.h"
#include "fuzz/support/SettingsFuzz.h"

namespace {

namespace fs = std::filesystem;

// The start-up step of a received configuration over the real queue registry, with
// every device left unstarted and no block written to a device.
class NoConnectServices : public vexo::AppServices {
public:
    bool loadSettings() override { return false; }
    void openQueues() override { vexo::QueueManager::getInstance()->openAll(); }
    bool mainQueueReady(std::string& lastMessageTime) override {
        auto q = vexo::QueueManager::getInstance()->getQueue("001");
        if (!q || !q->isOpen()) return false;
        lastMessageTime = q->getLastMessageTime();
        return true;
    }
    void startDevices() override {}
    void writeDataBlocks() override {}
    void tickDevices() override {}
    void readDataBlocks() override {}
    void updateMaintenances() override {}
    void stopDevices() override { vexo::DeviceManager::getInstance()->stopAll(false); }
    void closeQueues() override { vexo::QueueManager::getInstance()->closeAll(); }
};

// What the gateway has stored before the configuration arrives: its identity, its
// server link and a queue, as a freshly installed gateway holds them.
const char* const kStored =
    "<?xml version=\"1.0\"?>\n"
    "<settings>\n"
    "\t<configuration><config type=\"SERIAL_NUMBER\">{SERIAL_NUMBER}</config></configuration>\n"
    "\t<devices><device type=\"WebSocketClientDevice\" id=\"001\"><conn>"
    "<config type=\"URL\">ws://127.0.0.1:1/</config></conn></device></devices>\n"
    "\t<queues><queue type=\"QueueMemory\" key=\"001\"/></queues>\n"
    "</settings>\n";

std::shared_ptr<vexo::Settings> g_settings;

// Items the configuration keys may add beside the memory section: the alarms, five
// per timer, and the SYSTEM block with an execution-time item per block and expression.
constexpr long long kBuiltInItems = vexo::ConfigManager::kAlarmsCountHighest +
                                    5LL * vexo::ConfigManager::kTimersCountHighest + 100000;

// A scratch folder for the stored file and everything an application writes beside
// it; no shell command runs.
const std::string& scratch() {
    static const std::string dir = [] {
        std::string pattern = vexo::fuzz::makeScratchFolder();
        vexo::AppManager::getInstance()->setServices(std::make_shared<NoConnectServices>());
        g_settings = std::make_shared<vexo::Settings>();
        g_settings->setPath(pattern + "/settings.xml");
        return pattern;
    }();
    return dir;
}

// SQLite queues open files at the paths they name: only paths inside the scratch
// folder (relative ones) are taken, absolute ones could be anywhere.
bool namesFileOutsideScratch(const std::string& text) {
    pugi::xml_document doc;
    if (!doc.load_string(text.c_str())) return false;
    for (pugi::xml_node q = doc.child("settings").child("queues").child("queue"); q;
         q = q.next_sibling("queue")) {
        const std::string path = q.child_value();
        if (std::string(q.attribute("type").value()) == "QueueSQlite" && fs::path(path).is_absolute())
            return true;
    }
    return false;
}

// Back to a fresh scratch folder holding only the stored file.
void resetScratch() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(scratch(), ec)) fs::remove_all(entry.path(), ec);
    fs::create_directories(scratch() + "/data/network", ec);
    std::ofstream(scratch() + "/settings.xml", std::ios::binary | std::ios::trunc) << kStored;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = vexo::fuzz::text(data, size);
    if (namesFileOutsideScratch(text)) return 0;
    vexo::fuzz::quietLog();
    resetScratch();
    (void)g_settings->applyConfiguration(text);
    // Whatever came in, every item is within its bound and the stored file is still
    // settings the next start can read.
    long long total = 0;
    for (const auto& block : vexo::DataManager::getInstance()->getDataBlocks()) {
        for (const auto& item : block->getItems()) {
            FUZZ_CHECK(item->getCount() <= vexo::kMaxItemCount);
            total += item->getCount();
        }
    }
    FUZZ_CHECK(total <= vexo::Settings::kMaxTotalItemCount + kBuiltInItems);
    pugi::xml_document stored;
    FUZZ_CHECK(stored.load_file((scratch() + "/settings.xml").c_str()));
    FUZZ_CHECK(stored.child("settings"));
    vexo::fuzz::backToEmptyGateway();
    return 0;
}
