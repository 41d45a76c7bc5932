/*
 * Runs a loopback TCP server on its own I/O thread while a test drives it from another. Each
 * connection loops through read(): bytes are recorded, checked against the close limit, matched
 * against the rules and answered, then the next read starts. Rules, received bytes and counters
 * are shared under the mutex. The sessions belong to the I/O thread once it runs, so dropClients()
 * and sendToClients() post their work there and wait for it.
 */
#include "support/TcpPeer.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <future>

namespace vexo::test {

// State of one connection. `unmatched` keeps the bytes no request has consumed yet, so a request
// split over two reads is still found; `total` counts toward the close limit and does not shrink
// when requests are consumed.
struct TcpPeer::Session {
    explicit Session(asio::io_context& io) : socket(io) {}
    asio::ip::tcp::socket socket;
    std::array<char, 4096> chunk{};
    std::string unmatched;
    std::size_t total = 0;
    bool open = true;
};

TcpPeer::TcpPeer() : acceptor_(io_) {
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    // Port 0 lets the system choose, so the real number is known only after bind.
    port_ = acceptor_.local_endpoint().port();
    // Queued before the thread starts, because run() returns at once when it has no work.
    accept();
    thread_ = std::thread([this] { io_.run(); });
}

TcpPeer::~TcpPeer() {
    asio::post(io_, [this] {
        std::error_code ec;
        acceptor_.close(ec);
        for (auto& s : sessions_) s->socket.close(ec);
    });
    io_.stop();
    thread_.join();
}

void TcpPeer::changed() { cv_.notify_all(); }

void TcpPeer::accept() {
    auto session = std::make_shared<Session>(io_);
    acceptor_.async_accept(session->socket, [this, session](const std::error_code& ec) {
        // An error ends the chain: no further accept is queued.
        if (ec) return;
        sessions_.push_back(session);
        {
            std::lock_guard lock(mutex_);
            ++accepted_;
            ++open_;
        }
        changed();
        read(session);
        accept();
    });
}

void TcpPeer::closeSession(Session& session) {
    // When dropClients() closes a socket, its pending read ends with an error and comes here
    // again; the flag keeps open_ from being decremented twice.
    if (!session.open) return;
    session.open = false;
    std::error_code ignored;
    session.socket.close(ignored);
    std::lock_guard lock(mutex_);
    --open_;
}

void TcpPeer::read(const std::shared_ptr<Session>& session) {
    session->socket.async_read_some(asio::buffer(session->chunk), [this, session](const std::error_code& ec,
                                                                                   std::size_t n) {
        if (ec) {
            closeSession(*session);
            changed();
            return;
        }
        std::size_t limit;
        {
            std::lock_guard lock(mutex_);
            received_.append(session->chunk.data(), n);
            limit = closeAfter_;
        }
        session->unmatched.append(session->chunk.data(), n);
        session->total += n;
        changed();
        // The chunk that reaches the limit is recorded but not answered. With a limit of 10 and
        // reads of 6 and 5 bytes, the second makes the total 11 and closes.
        if (limit != 0 && session->total >= limit) {
            closeSession(*session);
            changed();
            return;
        }
        answer(session);
        read(session);
    });
}

// Answers every complete request in the unmatched bytes, earliest first.
void TcpPeer::answer(const std::shared_ptr<Session>& session) {
    for (;;) {
        std::size_t best = std::string::npos;
        std::string request;
        Rule rule;
        {
            std::lock_guard lock(mutex_);
            for (const auto& [text, r] : rules_) {
                const std::size_t at = session->unmatched.find(text);
                // At equal positions the first rule in map order wins: with rules "~H" and "~HS",
                // the bytes "~HS" match "~H" and leave "S".
                if (at != std::string::npos && (best == std::string::npos || at < best)) {
                    best = at;
                    request = text;
                    rule = r;
                }
            }
        }
        if (best == std::string::npos) return;
        // Bytes ahead of the request are discarded with it.
        session->unmatched.erase(0, best + request.size());
        if (!rule.pieces.empty()) sendPieces(session, rule.pieces, 0, rule.gap);
    }
}

void TcpPeer::sendPieces(const std::shared_ptr<Session>& session, std::vector<std::string> pieces,
                         std::size_t index, std::chrono::milliseconds gap) {
    if (index >= pieces.size() || !session->open) return;
    std::error_code ec;
    asio::write(session->socket, asio::buffer(pieces[index]), ec);
    if (ec || index + 1 >= pieces.size()) return;
    // The handler holds the timer and the session, so both live until the wait ends. Reading goes
    // on during the gap.
    auto timer = std::make_shared<asio::steady_timer>(io_, gap);
    timer->async_wait([this, session, pieces = std::move(pieces), index, gap, timer](const std::error_code& e) mutable {
        if (!e) sendPieces(session, std::move(pieces), index + 1, gap);
    });
}

void TcpPeer::reply(const std::string& request, std::vector<std::string> pieces, std::chrono::milliseconds gap) {
    std::lock_guard lock(mutex_);
    rules_[request] = Rule{std::move(pieces), gap};
}

void TcpPeer::closeAfter(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    closeAfter_ = bytes;
}

void TcpPeer::dropClients() {
    std::promise<void> done;
    asio::post(io_, [this, &done] {
        for (auto& s : sessions_) closeSession(*s);
        done.set_value();
    });
    // The handler refers to `done` on this stack, so the wait is required. On the I/O thread it
    // would block forever.
    done.get_future().wait();
    changed();
}

void TcpPeer::sendToClients(const std::string& bytes) {
    std::promise<void> done;
    asio::post(io_, [this, &done, bytes] {
        for (auto& s : sessions_) {
            std::error_code ec;
            if (s->open) asio::write(s->socket, asio::buffer(bytes), ec);
        }
        done.set_value();
    });
    done.get_future().wait();
}

std::string TcpPeer::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

void TcpPeer::clearReceived() {
    std::lock_guard lock(mutex_);
    received_.clear();
}

std::size_t TcpPeer::connectionCount() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

std::size_t TcpPeer::openConnections() const {
    std::lock_guard lock(mutex_);
    return open_;
}

bool TcpPeer::waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex_);
    while (true) {
        // The condition runs unlocked because checks such as received() lock the same
        // non-recursive mutex. A notify between check and wait can be missed, so each wait lasts
        // at most about 20 ms before the next check.
        lock.unlock();
        if (condition()) return true;
        lock.lock();
        if (std::chrono::steady_clock::now() >= deadline) return false;
        cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
}

bool TcpPeer::waitForReceived(const std::string& bytes, std::chrono::milliseconds limit) {
    return waitFor([&] { return received().find(bytes) != std::string::npos; }, limit);
}

bool TcpPeer::waitForConnections(std::size_t count, std::chrono::milliseconds limit) {
    return waitFor([&] { return connectionCount() >= count; }, limit);
}

}  // namespace vexo::test
