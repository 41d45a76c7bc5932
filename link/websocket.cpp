#include "link/websocket.h"

#include <cstdlib>
#include <mutex>

#include "core/Log.h"
#include "core/StringUtils.h"
#include "link/CommandWsBase.h"
#include "link/WSDevice.h"
#include "link/WebSocketClientDevice.h"
#include "machines/DeviceManager.h"

namespace vexo {

namespace {

std::mutex g_clientMutex;
std::shared_ptr<websocket> g_client;

}  // namespace

websocket::websocket(const std::string& ca_file)
    : websocket_client(static_cast<client_callback_t*>(this), "", ca_file, -1, false) {}

// The service thread is stopped here, while the handlers it calls still exist.
websocket::~websocket() { shutdown(); }

void websocket::on_open() {
    setConnected(true);
    WSDevice::dispatch(ConnectionOpened{});
}

void websocket::on_close() {
    setConnected(false);
    WSDevice::dispatch(ConnectionClosed{});
}

void websocket::on_error(const char* text, std::size_t len) {
    setConnected(false);
    VLOG_DEBUG << "WebSocket connection error: "
               << (text ? std::string(text, len) : std::string("(no text)"));
    WSDevice::dispatch(ConnectionClosed{});
}

void websocket::on_message(const char* data, std::size_t len, std::size_t /*remaining*/) {
    std::string text(data, len);
    auto command = ParseCommand(text);
    if (!command) {
        // A long text is cut in the log: a server must not be able to flood it.
        VLOG_ERROR << "Error parsing data (LWS_CALLBACK_CLIENT_RECEIVE): " << textForLog(text);
        return;
    }
    WSDevice::dispatch(MessageReceived{command});
}

std::shared_ptr<websocket> getWebsocket() {
    std::lock_guard<std::mutex> lock(g_clientMutex);
    return g_client;
}

void startServerLink(const std::string& ca_file) {
    std::string ca = ca_file;
    if (ca.empty()) {
        if (const char* fromEnv = std::getenv(kServerCaFileVariable)) ca = fromEnv;
    }
    {
        std::lock_guard<std::mutex> lock(g_clientMutex);
        if (g_client) return;
        g_client = std::make_shared<websocket>(ca);
    }
    installServerLinkFactory();
}

void installServerLinkFactory() {
    DeviceManager::getInstance()->setServerLinkFactory(
        [](const std::string& id, const ConnectionParams& params) -> std::shared_ptr<IDevice> {
            return std::make_shared<WebSocketClientDevice>(id, params);
        });
}

void stopServerLink() {
    stopVpnWait();
    std::shared_ptr<websocket> client;
    {
        std::lock_guard<std::mutex> lock(g_clientMutex);
        client = std::move(g_client);
        g_client.reset();
    }
    // The service thread is stopped and joined here, on this thread. A handler may
    // still hold a reference taken from getWebsocket(); were the last reference
    // dropped on the service thread, its destructor would have to join that thread
    // from itself.
    if (client) client->shutdown();
    client.reset();
}

}  // namespace vexo
