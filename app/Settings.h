#pragma once
// settings.xml: the one file that configures the gateway.
//
// Settings::load reads the file once at start-up and hands each section to its
// owner, in a fixed order (network, configuration, devices, queues, memory,
// expressions, maintenances). Settings::applyConfiguration puts a configuration
// received from the server into effect and merges it into the stored file. The
// class also carries a small typed store of named values and editors that change
// single entries of the stored file in place.
//
// Every document is local to the call that reads it; Settings keeps only the path
// of the file and the typed store.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "machines/DeviceSettings.h"
#include "machines/IDevice.h"

namespace pugi {
class xml_document;
class xml_node;
}  // namespace pugi

namespace vexo {

// One device entry of the devices section, handed by value to the factory.
struct DeviceConfig {
    std::string type;
    std::string id;
    DeviceSettings settings;  // the entry's connection keys; each connector reads its own
    std::string alias;
};

// Keeps the main loop away from the data blocks, expressions and maintenance
// counters while a received configuration replaces them. The main loop holds a
// CycleGuard around its read pass and maintenance step and skips them when the guard
// is not acquired (the device ticks are kept apart by DeviceManager itself). The
// application of a configuration closes the gate, waits for the running pass to end,
// and opens the gate again when it is done.
class ConfigurationGate {
public:
    static ConfigurationGate& instance();

    // Main loop side. acquired() is false while a configuration is being applied.
    class CycleGuard {
    public:
        explicit CycleGuard(ConfigurationGate& gate = ConfigurationGate::instance());
        ~CycleGuard();
        CycleGuard(const CycleGuard&) = delete;
        CycleGuard& operator=(const CycleGuard&) = delete;
        bool acquired() const { return acquired_; }

    private:
        ConfigurationGate& gate_;
        bool acquired_ = false;
    };

    // Apply side: closes the gate and waits up to `wait` for the running pass to
    // end. False (gate open again) when the pass did not end in time.
    bool close(std::chrono::milliseconds wait);
    void open();
    bool isClosed() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    bool closed_ = false;
    int running_ = 0;
};

// The settings file of the running program: its own directory followed by
// "/settings.xml" (computed once).
const std::string& settingsPath();

class Settings {
public:
    Settings();
    virtual ~Settings() = default;

    static std::shared_ptr<Settings> getInstance();

    // Upper bound of the sizes of all items of the memory section added up (each item
    // is bounded by kMaxItemCount of the data memory as well): ARRAY items hold their
    // values, so many items within the item bound could still take gigabytes. A
    // configuration beyond it is refused before anything is built.
    static constexpr long long kMaxTotalItemCount = 1LL << 22;

    // The settings file this object works on: settingsPath unless set (tests).
    std::string getPath() const;
    void setPath(const std::string& path);

    // ---- loading (start-up) -------------------------------------------------
    bool load();

    bool readNetworkSection(const pugi::xml_document& doc);
    bool readConfigurationSection(const pugi::xml_document& doc);
    bool readDevicesSection(const pugi::xml_document& doc, bool reload);
    bool readQueuesSection(const pugi::xml_document& doc);
    bool readMemorySection(const pugi::xml_document& doc);
    bool readExpressionsSection(const pugi::xml_document& doc);
    bool readMaintenancesSection(const pugi::xml_document& doc);

    // The device factory: creates, names and registers one device.
    void createDevice(DeviceConfig config);
    // The object of the type's class, or empty for an unknown type (silently) or a
    // class not part of this build (logged at ERROR).
    static std::shared_ptr<IDevice> makeDevice(const DeviceConfig& config);
    // The 15 device type names the factory knows, in the order it compares them.
    static const std::vector<std::string>& deviceTypeNames();

    // ---- received configuration and settings text ------------------------------
    bool applyConfiguration(const std::string& text);
    std::string getSettingsXml();
    static void removeNodes(pugi::xml_document& doc, const std::string& xpath);

    // How long applyConfiguration waits for the running main-loop pass.
    void setGateWait(std::chrono::milliseconds wait) { gateWait_ = wait; }

    // ---- typed store --------------------------------------------------------
    // getValue<bool>, <int>, <float>, <std::string>: the stored value; an unset
    // name is logged at ERROR and gets the type's default.
    template <typename T>
    T getValue(const std::string& name);
    void setValue(const std::string& name, bool value);
    void setValue(const std::string& name, int value);
    void setValue(const std::string& name, float value);
    void setValue(const std::string& name, const std::string& value);
    void setValue(const std::string& name, const char* value) { setValue(name, std::string(value)); }
    void clear();
    void save();
    // The store's file: the home directory followed by "/tmp/settings.cfg".
    static std::string storePath();

    // ---- listing and single-entry editing of the stored file -------------------
    // Results as the gateway has always reported them: false means done.
    bool listDataEntries(const std::string& blockName, std::vector<std::string>& out);
    bool listDataBlocks(std::vector<std::string>& out);
    bool listDevices(std::vector<std::string>& out);
    std::string findConfigText(const std::string& path, const std::string& key);
    bool updateDataEntry(const std::string& blockName, const std::string& dataName,
                         const std::string& newName, const std::string& newType,
                         const std::string& newText);
    bool updateDataBlockEntry(const std::string& blockName, const std::string& newName,
                              const std::string& newDevice, const std::string& newText);
    bool updateNetworkAdapter(const std::string& adapter, const std::string& dhcp,
                              const std::string& ip, const std::string& gw,
                              const std::string& dns, const std::string& wifiSsid,
                              const std::string& wifiPassword);
    std::string GetDevicesNode();
    void updateDevicesNode(const std::string& devicesXml);

    bool addDataEntry(const std::string& blockName, const std::string& type,
                      const std::string& name, const std::string& text);
    bool addDataBlockEntry(const std::string& blockName, const std::string& device,
                           const std::string& text);
    bool removeDataEntry(const std::string& blockName, const std::string& dataName);
    bool removeDataBlockEntry(const std::string& blockName);

    // ---- checks on settings text that becomes a file name or a shell word -------
    // Adapter names and similar single names: letters, digits, "_", "-", "." and
    // ":" only, never "..".
    static bool isSafeName(const std::string& name);
    // File paths from the settings: no ".." component, no quote, no shell or
    // control character.
    static bool isSafePath(const std::string& path);

private:
    enum class LoadError { None, Missing, Unparsable };
    LoadError loadStored(pugi::xml_document& doc, const std::string& parsePrefix);
    bool saveStored(pugi::xml_document& doc, const char* indent);
    bool applySections(const pugi::xml_document& doc, pugi::xml_document* merged);
    bool applyLocked(const std::string& text);

    mutable std::mutex pathMutex_;
    std::string path_;
    std::chrono::milliseconds gateWait_{std::chrono::seconds(30)};

    std::mutex storeMutex_;
    std::map<std::string, bool> bools_;
    std::map<std::string, int> ints_;
    std::map<std::string, float> floats_;
    std::map<std::string, std::string> strings_;

    std::mutex applyMutex_;
};

template <> bool Settings::getValue<bool>(const std::string& name);
template <> int Settings::getValue<int>(const std::string& name);
template <> float Settings::getValue<float>(const std::string& name);
template <> std::string Settings::getValue<std::string>(const std::string& name);

}  // namespace vexo
