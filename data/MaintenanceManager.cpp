/*
 * Keeps the list of counters and applies each operation to them: creation, loading, the periodic
 * step and their display in the OPC UA server. Operations that walk the counters first take a copy
 * of the list, so the list mutex is not held during queue, symbol table or server calls.
 * addOPCUANodes() creates the variables under the same names that updateMaintenances() later
 * writes.
 */
#include "data/MaintenanceManager.h"

#include "core/Log.h"
#include "data/Data.h"
#include "link/QueueManager.h"
#include "machines/OPCUAServerDevice.h"

namespace vexo {

std::shared_ptr<MaintenanceManager> MaintenanceManager::getInstance() {
    // Lives until the process ends, past the static teardown (its counters'
    // variables belong to the symbol table, which may be gone by then).
    static auto* instance = new std::shared_ptr<MaintenanceManager>(std::make_shared<MaintenanceManager>());
    return *instance;
}

void MaintenanceManager::clear() {
    std::vector<std::shared_ptr<Maintenance>> old;
    {
        std::lock_guard lock(mutex);
        // Swapping empties the list at once under the lock, and the slower unregistering then runs
        // without it.
        old.swap(counters);
    }
    // A counter still used elsewhere must not leave its variables bound.
    for (auto& counter : old) counter->unregisterVariables();
}

// The duplicate check and the insertion share one lock, so two simultaneous calls with the same id
// cannot both add a counter.
int MaintenanceManager::addMaintenance(const std::string& id, int type, double target, int timeout) {
    std::shared_ptr<Maintenance> counter;
    int count;
    {
        std::lock_guard lock(mutex);
        for (const auto& c : counters)
            if (c->getName() == id) return -1;
        counter = std::make_shared<Maintenance>(id, type, target, timeout, clock);
        counters.push_back(counter);
        count = static_cast<int>(counters.size());
    }
    // Registered once the list lock is released; the count was taken earlier, so it matches this
    // insertion.
    counter->registerVariables();
    return count;
}

// Returns an empty pointer when no counter has this id, so callers must check it.
std::shared_ptr<Maintenance> MaintenanceManager::getMaintenance(const std::string& id) const {
    std::lock_guard lock(mutex);
    for (const auto& c : counters)
        if (c->getName() == id) return c;
    return {};
}

std::vector<std::shared_ptr<Maintenance>> MaintenanceManager::getMaintenances() const {
    std::lock_guard lock(mutex);
    return counters;
}

void MaintenanceManager::loadMaintenances() {
    auto queue = QueueManager::getInstance()->getQueue("001");
    // Without the queue the counters keep their present values and nothing is reported.
    if (!queue) return;
    for (const auto& counter : getMaintenances()) {
        queue->initMaintenance(counter);
        queue->loadMaintenance(counter);
        // Comes last so that the report carries the value after loading.
        counter->notify();
    }
}

uint32_t MaintenanceManager::toUInt32(double value) {
    // Goes through 64-bit integers because casting an out-of-range double straight to uint32_t is
    // undefined. For example, -1.5 becomes -1 and then 4294967295, while 4294967298.7 becomes 2.
    return static_cast<uint32_t>(static_cast<uint64_t>(truncateToInt64(value)));
}

void MaintenanceManager::updateMaintenances() {
    const auto list = getMaintenances();
    for (const auto& counter : list) {
        // Runs before the writes, so the nodes show the result of this pass.
        counter->update();
        const std::string id = counter->getName();
        OPCUAServerDevice::writeUInt32Node(1, Maintenance::variableName(id, ".ACTUAL"),
                                           toUInt32(counter->getValue()));
        OPCUAServerDevice::writeUInt32Node(1, Maintenance::variableName(id, ".TARGET"),
                                           toUInt32(counter->getTarget()));
    }
}

void MaintenanceManager::addOPCUANodes() {
    const auto list = getMaintenances();
    if (list.empty()) return;
    UA_NodeId object = UA_NODEID_NULL;
    // Starts as a failure code, so if the callback does not run, the function returns before
    // adding variables to a null parent.
    UA_StatusCode rc = UA_STATUSCODE_BADSERVERHALTED;
    OPCUAServerDevice::withServer([&](UA_Server* server) {
        UA_ObjectAttributes attr = UA_ObjectAttributes_default;
        attr.displayName = UA_LOCALIZEDTEXT(const_cast<char*>("en-US"), const_cast<char*>("Machine maintenance"));
        // Numeric id 0 asks the server to assign a free node id, which comes back in object and
        // becomes the parent of the variables below.
        rc = UA_Server_addObjectNode(server, UA_NODEID_NUMERIC(1, 0), UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER),
                                     UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
                                     UA_QUALIFIEDNAME(1, const_cast<char*>("Maintenance")),
                                     UA_NODEID_NUMERIC(0, UA_NS0ID_BASEOBJECTTYPE), attr, nullptr, &object);
    });
    if (rc != UA_STATUSCODE_GOOD) return;
    for (const auto& counter : list) {
        for (const char* suffix : {".ACTUAL", ".TARGET"}) {
            const std::string name = Maintenance::variableName(counter->getName(), suffix);
            OPCUAServerDevice::addVariableNodeNs(1, DataType::UINT32, name, name, name, object);
        }
    }
    // Releases whatever the returned id holds, once the last variable has used it as parent.
    UA_NodeId_clear(&object);
}

void MaintenanceManager::setClock(Maintenance::NowFunction now) {
    // addMaintenance() reads the clock under this same lock; existing counters keep the clock they
    // were created with.
    std::lock_guard lock(mutex);
    clock = std::move(now);
}

}  // namespace vexo
