/*
 * Keeps one current WebSocket connection on top of an event_loop. connect() parses the address and
 * queues a filled request_info, send() adds a text to that block's list, and close() raises its
 * stop flag; all three then wake the loop. The rest happens in websocket_client_callback on the
 * service thread, which writes queued texts, joins received pieces into messages and reports open,
 * message, error and close to the client callback. The block is the state both sides share: its
 * mutex guards wsi and the send list, and closeNotified keeps an end from being reported twice.
 */
#include "link/websocket_client.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "core/Log.h"
#include "link/event_loop.h"

namespace vexo {

namespace {

std::string toLower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// With wsi null, send() refuses texts and serviceWakeups() skips the block; ended keeps
// startBlock() from storing the pointer afterwards.
void clearWsi(request_info& block) {
    std::lock_guard<std::mutex> lock(block.mutex);
    block.wsi = nullptr;
    block.ended = true;
}

}  // namespace

// Without a scheme, "host/a" gives TLS, port 443 and path "/a". Scheme "ws" with "host:8080" gives
// no TLS, port 8080 and path "/". On failure valid is not set and error holds the reason.
WebSocketUrl parseWebSocketUrl(const std::string& url) {
    WebSocketUrl result;
    result.scheme = "wss";
    result.tls = true;
    std::string rest = url;
    auto mark = url.find("://");
    if (mark != std::string::npos) {
        result.scheme = url.substr(0, mark);
        rest = url.substr(mark + 3);
        std::string scheme = toLower(result.scheme);
        if (scheme == "wss") {
            result.tls = true;
        } else if (scheme == "ws") {
            result.tls = false;
        } else {
            result.error = "unsupported scheme \"" + result.scheme + "\" (use wss)";
            return result;
        }
    }
    auto slash = rest.find('/');
    result.host = rest.substr(0, slash);
    result.path = slash == std::string::npos ? "/" : rest.substr(slash);
    // Searched only in the part before the slash, so a colon in the path is not taken for a port.
    auto colon = result.host.find(':');
    if (colon != std::string::npos) {
        std::string portText = result.host.substr(colon + 1);
        result.host = result.host.substr(0, colon);
        // At most five digits keeps std::stoi within int. "70000" passes here and fails the range
        // check; an empty or non-numeric port becomes 0 and fails the same check.
        bool digits = !portText.empty() && portText.size() <= 5 &&
                      std::all_of(portText.begin(), portText.end(),
                                  [](unsigned char c) { return std::isdigit(c) != 0; });
        int port = digits ? std::stoi(portText) : 0;
        if (port < 1 || port > 65535) {
            result.error = "invalid port \"" + portText + "\"";
            return result;
        }
        result.port = port;
    } else {
        result.port = result.tls ? 443 : 80;
    }
    if (result.host.empty()) {
        result.error = "no host";
        return result;
    }
    result.valid = true;
    return result;
}

// "CONFIG_S OK" gives "CONFIG_S"; a text without a blank or semicolon comes back whole. Used when
// logging a send, so the rest of the text stays out of the log.
std::string commandWordOf(const std::string& text) {
    return text.substr(0, text.find_first_of(" ;"));
}

websocket_client::websocket_client(client_callback_t* callback, std::string origin,
                                   std::string ca_file, int cpu_index, bool shared)
    : callback_(callback), origin_(std::move(origin)) {
    if (shared) {
        loop_ = get_shared_event_loop(ca_file, cpu_index);
    } else {
        loop_ = new event_loop(std::move(ca_file), cpu_index, false);
        // Set only for a private loop. A shared one belongs to the registry, and shutdown() must
        // leave it running for its other clients.
        ownsLoop_ = true;
    }
}

websocket_client::~websocket_client() { shutdown(); }

// Closing first raises the stop flag, so later callbacks no longer reach the client callback.
// Deleting a private loop joins its service thread, so this must not run on that thread. A second
// call finds nothing left to delete, which the destructor relies on when a derived class has
// already called it.
void websocket_client::shutdown() {
    close();
    if (ownsLoop_) {
        delete loop_;
        loop_ = nullptr;
        ownsLoop_ = false;
    }
}

bool websocket_client::connect(const std::string& url) {
    WebSocketUrl parsed = parseWebSocketUrl(url);
    std::shared_ptr<request_info> block;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        url_ = url;
        // The previous connection is given up whatever becomes of the new address. Its block ends
        // without reporting to the client, so its late events cannot be mistaken for those of the
        // new attempt.
        if (connection_) connection_->stop.store(true);
        connection_.reset();
        if (!loop_) return false;  // shut down
        if (!parsed.valid) {
            if (!refusedLogged_ || refusedUrl_ != url) {  // an empty address is named too
                VLOG_ERROR << "WebSocket: refusing the server address \"" << url << "\": "
                           << parsed.error;
                refusedUrl_ = url;
                refusedLogged_ = true;
            }
            // Nothing is queued on this path, so the loop is woken here to notice the previous
            // block's stop flag.
            loop_->wake();
            return false;
        }
        refusedUrl_.clear();
        refusedLogged_ = false;
        host_ = parsed.host;
        path_ = parsed.path;
        port_ = parsed.port;
        if (!parsed.tls && url_ != lastPlainUrl_) {
            VLOG_WARNING << "WebSocket: the link to " << parsed.host << ":" << parsed.port
                         << " is not encrypted (scheme \"ws\")";
            lastPlainUrl_ = url_;  // once per address, not at every reconnection
        }
        block = loop_->get_request(1);
        if (!block) return false;
        block->id = 1;
        block->address = host_;
        block->path = path_;
        block->origin = origin_;
        lws_client_connect_info& info = block->info;
        std::memset(&info, 0, sizeof info);
        info.port = port_;
        // The library gets raw pointers, so they point into the block's own strings, which live as
        // long as the block; host_ and path_ can change at the next connect().
        info.address = block->address.c_str();
        info.host = block->address.c_str();
        if (!block->origin.empty()) info.origin = block->origin.c_str();
        info.path = block->path.c_str();
        info.local_protocol_name = "ws";
        // Comes back as lws_wsi_user() in websocket_client_callback, which is how a callback finds
        // its block.
        info.userdata = block.get();
        // Verification of the chain and the host name stays on: no LCCSCF_ALLOW_* flag.
        if (parsed.tls) info.ssl_connection = LCCSCF_USE_SSL;
        block->callback = callback_;
        block->sendList.clear();
        block->stop.store(false);
        connection_ = block;
    }
    loop_->queue_request(block);
    // True means the attempt is queued, not that it succeeded; the outcome arrives later through
    // the client callback.
    return true;
}

bool websocket_client::send(const std::string& text) {
    std::shared_ptr<request_info> block;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        block = connection_;
    }
    if (!block || !block->loop) return false;
    {
        std::lock_guard<std::mutex> lock(block->mutex);
        // Checked under the same lock that clearWsi() takes, so no text is accepted once the end
        // has been recorded. The true returned below means queued, not written.
        if (!block->wsi || block->stop.load()) return false;
        block->sendList.push_back(text);
        block->wantWritable = true;
    }
    block->loop->wake();
    return true;
}

void websocket_client::close() {
    std::shared_ptr<request_info> block;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        block = std::move(connection_);
        connection_.reset();
        // Cleared here because a stopped block reports no on_close that would do it.
        connected.store(false);
    }
    if (block) {
        block->stop.store(true);
        if (block->loop) block->loop->wake();
    }
}

// url_ is the address last given to connect(), even a refused one; host_, path_ and port_ change
// only after an address has parsed as valid.
std::string websocket_client::getUrl() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return url_;
}
std::string websocket_client::getHost() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return host_;
}
std::string websocket_client::getPath() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return path_;
}
int websocket_client::getPort() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return port_;
}
bool websocket_client::hasLoopContext() const { return loop_ && loop_->hasContext(); }

namespace {

// Writes one text per writeable callback and asks for another callback if more are waiting. A list
// of "", "A", "B" sends "A" now and "B" next time. The lock is released before the library is
// called.
int writeNext(lws* wsi, request_info& block) {
    std::string text;
    bool more = false;
    {
        // An empty text writes no frame; it is skipped so the texts behind it do not
        // wait for some later send.
        std::lock_guard<std::mutex> lock(block.mutex);
        while (!block.sendList.empty() && block.sendList.front().empty())
            block.sendList.pop_front();
        if (block.sendList.empty()) return 0;
        text = std::move(block.sendList.front());
        block.sendList.pop_front();
        more = !block.sendList.empty();
    }
    VLOG_DEBUG << "SEND: " << commandWordOf(text);
    // lws_write() puts the frame header into the LWS_PRE bytes in front of the payload, so that
    // room must exist.
    std::vector<unsigned char> buffer(LWS_PRE + text.size());
    std::memcpy(buffer.data() + LWS_PRE, text.data(), text.size());
    int written = lws_write(wsi, buffer.data() + LWS_PRE, text.size(), LWS_WRITE_TEXT);
    if (written < 0 || static_cast<std::size_t>(written) < text.size()) {
        VLOG_ERROR << "WebSocket: write failed, closing the connection";
        // Keeps explainEnd() from logging a second reason when the close events follow.
        block.endExplained = true;
        clearWsi(block);
        return -1;
    }
    if (more) lws_callback_on_writable(wsi);
    return 0;
}

// Hands a message on only when it is whole, which is why the remaining count is passed as 0. A
// refused piece returns -1 to end the connection.
int receivePiece(lws* wsi, request_info& block, const char* data, std::size_t len) {
    switch (block.received.add(data, len, lws_remaining_packet_payload(wsi),
                               lws_is_final_fragment(wsi) != 0, lws_frame_is_binary(wsi) != 0)) {
        case MessageJoiner::Step::More:
            return 0;
        case MessageJoiner::Step::Whole: {
            const std::string message = block.received.take();
            if (block.callback) block.callback->on_message(message.data(), message.size(), 0);
            return 0;
        }
        case MessageJoiner::Step::Refused:
            break;
    }
    VLOG_ERROR << "WebSocket: " << block.received.refusal() << ", closing the connection";
    block.endExplained = true;
    return -1;
}

// The library ends the connection: say why when nobody has.
void explainEnd(request_info& block) {
    if (block.endExplained) return;
    block.endExplained = true;
    VLOG_ERROR << "WebSocket: connection ended without a close from the server (a broken "
                  "frame or a lost connection)";
}

}  // namespace

int websocket_client_callback(lws* wsi, enum lws_callback_reasons reason, void* user, void* in,
                              std::size_t len) {
    // This event concerns the context rather than a connection, so it is handled before any block
    // is looked up.
    if (reason == LWS_CALLBACK_EVENT_WAIT_CANCELLED) {
        auto* loop = static_cast<event_loop*>(lws_context_user(lws_get_context(wsi)));
        if (loop) loop->serviceWakeups();
        return 0;
    }
    auto* block = wsi ? static_cast<request_info*>(lws_wsi_user(wsi)) : nullptr;
    if (!block) return lws_callback_http_dummy(wsi, reason, user, in, len);

    if (block->id != 1) {
        if (reason == LWS_CALLBACK_WSI_DESTROY) {
            clearWsi(*block);
            block->destroyed.store(true);
        }
        return lws_callback_http_dummy(wsi, reason, user, in, len);
    }
    // Checked ahead of the switch so that a stopped connection reports nothing to the client. The
    // -1 makes the library close it, and the destroy event then lets the loop release the block.
    if (block->stop.load()) {
        clearWsi(*block);
        if (reason == LWS_CALLBACK_WSI_DESTROY) {
            block->destroyed.store(true);
            return 0;
        }
        return -1;
    }
    client_callback_t* callback = block->callback;
    switch (reason) {
        case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
            clearWsi(*block);
            // The destroy event can follow this one; the flag keeps it from reporting the same end
            // again.
            if (!block->closeNotified) {
                block->closeNotified = true;
                if (callback) callback->on_error(static_cast<const char*>(in), in ? len : 0);
            }
            break;
        case LWS_CALLBACK_CLIENT_ESTABLISHED: {
            {
                std::lock_guard<std::mutex> lock(block->mutex);
                // Emptied before on_open(), so texts sent from that handler are kept.
                block->sendList.clear();
                block->wsi = wsi;
            }
            block->received.reset();
            block->endExplained = false;
            block->closeNotified = false;
            if (callback) callback->on_open();
            break;
        }
        case LWS_CALLBACK_CLIENT_RECEIVE:
            if (receivePiece(wsi, *block, static_cast<const char*>(in), len) != 0) {
                clearWsi(*block);
                // The client is not told here; on_close() follows from the closed or the destroy
                // event.
                return -1;
            }
            break;
        case LWS_CALLBACK_CLIENT_WRITEABLE:
            if (writeNext(wsi, *block) != 0) return -1;
            break;
        case LWS_CALLBACK_WS_PEER_INITIATED_CLOSE:
            // The server's own close counts as an explanation, so explainEnd() logs no error for
            // it.
            block->endExplained = true;
            break;
        case LWS_CALLBACK_CLIENT_CLOSED:
            clearWsi(*block);
            explainEnd(*block);
            if (!block->closeNotified) {
                block->closeNotified = true;
                if (callback) callback->on_close();
            }
            break;
        case LWS_CALLBACK_WSI_DESTROY:
            clearWsi(*block);
            // The block stays valid below: run() erases destroyed blocks only between service
            // calls.
            block->destroyed.store(true);
            // Covers a connection destroyed without an earlier error or closed event, so the
            // client still hears of its end.
            if (!block->closeNotified) {
                explainEnd(*block);
                block->closeNotified = true;
                if (callback) callback->on_close();
            }
            return 0;
        default:
            break;
    }
    return lws_callback_http_dummy(wsi, reason, user, in, len);
}

}  // namespace vexo
