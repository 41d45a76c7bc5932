/*
 * Keeps a block's items in insertion order beside a sorted name index, and tracks when the block
 * was last read, written and published. The expression lock guards what expressions can reach (the
 * bound variables, the timing record, the compiled condition), while the block's own mutex guards
 * the item list, the size and the settings; where both are held, the expression lock is taken
 * first. A new write permission, a new send condition or the first item expression invalidates the
 * manager's pass lists. The timing record comes from a pool at construction and returns to it at
 * destruction, once the variable bound to it is gone.
 */
#include "data/DataBlock.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <iostream>

#include "core/Log.h"
#include "data/DataClock.h"
#include "data/DataManager.h"
#include "data/ExpressionEngine.h"
#include "data/ExpressionManager.h"
#include "machines/IDevice.h"

namespace vexo {

namespace {
// Gives whole milliseconds, cut toward zero: 1.9 ms counts as 1.
int64_t elapsedMs(DataClock::SteadyTime since, DataClock::SteadyTime now) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
}

// The pool of the blocks' timing records: fixed chunks that never move or shrink, so a
// record keeps its address for its block's life, and blocks created one after the
// other (a settings file) get neighbouring records.
class PassTimesPool {
public:
    BlockPassTimes* take() {
        std::lock_guard<std::mutex> lock(mutex);
        // A returned record is used again before a chunk is touched. It is reset first, so the new
        // block does not inherit the execution time its previous owner stored.
        if (!spare.empty()) {
            BlockPassTimes* t = spare.back();
            spare.pop_back();
            *t = BlockPassTimes{};
            return t;
        }
        // With 256 records to a chunk, the 257th one taken while none is spare opens a second
        // chunk. Growing the vector moves only the pointers to the chunks, so addresses already
        // handed out stay valid.
        if (chunks.empty() || usedInLast == kChunk) {
            chunks.push_back(std::make_unique<BlockPassTimes[]>(kChunk));
            usedInLast = 0;
        }
        return &chunks.back()[usedInLast++];
    }
    void give(BlockPassTimes* t) {
        std::lock_guard<std::mutex> lock(mutex);
        spare.push_back(t);
    }

private:
    static constexpr std::size_t kChunk = 256;
    std::mutex mutex;
    std::vector<std::unique_ptr<BlockPassTimes[]>> chunks;
    std::size_t usedInLast = 0;
    std::vector<BlockPassTimes*> spare;
};

PassTimesPool& passTimesPool() {
    // Never destroyed: blocks released late in the exit still give their record back.
    static auto* pool = new PassTimesPool();
    return *pool;
}

BlockPassTimes* newPassTimes() {
    BlockPassTimes* t = passTimesPool().take();
    // Both stamps start at the moment of creation, so the first elapsed figures count from there
    // and not from the clock's zero point.
    const auto now = DataClock::steadyNow();
    t->lastSent = now;
    t->lastExecution = now;
    return t;
}
}  // namespace

DataBlock::DataBlock(std::string i, std::string d, std::string n, int start,
                     std::shared_ptr<IDevice> dev)
    : id(std::move(i)), name(std::move(n)), startAddress(start), db(std::move(d)),
      device(std::move(dev)), times(newPassTimes()), lastErrorTime(DataClock::steadyNow()) {
    registerVariables(true);
    // The result is ignored on purpose of sharing: blocks with the same db text build the same
    // item name, so the second add returns -1 and both use one item.
    if (auto system = DataManager::getInstance()->getSystemDataBlock())
        system->addData(getExecutionTimeName(), DWORD, 1, 1, false, "", 1000, 1, "");
}

DataBlock::~DataBlock() {
    ExpressionLock elock(expressionMutex());
    // Items that outlive the block (held by a device or a thread) stop being variables.
    for (auto& item : items) {
        item->unregisterVariables();
        item->block = nullptr;
    }
    // The variable has to go before the record returns to the pool, or the name would stay bound
    // to a number that the record's next owner changes.
    if (lastSendedRegistered) SymbolTable::removeVariableBoundTo(name + ".LAST_SENDED", &times->lastSended);
    if (modifiedRegistered) SymbolTable::removeVariableBoundTo(name + ".IS_MODIFIED", &modified);
    conditionExpression.reset();
    passTimesPool().give(times);
}

void DataBlock::registerVariables(bool log) {
    ExpressionLock elock(expressionMutex());
    const std::string sended = name + ".LAST_SENDED";
    const std::string mod = name + ".IS_MODIFIED";
    if (log) {
        VLOG_INFO << "Registering variable: " << sended;
    }
    // The flag keeps the outcome of the registration: a repeated call skips a name that is
    // registered and tries again one that was not accepted.
    if (!lastSendedRegistered) lastSendedRegistered = SymbolTable::addVariable(sended, times->lastSended);
    if (log) {
        VLOG_INFO << "Registering variable: " << mod;
        // Items register their own variables as they are added.
    } else {
        for (auto& item : getItems()) item->registerVariables(name, false);
    }
    if (!modifiedRegistered) modifiedRegistered = SymbolTable::addVariable(mod, modified);
}

void DataBlock::unregisterVariables() {
    ExpressionLock elock(expressionMutex());
    if (lastSendedRegistered) SymbolTable::removeVariableBoundTo(name + ".LAST_SENDED", &times->lastSended);
    if (modifiedRegistered) SymbolTable::removeVariableBoundTo(name + ".IS_MODIFIED", &modified);
    // With both flags cleared, a later registerVariables binds the two names again.
    lastSendedRegistered = modifiedRegistered = false;
    for (auto& item : getItems()) item->unregisterVariables();
}

int DataBlock::addData(const std::string& itemName, int type, int bitEndian, int count,
                       bool compress, const std::string& expression, int millis, int index,
                       const std::string& description) {
    if (getData(itemName)) return -1;
    // A count of zero or less is taken as one element.
    if (count < 1) count = 1;
    if (count > kMaxItemCount) {
        VLOG_ERROR << "Item " << itemName << " of block " << name << " refused: size " << count
                   << " is above the upper bound " << kMaxItemCount;
        return -1;
    }
    // The size in device units, computed wide: a device's unit size times the count, or
    // the block's running size, must never wrap.
    int64_t added = 0;
    if (type != INTERNAL_VARIABLE && device) {
        // With a unit size of 2 and a count of 10 an item adds 20, and a STRING adds 2 more, so
        // 22. Without a device a STRING adds just the 2 and other types add nothing.
        added = static_cast<int64_t>(device->getDataTypeSize(type)) * count;
        if (type == STRING) added += 2;
    } else if (type == STRING) {
        added = 2;
    }
    // A negative unit size from the device is refused here as well as a total beyond the int
    // range.
    if (added < 0 || added > std::numeric_limits<int>::max() - static_cast<int64_t>(getSize())) {
        VLOG_ERROR << "Item " << itemName << " of block " << name << " refused: the block's size would exceed "
                   << std::numeric_limits<int>::max();
        return -1;
    }
    auto item = std::make_shared<Data>(device, itemName, type, bitEndian, count, compress, "");
    item->setIndex(index);
    item->setDescription(description);
    if (!expression.empty()) {
        item->setExpression(expression);
        item->setMillis(millis);
    }
    int newSize;
    ExpressionLock elock(expressionMutex());
    item->block = this;
    if (!expression.empty()) noteExpressionItem(item.get());
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The name and the size are checked again because the mutex was free while the item was
        // built, and another thread may have added an item since.
        auto at = findName(itemName);
        if (at != byName.end() && items[*at]->getName() == itemName) return -1;
        if (added > std::numeric_limits<int>::max() - static_cast<int64_t>(size)) return -1;
        // The index entry is the position the item is about to get, so it is inserted before
        // push_back. After adding B and then A, items holds B, A and byName holds 1, 0. Items are
        // appended and never reordered, which keeps earlier positions right.
        byName.insert(at, static_cast<uint32_t>(items.size()));
        items.push_back(item);
        size += static_cast<int>(added);
        newSize = size;
    }
    item->registerVariables(name, true);
    return newSize;
}

std::vector<uint32_t>::const_iterator DataBlock::findName(const std::string& itemName) const {
    return std::lower_bound(byName.begin(), byName.end(), itemName,
                            [this](uint32_t i, const std::string& n) { return items[i]->getName() < n; });
}

std::shared_ptr<Data> DataBlock::getData(const std::string& itemName) const {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = findName(itemName);
    // The search stops at the first name not less than the one wanted, so equality must still be
    // tested: looking for B among A and C lands on C.
    return (it != byName.end() && items[*it]->getName() == itemName) ? items[*it] : nullptr;
}

// The index counts in order of addition; it is neither the name order nor the number given to
// setIndex.
std::shared_ptr<Data> DataBlock::getDataAt(int index) const {
    std::lock_guard<std::mutex> lock(mutex);
    if (index < 0 || static_cast<size_t>(index) >= items.size()) return nullptr;
    return items[static_cast<size_t>(index)];
}

int DataBlock::getDataCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int>(items.size());
}

// Returns a copy, so callers can walk the items without holding the mutex. Items added afterwards
// do not appear in it.
std::vector<std::shared_ptr<Data>> DataBlock::getItems() const {
    std::lock_guard<std::mutex> lock(mutex);
    return items;
}

std::string DataBlock::getDb() const {
    std::lock_guard<std::mutex> lock(mutex);
    return db;
}

int DataBlock::getStartAddress() const {
    std::lock_guard<std::mutex> lock(mutex);
    return startAddress;
}

int DataBlock::getSize() const {
    std::lock_guard<std::mutex> lock(mutex);
    return size;
}

bool DataBlock::isWritable() const {
    std::lock_guard<std::mutex> lock(mutex);
    return writable == 1;
}

int DataBlock::getWritable() const {
    std::lock_guard<std::mutex> lock(mutex);
    return writable;
}

void DataBlock::setWritable(int flag) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // An unchanged flag leaves the pass lists valid and spares their rebuilding.
        if (writable == flag) return;
        writable = flag;
    }
    DataManager::getInstance()->invalidatePassLists();
}

void DataBlock::noteExpressionItem(Data* item) {
    if (std::find(expressionItems.begin(), expressionItems.end(), item) == expressionItems.end())
        expressionItems.push_back(item);
    if (!hasExpressionItems.exchange(true, std::memory_order_acq_rel))
        DataManager::getInstance()->invalidatePassLists();   // the read pass now has work for the block
}

bool DataBlock::evaluateItemExpressions() {
    if (!hasExpressionItems.load(std::memory_order_acquire)) return false;
    ExpressionLock elock(expressionMutex());
    bool changed = false;
    for (Data* item : expressionItems)
        if (item->evaluateExpression()) changed = true;
    return changed;
}

std::string DataBlock::getSendCondition() const {
    std::lock_guard<std::mutex> lock(mutex);
    return sendCondition;
}

void DataBlock::setSendCondition(const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (sendCondition == text) return;
        sendCondition = text;
    }
    // The read pass lists the blocks with a send condition for their device's publish pass.
    DataManager::getInstance()->invalidatePassLists();
}

void DataBlock::setModified() {
    bool write;
    {
        // IS_MODIFIED is bound to this number, so expressions reach it under the expression lock,
        // and the block's own readers also take the mutex. The turn is requested after both locks
        // are released.
        ExpressionLock elock(expressionMutex());
        std::lock_guard<std::mutex> lock(mutex);
        modified = 1.0;
        write = writable == 1;
    }
    // The write pass of the expression thread writes it.
    if (write) ExpressionManager::requestTurn();
}

// Requests no turn itself: the copy-back marks many blocks and asks once at its end.
void DataBlock::setModifiedHeld() {
    std::lock_guard<std::mutex> lock(mutex);
    modified = 1.0;
}

void DataBlock::clearModified() {
    ExpressionLock elock(expressionMutex());
    std::lock_guard<std::mutex> lock(mutex);
    modified = 0.0;
}

bool DataBlock::isModified() const {
    ExpressionLock elock(expressionMutex());
    std::lock_guard<std::mutex> lock(mutex);
    // Only exactly 1 counts as modified; another value in the variable reads as not modified.
    return modified == 1.0;
}

void DataBlock::markSent() {
    const auto now = DataClock::steadyNow();
    ExpressionLock elock(expressionMutex());
    times->lastSent = now;
    times->lastSended = 0.0;
}

DataBlock::SentMark DataBlock::sentMark() const {
    ExpressionLock elock(expressionMutex());
    return SentMark{times->lastSent, times->lastSended};
}

// LAST_SENDED goes on from the earlier publication. With a publication at 10000 ms and a failed
// one at 15000 ms that is put back, an update at 16000 ms gives 6000 and not 1000.
void DataBlock::restoreSentMark(const SentMark& mark) {
    ExpressionLock elock(expressionMutex());
    times->lastSent = mark.time;
    times->lastSended = mark.lastSended;
}

void DataBlock::updateLastSended() {
    auto now = DataClock::steadyNow();
    ExpressionLock elock(expressionMutex());
    times->lastSended = static_cast<double>(elapsedMs(times->lastSent, now));
}

double DataBlock::getLastSended() const {
    ExpressionLock elock(expressionMutex());
    return times->lastSended;
}

std::string DataBlock::getExecutionTimeName() const {
    return "DATABLOCK." + getDb() + ".EXECUTION_TIME";
}

void DataBlock::updateExecutionTime() { updateExecutionTime(DataManager::getInstance()->getSystemDataBlock()); }

std::shared_ptr<Data> DataBlock::executionTimeItem(const std::shared_ptr<DataBlock>& system) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The cached item belongs to this SYSTEM block when both share one owner (the
        // weak pointer keeps the owner's record, so no other block can take its place).
        if (execItem && !execSystem.owner_before(system) && !system.owner_before(execSystem)) return execItem;
    }
    // The mutex is free here because getExecutionTimeName locks it through getDb, and getData
    // locks that of the SYSTEM block. A missing item leaves the cache empty, so it is looked up
    // again at the next call.
    auto item = system->getData(getExecutionTimeName());
    std::lock_guard<std::mutex> lock(mutex);
    // A different item has not received this block's last figure, so the next store must go
    // through even if the number is the same.
    if (item != execItem) times->execWrittenKnown = false;
    execSystem = system;
    execItem = item;
    return item;
}

void DataBlock::storeExecutionTimeHeld(BlockPassTimes& t, Data& item, uint32_t ms) {
    // Passes at a steady 100 ms write the item once and then skip it until the figure differs.
    if (t.execWrittenKnown && t.execWritten == ms) return;
    Data::HeldExpressionLock held;
    item.setDWord(ms);
    t.execWritten = ms;
    t.execWrittenKnown = true;
}

void DataBlock::updateExecutionTime(const std::shared_ptr<DataBlock>& system) {
    // With SYSTEM off the stamp below stays as it is, so the next stored figure spans the whole
    // time since the last stamp.
    if (!system) return;
    auto now = DataClock::steadyNow();
    auto item = executionTimeItem(system);
    ExpressionLock elock(expressionMutex());
    const int64_t ms = elapsedMs(times->lastExecution, now);
    if (item)
        storeExecutionTimeHeld(*times, *item, static_cast<uint32_t>(static_cast<uint64_t>(ms)));
    else
        VLOG_WARNING << getExecutionTimeName() << " not found at update execution time variable!";
    // The stamp moves even when the item is missing, so a later figure covers one interval and not
    // the sum of several.
    times->lastExecution = now;
}

// With the last execution at 1000 ms, the last publication at 400 ms and now at 1100 ms, a timed
// block stores 100 and its LAST_SENDED becomes 700. An untimed block keeps its execution stamp.
void DataBlock::finishReadHeld(BlockPassTimes& t, Data* execItem, bool timed, SteadyTime now) {
    if (timed) {
        const int64_t ms = elapsedMs(t.lastExecution, now);
        t.lastExecution = now;
        if (execItem) storeExecutionTimeHeld(t, *execItem, static_cast<uint32_t>(static_cast<uint64_t>(ms)));
    }
    t.lastSended = static_cast<double>(elapsedMs(t.lastSent, now));
}

bool DataBlock::hasSendCondition() const {
    std::lock_guard<std::mutex> lock(mutex);
    return !sendCondition.empty();
}

bool DataBlock::evaluateSendCondition() {
    const std::string text = getSendCondition();
    if (text.empty()) return false;
    ExpressionLock elock(expressionMutex());
    if (!conditionExpression) conditionExpression = std::make_unique<CompiledExpression>();
    double v = 0.0;
    // The current text is handed over at each call, so a condition replaced by setSendCondition
    // takes effect at the next evaluation.
    if (!conditionExpression->ensureCompiled(text) || !conditionExpression->evaluate(v)) {
        auto now = DataClock::steadyNow();
        // A failing condition would otherwise log at each pass. The seconds are whole, so more
        // than 2 means at least 3: after a report at 0 s, failures at 1 s and 2.9 s stay silent
        // and one at 3 s is reported again.
        if (errorReported &&
            std::chrono::duration_cast<std::chrono::seconds>(now - lastErrorTime).count() > 2)
            errorReported = false;
        const std::string& err = conditionExpression->error();
        reportError(err.empty() ? "No Error" : err);
        return false;
    }
    return v == 1.0;
}

// Stays silent while the flag is set; evaluateSendCondition is what clears it after the pause. The
// time is taken only for errors really reported, so silent failures do not lengthen the pause.
void DataBlock::reportError(const std::string& text) {
    if (errorReported) return;
    VLOG_ERROR << " Error: " << text;
    errorReported = true;
    lastErrorTime = DataClock::steadyNow();
    queueDebugReport(id, text);
}

void DataBlock::submitToDevice() {
    // shared_from_this needs a block owned by a shared_ptr, so this cannot be called from the
    // constructor. A block without a device does nothing.
    if (device) device->notifyChanged(shared_from_this());
}

void DataBlock::dump() const {
    std::cout << "DataBlock " << name << ":" << std::endl;
    for (const auto& item : getItems()) {
        std::cout << item->getName() << " ";
        switch (item->getType()) {
            case BOOL: std::cout << " BOOL " << item->toString(); break;
            case BYTE: std::cout << " BYTE " << item->toString(); break;
            case WORD: std::cout << " WORD " << item->toString(); break;
            case DWORD: std::cout << " DWORD " << item->toString(); break;
            default: break;
        }
        std::cout << " RAW Data: ";
        for (uint8_t b : item->getRaw()) {
            char buf[8];
            // Bytes are printed without a leading zero, so 0x0a shows as a; two digits, the space
            // and the terminator fit the buffer easily.
            std::snprintf(buf, sizeof buf, "%x ", b);
            std::cout << buf;
        }
        std::cout << std::endl;
    }
}

}  // namespace vexo
