#pragma once
// A scriptable TCP peer on loopback (port chosen by the OS) for the peripheral tests:
// it records every byte it receives, answers requests with scripted replies (sent in
// one piece, or split into pieces with a pause between them), can stay silent, and
// can close a connection after a number of bytes. It runs its own I/O thread.
//
//     TcpPeer peer;
//     peer.reply("~HS", {line1 + line2});
//     ... connect a driver to 127.0.0.1:peer.port() ...
//     ASSERT_TRUE(peer.waitForReceived("~HS"));
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vexo::test {

class TcpPeer {
public:
    TcpPeer();
    ~TcpPeer();
    TcpPeer(const TcpPeer&) = delete;
    TcpPeer& operator=(const TcpPeer&) = delete;

    uint16_t port() const { return port_; }

    // Each time the received bytes contain `request`, they are consumed up to its end
    // and the pieces are sent, `gap` apart. An empty list answers nothing. Setting the
    // same request again replaces its reply.
    void reply(const std::string& request, std::vector<std::string> pieces,
               std::chrono::milliseconds gap = std::chrono::milliseconds(0));
    // Closes a connection once it has received this many bytes (0: never).
    void closeAfter(std::size_t bytes);
    // Closes every open connection now.
    void dropClients();
    // Sends bytes on every open connection now (unsolicited data).
    void sendToClients(const std::string& bytes);

    std::string received() const;
    void clearReceived();
    std::size_t connectionCount() const;  // accepted so far
    std::size_t openConnections() const;

    // Wait (up to `limit`) until the condition holds; the result says whether it did.
    bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));
    bool waitForReceived(const std::string& bytes, std::chrono::milliseconds limit = std::chrono::seconds(10));
    bool waitForConnections(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    struct Session;
    void accept();
    void read(const std::shared_ptr<Session>& session);
    // Closes a session still open and counts it out of the open connections (I/O thread).
    void closeSession(Session& session);
    void answer(const std::shared_ptr<Session>& session);
    void sendPieces(const std::shared_ptr<Session>& session, std::vector<std::string> pieces, std::size_t index,
                    std::chrono::milliseconds gap);
    void changed();

    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    uint16_t port_ = 0;
    std::thread thread_;

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    struct Rule {
        std::vector<std::string> pieces;
        std::chrono::milliseconds gap;
    };
    std::map<std::string, Rule> rules_;
    std::string received_;
    std::size_t closeAfter_ = 0;
    std::size_t accepted_ = 0;
    std::vector<std::shared_ptr<Session>> sessions_;  // I/O thread only
    std::size_t open_ = 0;
};

}  // namespace vexo::test
