#pragma once
// Administration of the gateway board: the network adapters declared in the settings
// file (each written to its network file, Wi-Fi set up when it has a network name),
// the online flag mirrored into the SYSTEM block, and the restart and power-off
// commands of the expression language.
//
// Every shell command goes through platform::commandRunner(), every outside word in
// it quoted; every file path goes through platform::mapWindowsPath, so tests land
// the adapter files under a directory of their own.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vexo {

class ModemClock;

// One `network` element of the settings file's system section.
struct NetworkAdapterSettings {
    std::string name;          // attribute adapter
    int dhcp = 1;              // 1 on ("True", or no DHCP entry), 0 off
    std::string IP;
    std::string GW;
    std::string DNS;
    std::string WIFISSID;
    std::string WIFIPASSWORD;  // never logged
};

// One configured network adapter.
class NetworkConfiguration {
public:
    explicit NetworkConfiguration(std::string name);

    std::string getName() const { return name; }
    std::string getAddress() const { return address; }
    std::string getGateway() const { return gateway; }
    std::string getDns() const { return dns; }
    std::string getWifiSsid() const { return wifiSsid; }
    std::string getWifiPassword() const { return wifiPassword; }
    bool isDhcp() const { return dhcp; }
    bool isWifi() const { return wifi; }

    void setDhcp(bool v) { dhcp = v; }
    void setAddress(const std::string& v) { address = v; }
    void setGateway(const std::string& v) { gateway = v; }
    void setDns(const std::string& v) { dns = v; }
    void setWifi(bool v) { wifi = v; }
    void setWifiSsid(const std::string& v) { wifiSsid = v; }
    void setWifiPassword(const std::string& v) { wifiPassword = v; }

    // Live values for the network-status message: not read on this board (empty).
    std::string getCurrentIpAddress() const { return {}; }
    std::string getCurrentGateway() const { return {}; }
    std::string getMacAddress() const;

    // "/data/network/10-" + name + ".network", mapped for this host.
    std::string getNetworkFilePath() const;
    // Writes the adapter file, then sets up Wi-Fi for a Wi-Fi adapter. True when
    // every write of the adapter file succeeded.
    bool apply();
    bool writeMatchSection();
    bool writeNetworkKey(const std::string& key, const std::string& value);
    void generateWifiConfiguration();
    void setupWifi();

private:
    std::string name;
    bool dhcp = true;
    std::string address;
    std::string gateway;
    std::string dns;
    bool wifi = false;
    std::string wifiSsid;
    std::string wifiPassword;
};

class SystemManager {
public:
    static std::shared_ptr<SystemManager> getInstance();
    SystemManager() = default;
    virtual ~SystemManager() = default;
    SystemManager(const SystemManager&) = delete;
    SystemManager& operator=(const SystemManager&) = delete;

    // A plain interface name: letters, digits, "_", "-", "." and ":" only, never "..",
    // at most 64 characters. Adapter names become file names and shell words.
    static bool isValidAdapterName(const std::string& name);

    // Registers and applies one adapter. An adapter name already registered changes
    // nothing and gives true; an adapter name that is not a plain interface name is
    // refused (ERROR line, false). Otherwise the result of applying it.
    bool setNetworkConfiguration(NetworkAdapterSettings settings);
    std::shared_ptr<NetworkConfiguration> getNetworkConfiguration(const std::string& name) const;
    void clearNetworkConfigurations();
    bool hasWifiAdapter() const;

    // Whether the network can be tried at all; the link asks before each attempt.
    bool hasNetworkLink() const { return true; }

    bool isOnline() const;
    // Sets bit 0 of SYSTEM.IS_ONLINE (when the SYSTEM block exists), then the flag.
    void setOnline(bool value);

    // Output of a shell command (through the command runner).
    std::string execCommand(const std::string& command);
    int runCommand(const std::string& command);
    int runCommandUtf8(const std::string& command) { return runCommand(command); }
    int getProcessID(const std::string& name);

    // Opens the modem (COM25 at 115200 baud, hardware flow control) and runs its
    // registration with MODEM_APN and MODEM_PIN, blocking until it ends. Does nothing
    // when MODEM_APN is empty. No path of the gateway calls it. (admin/Modem.cpp)
    void connectModem(std::shared_ptr<ModemClock> clock = nullptr);

    int restartSystem();   // "shutdown -r now"
    int shutdownSystem();  // "shutdown -h now"

    // Local VPN server (mode command of the server link). States: 0 stopped,
    // 1 start requested, 2 server process seen, 3 VPN name known, 4 stop requested.
    // startVpn acts only in state 0, stopVpn only in states 2 and 3; each runs its
    // "vpnserver" command on a short-lived thread of its own, never on the caller's.
    void startVpn();
    void stopVpn();
    int getVpnState() const;
    void setVpnState(int state);
    std::string getVpnName() const;
    // Asks the VPN server for its Azure name (vpncmd with VPN_ADMIN_PASSWORD, which
    // is quoted and never logged), stores and returns it.
    std::string queryVpnName();

private:
    // The VPN start and stop threads; stopped and joined when the manager ends.
    struct VpnThreads {
        std::mutex mutex;
        std::condition_variable wake;
        bool ending = false;
        std::thread start;
        std::thread stop;
        ~VpnThreads();
        // Waits up to the time unless the manager is ending; false when ending.
        bool pause(std::chrono::milliseconds time);
    };
    void startVpnServer();
    void stopVpnServer();

    mutable std::mutex mutex_;
    bool online_ = false;
    std::map<std::string, std::shared_ptr<NetworkConfiguration>> adapters_;
    int vpnState_ = 0;
    std::string vpnName_;
    VpnThreads vpnThreads_;
};

}  // namespace vexo
