#pragma once
// The board's cellular modem: AT command lines over a serial port (Modem), and the
// registration sequence that brings up its data connection (GSM).
//
// Nothing in the running gateway opens the modem; SystemManager::connectModem is the
// one entry and no path calls it.
//
// Every wait and pause goes through a ModemClock, so tests replace the clock and no
// byte pause or time-out costs real time.
#include <chrono>
#include <memory>
#include <string>

namespace vexo {

// The board's modem port: COM25 (/dev/ttyS24), 115200 baud.
inline constexpr int kModemPort = 24;
inline constexpr int kModemBaudRate = 115200;

class ModemClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~ModemClock() = default;
    virtual TimePoint now() = 0;
    virtual void sleep(std::chrono::milliseconds duration) = 0;
    // The steady clock and real sleeps.
    static std::shared_ptr<ModemClock> real();
};

// Receives the modem's unsolicited lines (trimmed, never empty).
class ModemListener {
public:
    virtual ~ModemListener() = default;
    virtual void onModemLine(const std::string& line) = 0;
};

class Modem {
public:
    // Final results of a command.
    static constexpr int kResultNone = 0;
    static constexpr int kResultOk = 1;
    static constexpr int kResultError = 2;
    static constexpr int kResultNoCarrier = 3;
    static constexpr int kListenerSlots = 10;
    // The modem's device node: the port is opened only once it exists.
    static constexpr const char* kDeviceNode = "/dev/ttyACM0";

    // port: serial port number for comOpen (0 is COM1, i.e. /dev/ttyS0).
    Modem(int port, int baudRate, std::shared_ptr<ModemClock> clock = ModemClock::real());
    // Closes the port when it is open.
    ~Modem();
    Modem(const Modem&) = delete;
    Modem& operator=(const Modem&) = delete;

    // Prepares the lines, waits for the device node, opens the port (8N1), waits
    // twice for an answer to "AT" and switches the radio on. 1 on success, else 0.
    int open(bool flowControl);
    void close();
    bool isOpen() const { return open_; }
    void setBaudRate(int baudRate) { baudRate_ = baudRate; }

    // Sends the line with CR LF. A SIM PIN in the line never reaches the log.
    void sendCommand(const std::string& line);
    // Writes the bytes no sooner than 20 ms after the last unsolicited line and
    // starts waiting for a new final result.
    void write(const std::string& bytes);
    bool writeBuffer(const std::string& bytes);
    bool writeByte(unsigned char byte);

    // Reads what the port holds, byte by byte with a 100 ms pause after every read,
    // until a read yields nothing or a final result is complete.
    void readData();
    int readResponse();
    // The final result, or -1 (the receive buffer emptied) when none came in time.
    // The reply text (between the echo and the result code, trimmed) goes to target.
    int waitResponse(int timeoutMs, std::string* target = nullptr);
    // 1 once the received text ends with ">", -1 when the time has passed.
    int waitPrompt(int timeoutMs);
    void setResponseTarget(std::string* target) { replyTarget_ = target; }

    bool ping();
    // 1 once "AT" is answered with OK (tried every 100 ms), 0 when the time passed.
    int waitReady(int timeoutMs);

    bool activate();             // AT+CFUN=1
    bool deactivate();           // AT+CFUN=4
    bool attach();               // AT+CGATT=1
    bool startDataConnection();  // AT*ENAP=1,1
    // AT + CGDCONT = 1, "IP", "<apn>"; refused (false, nothing sent) for an APN
    // that is not a plain access point name.
    bool setApn(const std::string& apn);

    // The process-wide listener table: the slot's index, or kListenerSlots when the
    // table is full (add) or the listener is not in it (remove).
    static int addListener(ModemListener* listener);
    static int removeListener(ModemListener* listener);

    // An access point name: letters, digits, ".", "-" and "_", 1 to 100 characters.
    static bool isValidApn(const std::string& apn);
    // A SIM PIN (or PUK): 1 to 16 digits.
    static bool isValidPin(const std::string& pin);

    ModemClock& clock() { return *clock_; }
    int port() const { return port_; }

private:
    bool initGpio() { return true; }  // the power and enable lines need nothing on this board
    bool command(const std::string& line);
    void pause(int milliseconds);
    void dispatchLine(const std::string& line);

    int port_;
    int baudRate_;
    std::shared_ptr<ModemClock> clock_;
    ModemClock::TimePoint lastLineTime_;
    bool open_ = false;
    bool portOpen_ = false;
    bool inResponse_ = false;
    int result_ = kResultOk;
    std::string rxBuffer_;
    std::string* replyTarget_ = nullptr;
};

class GSM {
public:
    // States.
    static constexpr int kFailed = 0;
    static constexpr int kRunning = 1;
    static constexpr int kSearching = 2;
    static constexpr int kRegistered = 3;
    static constexpr int kClosed = 6;
    // The limit of connect when no time-out is set: registration takes a few minutes
    // at most.
    static constexpr int kDefaultConnectLimitMs = 180000;

    GSM(std::shared_ptr<Modem> modem, std::string apn);

    // Starts the registration with the SIM PIN (may be empty); the flag is not used.
    // With wait, steps every 100 ms until the sequence ends or the time-out (or the
    // default limit) has passed, and returns the final state; without, returns 0 and
    // the caller calls step().
    int connect(const std::string& pin, int flag, bool wait);
    // 0 while the sequence goes on, non-zero once it has ended.
    int step();
    bool isRegistered();
    bool powerOff();
    bool close();
    void setTimeout(int ms) { timeoutMs_ = ms; }
    int getState() const { return state_; }

private:
    int fail();

    int state_ = kFailed;
    int step_ = 0;
    std::string pin_;
    std::string reply_;
    int timeoutMs_ = 0;
    std::shared_ptr<Modem> modem_;
    std::string apn_;
};

}  // namespace vexo
