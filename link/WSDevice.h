#pragma once
// The link state machine of the gateway's one server link.
//
//   Stopped -(tick)-> Connecting -(open)-> Connected -> Validating (AUTH sent)
//     -(accepted)-> Idle (START sent once per process) -(queue not empty)-> SendingMsg
//     -(acknowledged)-> Idle ...
//
// Events come from the main loop (tick: ConnectRequest, SendMessage, TimerTick) and
// from the WebSocket service thread (open, close, error, received messages). Every
// dispatch runs under the machine's recursive mutex, so reactions never overlap; the
// main loop only try-locks it and never waits for the link.
//
// Delivery: one message of queue "001" is in flight at a time and it is removed, by
// its identity, only on an acknowledgement word. When the acknowledgement finds more
// messages queued, the next one is sent at once (on the thread that received the
// acknowledgement), so a backlog drains at the pace of the server, not of the main loop. A message that is not acknowledged
// within 60 seconds closes the connection; it is sent again after the next AUTH.
// An AUTH that gets no answer within 60 seconds closes the connection as well.
// A refused serial number (other than code 2) is retried after 60 seconds as a timed
// step of the machine, so neither thread is held up.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/Fsm.h"

namespace vexo {

class CommandWsBase;
class CommandWsWriteDB;
class CommandWsSetConfig;
class CommandWsNewVersion;

// ---- events ----------------------------------------------------------------
struct SendMessage {};
struct MessageReceived {
    std::shared_ptr<CommandWsBase> command;
};
struct Validate {};
struct ConnectionClosed {};
struct ConnectionOpened {};
struct ConnectRequest {};
// The timed steps (retry of AUTH, acknowledgement time limit), sent by tick.
struct TimerTick {
    std::chrono::steady_clock::time_point now;
};

class WSDevice : public Fsm<WSDevice> {
public:
    using Clock = std::chrono::steady_clock;
    using NowFunction = std::function<Clock::time_point()>;

    static constexpr std::chrono::seconds kAuthRetryDelay{60};
    static constexpr std::chrono::seconds kAckTimeLimit{60};
    // A message on which the server closed the connection this many times in a
    // row (no acknowledgement of anything in between) is set aside, so it cannot
    // hold back the messages behind it for ever. A flaky connection that drops
    // one send in ten sets a given message aside once in ten billion.
    static constexpr int kClosesBeforeSetAside = 10;

    virtual void react(const SendMessage&) {}
    virtual void react(const MessageReceived&) {}
    virtual void react(const Validate&) {}
    virtual void react(const ConnectionClosed&);  // default: closeLink, then Stopped
    // A connection that opens where none was asked for is closed again (the next
    // tick connects in order); Connecting takes it.
    virtual void react(const ConnectionOpened&);
    virtual void react(const ConnectRequest&) {}
    virtual void react(const TimerTick&) {}

    // Restarts the machine: Stopped becomes current and its entry runs.
    static void restart();
    // One main-loop pass of the link (see the class comment); never waits.
    static void tick();

    // The process-wide server address (set by WebSocketClientDevice::connect).
    static void setServerAddress(const std::string& url);
    static std::string getServerAddress();

    static bool isStartSent();
    // Tests: a fresh process state (START not sent yet, nothing in flight).
    static void resetForTests();
    // Replaces the steady clock of the timed steps (tests); empty restores it.
    static void setClock(NowFunction now);
    static Clock::time_point now();

    // Name of the current state ("Stopped", "Idle", ...), for logs and tests.
    static std::string currentStateName();
    virtual const char* name() const = 0;

protected:
    static void sendAuth();
    static void sendQueuedMessage();
    static void closeLink();
    // The connection closed while a message was in flight (see kClosesBeforeSetAside).
    static void noteCloseInFlight();
    // Handles a server request (PING only where allowed); false when the id is not one.
    static bool handleRequest(const std::shared_ptr<CommandWsBase>& command, bool pingAllowed);
};

class Stopped : public WSDevice {
public:
    using WSDevice::react;
    void entry() override;
    void react(const ConnectRequest&) override;
    const char* name() const override { return "Stopped"; }
};

class Connecting : public WSDevice {
public:
    using WSDevice::react;
    void entry() override;
    void react(const ConnectionOpened&) override;
    const char* name() const override { return "Connecting"; }
};

class Connected : public WSDevice {
public:
    using WSDevice::react;
    void entry() override;
    void react(const Validate&) override;
    const char* name() const override { return "Connected"; }
};

class Validating : public WSDevice {
public:
    using WSDevice::react;
    void entry() override;
    void react(const MessageReceived&) override;
    void react(const TimerTick&) override;
    const char* name() const override { return "Validating"; }
};

class Idle : public WSDevice {
public:
    using WSDevice::react;
    void entry() override;
    void react(const SendMessage&) override;
    void react(const MessageReceived&) override;
    const char* name() const override { return "Idle"; }
};

class Blocked : public WSDevice {
public:
    using WSDevice::react;
    void entry() override;
    void react(const ConnectionClosed&) override {}
    const char* name() const override { return "Blocked"; }
};

class SendingMsg : public WSDevice {
public:
    using WSDevice::react;
    void entry() override;
    void react(const MessageReceived&) override;
    void react(const TimerTick&) override;
    void react(const ConnectionClosed&) override;
    const char* name() const override { return "SendingMsg"; }
};

// ---- handlers of server requests (run inside a dispatch, on the WebSocket thread) ----
void sendPong();
void writeDataItem(const CommandWsWriteDB& command);
void sendConfig();
void handleSetConfig(const CommandWsSetConfig& command);
void requestDeviceStatus();
void handleNewVersion(const CommandWsNewVersion& command);
void sendNetStat();
void sendVpnStat();
void handleSetMode();

// The VPN wait thread: watches for the VPN server process and its name (at most 240
// seconds) and queues the VPN message once the name is known. A SETMODE 2 while one
// runs restarts its time window instead of waiting for it on the WebSocket thread.
void startVpnWait();
bool isVpnWaitRunning();
// Stops and joins the VPN wait thread (program end, tests).
void stopVpnWait();
// Tests: replaces the one-second pause between probes.
void setVpnProbePause(std::chrono::milliseconds pause);

}  // namespace vexo
