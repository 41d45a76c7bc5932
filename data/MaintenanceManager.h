#pragma once
// The process-wide owner of the maintenance counters, in the order of the
// settings file. The main loop calls updateMaintenances once per pass; the
// settings reader clears, adds and loads the counters; the embedded OPC UA
// server calls addOPCUANodes each time it starts; the server's SDMAN command
// finds a counter with getMaintenance.
//
// The list has its own mutex; a pass works on a copy, so a counter replaced by
// a configuration reload on another thread stays alive until the pass ends.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "data/Maintenance.h"

namespace vexo {

class MaintenanceManager {
public:
    static std::shared_ptr<MaintenanceManager> getInstance();

    MaintenanceManager() = default;  // tests build their own managers
    MaintenanceManager(const MaintenanceManager&) = delete;
    MaintenanceManager& operator=(const MaintenanceManager&) = delete;

    // Removes every counter (and its variables).
    void clear();
    // -1 when a counter with this id exists; otherwise creates it, registers
    // its variables and returns the new number of counters.
    int addMaintenance(const std::string& id, int type, double target, int timeout);
    std::shared_ptr<Maintenance> getMaintenance(const std::string& id) const;
    std::vector<std::shared_ptr<Maintenance>> getMaintenances() const;

    // Reads every counter's stored value from queue "001" and reports it.
    void loadMaintenances();
    // Main-loop step: update every counter, then show values and targets in
    // the OPC UA server.
    void updateMaintenances();
    // The "Maintenance" object and its variables in the embedded server.
    void addOPCUANodes();

    // Clock of the counters created from now on (tests inject one).
    void setClock(Maintenance::NowFunction now);

    // A value as the OPC UA variables show it: truncated toward zero, modulo 2^32.
    static uint32_t toUInt32(double value);

private:
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<Maintenance>> counters;
    Maintenance::NowFunction clock;
};

}  // namespace vexo
