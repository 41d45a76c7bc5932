#pragma once
// A FINS/TCP server over the same framing as the client, holding the word areas of a
// CS/CJ PLC in memory: the node address handshake, memory-area reads and writes,
// end codes for addresses beyond an area and for frames with wrong node numbers.
// The tests run it as their PLC; tools/fins_simulator.cpp makes a program of it for
// trying a settings file without a PLC. Behaviours other than Normal let a test
// stand in for a faulty or dead PLC.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vexo::fins {

class Simulator {
public:
    enum class Behaviour {
        Normal,
        EndCode,        // every frame is answered with the configured end code
        CloseMidFrame,  // half of each answer is sent, then the connection is closed
        Silent,         // the handshake is answered, frames never are
        Mute,           // connections are accepted and nothing is ever answered
    };

    Simulator() = default;
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Listens on the address (port 0 picks a free one); returns the port. Throws
    // std::runtime_error when the port cannot be bound.
    int start(int port = 0, const std::string& bindAddress = "127.0.0.1");
    // Closes the listener and every connection; start() may be called again.
    void stop();
    int port() const { return port_; }

    void setBehaviour(Behaviour b, uint16_t endCode = 0x1103);
    // The node number the simulator has (1 unless set); clients learn it in the handshake.
    void setNode(uint8_t node);

    // Words of an area by address text ("D100", "E0_5", ...); throws std::invalid_argument
    // for an address the client would refuse.
    void setWords(const std::string& start, const std::vector<uint16_t>& words);
    std::vector<uint16_t> words(const std::string& start, size_t count) const;

    long connections() const { return connections_.load(); }
    long frames() const { return frames_.load(); }
    long writeFrames() const { return writes_.load(); }

private:
    struct Connection {
        int fd = -1;
        uint8_t clientNode = 0;
        std::vector<uint8_t> in;
    };

    void serve();
    // Handles the complete packets in the connection's buffer; false closes it.
    bool handle(Connection& c);
    std::vector<uint8_t> answerFrame(Connection& c, const uint8_t* frame, size_t n);
    std::vector<uint16_t>& area(uint8_t code);

    int listenFd_ = -1;
    int wakePipe_[2] = {-1, -1};
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<long> connections_{0};
    std::atomic<long> frames_{0};
    std::atomic<long> writes_{0};

    mutable std::mutex mutex_;  // guards the fields below
    Behaviour behaviour_ = Behaviour::Normal;
    uint16_t endCode_ = 0x1103;
    uint8_t node_ = 1;
    uint8_t nextClientNode_ = 2;
    std::map<uint8_t, std::vector<uint16_t>> areas_;
};

}  // namespace vexo::fins
