#pragma once
// The gateway's WebSocket client on libwebsockets: parses the server URL, asks its
// event loop to open one client connection, queues outgoing texts (one text frame
// per writeable callback) and reports the connection's events through
// client_callback_t, always on the loop's service thread.
//
// TLS: "wss" (in any letter case) and a URL without a scheme connect with TLS; the
// library checks the server's certificate chain against the system's roots and the
// CA file, and that the certificate matches the host. Nothing switches that check
// off. "ws" connects in clear and says so with a WARNING; any other scheme is refused.
//
// Received frames are joined before they are reported, so on_message always gets a
// whole text message (remaining is 0). Messages above kMaxMessageBytes, binary
// messages and texts that are not UTF-8 are refused with an ERROR line and the
// connection is closed. The client checks the UTF-8 itself, piece by piece as the
// frames arrive: this library version, asked to check it, can stay stuck on the rest
// of a long frame with a bad byte (its service thread spinning, the connection never
// ending). A connection the library ends for a broken frame (or that is lost without
// the server's close frame) gets an ERROR line too.
#include <libwebsockets.h>

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "link/MessageJoiner.h"

namespace vexo {

class event_loop;

inline constexpr std::size_t kMaxMessageBytes = 16u * 1024u * 1024u;

class client_callback_t {
public:
    virtual ~client_callback_t() = default;
    // The WebSocket handshake has completed.
    virtual void on_open() = 0;
    // The connection has ended.
    virtual void on_close() = 0;
    // The connection attempt failed; text may be null.
    virtual void on_error(const char* text, std::size_t len) = 0;
    // A received text message (joined, so remaining is always 0).
    virtual void on_message(const char* data, std::size_t len, std::size_t remaining) = 0;
};

// One connection attempt. Created fresh for every connect; shared by the client, the
// loop and the library's user pointer until the library has destroyed the connection.
struct request_info {
    std::mutex mutex;                      // guards wsi, sendList, wantWritable
    lws* wsi = nullptr;                    // cleared when the connection errs, closes or dies
    event_loop* loop = nullptr;
    int id = 1;
    lws_client_connect_info info{};
    std::string address;                   // storage behind the connect info's pointers
    std::string path;
    std::string origin;
    client_callback_t* callback = nullptr;
    std::deque<std::string> sendList;
    bool wantWritable = false;             // a writeable callback was asked for by send/close
    std::atomic<bool> stop{false};
    // Service thread only:
    bool closeNotified = false;            // an end (error or close) was reported
    bool ended = false;                    // the library reported the connection's end
    std::atomic<bool> destroyed{false};    // the library destroyed the connection
    MessageJoiner received{kMaxMessageBytes};  // the message being received
    bool endExplained = false;             // the server closed, or an ERROR line said why
};

struct WebSocketUrl {
    bool valid = false;
    std::string error;   // why the URL was refused
    std::string scheme;  // as written, "wss" when the URL has none
    std::string host;
    std::string path;
    int port = 0;
    bool tls = false;
};

// Splits a server URL: scheme (compared without regard to case; none means "wss"),
// host up to the next '/', the rest as path ("/" when empty, a query stays in it),
// the port after "host:" (1 to 65535) or 80 for "ws" and 443 for "wss".
WebSocketUrl parseWebSocketUrl(const std::string& url);

// The command word of a text ("AUTH GW1;..." gives "AUTH"): what the log may show of
// a sent text, whose fields can carry credentials.
std::string commandWordOf(const std::string& text);

class websocket_client {
public:
    websocket_client(client_callback_t* callback, std::string origin, std::string ca_file,
                     int cpu_index, bool shared);
    virtual ~websocket_client();
    websocket_client(const websocket_client&) = delete;
    websocket_client& operator=(const websocket_client&) = delete;

    // Queues a connection attempt to the URL. False when the URL is refused or the loop
    // has no library context; nothing is reported then.
    bool connect(const std::string& url);
    // Queues one text frame. False (text dropped) without an established connection.
    bool send(const std::string& text);
    // Ends the current connection without any report.
    void close();
    // close(), then stops and joins the service thread of an owned loop; afterwards no
    // handler runs any more. A class that implements the handlers calls it in its own
    // destructor, while the handlers still exist.
    void shutdown();

    bool isConnected() const { return connected.load(); }
    void setConnected(bool value) { connected.store(value); }

    std::string getUrl() const;
    std::string getHost() const;
    std::string getPath() const;
    int getPort() const;
    bool hasLoopContext() const;

    // Set by the handlers (true on open, false on close and error), cleared by close().
    std::atomic<bool> connected{false};

private:
    client_callback_t* callback_;
    mutable std::mutex mutex_;  // guards connection_ and the URL parts
    std::shared_ptr<request_info> connection_;
    event_loop* loop_ = nullptr;
    bool ownsLoop_ = false;
    std::string url_;
    std::string refusedUrl_;    // the last URL refused (logged once, not at every attempt)
    bool refusedLogged_ = false;
    std::string lastPlainUrl_;  // the last "ws" URL warned about
    std::string host_;
    std::string origin_;
    std::string path_;
    int port_ = 0;
};

// The libwebsockets protocol callback of the protocol "ws".
int websocket_client_callback(lws* wsi, enum lws_callback_reasons reason, void* user,
                              void* in, std::size_t len);

}  // namespace vexo
