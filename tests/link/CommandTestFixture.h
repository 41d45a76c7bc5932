/*
 * Fixes the serial number and the time that go into composed texts, and restores the shared state
 * after each test. SetUp saves the serial number and queue limit of the shared ConfigManager
 * before overwriting the former; derived fixtures that override SetUp or TearDown must call these.
 * A test moves time by changing now_, which the clock reads at each call.
 */
#pragma once
// Serial number "GW0001" and a fixed command clock for the command and queue tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/ConfigManager.h"
#include "link/CommandWsBase.h"

namespace vexo::test {

// 2023-11-14 22:13:20.000 UTC
inline constexpr std::int64_t kT0 = 1700000000000;
inline const std::string kT0Text = "20231114T221320.000";
inline const std::string kPackedEmpty = "VEXOSTR_eNoDAAAAAAE=\n";

class CommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        config_ = ConfigManager::getInstance();
        previousSerial_ = config_->getSerialNumber();
        previousMaxQueue_ = config_->getMaxQueue();
        config_->setSerialNumber("GW0001");
        setCommandWsClock([this] { return now_; });
    }
    void TearDown() override {
        // The installed clock captures this, so it must be removed before the fixture is
        // destroyed.
        setCommandWsClock({});
        config_->setSerialNumber(previousSerial_);
        config_->setMaxQueue(previousMaxQueue_);
    }

    std::int64_t now_ = kT0;
    std::shared_ptr<ConfigManager> config_;

private:
    std::string previousSerial_;
    int previousMaxQueue_ = 500;
};

}  // namespace vexo::test
