/*
 * Runs one TCP connection as a small state machine: public calls check and change the state under
 * mutex_, then post the socket work to a strand, where the handlers for connecting, reading,
 * writing and the deadline run one at a time. A connection goes from connect() through
 * startConnect and onConnect into a read loop, while send() feeds a queue that startWrite and
 * onWrite drain. Handlers carry the generation number of their attempt and drop out once it is
 * stale. Once an attempt has begun, its failures end in closeWith, which queues teardown.
 * Callbacks and hooks run with mutex_ released, so they may call back into the object.
 */
#include "printers/TcpPeripheral.h"

#include <asio/bind_executor.hpp>
#include <asio/connect.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include <future>

#include "core/Log.h"

namespace vexo {

// socket_ and deadline_ take strand_ as their executor, so strand_ must stay declared ahead of
// them in the class: members are initialised in declaration order.
TcpPeripheral::TcpPeripheral(std::string label, std::string ip, int port, asio::io_context& io, bool simulated)
    : label_(std::move(label)),
      ip_(std::move(ip)),
      port_(port),
      simulated_(simulated),
      io_(io),
      strand_(asio::make_strand(io)),
      socket_(strand_),
      deadline_(strand_) {
    received_.reserve(128);
}

TcpPeripheral::~TcpPeripheral() = default;

void TcpPeripheral::setCallbacks(Callbacks callbacks) {
    std::lock_guard lock(mutex_);
    callbacks_ = std::move(callbacks);
}

void TcpPeripheral::setOptions(const Options& options) {
    std::lock_guard lock(mutex_);
    options_ = options;
}

// Returns a copy, so the caller can invoke a callback without holding the non-recursive mutex_.
TcpPeripheral::Callbacks TcpPeripheral::callbacks() const {
    std::lock_guard lock(mutex_);
    return callbacks_;
}

int TcpPeripheral::getState() const {
    std::lock_guard lock(mutex_);
    return state_;
}

bool TcpPeripheral::isAwaitingReply() const {
    std::lock_guard lock(mutex_);
    return awaiting_;
}

std::string TcpPeripheral::getLastError() const {
    std::lock_guard lock(mutex_);
    return lastError_;
}

// Tells a handler whether its connection still exists. If connect() made generation 1 and a close
// raised it to 2, a late handler holding 1 gets false, even after a further connect() has made it
// 3.
bool TcpPeripheral::current(uint64_t generation) const {
    std::lock_guard lock(mutex_);
    return generation_ == generation && state_ != DISCONNECTED;
}

void TcpPeripheral::logError(const std::string& text) const { VLOG_ERROR << text; }
void TcpPeripheral::logInfo(const std::string& text) const { VLOG_INFO << text; }

void TcpPeripheral::report(int state, const std::string& text) {
    auto onStatus = callbacks().onStatus;
    if (onStatus) onStatus(state, text);
}

void TcpPeripheral::handleUnsolicited(const std::string&) {}

// ---------------------------------------------------------------- connection

int TcpPeripheral::connect() {
    std::unique_lock lock(mutex_);
    if (state_ != DISCONNECTED) return 0;
    if (simulated_) {
        // Simulation reaches CONNECTED without a socket or the connection hooks; send() refuses
        // simulated drivers, so nothing touches the unopened socket.
        state_ = CONNECTED;
        ++generation_;
        lastError_.clear();
        outage_ = false;
        lock.unlock();
        logInfo(label_ + " SIMULATED Connected");
        report(CONNECTED, "");
        return 0;
    }
    const auto now = std::chrono::steady_clock::now();
    if (ip_.empty() || port_ < 1) {
        lastError_ = label_ + " Invalid connection parameters:  " + ip_ + ":" + std::to_string(port_);
        nextAttempt_ = now + options_.retryPause;
        // Repeated calls with the same bad parameters return -1 each time, but just the first of
        // an outage is reported.
        const bool first = !outage_;
        outage_ = true;
        const std::string text = lastError_;
        lock.unlock();
        if (first) report(DISCONNECTED, text);
        return -1;
    }
    // Read before the attempt starts: outage_ stays set from the last failure or close until a
    // connection succeeds.
    const bool quiet = outage_;
    state_ = CONNECTING;
    lastError_.clear();
    // State and generation change under one lock, so a second caller sees CONNECTING and returns 0
    // instead of starting a rival attempt.
    const uint64_t generation = ++generation_;
    lock.unlock();

    if (!quiet) report(CONNECTING, "");
    const std::string connecting = label_ + " Connecting to: " + ip_ + " Port: " + std::to_string(port_);
    if (quiet) {
        VLOG_DEBUG << connecting;
    } else {
        logInfo(connecting);
    }
    onConnecting();

    asio::ip::tcp::resolver resolver(io_);
    std::error_code ec;
    // The lookup runs on the calling thread with the lock released, so that thread waits for it
    // while others can still query or close. A close in the meantime makes the generation stale,
    // and the posted startConnect then does nothing.
    auto endpoints = resolver.resolve(ip_, std::to_string(port_), ec);
    if (ec) {
        if (quiet) {
            VLOG_DEBUG << ec.message();
        } else {
            logError(ec.message());
        }
        // The owner is told why, as for a refused connection.
        closeWith(label_ + ":  " + ec.message(), false);
        return -1;
    }
    asio::post(strand_, [self = shared_from_this(), generation, endpoints] {
        self->startConnect(generation, endpoints);
    });
    return 0;
}

void TcpPeripheral::connectIfDisconnected() {
    {
        std::lock_guard lock(mutex_);
        if (state_ != DISCONNECTED) return;
        if (std::chrono::steady_clock::now() < nextAttempt_) return;
    }
    // Called after the lock is released because connect() takes the same mutex. If two threads get
    // this far, the state check in connect() lets one of them start.
    connect();
}

void TcpPeripheral::close() { closeWith({}, false); }

void TcpPeripheral::shutdown() {
    {
        std::lock_guard lock(mutex_);
        callbacks_ = {};
    }
    closeWith({}, true);
}

// error: the new last error (empty keeps it). silent: no log line, no report.
void TcpPeripheral::closeWith(const std::string& error, bool silent) {
    std::unique_lock lock(mutex_);
    // The first close wins: when a write and a read fail together, the later one finds
    // DISCONNECTED and adds no second report.
    if (state_ == DISCONNECTED) return;
    if (!error.empty()) lastError_ = error;
    const bool wasConnected = state_ == CONNECTED;
    // A failed attempt of an outage already reported stays quiet.
    const bool quiet = silent || (outage_ && !wasConnected);
    outage_ = true;
    state_ = DISCONNECTED;
    // Makes the handlers of the ended connection stale before teardown has run.
    ++generation_;
    awaiting_ = false;
    nextAttempt_ = std::chrono::steady_clock::now() + options_.retryPause;
    const std::string text = lastError_;
    // Posted before anyone can see the state: the next connection attempt (which
    // needs the state) is then always queued after this teardown.
    asio::post(strand_, [self = shared_from_this()] { self->teardown(); });
    lock.unlock();

    if (!silent) {
        if (quiet) {
            VLOG_DEBUG << label_ << " Disconnected";
        } else {
            logInfo(label_ + " Disconnected");
            report(DISCONNECTED, text);
        }
        // Runs for quiet failures too, but not for shutdown().
        onDisconnected();
    }
}

void TcpPeripheral::teardown() {
    deadline_.cancel();
    if (socket_.is_open()) {
        std::error_code ec;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        // A socket whose connect never completed has nothing to shut down.
        if (ec && ec != asio::error::not_connected) logError(label_ + " Shutdown ERROR " + ec.message());
        socket_.close(ec);
        if (ec) logError(label_ + " Close ERROR " + ec.message());
    }
    received_.clear();
    // The queue is emptied before the done functions run. An entry whose write was in progress is
    // answered here with false; its onWrite sees a stale generation and leaves the queue alone.
    auto pending = std::move(writes_);
    writes_.clear();
    writing_ = false;
    for (auto& p : pending)
        if (p.done) p.done(false);
}

void TcpPeripheral::startConnect(uint64_t generation, asio::ip::tcp::resolver::results_type endpoints) {
    // A close may have slipped in between the post and this call.
    if (!current(generation)) return;
    armDeadline(generation);
    asio::async_connect(socket_, endpoints,
                        asio::bind_executor(strand_, [self = shared_from_this(), generation](
                                                         const std::error_code& ec, const asio::ip::tcp::endpoint&) {
                            self->onConnect(generation, ec);
                        }));
}

void TcpPeripheral::onConnect(uint64_t generation, const std::error_code& ec) {
    if (!current(generation)) return;
    // cancel() cannot stop an expiry that is already queued to run; the new number makes that one
    // return without closing the connection.
    ++deadlineSeq_;
    deadline_.cancel();
    if (ec) {
        bool quiet;
        {
            std::lock_guard lock(mutex_);
            quiet = outage_;
        }
        if (quiet) {
            VLOG_DEBUG << ec.message();
        } else {
            logError(ec.message());
        }
        closeWith(label_ + ":  " + ec.message(), false);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // CONNECTED has to be set before onConnected() runs, since send() refuses in any other
        // state and a driver may send from that hook.
        state_ = CONNECTED;
        lastError_.clear();
        outage_ = false;
    }
    logInfo(label_ + " Connected");
    report(CONNECTED, "");
    onConnected();
    startRead(generation);
}

// ---------------------------------------------------------------- reading

void TcpPeripheral::startRead(uint64_t generation) {
    // chunk_ is shared by successive reads, so the next read may start only after onRead has
    // copied the bytes out.
    socket_.async_read_some(asio::buffer(chunk_),
                            asio::bind_executor(strand_, [self = shared_from_this(), generation](
                                                             const std::error_code& ec, std::size_t count) {
                                self->onRead(generation, ec, count);
                            }));
}

void TcpPeripheral::onRead(uint64_t generation, const std::error_code& ec, std::size_t count) {
    if (!current(generation)) return;
    // A peer that closes arrives here as an end-of-file error. The message goes to the log, while
    // the empty text leaves lastError_ as it is.
    if (ec) {
        logError(ec.message());
        closeWith({}, false);
        return;
    }
    received_.append(chunk_.data(), count);
    std::size_t limit;
    bool awaiting;
    {
        std::lock_guard lock(mutex_);
        limit = options_.maxReceive;
        awaiting = awaiting_;
    }
    if (awaiting) {
        // A reply may come in several pieces; received_ grows across reads until the driver
        // reports a length above 0.
        if (const std::size_t length = frameLength(received_); length > 0) {
            std::string reply = received_.substr(0, length);
            // Whatever arrived with the reply belongs to it; the next request starts
            // from an empty buffer.
            received_.clear();
            {
                std::lock_guard lock(mutex_);
                awaiting_ = false;
            }
            // awaiting_ must be cleared first, otherwise settleDeadline would leave the timer
            // running and it would close a connection that has answered.
            settleDeadline();
            try {
                // The driver sees the reply before the owner does. An exception from the owner's
                // callbacks closes the connection just like one from the driver.
                handleReply(reply);
                auto cb = callbacks();
                if (cb.onData) cb.onData(reply);
                if (cb.onDone) cb.onDone();
            } catch (const std::exception& e) {
                closeWith(label_ + ":  " + e.what(), false);
                logError(e.what());
                return;
            }
        } else if (received_.size() > limit) {
            const std::string why = "receive buffer overflow (" + std::to_string(received_.size()) + " bytes)";
            logError(label_ + " " + why);
            closeWith(label_ + ":  " + why, false);
            return;
        }
    } else {
        handleUnsolicited(received_);
        received_.clear();
    }
    // The handlers above may have closed the connection, in which case no new read is started.
    if (current(generation)) startRead(generation);
}

// ---------------------------------------------------------------- writing

bool TcpPeripheral::send(std::string bytes, bool expectReply, std::function<void(bool)> done) {
    uint64_t generation;
    {
        std::lock_guard lock(mutex_);
        // Empty input is refused like a missing connection. A true result means queued, not
        // written: if the connection ends first, done gets false.
        if (simulated_ || state_ != CONNECTED || bytes.empty()) return false;
        generation = generation_;
    }
    asio::post(strand_, [self = shared_from_this(), generation,
                         p = Pending{std::move(bytes), expectReply, std::move(done)}]() mutable {
        if (!self->current(generation)) {
            if (p.done) p.done(false);
            return;
        }
        self->writes_.push_back(std::move(p));
        // While a write is running the entry just waits; onWrite starts the next one.
        if (!self->writing_) self->startWrite(generation);
    });
    return true;
}

bool TcpPeripheral::sendAndWait(std::string bytes, std::chrono::milliseconds limit) {
    // Shared with the done function, which may still run after this call has given up waiting.
    auto promise = std::make_shared<std::promise<bool>>();
    auto result = promise->get_future();
    if (!send(std::move(bytes), false, [promise](bool ok) { promise->set_value(ok); })) return false;
    // Waiting here would block the strand that has to perform the write.
    if (strand_.running_in_this_thread()) return true;
    // After a timeout the bytes stay queued and may still go out, so false does not prove that
    // nothing was sent.
    if (result.wait_for(limit) != std::future_status::ready) return false;
    try {
        return result.get();
    } catch (const std::future_error&) {  // the I/O context dropped the request
        return false;
    }
}

void TcpPeripheral::startWrite(uint64_t generation) {
    // Skips requests that must be refused until an entry can be written. With A (reply expected),
    // B (plain) and C (reply expected) queued, A is written, then B; C gets false if A's reply is
    // still missing by then.
    while (!writes_.empty()) {
        Pending& front = writes_.front();
        if (!front.expectReply) break;
        std::unique_lock lock(mutex_);
        if (!awaiting_) {
            // Set before the write starts, because the reply can be read before onWrite runs.
            awaiting_ = true;
            lock.unlock();
            received_.clear();  // stale bytes are no part of the reply
            break;
        }
        lock.unlock();
        // The reply to an earlier request is still awaited: a second one would be
        // read as its answer.
        auto done = std::move(front.done);
        writes_.pop_front();
        if (done) done(false);
    }
    if (writes_.empty()) return;
    writing_ = true;
    armDeadline(generation);
    // The buffer points into the front entry, which therefore stays queued until onWrite;
    // appending to a deque does not move existing elements.
    asio::async_write(socket_, asio::buffer(writes_.front().bytes),
                      asio::bind_executor(strand_, [self = shared_from_this(), generation](
                                                       const std::error_code& ec, std::size_t) {
                          self->onWrite(generation, ec);
                      }));
}

void TcpPeripheral::onWrite(uint64_t generation, const std::error_code& ec) {
    if (!current(generation)) return;
    writing_ = false;
    Pending p = std::move(writes_.front());
    writes_.pop_front();
    if (ec) {
        logError(ec.message());
        if (p.done) p.done(false);
        closeWith(label_ + ":  " + ec.message(), false);
        return;
    }
    // A request that expects a reply gets its onDone from onRead instead.
    if (!p.expectReply) {
        auto onDone = callbacks().onDone;
        if (onDone) onDone();
    }
    if (p.done) p.done(true);
    // After a request the timer keeps running, so one deadline covers both the write and the wait
    // for its reply.
    settleDeadline();
    if (!writes_.empty() && current(generation)) startWrite(generation);
}

// ---------------------------------------------------------------- deadline

void TcpPeripheral::armDeadline(uint64_t generation) {
    std::chrono::milliseconds timeout;
    {
        std::lock_guard lock(mutex_);
        timeout = options_.replyTimeout;
    }
    // One timer serves connecting, writing and waiting. Arming it again replaces the earlier
    // deadline, so a plain send made while a reply is awaited also extends that wait.
    const uint64_t seq = ++deadlineSeq_;
    deadline_.expires_after(timeout);
    deadline_.async_wait(asio::bind_executor(
        strand_, [self = shared_from_this(), generation, seq, timeout](const std::error_code& ec) {
            if (ec || seq != self->deadlineSeq_ || !self->current(generation)) return;
            const std::string why = "no answer within " + std::to_string(timeout.count()) + " ms";
            self->logError(self->label_ + " " + why);
            self->closeWith(self->label_ + ":  " + why, false);
        }));
}

void TcpPeripheral::settleDeadline() {
    // Either an unfinished write or an awaited reply keeps the deadline alive.
    if (writing_ || isAwaitingReply()) return;
    ++deadlineSeq_;
    deadline_.cancel();
}

}  // namespace vexo
