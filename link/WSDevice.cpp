#include "link/WSDevice.h"

#include <atomic>
#include <mutex>

#include "admin/SystemManager.h"
#include "core/ConfigManager.h"
#include "core/Log.h"
#include "core/StringUtils.h"
#include "link/CommandWsAuth.h"
#include "link/CommandWsAuthErr.h"
#include "link/CommandWsAuthOk.h"
#include "link/CommandWsBase.h"
#include "link/CommandWsFormat.h"
#include "link/CommandWsNewVersion.h"
#include "link/CommandWsSetConfig.h"
#include "link/CommandWsStart.h"
#include "link/CommandWsWriteDB.h"
#include "link/IQueue.h"
#include "link/QueueManager.h"
#include "link/websocket.h"

namespace vexo {

namespace {

// Process-wide state of the link. Everything but the address and the clock is only
// touched inside a dispatch, under the machine's mutex.
struct LinkState {
    std::atomic<bool> startSent{false};
    std::optional<QueuedMessage> inFlight;
    WSDevice::Clock::time_point sentAt{};
    WSDevice::Clock::time_point authSentAt{};
    std::optional<WSDevice::Clock::time_point> authRetryAt;
    // Closes of the connection in a row while the same message was in flight.
    std::int64_t closedOnId = -1;
    int closedOnCount = 0;
    bool closingForAckTimeLimit = false;

    std::mutex addressMutex;
    std::string serverAddress;

    std::mutex clockMutex;
    WSDevice::NowFunction clock;
};

LinkState& link() {
    static LinkState* state = new LinkState;  // outlives every thread that may use it
    return *state;
}

std::shared_ptr<IQueue> queue001() { return QueueManager::getInstance()->getQueue("001"); }

void sendText(const std::string& text) {
    if (auto ws = getWebsocket()) ws->send(text);
}

bool isOneOf(std::int32_t id, std::initializer_list<std::int32_t> ids) {
    for (auto i : ids)
        if (i == id) return true;
    return false;
}

}  // namespace

// ---- machine-wide -----------------------------------------------------------

void WSDevice::restart() {
    std::lock_guard<std::recursive_mutex> lock(mutex());
    // A connection left from before would never be noticed by Stopped.
    if (auto ws = getWebsocket()) ws->close();
    set_initial_state<Stopped>();
    start();
}

void WSDevice::tick() {
    std::unique_lock<std::recursive_mutex> lock(mutex(), std::try_to_lock);
    if (!lock.owns_lock()) return;  // the link is busy on the other thread
    if (!current()) return;
    auto ws = getWebsocket();
    if (!ws) return;
    if (!is_in_state<Connecting>() && !ws->isConnected()) {
        dispatch(ConnectRequest{});
        return;
    }
    if (is_in_state<Validating>() || is_in_state<SendingMsg>()) dispatch(TimerTick{now()});
    // Only Idle reacts to SendMessage: no need to ask the queue in any other state
    // (an SQLite queue answers with a statement).
    if (!is_in_state<Idle>()) return;
    auto queue = queue001();
    if (queue && queue->getQueueSize() >= 1) dispatch(SendMessage{});
}

void WSDevice::setServerAddress(const std::string& url) {
    std::lock_guard<std::mutex> lock(link().addressMutex);
    link().serverAddress = url;
}

std::string WSDevice::getServerAddress() {
    std::lock_guard<std::mutex> lock(link().addressMutex);
    return link().serverAddress;
}

bool WSDevice::isStartSent() { return link().startSent.load(); }

void WSDevice::resetForTests() {
    std::lock_guard<std::recursive_mutex> lock(mutex());
    link().startSent.store(false);
    link().inFlight.reset();
    link().authRetryAt.reset();
    link().closedOnId = -1;
    link().closedOnCount = 0;
}

void WSDevice::setClock(NowFunction now) {
    std::lock_guard<std::mutex> lock(link().clockMutex);
    link().clock = std::move(now);
}

WSDevice::Clock::time_point WSDevice::now() {
    NowFunction clock;
    {
        std::lock_guard<std::mutex> lock(link().clockMutex);
        clock = link().clock;
    }
    return clock ? clock() : Clock::now();
}

std::string WSDevice::currentStateName() {
    std::lock_guard<std::recursive_mutex> lock(mutex());
    return current() ? current()->name() : "";
}

void WSDevice::react(const ConnectionClosed&) {
    closeLink();
    transit<Stopped>();
}

void WSDevice::react(const ConnectionOpened&) {
    VLOG_DEBUG << "Unexpected connection opened, closing it";
    if (auto ws = getWebsocket()) ws->close();
}

void WSDevice::closeLink() {
    VLOG_DEBUG << "WebSocketClientDevice ConnectionClosed";
    if (auto ws = getWebsocket()) ws->close();
}

void WSDevice::noteCloseInFlight() {
    auto& state = link();
    // Our own close after the acknowledgement time limit says nothing about the message.
    if (!state.inFlight || state.closingForAckTimeLimit) return;
    const QueuedMessage message = *state.inFlight;
    if (state.closedOnId == message.id) {
        ++state.closedOnCount;
    } else {
        state.closedOnId = message.id;
        state.closedOnCount = 1;
    }
    if (state.closedOnCount < kClosesBeforeSetAside) return;
    state.closedOnId = -1;
    state.closedOnCount = 0;
    auto queue = queue001();
    if (queue && queue->setAside(message.id)) {
        VLOG_ERROR << "Message " << message.id << " set aside: the server closed the connection on it "
                   << kClosesBeforeSetAside << " times in a row: " << textForLog(message.text);
    }
}

void WSDevice::sendAuth() {
    const std::string serial = ConfigManager::getInstance()->getSerialNumber();
    if (serial.empty()) {
        // "AUTH " with nothing after it can never be accepted.
        VLOG_ERROR << "The serial number is empty: AUTH not sent";
        return;
    }
    CommandWsAuth auth(serial);
    VLOG_DEBUG << " >> AUTH ";
    sendText(auth.getMessage());
}

void WSDevice::sendQueuedMessage() {
    auto& state = link();
    auto queue = queue001();
    auto message = queue ? queue->frontMessage() : std::nullopt;
    if (!message || message->text.empty()) {
        // Emptied meanwhile (or no queue): nothing to wait for.
        state.inFlight.reset();
        transit<Idle>();
        return;
    }
    state.inFlight = message;
    state.sentAt = now();
    VLOG_DEBUG << " >> MSG ";
    // Texts are valid UTF-8 when they are queued; one stored by an older version
    // of the gateway may not be, and a server closes the connection on it.
    sendText(commandws::validUtf8(message->text));
}

// ---- states ------------------------------------------------------------------

void Stopped::entry() {
    VLOG_DEBUG << "Stopped ";
    link().inFlight.reset();
    link().authRetryAt.reset();
    SystemManager::getInstance()->setOnline(false);
}

void Stopped::react(const ConnectRequest&) { transit<Connecting>(); }

void Connecting::entry() {
    VLOG_DEBUG << "Connecting WebSocketClientDevice";
    if (!SystemManager::getInstance()->hasNetworkLink()) {
        dispatch(ConnectionClosed{});
        return;
    }
    VLOG_DEBUG << "Check network link...";
    auto ws = getWebsocket();
    if (!ws || !ws->connect(getServerAddress())) {
        // Nothing will be reported for an attempt that never started.
        dispatch(ConnectionClosed{});
    }
}

void Connecting::react(const ConnectionOpened&) { transit<Connected>(); }

void Connected::entry() {
    VLOG_DEBUG << "WebSocketClientDevice Connected ";
    dispatch(Validate{});
}

void Connected::react(const Validate&) { transit<Validating>(); }

void Validating::entry() {
    VLOG_DEBUG << "Validating ";
    link().authRetryAt.reset();
    link().authSentAt = now();
    sendAuth();
}

void Validating::react(const MessageReceived& event) {
    auto& state = link();
    if (state.authRetryAt) return;  // waiting before the next AUTH: nothing else is handled
    const auto id = event.command ? event.command->getCommandId() : CommandWsId::NONE;
    if (id == CommandWsId::AUTH_OK) {
        auto ok = std::dynamic_pointer_cast<CommandWsAuthOk>(event.command);
        SystemManager::getInstance()->setOnline(true);
        if (ok) ConfigManager::getInstance()->setStateTimeoutSeconds(ok->getValue());
        if (!state.startSent.load()) {
            CommandWsStart start;
            VLOG_DEBUG << " >> START ";
            sendText(start.getMessage());
            state.startSent.store(true);
        }
        transit<Idle>();
        return;
    }
    if (id == CommandWsId::AUTH_ERR) {
        auto err = std::dynamic_pointer_cast<CommandWsAuthErr>(event.command);
        if (err && err->getErrorCode() == 2) {
            transit<Blocked>();
            return;
        }
        state.authRetryAt = now() + kAuthRetryDelay;
        VLOG_DEBUG << " Invalid Serial Number.  Retry for 60s ";
        return;
    }
    VLOG_DEBUG << "Unexpected message received, closing connection...";
    dispatch(ConnectionClosed{});
}

void Validating::react(const TimerTick& event) {
    auto& state = link();
    if (state.authRetryAt) {
        if (event.now >= *state.authRetryAt) {
            state.authRetryAt.reset();
            transit<Connected>();  // authenticates again over the same connection
        }
        return;
    }
    // A server that keeps the connection open but never answers AUTH would hold the
    // link here for good; a new connection authenticates again.
    if (event.now - state.authSentAt >= kAckTimeLimit) {
        VLOG_ERROR << "No answer to AUTH from the server within " << kAckTimeLimit.count()
                   << " s, closing connection";
        dispatch(ConnectionClosed{});
    }
}

void Idle::entry() { VLOG_DEBUG << "Idle "; }

void Idle::react(const SendMessage&) { transit<SendingMsg>(); }

void Idle::react(const MessageReceived& event) {
    handleRequest(event.command, true);  // anything else is ignored here
}

void Blocked::entry() {
    VLOG_DEBUG << "Blocked";
    closeLink();
}

void SendingMsg::entry() {
    VLOG_DEBUG << "SendingMsg";
    sendQueuedMessage();
}

void SendingMsg::react(const MessageReceived& event) {
    auto& state = link();
    const auto id = event.command ? event.command->getCommandId() : CommandWsId::NONE;
    using namespace CommandWsId;
    if (isOneOf(id, {PROD_OK, EMERG_OK, DB_OK, IDLE_OK, CMD_OK})) {
        state.closedOnId = -1;
        state.closedOnCount = 0;
        if (state.inFlight) {
            auto queue = queue001();
            if (!queue || !queue->dequeueMessage(state.inFlight->id)) {
                VLOG_DEBUG << "Acknowledged message is no longer queued";
            }
        }
        state.inFlight.reset();
        transit<Idle>();
        // Drain: the next message leaves at once instead of on the next main-loop
        // pass, so the link keeps up with what the gateway produces (one pass per
        // message would cap it at ten messages a second at the default LOOP_SLEEP).
        // Still one message in flight: it is sent only now that this one is answered.
        // SendingMsg reads the front itself (and goes back to Idle when there is none),
        // so no count is asked for per message.
        dispatch(SendMessage{});
        return;
    }
    if (isOneOf(id, {AUTH_OK, START_OK, PONG_ERR, START_ERR})) {
        // Answers to texts that never pass through the queue: the message in flight
        // is neither acknowledged nor refused by them.
        VLOG_DEBUG << "Answer " << id << " does not concern the message in flight";
        return;
    }
    if (isOneOf(id, {PROD_ERR, EMERG_ERR, DB_ERR, IDLE_ERR, CMD_ERR})) {
        VLOG_DEBUG << "ERROR: received a error message in SendingMsg state: " << id;
        state.inFlight.reset();
        transit<Idle>();
        return;
    }
    if (handleRequest(event.command, false)) return;
    VLOG_DEBUG << "WARNING: received a unknown message in SendingMsg state: " << id;
}

void SendingMsg::react(const TimerTick& event) {
    if (event.now - link().sentAt >= kAckTimeLimit) {
        VLOG_ERROR << "No acknowledgement from the server within "
                   << kAckTimeLimit.count() << " s, closing connection";
        link().closingForAckTimeLimit = true;
        dispatch(ConnectionClosed{});
        link().closingForAckTimeLimit = false;
    }
}

void SendingMsg::react(const ConnectionClosed& event) {
    noteCloseInFlight();
    WSDevice::react(event);
}

// ---- requests ------------------------------------------------------------------

bool WSDevice::handleRequest(const std::shared_ptr<CommandWsBase>& command, bool pingAllowed) {
    if (!command) return false;
    using namespace CommandWsId;
    switch (command->getCommandId()) {
        case PING:
            if (!pingAllowed) return false;
            VLOG_DEBUG << " << PING ";
            sendPong();
            return true;
        case DB_WRITE:
            if (auto c = std::dynamic_pointer_cast<CommandWsWriteDB>(command)) writeDataItem(*c);
            return true;
        case CONFIG:
            sendConfig();
            return true;
        case CONFIG_S:
            if (auto c = std::dynamic_pointer_cast<CommandWsSetConfig>(command)) handleSetConfig(*c);
            return true;
        case DEVSTAT:
            requestDeviceStatus();
            return true;
        case NEW_VERSION:
            if (auto c = std::dynamic_pointer_cast<CommandWsNewVersion>(command)) handleNewVersion(*c);
            return true;
        case NETSTAT:
            sendNetStat();
            return true;
        case SETMODE:
            handleSetMode();
            return true;
        case VPNSTAT:
            sendVpnStat();
            return true;
        default:
            return false;
    }
}

}  // namespace vexo
