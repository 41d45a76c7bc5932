/*
 * Keeps a registry of network adapters, turns each new one into a network file and shell commands,
 * and starts and stops a local VPN server. setNetworkConfiguration registers an adapter and lets
 * NetworkConfiguration::apply write its file and set up Wi-Fi, which calls back into SystemManager
 * to run commands. mutex_ guards the registry, the online flag and the VPN state and name;
 * commands run outside it because they can block. The VPN server is started and stopped on two
 * threads held in vpnThreads_, which can cut their pauses short at the end.
 */
#include "admin/SystemManager.h"

#include <cctype>
#include <chrono>
#include <thread>

#include "core/ConfigManager.h"
#include "core/Constants.h"
#include "core/IniFile.h"
#include "core/Log.h"
#include "core/StringUtils.h"
#include "data/Data.h"
#include "data/DataBlock.h"
#include "data/DataManager.h"
#include "platform/CommandRunner.h"
#include "platform/WindowsPath.h"

namespace vexo {

namespace {
// One file serves all adapters: each Wi-Fi setup starts it anew, so it holds the network of the
// adapter set up last.
const char* const kWpaConf = "/data/wpa_supplicant.conf";

std::string wpaConfPath() { return platform::mapWindowsPath(kWpaConf); }
}  // namespace

// ---------------------------------------------------------------------------
// NetworkConfiguration

NetworkConfiguration::NetworkConfiguration(std::string n) : name(std::move(n)) {}

std::string NetworkConfiguration::getMacAddress() const {
    return SystemManager::getInstance()->execCommand(
        "cat " + platform::shellQuote("/sys/class/net/" + name + "/address"));
}

std::string NetworkConfiguration::getNetworkFilePath() const {
    return platform::mapWindowsPath("/data/network/10-" + name + ".network");
}

bool NetworkConfiguration::writeMatchSection() {
    const std::string file = getNetworkFilePath();
    // Each write stands to the left of && so that it runs even after an earlier one failed; ok
    // only collects the outcome. apply() uses the same form.
    bool ok = writeIniKey("Match", nullptr, nullptr, file.c_str()) == 1;
    ok = (writeIniKey("Network", nullptr, nullptr, file.c_str()) == 1) && ok;
    ok = (writeIniKey("Match", "Name", name.c_str(), file.c_str()) == 1) && ok;
    return ok;
}

bool NetworkConfiguration::writeNetworkKey(const std::string& key, const std::string& value) {
    return writeIniKey("Network", key.c_str(), value.c_str(), getNetworkFilePath().c_str()) == 1;
}

bool NetworkConfiguration::apply() {
    bool ok = writeMatchSection();
    if (dhcp) {
        ok = writeNetworkKey("DHCP", "ipv4") && ok;
    } else {
        if (!address.empty()) ok = writeNetworkKey("Address", address) && ok;
        if (!gateway.empty() && gateway.find("0.0.0.0") == std::string::npos) {
            ok = writeNetworkKey("Gateway", gateway) && ok;
        }
        if (!dns.empty()) ok = writeNetworkKey("DNS", dns) && ok;
    }
    // The result covers the network file only; the Wi-Fi setup reports nothing back.
    if (wifi) generateWifiConfiguration();
    return ok;
}

void NetworkConfiguration::generateWifiConfiguration() {
    if (wifiSsid.empty() || wifiSsid == EMPTY_NETWORK_VALUE) return;
    VLOG_INFO << "Generating wifi configuration for adapter " << name;
    auto sys = SystemManager::getInstance();
    const std::string conf = platform::shellQuote(wpaConfPath());
    // The order matters: the first command uses ">" and empties the file, while the second and the
    // wpa_passphrase output append to it.
    const std::string commands[] = {
        "echo update_config=1 > " + conf,
        "echo ctrl_interface=DIR=/var/run/wpa_supplicant >> " + conf,
    };
    for (const auto& c : commands) {
        VLOG_DEBUG << c;
        sys->runCommandUtf8(c);
    }
    // The passphrase is never written to the log.
    const std::string head = "wpa_passphrase " + platform::shellQuote(wifiSsid) + " ";
    const std::string tail = " >> " + conf;
    VLOG_DEBUG << head << "****" << tail;
    sys->runCommandUtf8(head + platform::shellQuote(wifiPassword) + tail);
    setupWifi();
}

void NetworkConfiguration::setupWifi() {
    VLOG_INFO << "Setting up wifi configuration...";
    // -B sends wpa_supplicant to the background, so the command can return before the connection
    // is up. The sleep below gives it the configured time and blocks the caller of
    // setNetworkConfiguration meanwhile.
    const std::string cmd = "wpa_supplicant -B -i " + platform::shellQuote(name) + " -c " +
                            platform::shellQuote(wpaConfPath()) + " -D wext";
    VLOG_DEBUG << cmd;
    SystemManager::getInstance()->runCommandUtf8(cmd);
    const int sleepMs = ConfigManager::getInstance()->getWifiConnectSleep();
    VLOG_DEBUG << "Waiting connection... (" << sleepMs << "ms)";
    if (sleepMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
}

// ---------------------------------------------------------------------------
// SystemManager

std::shared_ptr<SystemManager> SystemManager::getInstance() {
    static std::shared_ptr<SystemManager> instance = std::make_shared<SystemManager>();
    return instance;
}

bool SystemManager::isValidAdapterName(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    if (name.find("..") != std::string::npos) return false;
    // unsigned char is needed because isalnum is undefined for the negative values a plain char
    // can hold. "eth0.100" passes; a slash, a blank or a quote does not.
    for (unsigned char c : name) {
        if (!(std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == ':')) return false;
    }
    return true;
}

bool SystemManager::setNetworkConfiguration(NetworkAdapterSettings settings) {
    // The adapter name becomes part of a file name and of shell commands.
    if (!isValidAdapterName(settings.name)) {
        VLOG_ERROR << "Refused network adapter name: \"" << settings.name << "\"";
        return false;
    }
    std::shared_ptr<NetworkConfiguration> adapter;
    {
        // Check and insert share one lock, so two threads giving the same name cannot both
        // register it. The block ends before apply(), which runs commands and may sleep.
        std::lock_guard<std::mutex> lock(mutex_);
        if (adapters_.count(settings.name)) return true;
        adapter = std::make_shared<NetworkConfiguration>(settings.name);
        adapter->setDhcp(settings.dhcp != 0);
        adapter->setAddress(settings.IP);
        adapter->setGateway(settings.GW);
        adapter->setDns(settings.DNS);
        adapter->setWifi(settings.WIFISSID != EMPTY_NETWORK_VALUE);
        adapter->setWifiSsid(settings.WIFISSID);
        adapter->setWifiPassword(settings.WIFIPASSWORD);
        adapters_[settings.name] = adapter;
    }
    // The adapter stays registered even when this gives false; its name is applied again only
    // after clearNetworkConfigurations.
    return adapter->apply();
}

std::shared_ptr<NetworkConfiguration> SystemManager::getNetworkConfiguration(
    const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = adapters_.find(name);
    return it == adapters_.end() ? nullptr : it->second;
}

// Empties the registry only: the network files stay, and pointers handed out by
// getNetworkConfiguration remain valid.
void SystemManager::clearNetworkConfigurations() {
    std::lock_guard<std::mutex> lock(mutex_);
    adapters_.clear();
}

bool SystemManager::hasWifiAdapter() const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [n, a] : adapters_) {
        if (a->isWifi()) return true;
    }
    return false;
}

bool SystemManager::isOnline() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return online_;
}

void SystemManager::setOnline(bool value) {
    // The data block is updated before mutex_ is taken, so no data layer code runs under this
    // lock.
    if (auto block = DataManager::getInstance()->getSystemDataBlock()) {
        if (auto item = block->getData(ITEM_IS_ONLINE)) item->setBool(value, 0);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    online_ = value;
}

std::string SystemManager::execCommand(const std::string& command) {
    return platform::commandRunner().capture(command).output;
}

int SystemManager::runCommand(const std::string& command) {
    return platform::commandRunner().run(command);
}

int SystemManager::getProcessID(const std::string& name) {
    // grep takes the name as a pattern and head keeps the first hit, so with several matches one
    // process is reported. No match gives empty output and 0, which stopVpnServer reads as ended.
    const std::string out = execCommand("ps -Ac | grep " + platform::shellQuote(name) +
                                        " | awk '{print $1}' | head -n 1");
    if (out.empty()) return 0;
    return stringToInt(out, "SystemManager::getProcessID");
}

int SystemManager::restartSystem() { return runCommand("shutdown -r now"); }

int SystemManager::shutdownSystem() { return runCommand("shutdown -h now"); }

// ---------------------------------------------------------------------------
// Local VPN server

SystemManager::VpnThreads::~VpnThreads() {
    {
        // The flag is set under the mutex that pause() waits with; otherwise a waiter could miss
        // the wake-up between its test and its sleep.
        std::lock_guard<std::mutex> lock(mutex);
        ending = true;
    }
    wake.notify_all();
    // A thread inside a command is waited for until the command returns. vpnThreads_ is the last
    // member of SystemManager and so is destroyed first, while the mutex_ and vpnState_ its
    // threads use still exist; keep it last.
    if (start.joinable()) start.join();
    if (stop.joinable()) stop.join();
}

bool SystemManager::VpnThreads::pause(std::chrono::milliseconds time) {
    std::unique_lock<std::mutex> lock(mutex);
    // wait_for returns the value of ending, so the negation is true after a full pause and false
    // when the manager ends.
    return !wake.wait_for(lock, time, [this] { return ending; });
}

void SystemManager::startVpn() {
    {
        // The block releases the lock before setVpnState below, which takes the same non-recursive
        // mutex.
        std::lock_guard<std::mutex> lock(mutex_);
        if (vpnState_ != 0) return;
    }
    // Assigning to a thread object that is still joinable would terminate the program, so the
    // earlier thread is joined first.
    if (vpnThreads_.start.joinable()) vpnThreads_.start.join();  // ended long ago
    vpnThreads_.start = std::thread([this] { startVpnServer(); });
    setVpnState(1);
}

void SystemManager::startVpnServer() {
    VLOG_DEBUG << "Start VPN Server...";
    runCommand("vpnserver start");
}

void SystemManager::stopVpn() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (vpnState_ != 2 && vpnState_ != 3) return;
    }
    // An earlier stop thread ended before the state could come back to 2 or 3.
    if (vpnThreads_.stop.joinable()) vpnThreads_.stop.join();
    vpnThreads_.stop = std::thread([this] { stopVpnServer(); });
    setVpnState(4);
}

void SystemManager::stopVpnServer() {
    VLOG_DEBUG << "Stop VPN Server...";
    runCommand("vpnserver stop");
    // Looks once a second, for up to 480 s, until the process is gone; only then does the state
    // return to 0, which lets startVpn act again. When the manager ends, the pause gives false and
    // the state is not touched.
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::steady_clock::now() - start);
        if (elapsed.count() >= 480) return;  // the state stays 4
        if (getProcessID("vpnserver") < 1) break;
        if (!vpnThreads_.pause(std::chrono::seconds(1))) return;
    }
    setVpnState(0);
}

int SystemManager::getVpnState() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return vpnState_;
}

// Takes any value; the allowed moves are checked in startVpn and stopVpn.
void SystemManager::setVpnState(int state) {
    std::lock_guard<std::mutex> lock(mutex_);
    vpnState_ = state;
}

std::string SystemManager::getVpnName() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return vpnName_;
}

std::string SystemManager::queryVpnName() {
    const std::string password = ConfigManager::getInstance()->getVpnAdminPassword();
    // grep keeps the Azure service row of the vpncmd output and awk, splitting at "|", takes its
    // second column.
    const std::string command =
        "vpncmd /server localhost " + platform::shellQuote("/password:" + password) +
        " /adminhub:VPN /cmd:VpnAzureGetStatus | grep 'VPN Azure Service' | awk -F'|' "
        "'{print $2}'";
    // Runs without the lock, so getVpnName and the state calls need not wait for vpncmd. An empty
    // output replaces the stored name too.
    std::string name = execCommand(command);
    std::lock_guard<std::mutex> lock(mutex_);
    vpnName_ = name;
    return vpnName_;
}

}  // namespace vexo
