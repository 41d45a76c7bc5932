// The Heidenhain device against the simulated TNC of the kit layer.
#include "machines/HeidenhainDevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "DeviceTestSupport.h"
#include "data/DataBlock.h"
#include "data/DataManager.h"
#include "machines/DeviceManager.h"
#include "machines/DeviceSettings.h"
#include "support/LogCapture.h"

using namespace vexo;
using namespace vexo::testing;
using namespace std::chrono_literals;
namespace vl = vexo::platform::lsv2;

namespace {

class HeidenhainTest : public ::testing::Test {
protected:
    void TearDown() override {
        DeviceManager::getInstance()->stopAll(false);
        for (auto& d : devices) d->clearChangedBlocks();
        DataManager::getInstance()->clearDataBlocks();
    }
    // Each device is also kept in the devices list, so TearDown can clear its records. That second
    // reference keeps the device and its kit port alive until the list is cleared too. For a
    // serial link the rack value is the baud rate.
    std::shared_ptr<HeidenhainDevice> makeDevice(const std::string& id, const std::string& ip, int port, int rack = 0) {
        HeidenhainParams p;
        p.ip = ip;
        p.port = port;
        p.rack = rack;
        auto d = std::make_shared<HeidenhainDevice>(id, p, vl::Lsv2Backend{kit, ""});
        devices.push_back(d);
        return d;
    }
    std::shared_ptr<DataBlock> makeBlock(const std::shared_ptr<IDevice>& device,
                                         const std::vector<std::pair<std::string, int>>& items,
                                         const std::string& name = "HEIDENHAIN") {
        // The id contains the device id, so blocks of two devices can be registered side by side.
        return addItemBlock("H" + device->getId(), name, device, items);
    }
    // Four WORD items are required. There is no COUNTER item here: the PLC word a pass reads shows
    // up only in its log line.
    std::shared_ptr<DataBlock> standardBlock(const std::shared_ptr<IDevice>& device) {
        return makeBlock(device, {{"AUTO", WORD}, {"RUN", WORD}, {"EMERG", WORD}, {"BLOCK", WORD}});
    }
    // Compares the whole call text, arguments included; callsStarting is for calls whose arguments
    // do not matter.
    bool called(const std::string& call) {
        auto c = kit->calls();
        return std::find(c.begin(), c.end(), call) != c.end();
    }
    std::vector<std::string> callsStarting(const std::string& prefix) {
        std::vector<std::string> out;
        for (const auto& c : kit->calls())
            if (c.rfind(prefix, 0) == 0) out.push_back(c);
        return out;
    }
    std::vector<std::string> devstat(const std::string& id) { return q.deviceStates(id); }

    MainQueue q;
    std::shared_ptr<vl::SimulatedLsv2Kit> kit = std::make_shared<vl::SimulatedLsv2Kit>();
    // Declared after the kit and the queue and therefore destroyed before them, so a device that
    // closes its link on destruction still finds both.
    std::vector<std::shared_ptr<HeidenhainDevice>> devices;
};

}  // namespace

TEST(HeidenhainParams, KeysOfTheDeviceEntry) {
    DeviceSettings s;
    // The word COM in place of an address selects the serial line. PORT is then the COM number and
    // RACK the baud rate.
    s.add("IP", "COM");
    s.add("PORT", "3");
    s.add("RACK", "9600");
    s.add("SIMULATED", "1");
    auto p = HeidenhainParams::fromSettings(s);
    EXPECT_EQ(p.ip, "COM");
    EXPECT_EQ(p.port, 3);
    EXPECT_EQ(p.rack, 9600);
    EXPECT_TRUE(p.simulated);
}

TEST_F(HeidenhainTest, SerialLineUsesTheComNumberAndBaud) {
    // Kit ports count from 0 and COM numbers from 1, so COM 3 is kit port 2. A port of 0 is taken
    // as COM 1, also kit port 0, and a rack of 0 gives 57600 baud.
    struct Case {
        int port, rack;
        uint8_t kitPort;
        std::string state, line;
    } cases[] = {
        {3, 9600, 2, "ComSetState(2,9600,8,1,N,0)", "Connecting to Heidenhain SERIAL Device COM_3"},
        {0, 0, 0, "ComSetState(0,57600,8,1,N,0)", "Connecting to Heidenhain SERIAL Device COM_1"},
    };
    for (const auto& c : cases) {
        vexo::test::LogCapture log;
        kit->clearCalls();
        auto d = makeDevice("030", "COM", c.port, c.rack);
        ASSERT_EQ(d->openConnection(), 0);
        EXPECT_FALSE(d->isTcp());
        EXPECT_EQ(d->kitPort(), c.kitPort);
        EXPECT_TRUE(called("ComInit(" + std::to_string(c.kitPort) + ")"));
        EXPECT_TRUE(called(c.state));
        // The serial path must not go through the TCP connect call.
        EXPECT_TRUE(callsStarting("RS_ConnectEx").empty());
        EXPECT_TRUE(log.has(logINFO, c.line));
        EXPECT_TRUE(log.has(logINFO, "SuperCom v08.03 - SuperCom Heidenhain Library v03.17"));
        EXPECT_TRUE(d->isConnected());
        devices.clear();  // frees the kit port for the next case
    }
}

TEST_F(HeidenhainTest, TcpLinkConfiguresThePortAndLogsIn) {
    auto d = makeDevice("031", "192.168.1.20", 19000);
    vexo::test::LogCapture log;
    ASSERT_EQ(d->openConnection(), 0);
    // The port is an optional value and is tested before it is read, since reading an empty one is
    // undefined.
    ASSERT_TRUE(d->kitPort());
    const std::string p = std::to_string(*d->kitPort());
    EXPECT_EQ(d->link(), "192.168.1.20:19000");
    // The whole list is compared, so the order is fixed as well: the port is configured and
    // initialised before the connect, the login to INSPECT comes after the link is up, and the
    // final settings follow the login.
    EXPECT_EQ(kit->calls(), (std::vector<std::string>{
                                "ComGetSetConfigEx(" + p + ",256,22,0)",
                                "ComInit(" + p + ")",
                                "ComSetState(" + p + ",0,0,0,0,0)",
                                "RS_SetYieldState(1)",
                                "RS_ConnectEx(" + p + ",10000,1,192.168.1.20:19000)",
                                "P_LSV2_8(" + p + ",4,0)",
                                "P_LSV2_6(" + p + ",3000,3000,5000,5000,200)",
                                "HN_GetSetMasterFlag(" + p + ",1)",
                                "HN_SetConfig(" + p + ",LoginMode=1;)",
                                "HN_LogIn(" + p + ",INSPECT)",
                                "HN_SetConfig(" + p + ",IsMASTER=1;IsML=1;SetBuf=255;TOReply=2000;)",
                            }));
    EXPECT_TRUE(log.has(logINFO, "Heidenhain TCP Connected"));
    EXPECT_TRUE(log.has(logINFO, "Connecting Heidenhain Device done."));
    // Here the connection alone already reports the device as working; no poll is needed.
    EXPECT_EQ(devstat("031"), std::vector<std::string>{"1"});

    // A host name of any length makes a whole link text.
    std::string host(300, 'h');
    auto longName = makeDevice("032", host, 19000);
    ASSERT_EQ(longName->openConnection(), 0);
    EXPECT_EQ(longName->link(), host + ":19000");
}

TEST_F(HeidenhainTest, EveryTcpDeviceHasAKitPortOfItsOwn) {
    auto a = makeDevice("033", "10.0.0.1", 19000);
    auto b = makeDevice("034", "10.0.0.2", 19000);
    ASSERT_EQ(a->openConnection(), 0);
    ASSERT_EQ(b->openConnection(), 0);
    // Both devices use TCP port 19000, yet the kit port has to differ, because the kit tells its
    // links apart by that number alone.
    EXPECT_NE(*a->kitPort(), *b->kitPort());
    EXPECT_EQ(kit->openPorts().size(), 2u);
    // Different block numbers show a mix-up: if the two shared a link, both items would read 11 or
    // both 22.
    kit->script("10.0.0.1:19000", [](vl::SimulatedTnc& t) { t.runInfo[24] = "BlockNr=11;"; });
    kit->script("10.0.0.2:19000", [](vl::SimulatedTnc& t) { t.runInfo[24] = "BlockNr=22;"; });
    auto ba = standardBlock(a);
    auto bb = standardBlock(b);
    a->pollOnce({ba});
    b->pollOnce({bb});
    EXPECT_EQ(ba->getData("BLOCK")->getWord(), 11);
    EXPECT_EQ(bb->getData("BLOCK")->getWord(), 22);
}

TEST_F(HeidenhainTest, LoginToInspectIsRetriedWithALongerReplyTime) {
    // The number says how many INSPECT logins fail. With 1 the second try succeeds; with 2 both
    // fail and the connection is given up, since there is no third.
    struct Case {
        int failures;
        bool connected;
    } cases[] = {{1, true}, {2, false}};
    for (const auto& c : cases) {
        // The previous row's device may have closed its port when it went away, and such a call
        // must not count for this row.
        kit->clearCalls();
        kit->script("10.0.0.5:19000", [&](vl::SimulatedTnc& t) {
            t.loginFailures["INSPECT"] = c.failures;
            t.tncErrorCode = 17;
            t.tncErrorText = "access denied";
        });
        auto d = makeDevice("035", "10.0.0.5", 19000);
        vexo::test::LogCapture log;
        EXPECT_EQ(d->openConnection() == 0, c.connected);
        const std::string p = std::to_string(*d->kitPort());
        // Two logins in both rows: one failure is always followed by exactly one more try, made
        // after the reply time was raised to 15000.
        EXPECT_EQ(callsStarting("HN_LogIn"), (std::vector<std::string>{"HN_LogIn(" + p + ",INSPECT)",
                                                                         "HN_LogIn(" + p + ",INSPECT)"}));
        EXPECT_TRUE(called("HN_SetConfig(" + p + ",TOReply=15000;)"));
        EXPECT_TRUE(log.has(logINFO, "Heidenhain increasing the default 5 seconds to Login"));
        // The first failure is logged even when the second try succeeds. Only the line about not
        // entering the area is kept for a final failure.
        EXPECT_TRUE(log.has(logERROR, "Heidenhain failed accessing area INSPECT (Err=5, TNC ErrCode=17 access denied)"));
        EXPECT_EQ(d->isConnected(), c.connected);
        EXPECT_EQ(log.has(logERROR, "Heidenhain failed to enter in Area Inspect!"), !c.connected);
        // A connection that was given up releases its port at once, while a working one keeps it.
        EXPECT_EQ(called("ComReset(" + p + ")"), !c.connected);
        devices.clear();
    }
}

TEST_F(HeidenhainTest, RunInformationBecomesTheItems) {
    // Mode and status come as a text with the number in brackets or as a bare number, so
    // "Automatic (2)" gives 2 and "7" gives 7. 65535 is the largest block number a WORD can hold.
    struct Case {
        std::string mode, status, block;
        uint16_t plc;
        uint16_t expectMode, expectStatus, expectBlock;
    } cases[] = {
        {"Automatic (2)", "Started (1)", "1234", 0x1234, 2, 1, 1234},
        {"Single block (12)", "(3)", "7", 7, 12, 3, 7},  // "(12)" is twelve
        {"7", "0", "65535", 0, 7, 0, 65535},
    };
    auto d = makeDevice("036", "10.0.0.6", 19000);
    auto b = standardBlock(d);
    auto items = HeidenhainDevice::checkItems(*b);
    ASSERT_TRUE(items);
    for (const auto& c : cases) {
        kit->script("10.0.0.6:19000", [&](vl::SimulatedTnc& t) {
            t.runInfo[23] = "ExecutionMode=" + c.mode + ";";
            t.runInfo[26] = "ProgramStatus=" + c.status + ";";
            // BlockNr is put second on purpose: the value has to be found by its key and not by
            // its position.
            t.runInfo[24] = "Other=1;BlockNr=" + c.block + ";";
            // 0x1234 is written to the log in decimal, as COUNTER: 4660.
            t.plcWords[24] = c.plc;
        });
        // Set to 9 beforehand, because an item that already held 0 could not show that the pass
        // writes it.
        b->getData("EMERG")->setWord(9);
        vexo::test::LogCapture log;
        // No openConnection comes before this: a pass opens the link itself when there is none.
        d->pollOnce({b});
        EXPECT_EQ(b->getData("AUTO")->getWord(), c.expectMode) << c.mode;
        EXPECT_EQ(b->getData("RUN")->getWord(), c.expectStatus) << c.status;
        EXPECT_EQ(b->getData("BLOCK")->getWord(), c.expectBlock);
        EXPECT_EQ(b->getData("EMERG")->getWord(), 0) << "0 after every good PLCDEBUG login";
        EXPECT_TRUE(log.has(logDEBUG, "Heidenhain Device CNC STATUS " + std::to_string(c.expectMode) + " - " +
                                          std::to_string(c.expectStatus) + " - " + std::to_string(c.expectBlock) +
                                          " - COUNTER: " + std::to_string(c.plc)));
        EXPECT_TRUE(log.has(logINFO, "Heidenhain DoLogOut PLCDEBUG"));
        EXPECT_TRUE(b->isModified());
        // The records are not cleared between the rows, so a block recorded again by a later pass
        // has to stay a single entry.
        EXPECT_EQ(d->getChangedBlocks().size(), 1u);
    }
}

// A link lost after a good connection (carrier gone, or the control refusing the
// login) is closed and opened again once the control answers; the failure is logged
// and reported once however many passes the outage lasts.
TEST_F(HeidenhainTest, LostLinkIsNoticedAndReopened) {
    struct Case {
        const char* what;
        // Called with true to start the fault and with false to end it, so one row describes both
        // halves of the outage.
        std::function<void(vl::SimulatedTnc&, bool)> fault;
        std::string line;
    } cases[] = {
        {"carrier", [](vl::SimulatedTnc& t, bool on) { t.carrier = !on; }, "Heidenhain TCP link lost"},
        {"login",
         [](vl::SimulatedTnc& t, bool on) {
             // -1 refuses every login until the count is set back to 0. PLCDEBUG is the login that
             // reveals the loss during a pass; INSPECT is refused as well so that the link cannot
             // simply be opened again.
             t.loginFailures["PLCDEBUG"] = on ? -1 : 0;
             t.loginFailures["INSPECT"] = on ? -1 : 0;
             t.tncErrorText = "session lost";
         },
         "Heidenhain failed accessing area PLCDEBUG (Err=5, TNC ErrCode=0 session lost)"},
    };
    for (const auto& c : cases) {
        auto d = makeDevice("037", "10.0.0.7", 19000);
        auto b = standardBlock(d);
        kit->script("10.0.0.7:19000", [](vl::SimulatedTnc& t) { t.runInfo[24] = "BlockNr=5;"; });
        d->pollOnce({b});
        ASSERT_TRUE(d->isConnected()) << c.what;
        // Removes the "1" of the first connection, leaving only the states of the outage to
        // compare.
        q.clear();
        vexo::test::LogCapture log;
        kit->script("10.0.0.7:19000", [&](vl::SimulatedTnc& t) { c.fault(t, true); });
        // The first pass notices the loss and closes the link. The other three run into the same
        // outage and must add neither a log line nor a state.
        for (int pass = 0; pass < 4; ++pass) d->pollOnce({b});
        EXPECT_FALSE(d->isConnected()) << c.what;
        EXPECT_EQ(log.count(c.line), 1) << c.what;
        EXPECT_EQ(log.count("Heidenhain Closed connection."), 1) << c.what;
        EXPECT_EQ(devstat("037"), std::vector<std::string>{"0"}) << c.what;
        EXPECT_EQ(b->getData("BLOCK")->getWord(), 5) << "items keep their last values";

        kit->script("10.0.0.7:19000", [&](vl::SimulatedTnc& t) {
            c.fault(t, false);
            t.runInfo[24] = "BlockNr=6;";
        });
        // A single pass both reopens the link and reads, so BLOCK already shows 6 afterwards.
        d->pollOnce({b});
        EXPECT_TRUE(d->isConnected()) << c.what;
        EXPECT_EQ(b->getData("BLOCK")->getWord(), 6) << c.what;
        EXPECT_EQ(devstat("037"), (std::vector<std::string>{"0", "1"})) << c.what;
        // The next row uses the ids 037 and H037 again, so the block, the link and the device of
        // this row are all given up first.
        DataManager::getInstance()->clearDataBlocks();
        d->disconnect();
        d->clearChangedBlocks();
        devices.clear();
    }
}

TEST_F(HeidenhainTest, UnreachableControlSetsZerosAndIsReportedOnce) {
    kit->script("10.0.0.8:19000", [](vl::SimulatedTnc& t) { t.reachable = false; });
    auto d = makeDevice("038", "10.0.0.8", 19000);
    auto b = standardBlock(d);
    vexo::test::LogCapture log;
    for (int pass = 0; pass < 3; ++pass) d->pollOnce({b});
    // With no connection ever made, the items read 0. This differs from a link lost later, where
    // they keep their last values.
    for (const char* name : {"AUTO", "RUN", "EMERG", "BLOCK"}) EXPECT_EQ(b->getData(name)->getWord(), 0) << name;
    EXPECT_EQ(log.count("Heidenhain TCP failed to connect!"), 1);
    EXPECT_EQ(log.count("Connecting Heidenhain Device..."), 1) << "retries of an outage are quiet";
    EXPECT_EQ(devstat("038"), std::vector<std::string>{"0"});
    EXPECT_TRUE(kit->openPorts().empty()) << "a failed link closes its port";

    vexo::test::LogCapture serialLog;
    // The script key for a serial link is COM5, while the log writes the same link as COM_5.
    kit->script("COM5", [](vl::SimulatedTnc& t) { t.reachable = false; });
    auto s = makeDevice("039", "COM", 5);
    EXPECT_EQ(s->openConnection(), -1);
    EXPECT_TRUE(serialLog.has(logERROR, "Error: opening link COM_5(Err=2)"));
}

TEST_F(HeidenhainTest, WithoutAKitTheDeviceReportsItOnce) {
    HeidenhainParams p;
    p.ip = "10.0.0.9";
    p.port = 19000;
    // Built by hand, since makeDevice would pass in the simulated kit. The false asks for the real
    // one.
    auto d = std::make_shared<HeidenhainDevice>("040", p, vl::selectLsv2Backend(false));
    vexo::test::LogCapture log;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(d->openConnection(), -1);
    int lines = 0;
    // Only the start of the line is compared, because the rest gives the reason and is not fixed
    // by this test.
    for (const auto& m : log.messages())
        if (m.rfind("Heidenhain kit not available: ", 0) == 0) ++lines;
    EXPECT_EQ(lines, 1);
    EXPECT_EQ(devstat("040"), std::vector<std::string>{"0"});
}

TEST_F(HeidenhainTest, UnusableBlockEndsTheThread) {
    auto d = makeDevice("041", "10.0.0.10", 19000);
    struct Case {
        std::vector<std::pair<std::string, int>> items;
        std::string line;
    } cases[] = {
        {{{"AUTO", WORD}, {"RUN", WORD}, {"EMERG", WORD}}, "Heidenhain Device Invalid BLOCK DataType"},
        {{{"AUTO", WORD}, {"RUN", DWORD}, {"EMERG", WORD}, {"BLOCK", WORD}}, "Heidenhain Device Invalid RUN DataType"},
    };
    for (const auto& c : cases) {
        vexo::test::LogCapture log;
        makeBlock(d, c.items);
        // 1 means a block was found but an item is missing or has the wrong type. Further down,
        // with no block left, the result is -1.
        EXPECT_EQ(d->readRegisters(nullptr), 1);
        EXPECT_TRUE(log.has(logERROR, c.line));
        DataManager::getInstance()->clearDataBlocks();
    }
    vexo::test::LogCapture log;
    EXPECT_EQ(d->readRegisters(nullptr), -1);
    EXPECT_TRUE(log.has(logDEBUG, "HeidenhainDevice readRegisters NOT USED for 041"));
    // Neither outcome may touch the kit: the block is checked before a link is opened.
    EXPECT_TRUE(kit->calls().empty());
}

TEST_F(HeidenhainTest, ThreadPollsUntilStopThenLogsOutAndClosesThePort) {
    kit->script("10.0.0.11:19000", [](vl::SimulatedTnc& t) { t.runInfo[24] = "BlockNr=77;"; });
    auto d = makeDevice("042", "10.0.0.11", 19000);
    auto b = standardBlock(d);
    d->setPollPeriod(std::chrono::hours(1));
    auto dm = DeviceManager::getInstance();
    dm->registerDevice("042", d);
    vexo::test::LogCapture log;
    dm->startAll();
    // Polls for at most about five seconds until the thread's first pass has stored the scripted
    // number.
    for (int i = 0; i < 5000 && b->getData("BLOCK")->getWord() != 77; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(b->getData("BLOCK")->getWord(), 77);
    const std::string p = std::to_string(*d->kitPort());
    // From here on only the calls of the shutdown are recorded. This needs BLOCK to be stored
    // after the last kit call of the pass, or a late PLCDEBUG logout would end up in the list
    // compared below.
    kit->clearCalls();
    dm->stopAll(false);  // wakes the hour-long pause
    EXPECT_FALSE(dm->hasRunningThread("042"));
    // The shutdown order is fixed: leave INSPECT, then log out of everything, and only then reset
    // the port, since a logout still needs the open link.
    EXPECT_EQ(kit->calls(), (std::vector<std::string>{"HN_LogOut(" + p + ",INSPECT)", "HN_LogOutAll(" + p + ")",
                                                       "ComReset(" + p + ")"}));
    EXPECT_TRUE(log.has(logINFO, "Heidenhain Closed connection."));
    EXPECT_TRUE(log.has(logDEBUG, "Heidenhain Device Closed thread"));
    EXPECT_FALSE(d->isConnected());
}
