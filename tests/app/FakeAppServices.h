#pragma once
// AppServices that record every call in order; queue "001" readiness and its time
// are scripted. onCall (optional) runs after each call is recorded, on the caller's
// thread, so a test can act at a given step (a stop request during a pass).
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/AppServices.h"

namespace vexo::test {

class FakeAppServices : public AppServices {
public:
    std::vector<std::string> calls;  // read it once the threads that call in are done
    bool settingsOk = true;
    bool queueReady = true;
    std::string queueTime;
    std::function<void(const std::string&)> onCall;

    bool loadSettings() override { record("loadSettings"); return settingsOk; }
    void openQueues() override { record("openQueues"); }
    bool mainQueueReady(std::string& t) override {
        record("mainQueueReady");
        t = queueTime;
        return queueReady;
    }
    void startDevices() override { record("startDevices"); }
    void writeDataBlocks() override { record("writeDataBlocks"); }
    void tickDevices() override { record("tickDevices"); }
    void readDataBlocks() override { record("readDataBlocks"); }
    void updateMaintenances() override { record("updateMaintenances"); }
    void stopExpressions() override { record("stopExpressions"); }
    void stopDevices() override { record("stopDevices"); }
    void closeQueues() override { record("closeQueues"); }

private:
    void record(const std::string& call) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            calls.push_back(call);
        }
        if (onCall) onCall(call);
    }
    std::mutex mutex_;
};

}  // namespace vexo::test
