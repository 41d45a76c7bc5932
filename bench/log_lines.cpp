// Cost of one INFO line to the log file, written at once (outside a batch) and held
// by a batch (as during a settings load). The two kinds alternate, so the noise of a
// shared machine lands on both; the figures are medians over the pairs.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/ConfigManager.h"
#include "core/Log.h"

using namespace vexo;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kLines = 100000;

// Nanoseconds per line of the lines a load logs for each item; a batch is timed up to
// its end, when the last bytes are written.
double logLines(bool batch) {
    const auto t0 = Clock::now();
    {
        std::optional<LogBatchScope> scope;
        if (batch) scope.emplace();
        for (int i = 0; i < kLines; ++i) {
            VLOG_INFO << "Registering variable: DB" << i / 50 << ".V" << i % 50;
            VLOG_INFO << "Registering variable: DB" << i / 50 << ".V" << i % 50 << ".LAST_VALUE";
        }
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / (2 * kLines);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    const fs::path dir = fs::temp_directory_path() / ("vexo-log-lines-" + std::to_string(getpid()));
    fs::create_directories(dir);
    setenv("TARVEX_LOG_FILE", (dir / "log.txt").c_str(), 1);
    ConfigManager::getInstance()->setFileLogActive(true);
    SetReportingLevel(logINFO);
    std::vector<double> atOnce, batched, ratio;
    for (int pair = 0; pair < 5; ++pair) {
        openLogFile();   // emptied each time: the file does not grow over the run
        atOnce.push_back(logLines(false));
        openLogFile();
        batched.push_back(logLines(true));
        ratio.push_back(batched.back() / atOnce.back());
    }
    closeLogFile();
    fs::remove_all(dir);
    std::printf("one INFO line to the log file (%d lines a run, median of 5 alternating pairs)\n", 2 * kLines);
    std::printf("  written at once: %.0f ns per line\n", median(atOnce));
    std::printf("  held by a batch: %.0f ns per line (batch ends included); ratio %.2f\n", median(batched),
                median(ratio));
    return 0;
}
