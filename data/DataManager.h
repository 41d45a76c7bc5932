#pragma once
// The data memory: the process-wide registry of data blocks (by name) and the owner of
// the shared expression symbol table (ExpressionEngine.h), in which every item of every
// block is a variable. It runs the read pass of the main loop, the write pass and the
// copy-back of the expression thread, creates the built-in blocks (SYSTEM, ALARMS,
// timers) and keeps the machine-state variables of the embedded OPC UA server.
//
// Locking: the registry has its own mutex (lookups may come from any thread while a
// received configuration replaces the blocks); a pass works on a snapshot of the
// registry, so no block is destroyed while a pass uses it. The busy flag lets
// clearDataBlocks wait for a running read pass.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "data/Data.h"
#include "data/DataBlock.h"

namespace vexo {

class IDevice;

class DataManager {
public:
    static std::shared_ptr<DataManager> getInstance();
    virtual ~DataManager();

    // Registers a block under its name; the block registered under the name equal to the
    // new block's id is removed first (built-in blocks have id == name, so a block
    // replaces its predecessor). Registers the block's variables. Returns 0.
    int addDataBlock(const std::shared_ptr<DataBlock>& block);

    std::shared_ptr<DataBlock> getDataBlock(const std::string& name) const;
    std::shared_ptr<DataBlock> getDataBlockById(const std::string& id) const;
    std::shared_ptr<DataBlock> getDataBlockByNameAndDevice(const std::string& name,
                                                           const std::string& deviceId) const;
    std::vector<std::shared_ptr<DataBlock>> getDataBlocksByDevice(const std::string& deviceId) const;
    // All registered blocks in name order.
    std::vector<std::shared_ptr<DataBlock>> getDataBlocks() const;
    // The block "SYSTEM" when SYSTEM_DATABLOCK_ACTIVE is set, else empty.
    std::shared_ptr<DataBlock> getSystemDataBlock() const;

    // Read pass (main loop): readRegisters of every block whose device has no polling
    // thread of its own; a writable block only while the publish mode is 1.
    int readRegisters();
    // Write pass (expression thread, start-up): writeRegisters of every writable,
    // modified block.
    int writeRegisters();
    // Copy-back: every item variable an expression changed is stored into its item; a
    // changed item marks its block modified and records it with its device.
    void updateDataFromVariables();
    // Empties the registry and the variables of the symbol table (waits for a running
    // read pass).
    void clearDataBlocks();
    bool isBusy() const;

    int readBlock(const std::string& name);
    int writeBlock(const std::string& name);

    // Built-in blocks and their internal devices.
    void createSystemBlock();
    void createAlarmsBlock(int count);
    void createTimerBlocks(int count);

    // OPC UA machine-state variables (no-ops while no embedded server runs).
    void addMachineStateNodes();
    void addOpcUaVariable(int type, const std::string& nodeName, const std::string& displayName,
                          const std::string& description);
    void updateOpcUaNode(const std::shared_ptr<Data>& item);

    // The read pass skips a block when its device id is in device_ids::kNotInReadPass
    // ("005", "008", "002", "006", "007", "100") or its device polls in a loop of its own
    // (IDevice::hasOwnThread(): FANUC, Heidenhain, Modbus).
    static bool deviceHasOwnThread(const std::shared_ptr<IDevice>& device);

    // The read permission of a block with the write flag `writable` in publish mode
    // `mode`, shared by the read pass and the polling devices: a writable block (1) is
    // read back only in mode 1, so a read never replaces values waiting to be written;
    // a block with any other write flag but 0 is never read.
    static bool readPermitted(int writable, int mode) { return writable == 0 || (writable == 1 && mode == 1); }

protected:
    DataManager();

private:
    void setBusy(bool b);

    using BlockList = std::vector<std::shared_ptr<DataBlock>>;
    struct PassBlocks {
        uint64_t epoch = 0;
        BlockList blocks;
    };
    // The blocks the read pass visits (their device has no polling thread of its own)
    // and the writable blocks the write pass visits, kept between passes and built
    // again only after the registry or a write permission changed, so an idle pass
    // neither copies the registry nor looks at blocks it never reads or writes.
    std::shared_ptr<const PassBlocks> passList(bool forWrite);

    // What the read pass does, worked out once per registry state, publish mode and
    // SYSTEM block (DataManager.cpp): one dense record per block it reads.
    struct ReadPlan;
    std::shared_ptr<ReadPlan> readPlan(int mode, const std::shared_ptr<DataBlock>& system);
    // Lets go of the plan's blocks after they left the registry (unless a pass runs).
    void dropReadPlan();

    friend class DataBlock;
    // A write permission, a send condition or a block's item expressions changed: the
    // pass lists are built again before the next pass. Takes no lock.
    void invalidatePassLists();

    mutable std::mutex registryMutex;
    std::map<std::string, std::shared_ptr<DataBlock>> blocks;   // by name
    // The same blocks by id: ids are unique in the registry as names are (a new block
    // replaces the block of its id and the block of its name), so a registration or a
    // lookup by id is one search, not a walk over every block.
    std::unordered_map<std::string, std::shared_ptr<DataBlock>> byId;
    // Counts every change that the pass lists depend on: the registry, write
    // permissions, send conditions, blocks gaining item expressions.
    std::atomic<uint64_t> passEpoch{1};
    std::shared_ptr<const PassBlocks> readList;    // registryMutex
    std::shared_ptr<const PassBlocks> writeList;   // registryMutex
    // One read pass at a time; guards the plan, which only the read pass uses.
    std::mutex readPassMutex;
    std::shared_ptr<ReadPlan> plan;
    mutable std::mutex mutex;   // guards busy
    bool busy = false;
};

}  // namespace vexo
