// Maintenance counters with an injected clock, queue "001" in memory or SQLite.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/ConfigManager.h"
#include "data/ExpressionEngine.h"
#include "link/CommandWsBase.h"
#include "data/MaintenanceManager.h"
#include "link/QueueManager.h"
#include "link/QueueSQlite.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace vexo::test {
namespace {

using namespace std::chrono_literals;

// The counters take the time from `now` through the injected clock, so a test passes time by
// adding to `now` and then calling update(). Nothing here waits for real time.
class MaintenanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The queue manager is shared by the whole process, so queues from an earlier test are
        // closed before queue "001" is set up again.
        QueueManager::getInstance()->closeAll();
        QueueManager::getInstance()->addDefaultMemoryQueue();
        // The lambda reads `now` at each call rather than copying it, so a later `now += 1s`
        // reaches counters that already exist.
        manager.setClock([this] { return now; });
    }
    void TearDown() override {
        manager.clear();
        QueueManager::getInstance()->closeAll();
    }

    // EXPECT_GT does not end the test, so after a refused id the caller still gets whatever
    // getMaintenance() finds under it.
    std::shared_ptr<Maintenance> add(const std::string& id, int type, double target = 100, int timeout = 0) {
        EXPECT_GT(manager.addMaintenance(id, type, target, timeout), 0);
        return manager.getMaintenance(id);
    }
    // Messages waiting in queue "001" (removed).
    std::vector<std::string> drain() {
        std::vector<std::string> out;
        auto q = QueueManager::getInstance()->getQueue("001");
        // With no queue "001" registered the loop is skipped and the result is empty.
        while (q && q->getQueueSize() > 0) {
            out.push_back(q->front());
            q->dequeue();
        }
        return out;
    }
    static int countWord(const std::vector<std::string>& messages, const std::string& word) {
        int n = 0;
        // rfind() with position 0 can match only at the start of the text. The added space makes
        // it a whole word: "MAN" counts "MAN x" but not "MANX y".
        for (const auto& m : messages) n += m.rfind(word + " ", 0) == 0;
        return n;
    }
    static bool endsWith(const std::string& s, const std::string& tail) {
        // The length is compared first because size() is unsigned: a tail longer than the text
        // would make the subtraction wrap round.
        return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
    }

    MaintenanceManager manager;
    Maintenance::TimePoint now{};
};

TEST_F(MaintenanceTest, EventCounterCountsRisingEdgesOfStart) {
    struct Case {
        std::vector<double> starts;
        double increment;
        double expected;
    };
    // In the first row start rises at the second and fifth steps, giving 2. In the second row the
    // very first 1 counts too, since a new counter starts as off: 3 edges of 2.5 make 7.5.
    const std::vector<Case> cases = {
        {{0, 1, 1, 0, 1}, 1.0, 2.0},
        {{1, 0, 1, 0, 1}, 2.5, 7.5},
        {{0.5, 2, 1, 1, 1}, 1.0, 1.0},  // only exactly 1.0 is on
        {{0, 0, 0}, 1.0, 0.0},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets its own id (E0, E1 and so on), so no value or previous start state
        // carries over from the case before.
        auto counter = add("E" + std::to_string(n++), Maintenance::TYPE_EVENT);
        counter->setIncrement(c.increment);
        for (double s : c.starts) {
            counter->setStart(s);
            counter->update();
        }
        EXPECT_DOUBLE_EQ(counter->getValue(), c.expected) << "case " << n;
    }
}

TEST_F(MaintenanceTest, TimeCounterCountsWholeMinutesAndKeepsTheRest) {
    auto counter = add("T", Maintenance::TYPE_TIME);
    counter->setStart(1);
    // 150 s on, updated every 100 ms.
    for (int step = 0; step <= 1500; ++step) {
        // The clock moves after the update, so step k runs at k * 100 ms. Step 599 is at 59.9 s
        // and still shows 0; step 600 is at exactly 60 s and completes the first minute.
        counter->update();
        if (step == 599) {
            EXPECT_EQ(counter->getValue(), 0.0);
        }
        if (step == 600) {
            EXPECT_EQ(counter->getValue(), 1.0);
        }
        if (step == 1200) {
            EXPECT_EQ(counter->getValue(), 2.0);
        }
        now += 100ms;
    }
    // The stop is seen at 150.1 s, which leaves 30.1 s beyond the two full minutes.
    counter->setStart(0);
    counter->update();
    EXPECT_EQ(counter->getValue(), 2.0);
    // The 30 s begun before the stop count with the next run.
    now += 10min;
    counter->setStart(1);
    // This update only begins the new run. The ten minutes spent off must not count; the rest plus
    // the next 30 s come to 60.1 s, hence 3.
    counter->update();
    now += 30s;
    counter->update();
    EXPECT_EQ(counter->getValue(), 3.0);

    // Short bursts add up: six 20-second runs make two minutes.
    auto bursts = add("B", Maintenance::TYPE_TIME);
    for (int i = 0; i < 6; ++i) {
        // Each run is updated at its start, 20 s later, and again for the stop at that same
        // moment, so it adds exactly 20 s. The 20 s pauses add nothing.
        bursts->setStart(1);
        bursts->update();
        now += 20s;
        bursts->update();
        bursts->setStart(0);
        bursts->update();
        now += 20s;
    }
    EXPECT_EQ(bursts->getValue(), 2.0);

    // A minute completed by the step that sees the stop counts at once, not
    // only when the next run starts.
    auto stopped = add("S", Maintenance::TYPE_TIME);
    stopped->setStart(1);
    stopped->update();
    // 59.95 s is just short of a minute. The stop is seen at 60.05 s, and the time up to that
    // update still belongs to the run.
    now += 59s + 950ms;
    stopped->update();
    EXPECT_EQ(stopped->getValue(), 0.0);
    stopped->setStart(0);
    now += 100ms;
    stopped->update();
    EXPECT_EQ(stopped->getValue(), 1.0);
}

TEST_F(MaintenanceTest, ReportsAreRateLimitedByTheTimeout) {
    auto counter = add("R", Maintenance::TYPE_EVENT, 100, 60);
    // Anything queued by adding the counter is discarded, so only reports made in the loop are
    // counted.
    drain();
    int man = 0;
    std::string last;
    for (int second = 1; second <= 180; ++second) {
        now += 1s;
        // Start is 1 in odd seconds and 0 in even ones, so 180 seconds hold 90 rising edges, the
        // 90.000000 of the last report.
        counter->setStart(second % 2);  // a new event every other second
        counter->update();
        for (const auto& m : drain()) {
            if (m.rfind("MAN ", 0) == 0) {
                ++man;
                last = m;
            }
        }
    }
    EXPECT_EQ(man, 3);  // at 60, 120 and 180 s
    EXPECT_TRUE(endsWith(last, ";R;90.000000")) << last;
    EXPECT_EQ(counter->getLastSent(), counter->getValue());

    // An unchanged value sends nothing, however long it waits.
    counter->setStart(0);
    counter->update();
    now += 10min;
    counter->update();
    // Messages from the first wait are thrown away, so the count below covers only the second
    // wait, during which the value stays the same.
    drain();
    now += 10min;
    counter->update();
    EXPECT_EQ(countWord(drain(), "MAN"), 0);
}

TEST_F(MaintenanceTest, ResetActsOnceOnTheRisingEdge) {
    auto counter = add("X", Maintenance::TYPE_EVENT);
    for (int i = 0; i < 3; ++i) {
        counter->setStart(1);
        counter->update();
        counter->setStart(0);
        counter->update();
    }
    ASSERT_EQ(counter->getValue(), 3.0);
    drain();

    counter->setReset(1);
    // Five updates with the request held must give a single confirmation, because only the change
    // from zero counts.
    for (int pass = 0; pass < 5; ++pass) counter->update();
    auto messages = drain();
    EXPECT_EQ(countWord(messages, "SDMANOK"), 1);
    EXPECT_EQ(counter->getValue(), 0.0);
    // Counting goes on while the request is still held.
    counter->setStart(1);
    counter->update();
    EXPECT_EQ(counter->getValue(), 1.0);

    // The request has to be seen at zero by an update before it can act again. Start stays at 1
    // meanwhile, so no new event is counted and the value ends at 0.
    counter->setReset(0);
    counter->update();
    counter->setReset(2);  // any non-zero value
    counter->update();
    EXPECT_EQ(counter->getValue(), 0.0);
    EXPECT_EQ(countWord(drain(), "SDMANOK"), 1);
}

TEST_F(MaintenanceTest, ServerResetConfirmsAndReportsZeroAfterTheTimeout) {
    // The server's SDMAN reaches the counters of the process-wide manager.
    auto global = MaintenanceManager::getInstance();
    global->setClock([this] { return now; });
    ConfigManager::getInstance()->setSerialNumber("SN1");
    ASSERT_GT(global->addMaintenance("S", Maintenance::TYPE_EVENT, 10, 60), 0);
    auto counter = global->getMaintenance("S");
    counter->setStart(1);
    counter->update();
    // 61 s is past the 60 s timeout, so this update reports the value 1 and starts the next
    // waiting time.
    now += 61s;
    counter->update();
    ASSERT_EQ(counter->getLastSent(), 1.0);
    drain();

    // The command is parsed successfully with either flag, so the counter value has to show
    // whether the reset took place.
    EXPECT_NE(ParseCommand("SDMAN;SN1;S;0"), nullptr);  // flag 0: nothing
    EXPECT_EQ(counter->getValue(), 1.0);
    EXPECT_NE(ParseCommand("SDMAN;SN1;S;1"), nullptr);
    auto messages = drain();
    // The reset itself queues only the confirmation; the new value 0 has to wait for the timeout.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rfind("SDMANOK SN1;", 0), 0u) << messages[0];
    EXPECT_TRUE(endsWith(messages[0], ";S")) << messages[0];
    EXPECT_EQ(counter->getValue(), 0.0);

    counter->update();
    EXPECT_EQ(countWord(drain(), "MAN"), 0);  // timeout not over yet
    // Exactly 60 s after the last report is enough. Zero is sent because it differs from the 1
    // sent last.
    now += 60s;
    counter->update();
    messages = drain();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(endsWith(messages[0], ";S;0.000000")) << messages[0];

    // The clock lambda refers to this test object, so it is taken out of the process-wide manager
    // before the object is destroyed.
    global->clear();
    global->setClock({});
    ConfigManager::getInstance()->resetToDefaults();
}

TEST_F(MaintenanceTest, StoredValuesSurviveARestartWithTheirFractions) {
    TempDir dir;
    const std::string path = dir.path() + "/store.db";
    // Each call closes the queues and builds a new one on the same database file, so the second
    // call acts as a restart.
    auto open = [&] {
        QueueManager::getInstance()->closeAll();
        auto q = std::make_shared<QueueSQlite>("001", path);
        QueueManager::getInstance()->addQueue("001", q);
        QueueManager::getInstance()->openAll();
    };
    open();
    {
        auto counter = add("A", Maintenance::TYPE_EVENT);
        manager.loadMaintenances();
        counter->setIncrement(2.5);
        for (int i = 0; i < 5; ++i) {
            counter->setStart(1);
            counter->update();
            counter->setStart(0);
            counter->update();
        }
        ASSERT_DOUBLE_EQ(counter->getValue(), 12.5);
        // Dropping the counters leaves the database as the only place the 12.5 (five events of
        // 2.5) can come from.
        manager.clear();
    }
    open();
    // Messages still stored from the first run are removed, so the two reports counted below come
    // from loading.
    drain();
    add("A", Maintenance::TYPE_EVENT);
    add("B", Maintenance::TYPE_TIME);
    // The counters are added before loading. A takes up its stored value, while B, which has
    // nothing stored, stays at 0.
    manager.loadMaintenances();
    EXPECT_DOUBLE_EQ(manager.getMaintenance("A")->getValue(), 12.5);
    EXPECT_DOUBLE_EQ(manager.getMaintenance("B")->getValue(), 0.0);
    auto messages = drain();
    ASSERT_EQ(countWord(messages, "MAN"), 2);  // the loaded values are reported at once
    bool found = false;
    for (const auto& m : messages) found = found || endsWith(m, ";A;12.500000");
    EXPECT_TRUE(found);
}

TEST_F(MaintenanceTest, ManagerKeepsOneCounterPerIdAndItsVariables) {
    LogCapture log(logINFO);
    // A duplicate id is refused with -1 and uses up no number: L still gets 2, and K keeps its
    // first type.
    EXPECT_EQ(manager.addMaintenance("K", 1, 5, 0), 1);
    EXPECT_EQ(manager.addMaintenance("K", 0, 9, 0), -1);
    EXPECT_EQ(manager.addMaintenance("L", 0, 9, 0), 2);
    EXPECT_EQ(manager.getMaintenance("K")->getType(), 1);
    EXPECT_EQ(manager.getMaintenance("k"), nullptr);
    EXPECT_TRUE(log.has(logINFO, "Registering variable maintenance: MAN.K.ACTUAL"));
    EXPECT_TRUE(log.has(logINFO, "Registering variable maintenance: MAN.K.INC"));
    EXPECT_FALSE(log.contains("MAN.L.INC"));
    EXPECT_NE(SymbolTable::findVariable("MAN.K.START"), nullptr);
    EXPECT_EQ(SymbolTable::findVariable("MAN.L.INC"), nullptr);

    // An expression drives the counter through its variables.
    double result = 0;
    ASSERT_TRUE(evaluateExpressionText("MAN.K.INC := 4; MAN.K.START := 1", result));
    // One update counts the edge set by the expression, with increment 4. ACTUAL 4 plus TARGET 5
    // then gives the 9 below.
    manager.updateMaintenances();
    EXPECT_EQ(manager.getMaintenance("K")->getValue(), 4.0);
    ASSERT_TRUE(evaluateExpressionText("MAN.K.ACTUAL + MAN.K.TARGET", result));
    EXPECT_EQ(result, 9.0);

    manager.clear();
    EXPECT_EQ(manager.getMaintenance("K"), nullptr);
    EXPECT_EQ(SymbolTable::findVariable("MAN.K.START"), nullptr);
}

TEST(MaintenanceManagerStatic, OpcUaValuesAreTruncatedModulo2To32) {
    // The fraction is dropped towards zero before wrapping: 4294967297.5 becomes 4294967297 and
    // then 1, and -2.7 becomes -2 and then 4294967294. A direct cast of such out-of-range doubles
    // is undefined in C++.
    const std::vector<std::pair<double, uint32_t>> cases = {
        {0, 0}, {12.9, 12}, {4294967295.0, 4294967295u}, {4294967296.0, 0}, {4294967297.5, 1}, {-1, 4294967295u},
        {-2.7, 4294967294u},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(MaintenanceManager::toUInt32(value), expected) << value;
}

}  // namespace
}  // namespace vexo::test
