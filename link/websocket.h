#pragma once
// The gateway's one WebSocket client. Its handlers feed the link state machine:
// open sets the connected flag and reports ConnectionOpened; close and error clear it
// and report ConnectionClosed; a received text goes through ParseCommand and is
// reported as MessageReceived.
//
// The program creates it (startServerLink) after its start-up has begun and destroys
// it (stopServerLink) before the managers go away, so its service thread never runs
// during static initialisation or teardown.
#include <memory>
#include <string>

#include "link/websocket_client.h"

namespace vexo {

class websocket : public websocket_client, public client_callback_t {
public:
    // ca_file: trusted CA certificates in addition to the system's roots ("" for none).
    explicit websocket(const std::string& ca_file);
    ~websocket() override;

    void on_open() override;
    void on_close() override;
    void on_error(const char* text, std::size_t len) override;
    void on_message(const char* data, std::size_t len, std::size_t remaining) override;
};

// The process-wide client, or null before startServerLink / after stopServerLink.
std::shared_ptr<websocket> getWebsocket();

// Environment variable naming a CA file the link trusts besides the system's roots.
inline constexpr const char* kServerCaFileVariable = "TARVEX_CA_FILE";

// Makes WebSocketClientDevice the type DeviceManager uses for the default
// server-link device (needed before the settings are read).
void installServerLinkFactory();

// Creates the process-wide client (its CA file from TARVEX_CA_FILE unless one is
// given) and makes WebSocketClientDevice the type DeviceManager uses for the default
// server-link device. Does nothing when the client exists.
void startServerLink(const std::string& ca_file = {});
// Stops the VPN wait thread and destroys the client (its service thread ends).
void stopServerLink();

}  // namespace vexo
