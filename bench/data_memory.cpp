// Figures of the data memory, printed in one run:
//  1. one item update through a typed setter with change detection (lock included);
//  2. one expression-thread turn over 1,000 items and 100 due expressions, against
//     evaluating the same compiled expressions with the expression library alone, in
//     alternating batches (the ratio is the median of the per-pair ratios);
//  3. the main loop's read pass over 200 blocks;
//  4. an idle main-loop cycle (read pass and publish pass) over 1,600 generic blocks of
//     50 DOUBLE items with SYSTEM on, nothing changing, with the caches emptied before
//     each cycle as 100 ms of other work would leave them.
// Build in Release: cmake -B build-bench -DCMAKE_BUILD_TYPE=Release -DVEXO_TESTS=OFF
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <exprtk.hpp>

#include "core/ConfigManager.h"
#include "core/Log.h"
#include "data/Data.h"
#include "data/DataBlock.h"
#include "data/DataClock.h"
#include "data/DataManager.h"
#include "data/ExpressionFunctions.h"
#include "data/ExpressionManager.h"
#include "machines/IDevice.h"
#include "machines/GenericDevice.h"
#include "link/QueueManager.h"
#include "link/QueueMemory.h"

using namespace vexo;
using Clock = std::chrono::steady_clock;

namespace {

class BenchDevice : public IDevice {
public:
    explicit BenchDevice(std::string id, int touch = 0) : IDevice(std::move(id)), touch_(touch) {}
    int16_t connect() override { return 0; }
    void disconnect() override {}
    int readRegisters(std::shared_ptr<DataBlock> block) override {
        // A device read stores its values: `touch` items per block, unchanged values.
        for (int i = 0; block && i < touch_; ++i)
            if (auto item = block->getDataAt(i)) item->setDWord(static_cast<uint32_t>(i));
        return 0;
    }
    int writeRegisters(std::shared_ptr<DataBlock>) override { return 0; }
    int getDataTypeSize(int type) const override { return internalDataTypeSize(type); }
    int getAddressMode() const override { return 1; }
    int getDeviceCategory() const override { return 0; }

private:
    int touch_;
};

// prefix followed by the number (written this way: GCC 12 warns wrongly about
// "literal" + std::to_string(...) at -O2).
std::string named(const char* prefix, int n) {
    std::string s(prefix);
    s += std::to_string(n);
    return s;
}

template <typename F>
double medianNs(int batches, int perBatch, F&& f) {
    std::vector<double> samples;
    samples.reserve(static_cast<size_t>(batches));
    for (int b = 0; b < batches; ++b) {
        const auto t0 = Clock::now();
        for (int i = 0; i < perBatch; ++i) f(i);
        const auto t1 = Clock::now();
        samples.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / perBatch);
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

std::string itemVar(int block, int item) { return named("B", block) + named(".I", item); }

// Expression k: most compute a value from three items (stable once computed), every
// tenth counts up, so some items change at every turn.
std::string expressionText(int k) {
    const int b = k % 10;
    const int base = (k / 10) * 10;
    if (k % 10 == 9) return itemVar(b, base) + " := " + itemVar(b, base) + " + 1";
    return itemVar(b, base + (k % 10)) + " := " + itemVar(b, base + 1) + " * 2 + getbit(" + itemVar(b, base + 2) +
           ", 3) + (" + itemVar(b, base + 3) + " > 5 ? 1 : 0)";
}

// The same getbit as the gateway's, registered the same way.
struct RawGetBit : exprtk::ifunction<double> {
    RawGetBit() : exprtk::ifunction<double>(2) { exprtk::disable_has_side_effects(*this); }
    double operator()(const double& v, const double& b) override { return exprfn::getbit(v, b); }
};

}  // namespace

int main(int argc, char** argv) {
    // An argument "setter", "turn" or "read" runs only that part (for profiling).
    const std::string only = argc > 1 ? argv[1] : "";
    auto wanted = [&](const char* part) { return only.empty() || only == part; };
    SetReportingLevel(logERROR);
    auto data = DataManager::getInstance();

    // 1. Typed setter with change detection.
    if (wanted("setter")) {
        auto device = std::make_shared<BenchDevice>("010");
        auto block = std::make_shared<DataBlock>("S", "S", "S", 0, device);
        block->addData("X", DWORD, 1, 1, false, "", 1000, 1, "");
        block->addData("D", DOUBLE, 1, 1, false, "", 1000, 1, "");
        data->addDataBlock(block);
        auto x = block->getData("X");
        auto d = block->getData("D");
        const double same = medianNs(200, 1000, [&](int) { x->setDWord(42); });
        const double changed = medianNs(200, 1000, [&](int i) { x->setDWord(static_cast<uint32_t>(i)); });
        const double value = medianNs(200, 1000, [&](int i) { d->setValue(i * 0.5); });
        std::printf("item update, typed setter, unchanged value : %7.1f ns (median)\n", same);
        std::printf("item update, typed setter, changed value   : %7.1f ns (median)\n", changed);
        std::printf("item update, setValue on DOUBLE, changed   : %7.1f ns (median)\n", value);
        data->clearDataBlocks();
    }

    // 2. Expression-thread turn: 1,000 items, 100 due expressions.
    if (wanted("turn")) {
        auto device = std::make_shared<BenchDevice>("020");
        for (int b = 0; b < 10; ++b) {
            auto block = std::make_shared<DataBlock>(named("B", b), std::to_string(b),
                                                     named("B", b), 0, device);
            for (int i = 0; i < 100; ++i) block->addData(named("I", i), DWORD, 1, 1, false, "", 1000, 1, "");
            data->addDataBlock(block);
        }
        auto manager = ExpressionManager::getInstance();
        for (int k = 0; k < 100; ++k) manager->addExpression(named("E", k), 0, "", expressionText(k), "", "");
        for (int warm = 0; warm < 10; ++warm) manager->runTurn();

        // The same expressions, compiled once, evaluated by the library alone.
        exprtk::symbol_table<double> table;
        std::vector<double> values(1000, 0.0);
        RawGetBit getbit;
        table.add_function("getbit", getbit);
        for (int b = 0; b < 10; ++b)
            for (int i = 0; i < 100; ++i) table.add_variable(itemVar(b, i), values[static_cast<size_t>(b * 100 + i)]);
        exprtk::parser<double> parser;
        std::vector<exprtk::expression<double>> compiled(100);
        for (int k = 0; k < 100; ++k) {
            compiled[static_cast<size_t>(k)].register_symbol_table(table);
            if (!parser.compile(expressionText(k), compiled[static_cast<size_t>(k)])) {
                std::printf("raw compile failed: %s\n", parser.error().c_str());
                return 1;
            }
        }
        // Turn and raw batches alternate, so noise of the machine lands on both sides;
        // the figure is the median of the per-pair ratios.
        std::vector<double> turns, raws, ratios;
        for (int pair = 0; pair < 200; ++pair) {
            const double turn = medianNs(1, 20, [&](int) { manager->runTurn(); });
            const double raw = medianNs(1, 20, [&](int) {
                for (auto& e : compiled) e.value();
            });
            turns.push_back(turn);
            raws.push_back(raw);
            ratios.push_back(turn / raw);
        }
        auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        std::printf("expression turn (1,000 items, 100 expressions): %8.1f us; raw ExprTk: %7.1f us; "
                    "ratio %.2f (median of 200 alternating pairs)\n",
                    median(turns) / 1000.0, median(raws) / 1000.0, median(ratios));
        manager->clear();
        data->clearDataBlocks();
    }

    // 3. Read pass over 200 blocks (5 items each, 5 stored by each device read).
    if (wanted("read")) {
        auto device = std::make_shared<BenchDevice>("030", 5);
        for (int b = 0; b < 200; ++b) {
            auto block = std::make_shared<DataBlock>(named("R", b), std::to_string(b),
                                                     named("R", b), 0, device);
            for (int i = 0; i < 5; ++i) block->addData(named("I", i), DWORD, 1, 1, false, "", 1000, 1, "");
            data->addDataBlock(block);
        }
        data->readRegisters();
        const double pass = medianNs(100, 5, [&](int) { data->readRegisters(); });
        std::printf("read pass over 200 blocks                  : %8.1f us (median)\n", pass / 1000.0);
        ConfigManager::getInstance()->setSystemDatablockActive(true);
        data->clearDataBlocks();
        data->createSystemBlock();
        for (int b = 0; b < 200; ++b) {
            auto block = std::make_shared<DataBlock>(named("R", b), std::to_string(b),
                                                     named("R", b), 0, device);
            for (int i = 0; i < 5; ++i) block->addData(named("I", i), DWORD, 1, 1, false, "", 1000, 1, "");
            data->addDataBlock(block);
        }
        data->readRegisters();
        const double withSystem = medianNs(100, 5, [&](int) { data->readRegisters(); });
        std::printf("read pass over 200 blocks, SYSTEM block on : %8.1f us (median)\n", withSystem / 1000.0);
        data->clearDataBlocks();
    }

    // 4. Idle cycle over 1,600 generic blocks, cold caches.
    if (wanted("idle")) {
        constexpr int kBlocks = 1600;
        ConfigManager::getInstance()->setSystemDatablockActive(true);
        ConfigManager::getInstance()->setMode(0);
        auto queue = std::make_shared<QueueMemory>("001");
        queue->open();
        QueueManager::getInstance()->addQueue("001", queue);
        data->clearDataBlocks();
        data->createSystemBlock();
        auto device = std::make_shared<GenericDevice>("020");
        device->connect();
        for (int b = 0; b < kBlocks; ++b) {
            auto block = std::make_shared<DataBlock>(named("G", b), named("G", b), named("G", b), 0, device);
            for (int i = 0; i < 50; ++i) block->addData(named("V", i), DOUBLE, 1, 1, false, "", 1000, 1, "");
            data->addDataBlock(block);
        }
        std::vector<char> other(64u << 20);
        auto flush = [&] {
            for (std::size_t i = 0; i < other.size(); i += 64) other[i] = static_cast<char>(other[i] + 1);
        };
        // The manual clock moves 100 ms per cycle as LOOP_SLEEP 100 would: the blocks'
        // execution times stay the same figure; then 100 and 101 ms in turn, so every
        // execution-time item changes at every pass.
        DataClock::setManual(DataClock::steadyNow(), DataClock::wallSeconds());
        for (const bool alternate : {false, true}) {
            std::vector<double> samples;
            for (int run = 0; run < 61; ++run) {
                DataClock::advance(std::chrono::milliseconds(alternate && run % 2 ? 101 : 100));
                flush();
                const auto t0 = Clock::now();
                data->readRegisters();
                device->tick();
                const auto t1 = Clock::now();
                if (run > 0) samples.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
            }
            std::sort(samples.begin(), samples.end());
            const double median = samples[samples.size() / 2];
            std::printf("idle cycle over 1,600 generic blocks, cold caches, execution times %s: %8.1f us (median), "
                        "%.0f ns per block\n",
                        alternate ? "changing" : "steady  ", median / 1000.0, median / kBlocks);
        }
        DataClock::useRealClocks();
        device->clearChangedBlocks();
        data->clearDataBlocks();
        QueueManager::getInstance()->closeAll();
    }
    return 0;
}
