/*
 * Presents the server link as a device: connecting stores the address and sets a flag, ticks go on
 * to WSDevice, and disconnecting closes the process-wide client.
 */
#include "link/WebSocketClientDevice.h"

#include <libwebsockets.h>

#include "core/Log.h"
#include "link/WSDevice.h"
#include "link/websocket.h"

namespace vexo {

WebSocketClientDevice::WebSocketClientDevice(std::string id, ConnectionParams params)
    : IDeviceTCP(std::move(id), std::move(params)) {
    lws_set_log_level(LLL_ERR, nullptr);
    WSDevice::restart();
}

WebSocketClientDevice::~WebSocketClientDevice() { disconnect(); }

int16_t WebSocketClientDevice::connect() {
    if (isConnected()) return 1;
    VLOG_DEBUG << "WebSocketClientDevice Connecting";
    WSDevice::setServerAddress(connectionParams.ip);
    setConnected(true);
    VLOG_DEBUG << "WebSocketClientDevice connected";
    return 0;
}

void WebSocketClientDevice::disconnect() {
    if (isConnected()) setConnected(false);
    // Done even when the flag is already clear; the client can be gone by the time the destructor
    // gets here.
    if (auto ws = getWebsocket()) ws->close();
}

void WebSocketClientDevice::tick() { WSDevice::tick(); }

}  // namespace vexo
