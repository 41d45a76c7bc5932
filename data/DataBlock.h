#pragma once
// A named block of items served by one device: the unit the gateway reads from a
// machine, writes to it and publishes to the server. Besides its items a block carries
// the device address text, the start address, its running size in device units, the
// write permission, the send condition, the history flag, and two expression variables
// of its own, <name>.LAST_SENDED (ms since the last publication) and <name>.IS_MODIFIED.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <cstdint>
#include <vector>

#include "data/Data.h"

namespace vexo {

class IDevice;
class CompiledExpression;

// The timing state the read pass refreshes for every block it reads, kept apart from
// the block in dense pools (DataBlock.cpp) so that a pass over thousands of blocks walks
// a few contiguous kilobytes instead of one scattered block object each. The address of
// a record never changes while its block lives (the LAST_SENDED variable is bound to
// it). Guarded by the expression lock.
struct BlockPassTimes {
    using SteadyTime = std::chrono::steady_clock::time_point;
    double lastSended = 0.0;     // the variable <name>.LAST_SENDED
    SteadyTime lastSent;         // last publication
    SteadyTime lastExecution;    // end of the last read or write
    // The value this block last stored into its SYSTEM execution-time item (valid when
    // execWrittenKnown): a pass whose whole-ms figure equals it leaves the item alone.
    uint32_t execWritten = 0;
    bool execWrittenKnown = false;
};

class DataBlock : public std::enable_shared_from_this<DataBlock> {
    friend class DataManager;

public:
    using SteadyTime = std::chrono::steady_clock::time_point;

    // Registers <name>.LAST_SENDED and <name>.IS_MODIFIED and, when the SYSTEM block
    // exists, adds the block's execution-time item DATABLOCK.<db>.EXECUTION_TIME to it.
    DataBlock(std::string id, std::string db, std::string name, int startAddress,
              std::shared_ptr<IDevice> device);
    ~DataBlock();
    DataBlock(const DataBlock&) = delete;
    DataBlock& operator=(const DataBlock&) = delete;

    // Adds one item and registers its variables. Returns the block's new size in device
    // units, or -1 when an item of that exact name exists, or (with an ERROR line) when
    // count is beyond kMaxItemCount or the block's size would pass the int range.
    int addData(const std::string& name, int type, int bitEndian, int count, bool compress,
                const std::string& expression, int millis, int index,
                const std::string& description);

    // The item of exactly that name, or empty.
    std::shared_ptr<Data> getData(const std::string& name) const;
    std::shared_ptr<Data> getDataAt(int index) const;
    int getDataCount() const;
    std::vector<std::shared_ptr<Data>> getItems() const;

    std::string getId() const { return id; }
    std::string getName() const { return name; }
    std::shared_ptr<IDevice> getDevice() const { return device; }
    std::string getDb() const;
    int getStartAddress() const;
    int getSize() const;
    bool isWritable() const;
    int getWritable() const;
    void setWritable(int flag);
    bool hasHistory() const { return history; }
    void setHistory(bool h) { history = h; }
    std::string getSendCondition() const;
    void setSendCondition(const std::string& text);

    void setModified();
    void clearModified();
    bool isModified() const;

    // lastSentTime = now, LAST_SENDED = 0.
    void markSent();
    // The publication state as it is, and putting it back: a block marked sent whose
    // message the queue then did not take is not counted as sent.
    struct SentMark {
        SteadyTime time;
        double lastSended = 0.0;
    };
    SentMark sentMark() const;
    void restoreSentMark(const SentMark& mark);
    // LAST_SENDED = whole ms since the last publication.
    void updateLastSended();
    double getLastSended() const;
    // Stores the ms since the end of the previous read or write in the block's SYSTEM
    // execution-time item. The second form takes the SYSTEM block from a caller that
    // looked it up once for a whole pass (empty: SYSTEM is off).
    void updateExecutionTime();
    void updateExecutionTime(const std::shared_ptr<DataBlock>& system);
    std::string getExecutionTimeName() const;
    // The pass's timing record of the block (see BlockPassTimes).
    BlockPassTimes& passTimes() const { return *times; }
    // Whether an item of the block has an expression of its own.
    bool hasItemExpressions() const { return hasExpressionItems.load(std::memory_order_acquire); }
    // The id and the name without a copy (neither changes after construction).
    const std::string& idRef() const { return id; }
    const std::string& nameRef() const { return name; }
    // Whether a send condition is set, without copying it.
    bool hasSendCondition() const;

    // Evaluates the items' own expressions (generic device) under one hold of the
    // expression lock; items without an expression cost nothing, and a block with none
    // takes no lock. Returns whether an item changed.
    bool evaluateItemExpressions();

    // True only when the send condition evaluates to exactly 1.
    bool evaluateSendCondition();
    // Kept for the callers that follow the original order of construction.
    void registerSymbolTable() {}

    // Hands the block to its device's set of changed blocks.
    void submitToDevice();
    // Diagnostic listing on standard output.
    void dump() const;

    // (Re)registers the block's own variables and those of its items, without logging;
    // used when the block enters the registry. Removes them again when it leaves.
    void registerVariables(bool log);
    void unregisterVariables();

private:
    // setModified for a caller that holds the expression lock (the copy-back).
    void setModifiedHeld();
    void reportError(const std::string& text);

    std::string id;
    std::string name;
    int startAddress;
    std::string db;
    int size = 0;
    std::string sendCondition;
    std::shared_ptr<IDevice> device;
    std::vector<std::shared_ptr<Data>> items;
    // Positions in items, in name order (a search costs a few comparisons and the index
    // four bytes per item).
    std::vector<uint32_t> byName;
    // The position in byName where itemName is or belongs (mutex held).
    std::vector<uint32_t>::const_iterator findName(const std::string& itemName) const;
    int writable = 0;
    std::unique_ptr<CompiledExpression> conditionExpression;
    BlockPassTimes* times;   // from the pool; returned by the destructor
    double modified = 0.0;
    bool errorReported = false;
    SteadyTime lastErrorTime;
    bool history = false;
    mutable std::mutex mutex;

    bool registered = false;   // in the data memory's registry (expression lock)
    // The items that have an expression of their own (expression lock), and whether
    // there is any, readable without the lock.
    std::vector<Data*> expressionItems;
    std::atomic<bool> hasExpressionItems{false};
    friend class Data;
    void noteExpressionItem(Data* item);   // expression lock held
    // The SYSTEM item of the execution time, cached for the SYSTEM block it came from.
    std::shared_ptr<Data> executionTimeItem(const std::shared_ptr<DataBlock>& system);
    // Stores ms into the execution-time item unless it is the value last stored there
    // (expression lock held).
    static void storeExecutionTimeHeld(BlockPassTimes& times, Data& item, uint32_t ms);
    // What the read pass does after reading a block, at `now` (expression lock held):
    // when timed (SYSTEM is on and the block is not SYSTEM itself) the ms since the end
    // of the previous read or write go into execItem (if any), then LAST_SENDED.
    static void finishReadHeld(BlockPassTimes& times, Data* execItem, bool timed, SteadyTime now);
    std::weak_ptr<DataBlock> execSystem;
    std::shared_ptr<Data> execItem;
    bool lastSendedRegistered = false;
    bool modifiedRegistered = false;
};

}  // namespace vexo
