#pragma once
// Fixture of the server-link tests: the process-wide WebSocket client trusting the
// throw-away test CA, a real TLS WebSocket server on loopback, queue "001" and the
// device "001" whose tick the test calls in place of the main loop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "core/ConfigManager.h"
#include "core/Log.h"
#include "link/IQueue.h"
#include "link/QueueManager.h"
#include "link/QueueMemory.h"
#include "link/WSDevice.h"
#include "link/WebSocketClientDevice.h"
#include "link/websocket.h"
#include "support/LinkTestServer.h"
#include "support/LogCapture.h"

namespace vexo::test {

class LinkFixture : public ::testing::Test {
protected:
    // A manual clock for the link's timed steps (read on the WebSocket thread too).
    std::atomic<WSDevice::Clock::time_point> fakeNow{WSDevice::Clock::time_point(std::chrono::hours(1000))};
    void advance(std::chrono::seconds by) { fakeNow.store(fakeNow.load() + by); }

    void startLink(LinkTestServer::Options options = {},
                   std::shared_ptr<IQueue> queue = nullptr) {
        server = std::make_unique<LinkTestServer>(options);
        ConfigManager::getInstance()->setSerialNumber("GW0001");
        QueueManager::getInstance()->closeAll();
        this->queue = queue ? queue : std::make_shared<QueueMemory>("001");
        QueueManager::getInstance()->addQueue("001", this->queue);
        QueueManager::getInstance()->openAll();
        WSDevice::setClock([this] { return fakeNow.load(); });
        startServerLink(testCertificates().caFile);
        WSDevice::resetForTests();
        ConnectionParams params;
        params.ip = server->url();
        device = std::make_shared<WebSocketClientDevice>("001", params);
        device->connect();
    }

    void TearDown() override {
        device.reset();
        stopServerLink();
        WSDevice::setClock({});
        if (server) server->stop();
        QueueManager::getInstance()->closeAll();
    }

    // Ticks like the main loop until the condition holds (false after a generous
    // limit, which only guards against a hang).
    bool tickUntil(const std::function<bool()>& condition,
                   std::chrono::seconds limit = std::chrono::seconds(60)) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            device->tick();
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return condition();
    }
    // Waits, without ticking, until the condition holds (same guard as tickUntil).
    static bool waitUntil(const std::function<bool()>& condition,
                          std::chrono::seconds limit = std::chrono::seconds(60)) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!condition() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return condition();
    }
    bool tickUntilState(const std::string& state) {
        return tickUntil([&] { return WSDevice::currentStateName() == state; });
    }
    // Ticks until the server has received a text starting with prefix after line `from`.
    bool tickUntilReceived(const std::string& prefix, std::size_t from = 0) {
        return tickUntil([&] { return server->waitFor("RECV " + prefix, from, std::chrono::seconds(0)) >= 0; });
    }
    int countReceived(const std::string& prefix) { return server->receivedCount(prefix); }

    LogCapture log{logDEBUG};
    std::unique_ptr<LinkTestServer> server;
    std::shared_ptr<IQueue> queue;
    std::shared_ptr<WebSocketClientDevice> device;
};

}  // namespace vexo::test
