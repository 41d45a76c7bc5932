#pragma once
// A FINS/TCP client for the word areas of an Omron PLC: the node address handshake,
// memory-area word reads and writes (split at kMaxWordsPerRequest words per request)
// and the texts of its results. Every wait is bounded by the options' time-outs; a
// failed request leaves the connection closed (the stream is never trusted again
// after a time-out or a reply that does not fit), so the caller connects again.
//
// Not thread-safe: the owner serialises its calls.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "machines/fins/FinsProtocol.h"

namespace vexo::fins {

struct ClientOptions {
    std::chrono::milliseconds connectTimeout{1000};
    std::chrono::milliseconds responseTimeout{1000};
    // Our node: 0 lets the PLC assign one in the handshake.
    uint8_t localNode = 0;
    // Network and unit addresses of both ends.
    uint8_t localNetwork = 0, localUnit = 0;
    uint8_t remoteNetwork = 0, remoteUnit = 0;
};

class Client {
public:
    Client() = default;
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Opens the TCP connection and runs the node address handshake; kOk or a status.
    int connect(const std::string& host, uint16_t port, const ClientOptions& options = {});
    void disconnect();
    bool isOpen() const { return fd_ >= 0; }

    // Reads `count` words from the address text into `out` (resized to count).
    int readWords(const std::string& start, std::vector<uint16_t>& out, size_t count);
    int writeWords(const std::string& start, const std::vector<uint16_t>& words);
    // The same for an address already parsed (and checked against its area).
    int readWords(const Address& start, std::vector<uint16_t>& out, size_t count);
    int writeWords(const Address& start, const uint16_t* words, size_t count);

    // Node numbers taken from the handshake (the PLC's, and the one it gave us).
    uint8_t localNode() const { return localNode_; }
    uint8_t remoteNode() const { return remoteNode_; }
    // The text of a status, with the system's reason for a failed connection or
    // transfer and the reason for a refused address.
    std::string describe(int status) const;

private:
    // Sends one command frame and receives the TCP packet of its answer.
    int transact(const std::vector<uint8_t>& frame, std::vector<uint8_t>& reply, FrameHeader& header);
    int sendAll(const std::vector<uint8_t>& bytes);
    int receivePacket(TcpHeader& header, std::vector<uint8_t>& data);
    int receiveExact(uint8_t* p, size_t n, std::chrono::steady_clock::time_point deadline);
    int fail(int status);
    FrameHeader nextHeader();

    int fd_ = -1;
    ClientOptions options_;
    uint8_t localNode_ = 0;
    uint8_t remoteNode_ = 0;
    uint8_t sid_ = 0;
    int sysErrno_ = 0;
    std::string detail_;
    std::vector<uint8_t> reply_;
};

}  // namespace vexo::fins
