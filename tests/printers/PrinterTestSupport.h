#pragma once
// Shared pieces of the printer tests: an I/O context on its own thread, a recorder
// of a driver's callbacks, waiting for a condition, and status replies.
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "printers/TcpPeripheral.h"

namespace vexo::test {

// Polls the condition every few milliseconds for at most `limit`.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class IoThread {
public:
    IoThread() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~IoThread() {
        guard_.reset();
        io_.stop();
        thread_.join();
    }
    asio::io_context& context() { return io_; }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

// What a driver reported through its callbacks.
class DriverEvents {
public:
    TcpPeripheral::Callbacks callbacks() {
        TcpPeripheral::Callbacks c;
        auto self = state_;
        c.onStatus = [self](int s, const std::string& text) {
            std::lock_guard lock(self->mutex);
            self->statuses.emplace_back(s, text);
        };
        c.onData = [self](const std::string& reply) {
            std::lock_guard lock(self->mutex);
            self->replies.push_back(reply);
        };
        c.onDone = [self] {
            std::lock_guard lock(self->mutex);
            ++self->done;
        };
        return c;
    }
    std::vector<std::pair<int, std::string>> statuses() const {
        std::lock_guard lock(state_->mutex);
        return state_->statuses;
    }
    std::vector<std::string> replies() const {
        std::lock_guard lock(state_->mutex);
        return state_->replies;
    }
    int done() const {
        std::lock_guard lock(state_->mutex);
        return state_->done;
    }

private:
    struct State {
        mutable std::mutex mutex;
        std::vector<std::pair<int, std::string>> statuses;
        std::vector<std::string> replies;
        int done = 0;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A Zebra host status reply: line 1 has 12 fields, line 2 has 11; `bits` sets the
// flag fields of bits 0..8, `quantity` is line 2 field 8.
inline std::string zebraReply(unsigned bits, int quantity) {
    auto f = [bits](int bit) { return (bits & (1u << bit)) ? std::string("1") : std::string("0"); };
    const std::string line1 = "030," + f(0) + "," + f(1) + ",1245,000," + f(2) + ",0," + f(3) + ",000," + f(4) + "," +
                              f(5) + "," + f(6);
    char qty[16];
    std::snprintf(qty, sizeof qty, "%08d", quantity);
    const std::string line2 = "001,0," + f(7) + "," + f(8) + ",1,2,4,0," + qty + ",1,000";
    return "\x02" + line1 + "\x03\r\n\x02" + line2 + "\x03\r\n";
}

// A SATO status reply: STX, two bytes, the status character, six digits, ETX.
inline std::string satoReply(char status, const std::string& quantity = "000012") {
    return std::string("\x02") + "00" + status + quantity + "\x03";
}

}  // namespace vexo::test
