/*
 * Checks the registry of data blocks and the passes that carry values between devices, items and
 * expression variables. An expression changes only a variable; updateDataFromVariables then stores
 * the value in the item, marks the block modified and submits it to its device. writeRegisters
 * hands modified, writable blocks to their devices, and readRegisters asks devices for fresh
 * values under rules that depend on device, permission and mode. The registry is one object for
 * the process, emptied by the fixture between tests. The last tests cover the system, alarm and
 * timer blocks that the manager builds by itself.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "DataFixture.h"
#include "core/Log.h"
#include "data/ExpressionEngine.h"
#include "machines/AlarmsDevice.h"
#include "machines/TimersDevice.h"

namespace vexo {
namespace {

using testing::DataMemoryTest;
using testing::MemoryDevice;

// Runs an expression for its effect on variables. The fatal assertion leaves only this helper, not
// the calling test, so later checks still run after a failure.
void run(const std::string& text) {
    double v = 0;
    std::string error;
    ASSERT_TRUE(evaluateExpressionText(text, v, &error)) << text << ": " << error;
}

class DataManagerTest : public DataMemoryTest {
protected:
    DataManager& data = *DataManager::getInstance();
};

TEST_F(DataManagerTest, RegistrationReplacesTheBlockOfTheSameId) {
    auto c = std::make_shared<DataBlock>("C", "C", "C", 0, device);
    // The constructor takes id, db and name in this order. The registry replaces by id, so this
    // block pushes out c although their names differ.
    auto b = std::make_shared<DataBlock>("C", "B", "B", 0, device);  // block B with id C
    data.addDataBlock(c);
    data.addDataBlock(b);
    EXPECT_EQ(data.getDataBlock("C"), nullptr) << "the block of the same id is replaced";
    EXPECT_EQ(data.getDataBlock("B"), b);
    // Its name C was held by the replaced block, but its id is new, so it takes nobody's place and
    // is found by name.
    auto x = std::make_shared<DataBlock>("X", "X", "C", 0, device);  // named C, id X
    data.addDataBlock(x);
    // Its id B equals the name of another registered block. Ids are compared with ids only, so
    // block b stays.
    auto a = std::make_shared<DataBlock>("B", "A", "A", 0, device);  // block A with id B
    data.addDataBlock(a);
    EXPECT_EQ(data.getDataBlock("B"), b) << "a block of another id stays";
    EXPECT_EQ(data.getDataBlock("C"), x) << "an unrelated block is never removed";
    EXPECT_EQ(data.getDataBlock("A"), a);
    data.clearDataBlocks();

    auto t1 = std::make_shared<DataBlock>("T0", "T0", "T0", 0, device);
    t1->addData("X", WORD, 1, 1, false, "", 1000, 1, "");
    data.addDataBlock(t1);
    data.addDataBlock(t1);  // registered again after each item: still one entry
    // t1 is still held by the test after it is replaced. If the variable T0.X stayed tied to it,
    // the 7 assigned below would turn up in t1 instead of t2.
    auto t2 = std::make_shared<DataBlock>("T0", "T0", "T0", 0, device);
    t2->addData("X", WORD, 1, 1, false, "", 1000, 1, "");
    data.addDataBlock(t2);
    EXPECT_EQ(data.getDataBlock("T0"), t2);
    EXPECT_EQ(data.getDataBlocks().size(), 1u);
    run("T0.X := 7");
    data.updateDataFromVariables();
    EXPECT_EQ(t2->getData("X")->getWord(), 7) << "the variable belongs to the new block";
    EXPECT_EQ(t1->getData("X")->getWord(), 0);
}

TEST_F(DataManagerTest, Lookups) {
    auto other = newDevice("020");
    auto a = std::make_shared<DataBlock>("ID1", "1", "A", 0, device);
    auto b = std::make_shared<DataBlock>("ID2", "2", "B", 0, other);
    auto c = std::make_shared<DataBlock>("ID3", "3", "C", 0, other);
    data.addDataBlock(a);
    data.addDataBlock(b);
    data.addDataBlock(c);
    EXPECT_EQ(data.getDataBlockById("ID1"), a);
    // A name is not accepted where an id is asked for.
    EXPECT_EQ(data.getDataBlockById("A"), nullptr);
    EXPECT_EQ(data.getDataBlockByNameAndDevice("B", "020"), b);
    // Name and device must both fit: B exists, but on device 020.
    EXPECT_EQ(data.getDataBlockByNameAndDevice("B", "010"), nullptr);
    // The result keeps the order in which the blocks were registered.
    EXPECT_EQ(data.getDataBlocksByDevice("020"), (std::vector<std::shared_ptr<DataBlock>>{b, c}));
    EXPECT_EQ(data.getSystemDataBlock(), nullptr);
}

TEST_F(DataManagerTest, CopyBackStoresWrittenVariables) {
    auto block = makeBlock("B");
    block->addData("X", WORD, 1, 1, false, "", 1000, 1, "");
    block->addData("S", STRING, 1, 8, false, "", 1000, 1, "");
    block->addData("A", ARRAY, 1, 2, false, "", 1000, 1, "");
    block->addData("Q", WORD, 1, 1, false, "", 1000, 1, "");
    data.addDataBlock(block);
    // This changes variables only. The items keep their old bytes until updateDataFromVariables
    // runs.
    run("B.X := 5; B.S := 'a;b'; B.A[0] := 9;");
    data.updateDataFromVariables();
    auto x = block->getData("X");
    // A WORD is stored with its low byte first, so 5 becomes the bytes 5 and 0.
    EXPECT_EQ(x->getRaw(), (std::vector<uint8_t>{5, 0}));
    EXPECT_EQ(x->getLastValue(), 5.0) << "LAST_VALUE follows the copied value";
    // The ';' inside the quotes is part of the text, not the end of a statement, and reaches the
    // item unchanged.
    EXPECT_EQ(block->getData("S")->getRaw(), (std::vector<uint8_t>{'a', ';', 'b'}));
    EXPECT_TRUE(block->getData("A")->getRaw().empty()) << "arrays are not copied back";
    EXPECT_TRUE(block->isModified());
    // Two items changed, but the device lists their block once.
    EXPECT_EQ(device->getChangedBlocks().size(), 1u);

    block->clearModified();
    data.updateDataFromVariables();
    // Assigning the text an item already holds, or a variable to itself, must not mark the block
    // modified. Otherwise such expressions would cause a write to the device on each turn.
    run("B.S := 'a;b'; B.Q := B.Q;");
    data.updateDataFromVariables();
    EXPECT_FALSE(block->isModified()) << "unchanged texts with ';' and reads are no change";

    run("B.X := 70000");
    data.updateDataFromVariables();
    // A WORD keeps 16 bits, so 70000 is stored as 70000 - 65536 = 4464.
    EXPECT_EQ(x->getWord(), 70000 & 0xFFFF);
    // The variable is set back to 4464 as well. If it stayed at 70000 it would differ from the
    // item on every later pass and look like a new change each time.
    EXPECT_EQ(x->getValue(), 70000 & 0xFFFF) << "the variable takes the stored value";
}

TEST_F(DataManagerTest, SameVariableNameFromTwoBlocksIsNotCrossWired) {
    auto first = makeBlock("M-1");
    first->addData("X", WORD, 1, 1, false, "", 1000, 1, "");
    // Both blocks lead to the variable name M.1.X, because the '-' of M-1 is replaced by a dot.
    // The block built first gets the name, whatever is registered later.
    auto second = makeBlock("M.1");
    second->addData("X", WORD, 1, 1, false, "", 1000, 1, "");
    data.addDataBlock(first);
    data.addDataBlock(second);
    run("M.1.X := 3");
    data.updateDataFromVariables();
    // The assignment names M.1 but lands in block M-1, the owner of the variable, and the item of
    // the second block must stay untouched.
    EXPECT_EQ(first->getData("X")->getWord(), 3);
    EXPECT_EQ(second->getData("X")->getWord(), 0) << "its variable name was taken, it has none";
}

TEST_F(DataManagerTest, CaseClashIsRefusedWithAnErrorLine) {
    std::vector<std::string> lines;
    // The observer writes into the local list, so it has to be taken out again before the list
    // goes out of scope.
    setLogObserver([&](int, const std::string& line) { lines.push_back(line); });
    auto block = makeBlock("B");
    block->addData("speed", WORD, 1, 1, false, "", 1000, 1, "");
    block->addData("SPEED", WORD, 1, 1, false, "", 1000, 1, "");
    setLogObserver({});
    bool found = false;
    // One single line must carry the error level and both names, so that a reader of the log sees
    // which two items clash. Variable names are the same to the engine when they differ only in
    // case.
    for (const auto& l : lines)
        found |= l.find("ERROR") != std::string::npos && l.find("B.SPEED") != std::string::npos &&
                 l.find("B.speed") != std::string::npos;
    EXPECT_TRUE(found);
    EXPECT_EQ(block->getDataCount(), 2) << "both items exist; only one is a variable";
}

struct ReadCase {
    const char* deviceId;
    bool ownThread;
    int writable;
    int mode;
    bool read;
};

TEST_F(DataManagerTest, ReadPassSkipsThreadDevicesAndWritableBlocksOutsideMode1) {
    // Blocks with permission 0 are read in mode 0, and those with permission 1 only in mode 1;
    // permission 2 is not read in mode 1 either. The ids 002, 005 and 100 are left out even for a
    // read-only block, and so is a device that has its own thread.
    const ReadCase cases[] = {
        {"020", false, 0, 0, true},  {"020", false, 1, 0, false}, {"020", false, 1, 1, true},
        {"020", false, 2, 1, false}, {"005", false, 0, 0, false}, {"100", false, 0, 0, false},
        {"002", false, 0, 0, false}, {"030", true, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.deviceId) + " writable " + std::to_string(c.writable) + " mode " +
                     std::to_string(c.mode));
        // Without this the block of the previous case would be read along. Each case also gets a
        // new device, so its counter starts at 0.
        data.clearDataBlocks();
        ConfigManager::getInstance()->setMode(c.mode);
        auto dev = newDevice(c.deviceId, -1, c.ownThread);
        auto block = makeBlock("B", dev);
        block->setWritable(c.writable);
        data.addDataBlock(block);
        // The time has to move on first: the pass can only turn LAST_SENDED positive if some time
        // has gone by since the block was made.
        DataClock::advance(std::chrono::milliseconds(30));
        data.readRegisters();
        EXPECT_EQ(dev->reads.load(), c.read ? 1 : 0);
        EXPECT_EQ(block->getLastSended() > 0, c.read) << "LAST_SENDED is refreshed by the read only";
    }
}

TEST_F(DataManagerTest, WritePassWritesModifiedWritableBlocks) {
    auto dev = newDevice("020");
    auto writable = makeBlock("W", dev);
    writable->setWritable(1);
    auto readOnly = makeBlock("R", dev);
    data.addDataBlock(writable);
    data.addDataBlock(readOnly);
    // Nothing is modified yet, so being writable alone causes no write.
    data.writeRegisters();
    EXPECT_EQ(dev->writes.load(), 0);
    writable->setModified();
    readOnly->setModified();
    // Both blocks are modified, but only W has the permission, so the count becomes 1 and not 2.
    data.writeRegisters();
    EXPECT_EQ(dev->writes.load(), 1);
    data.writeRegisters();
    EXPECT_EQ(dev->writes.load(), 1) << "the device cleared the flag";
    // With the flag left standing, each of the next two passes writes the block again: 1 + 2 = 3.
    dev->clearOnWrite = false;
    writable->setModified();
    data.writeRegisters();
    data.writeRegisters();
    EXPECT_EQ(dev->writes.load(), 3) << "a device that writes nothing gets the block again";
    // An unknown name is an error result, not a crash, for both single-block calls.
    EXPECT_EQ(data.writeBlock("NONE"), -1);
    EXPECT_EQ(data.readBlock("NONE"), -1);
}

// The passes keep their lists of blocks between runs; every change of the registry or of
// a write permission is seen by the next pass.
TEST_F(DataManagerTest, PassesFollowRegistryAndPermissionChanges) {
    auto dev = newDevice("020");
    auto first = makeBlock("A", dev);
    data.addDataBlock(first);
    data.readRegisters();
    data.writeRegisters();
    EXPECT_EQ(dev->readBlocks, std::vector<std::string>({"A"}));

    // The first passes have already built their lists with this block as read-only. The change of
    // permission has to move it from the read list to the write list.
    first->setWritable(1);
    first->setModified();
    data.writeRegisters();
    EXPECT_EQ(dev->writes.load(), 1) << "writable after the first pass";
    data.readRegisters();
    EXPECT_EQ(dev->readBlocks.size(), 1u) << "a writable block is read in mode 1 only";

    data.addDataBlock(makeBlock("B", dev));
    data.readRegisters();
    EXPECT_EQ(dev->readBlocks.back(), "B") << "added after the pass";

    // A block that replaces one of its id takes its place in both passes.
    auto replacement = std::make_shared<DataBlock>("A", "A", "A2", 0, dev);
    data.addDataBlock(replacement);
    // The replaced block is still writable and modified, and the test still holds it. Only its
    // absence from the registry keeps it from being written.
    first->setModified();
    data.writeRegisters();
    EXPECT_EQ(dev->writes.load(), 1) << "the replaced block is not written";
    dev->readBlocks.clear();
    data.readRegisters();
    // The replacement took the old position, so it is read before B. The device records ids, which
    // is why the block named A2 appears as A.
    EXPECT_EQ(dev->readBlocks, std::vector<std::string>({"A", "B"}));
    EXPECT_EQ(data.getDataBlockById("A"), replacement);
    // The id A still finds a block, but no block carries the name A any more.
    EXPECT_EQ(data.getDataBlock("A"), nullptr);

    data.clearDataBlocks();
    dev->readBlocks.clear();
    data.readRegisters();
    // The kept lists must be dropped together with the registry; a leftover list would still read
    // blocks that were cleared.
    EXPECT_TRUE(dev->readBlocks.empty());
    EXPECT_EQ(data.getDataBlockById("B"), nullptr);
}

TEST_F(DataManagerTest, ClearRemovesVariablesAndConstantsComeBack) {
    auto block = makeBlock("B");
    block->addData("X", WORD, 1, 1, false, "", 1000, 1, "");
    data.addDataBlock(block);
    EXPECT_TRUE(SymbolTable::symbolExists("pi"));
    data.clearDataBlocks();
    // Clearing empties the whole symbol table, constants included. They come back when the next
    // block is registered, so between the two an expression cannot use pi.
    EXPECT_FALSE(SymbolTable::symbolExists("pi"));
    EXPECT_FALSE(SymbolTable::symbolExists("B.X"));
    EXPECT_TRUE(data.getDataBlocks().empty());
    data.addDataBlock(makeBlock("C"));
    EXPECT_TRUE(SymbolTable::symbolExists("pi"));
}

// A block kept by its owner across a clear is no variable any more, and becomes one
// again, items included, when it is registered again; registering it twice changes
// nothing.
TEST_F(DataManagerTest, ABlockKeptAcrossAClearIsRegisteredAgainWithItsItems) {
    auto block = makeBlock("K");
    block->addData("X", WORD, 1, 1, false, "", 1000, 1, "");
    block->addData("S", STRING, 1, 8, false, "", 1000, 1, "");
    data.addDataBlock(block);
    data.addDataBlock(block);
    ASSERT_EQ(data.getDataBlocks().size(), 1u);
    data.clearDataBlocks();
    // The test still owns the block, so its destructor has not run. The clear itself must have
    // taken these names away.
    for (const char* name : {"K.X", "K.X.LAST_VALUE", "K.S", "K.LAST_SENDED"})
        EXPECT_FALSE(SymbolTable::symbolExists(name)) << name;
    // The items were added long before, so registering the block has to bring back their variables
    // as well, not only those of the block. The second call must find the names taken by the same
    // block and accept that.
    data.addDataBlock(block);
    data.addDataBlock(block);
    EXPECT_TRUE(SymbolTable::findVariable("K.X.LAST_VALUE"));
    // Text items live in a separate kind of variable, so they are looked up with their own
    // function.
    EXPECT_TRUE(SymbolTable::findStringVariable("K.S"));
    EXPECT_TRUE(SymbolTable::symbolExists("K.IS_MODIFIED"));
    run("K.X := 4");
    data.updateDataFromVariables();
    EXPECT_EQ(block->getData("X")->getWord(), 4);
    // Removing the block's variables one by one still works after the table was refilled.
    block->unregisterVariables();
    EXPECT_FALSE(SymbolTable::symbolExists("K.X"));
    // Only the names of this block go; the constants belong to the table and stay.
    EXPECT_TRUE(SymbolTable::symbolExists("pi"));
}

TEST_F(DataManagerTest, ClearWaitsForARunningReadPass) {
    class SlowDevice : public MemoryDevice {
    public:
        using MemoryDevice::MemoryDevice;
        // Reports that the pass has reached the device and then holds it there until the test
        // releases it. The flags are atomic because the pass runs on another thread than the test.
        int readRegisters(std::shared_ptr<DataBlock>) override {
            entered = true;
            while (!release) std::this_thread::yield();
            return 0;
        }
        std::atomic<bool> entered{false}, release{false};
    };
    auto dev = std::make_shared<SlowDevice>("020");
    data.addDataBlock(makeBlock("B", dev));
    std::thread pass([&] { data.readRegisters(); });
    while (!dev->entered) std::this_thread::yield();
    std::atomic<bool> cleared{false};
    // The clear runs on its own thread because it is expected to block while the pass is inside
    // the device; called directly, it would keep the test from ever setting release.
    std::thread clearer([&] {
        data.clearDataBlocks();
        cleared = true;
    });
    EXPECT_TRUE(data.isBusy());
    // The flag is set after clearDataBlocks returns, and that must not happen while a device is
    // still working with a block.
    EXPECT_FALSE(cleared.load());
    // The release has to come before the joins. The pass ends only after it, and the clear only
    // after the pass.
    dev->release = true;
    pass.join();
    clearer.join();
    EXPECT_TRUE(cleared.load());
    EXPECT_TRUE(data.getDataBlocks().empty());
}

TEST_F(DataManagerTest, SystemBlock) {
    auto config = ConfigManager::getInstance();
    data.createSystemBlock();
    // With the setting off the call does nothing: neither the block nor its device 000 comes into
    // being.
    EXPECT_EQ(data.getDataBlock("SYSTEM"), nullptr) << "off by default";
    EXPECT_EQ(DeviceManager::getInstance()->getDevice("000"), nullptr);

    config->setSystemDatablockActive(true);
    config->setSystemDatablockSecondsToSend(60000);
    // The aliases M1, M10 and 10 contain one another on purpose, so a lookup by part of a name
    // would hit the wrong flag. The last device is given no alias.
    auto m1 = newDevice("011");
    m1->setAlias("M1");
    auto m10 = newDevice("012");
    m10->setAlias("M10");
    auto ten = newDevice("013");
    ten->setAlias("10");
    auto none = newDevice("014");
    // The devices must be known before createSystemBlock runs, because the ACTIVE items are made
    // from the registered devices.
    for (auto& d : {m1, m10, ten, none}) DeviceManager::getInstance()->registerDevice(d->getId(), d);
    data.createSystemBlock();
    auto system = data.getSystemDataBlock();
    ASSERT_NE(system, nullptr);
    EXPECT_NE(DeviceManager::getInstance()->getDevice("000"), nullptr);
    // The configured number goes into the condition unchanged. LAST_SENDED counts milliseconds, so
    // 60000 means one minute.
    EXPECT_EQ(system->getSendCondition(), "SYSTEM.LAST_SENDED>=60000");
    std::vector<std::string> names;
    for (const auto& item : system->getItems()) names.push_back(item->getName());
    const std::vector<std::string> expected = {"DATETIME", "EXECUTION_TIME", "CADENCE", "IN_CYCLE", "IN_IDLE",
                                               "IN_EMERGENCY", "IS_ONLINE", "UPS_ACTIVE", ".ACTIVE",
                                               "M1.ACTIVE", "M10.ACTIVE", "10.ACTIVE"};
    // The comparison covers the order too: eight fixed items first, then the ACTIVE flags of the
    // devices.
    EXPECT_EQ(names, expected);
    EXPECT_EQ(system->getData("DATETIME")->getType(), STRING);
    EXPECT_EQ(system->getData("CADENCE")->getType(), DWORD);
    EXPECT_EQ(system->getData("UPS_ACTIVE")->getType(), BOOL);

    ten->setConnected(true);
    // Connecting a device sets its flag in the system block directly, without a read pass in
    // between.
    EXPECT_TRUE(system->getData("10.ACTIVE")->getBit(0));
    EXPECT_FALSE(system->getData("M10.ACTIVE")->getBit(0)) << "device 10 sets its own flag only";

    config->setSystemDatablockSecondsToSend(0);
    // The condition is written when the block is built, so a changed setting takes effect only
    // after the block is created again.
    data.createSystemBlock();
    EXPECT_EQ(data.getSystemDataBlock()->getSendCondition(), "");
}

TEST_F(DataManagerTest, AlarmsAndTimerBlocks) {
    ConfigManager::getInstance()->setSystemDatablockActive(true);
    // The system block comes first so that the blocks created next find it and add their
    // execution-time items, which are checked further down.
    data.createSystemBlock();
    data.createAlarmsBlock(12);
    data.createTimerBlocks(2);
    auto alarms = data.getDataBlock("ALARMS");
    ASSERT_NE(alarms, nullptr);
    EXPECT_EQ(alarms->getDataCount(), 12);
    // Alarm items are named by their index from 0, so twelve alarms end with "11".
    EXPECT_EQ(alarms->getDataAt(11)->getName(), "11");
    EXPECT_TRUE(SymbolTable::symbolExists("ALARMS.3"));
    // The manager creates the device together with the block; the cast checks that it is of the
    // right class, not just any device with id 003.
    auto alarmsDevice = std::dynamic_pointer_cast<AlarmsDevice>(alarms->getDevice());
    ASSERT_NE(alarmsDevice, nullptr);
    EXPECT_EQ(alarmsDevice->getId(), "003");

    // Two timer blocks are asked for, numbered from 0. Their items are checked by position, so a
    // changed order fails here even if the names stay the same.
    for (const char* t : {"T0", "T1"}) {
        auto block = data.getDataBlock(t);
        ASSERT_NE(block, nullptr);
        ASSERT_EQ(block->getDataCount(), 5);
        EXPECT_EQ(block->getDataAt(0)->getName(), "ENABLE");
        EXPECT_EQ(block->getDataAt(2)->getType(), DWORD);
        EXPECT_EQ(block->getDataAt(4)->getName(), "VALUE");
        EXPECT_NE(std::dynamic_pointer_cast<TimersDevice>(block->getDevice()), nullptr);
    }
    EXPECT_TRUE(SymbolTable::symbolExists("T1.VALUE"));
    auto system = data.getSystemDataBlock();
    EXPECT_NE(system->getData("DATABLOCK.ALARMS.EXECUTION_TIME"), nullptr);
    EXPECT_NE(system->getData("DATABLOCK.T0.EXECUTION_TIME"), nullptr);
    EXPECT_NE(system->getData("DATABLOCK.T1.EXECUTION_TIME"), nullptr);

    // Creating the alarms again replaces the block of twelve instead of adding to it. A count of 0
    // still leaves a block that can be found by name.
    data.createAlarmsBlock(0);
    EXPECT_EQ(data.getDataBlock("ALARMS")->getDataCount(), 0) << "an empty block with its device";
}

}  // namespace
}  // namespace vexo
