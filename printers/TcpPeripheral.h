#pragma once
// The TCP connection of one peripheral (label printer, marking unit) on the shared
// I/O context. A driver derives from it and supplies only its protocol: the bytes
// of its requests, where a reply ends (framing) and what a reply means.
//
// What the base guarantees:
//  - connect, close and reconnect: the owner calls connectIfDisconnected() from its
//    periodic tick; after a failed attempt or a lost connection the next attempt
//    waits `retryPause`. A failure is logged at ERROR and reported to the owner once
//    per outage; further attempts of the same outage are logged at DEBUG only.
//  - every socket operation runs on one strand of the I/O context, whatever thread
//    asked for it (main loop, OPC UA server thread, I/O thread);
//  - one read is always outstanding while connected (so a peer that closes is seen
//    at once) and the bytes go into one bounded receive buffer: a peer that sends
//    more than `maxReceive` bytes without completing a reply is disconnected;
//  - sends are complete (asio::async_write) and go out one after the other, in the
//    order they were asked for;
//  - at most one reply is awaited at a time: a request that expects a reply while
//    another reply is still awaited is refused (the caller is told), never sent;
//  - a reply (or a send) that does not complete within `replyTimeout` closes the
//    connection, so a silent peer is polled again after reconnecting;
//  - completion handlers hold the driver (shared ownership), so a driver released by
//    its owner stays alive until its last handler has run; shutdown() detaches the
//    owner's callbacks first, so no callback reaches a released owner.
//
// The driver must be created with std::make_shared.
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace vexo {

class TcpPeripheral : public std::enable_shared_from_this<TcpPeripheral> {
public:
    enum State : int { DISCONNECTED = 0, CONNECTING = 1, CONNECTED = 2 };

    // onStatus(state, text): each reported change of the connection state; text is the
    // reason with state 0. onData(reply): every framed reply, after the driver has
    // handled it. onDone(): after each send that expects no reply, and after each reply.
    struct Callbacks {
        std::function<void(int, const std::string&)> onStatus;
        std::function<void(const std::string&)> onData;
        std::function<void()> onDone;
    };

    struct Options {
        std::size_t maxReceive = 64 * 1024;
        std::chrono::milliseconds replyTimeout{5000};
        std::chrono::milliseconds retryPause{5000};
    };

    // label: the word that starts the driver's log lines and error texts ("ZEBRA").
    TcpPeripheral(std::string label, std::string ip, int port, asio::io_context& io, bool simulated);
    virtual ~TcpPeripheral();

    TcpPeripheral(const TcpPeripheral&) = delete;
    TcpPeripheral& operator=(const TcpPeripheral&) = delete;

    void setCallbacks(Callbacks callbacks);
    void setOptions(const Options& options);

    // Starts a connection attempt: 0 when started (or already connecting/connected,
    // or connected at once in simulation), -1 for invalid parameters or an address
    // that cannot be resolved.
    int connect();
    // connect() when disconnected and the retry pause has passed.
    void connectIfDisconnected();
    // Ends the connection; reports state 0 with the last error once.
    void close();
    // The owner goes away: callbacks are dropped, the connection ends without a report.
    void shutdown();

    int getState() const;
    bool isSimulated() const { return simulated_; }
    bool isAwaitingReply() const;
    std::string getLastError() const;
    const std::string& getIp() const { return ip_; }
    int getPort() const { return port_; }
    const std::string& getLabel() const { return label_; }

    // Queues bytes for sending. expectReply: the next framed reply belongs to them.
    // done(ok) runs on the I/O strand once the bytes are written (ok) or could not be
    // (not connected, another reply awaited, write failed). Returns false when
    // refused at once (not connected, simulated); done is then not called.
    bool send(std::string bytes, bool expectReply, std::function<void(bool)> done = {});
    // send() that waits up to `limit` for the bytes to be written; true when they were.
    // Called on the I/O thread itself it cannot wait: it queues and returns true.
    bool sendAndWait(std::string bytes, std::chrono::milliseconds limit = std::chrono::seconds(10));

protected:
    // Length of the first complete reply at the start of `buffered`, 0 while incomplete.
    virtual std::size_t frameLength(const std::string& buffered) const = 0;
    // A complete reply to the awaited request (runs on the I/O strand). An exception
    // closes the connection.
    virtual void handleReply(const std::string& reply) = 0;
    // Bytes that arrived while no reply was awaited; dropped by default.
    virtual void handleUnsolicited(const std::string& bytes);
    // Hooks around the connection (any thread; never under the driver's lock).
    virtual void onConnecting() {}
    virtual void onConnected() {}
    virtual void onDisconnected() {}

    void logError(const std::string& text) const;
    void logInfo(const std::string& text) const;
    Callbacks callbacks() const;

private:
    using Strand = asio::strand<asio::io_context::executor_type>;
    struct Pending {
        std::string bytes;
        bool expectReply = false;
        std::function<void(bool)> done;
    };

    void report(int state, const std::string& text);
    void closeWith(const std::string& error, bool silent);
    void teardown();
    void startConnect(uint64_t generation, asio::ip::tcp::resolver::results_type endpoints);
    void onConnect(uint64_t generation, const std::error_code& ec);
    void startRead(uint64_t generation);
    void onRead(uint64_t generation, const std::error_code& ec, std::size_t count);
    void startWrite(uint64_t generation);
    void onWrite(uint64_t generation, const std::error_code& ec);
    void armDeadline(uint64_t generation);
    void settleDeadline();
    bool current(uint64_t generation) const;

    const std::string label_;
    const std::string ip_;
    const int port_;
    const bool simulated_;
    asio::io_context& io_;
    Strand strand_;

    mutable std::mutex mutex_;  // guards the fields marked (M)
    int state_ = DISCONNECTED;                             // (M)
    uint64_t generation_ = 0;                              // (M) one per connection attempt
    std::string lastError_;                                // (M)
    bool outage_ = false;                                  // (M) a failure already reported
    std::chrono::steady_clock::time_point nextAttempt_{};  // (M)
    Options options_;                                      // (M)
    Callbacks callbacks_;                                  // (M)
    bool awaiting_ = false;                                // (M) written here, read by isAwaitingReply

    // Strand only.
    asio::ip::tcp::socket socket_;
    asio::steady_timer deadline_;
    std::array<char, 4096> chunk_{};
    std::string received_;
    std::deque<Pending> writes_;
    bool writing_ = false;
    uint64_t deadlineSeq_ = 0;  // a new deadline (or none) makes older expiries void
};

}  // namespace vexo
