#pragma once
// A real libmodbus TCP server on a loopback port, run by the tests and the benchmark:
// modbus_tcp_listen, then modbus_receive / modbus_reply on a register mapping for any
// number of clients at once. It can be stopped and started again on the same port.
// Header-only so the benchmark programs can use it too.
#include <modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vexo::testing {

class ModbusTestServer {
public:
    explicit ModbusTestServer(int registers = 1000) : registers_(registers) {
        mapping_ = modbus_mapping_new(0, 0, registers_, 0);
        if (!mapping_) throw std::runtime_error("modbus_mapping_new failed");
    }
    ~ModbusTestServer() {
        stop();
        modbus_mapping_free(mapping_);
    }

    // Listens on 127.0.0.1 (port 0 picks a free port); returns the port.
    int start(int port = 0) {
        stop();
        ctx_ = modbus_new_tcp("127.0.0.1", port);
        if (!ctx_) throw std::runtime_error("modbus_new_tcp failed");
        listenFd_ = modbus_tcp_listen(ctx_, 16);
        if (listenFd_ < 0) throw std::runtime_error("modbus_tcp_listen failed");
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        running_ = true;
        thread_ = std::thread([this] { serve(); });
        return port_;
    }

    // Closes the listener and every client connection.
    void stop() {
        if (thread_.joinable()) {
            running_ = false;
            thread_.join();
        }
        if (listenFd_ >= 0) {
            close(listenFd_);
            listenFd_ = -1;
        }
        if (ctx_) {
            modbus_free(ctx_);
            ctx_ = nullptr;
        }
    }

    int port() const { return port_; }

    void setRegister(int address, uint16_t value) {
        std::lock_guard<std::mutex> lock(mutex_);
        mapping_->tab_registers[address] = value;
    }
    uint16_t getRegister(int address) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return mapping_->tab_registers[address];
    }
    // Requests answered so far (function codes 3 and 16 alike).
    long requests() const { return requests_.load(); }
    long writeRequests() const { return writes_.load(); }

    // Answers no request beyond the first `n` until release(); held() tells that a
    // further request has arrived and waits.
    void holdAfter(long n) { answerLimit_ = n; }
    bool held() const { return held_.load(); }
    void release() { answerLimit_ = -1; }

private:
    void serve() {
        std::vector<int> clients;
        uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        while (running_) {
            std::vector<pollfd> fds;
            fds.push_back({listenFd_, POLLIN, 0});
            for (int c : clients) fds.push_back({c, POLLIN, 0});
            if (poll(fds.data(), fds.size(), 20) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                int c = accept(listenFd_, nullptr, nullptr);
                if (c >= 0) clients.push_back(c);
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                int c = fds[i].fd;
                const long limit = answerLimit_.load();
                if (limit >= 0 && requests_.load() >= limit) {
                    held_ = true;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                held_ = false;
                modbus_set_socket(ctx_, c);
                int rc = modbus_receive(ctx_, query);
                if (rc > 0) {
                    // Counted before the reply: a client that has its answer sees the count.
                    ++requests_;
                    if (query[7] == 0x10) ++writes_;  // function code after the 7-byte MBAP header
                    std::lock_guard<std::mutex> lock(mutex_);
                    modbus_reply(ctx_, query, rc, mapping_);
                } else if (rc == -1) {
                    close(c);
                    clients.erase(std::find(clients.begin(), clients.end(), c));
                }
            }
        }
        for (int c : clients) close(c);
    }

    int registers_;
    modbus_mapping_t* mapping_ = nullptr;
    mutable std::mutex mutex_;
    modbus_t* ctx_ = nullptr;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> running_{false};
    std::atomic<long> requests_{0};
    std::atomic<long> writes_{0};
    std::atomic<long> answerLimit_{-1};
    std::atomic<bool> held_{false};
    std::thread thread_;
};

}  // namespace vexo::testing
