/*
 * Drives a cellular modem with AT commands over a serial port and walks it through network
 * registration to a data connection. Modem::write forgets the last result; readData then collects
 * bytes in rxBuffer_, tells echo, reply and unsolicited line apart, and stores the next final
 * result. Blocking calls loop on that result in waitResponse, while GSM::step looks at it once per
 * call and moves its own step counter. open must come before GSM::connect, which refuses a modem
 * that is not open.
 */
#include "admin/Modem.h"

#include <array>
#include <mutex>
#include <thread>

#include "admin/SystemManager.h"
#include "core/ConfigManager.h"
#include "core/Log.h"
#include "core/Paths.h"
#include "core/SerialPort.h"
#include "core/StringUtils.h"
#include "platform/WindowsPath.h"

namespace vexo {

namespace {

class RealModemClock : public ModemClock {
public:
    TimePoint now() override { return std::chrono::steady_clock::now(); }
    void sleep(std::chrono::milliseconds duration) override {
        if (duration.count() > 0) std::this_thread::sleep_for(duration);
    }
};

// The listener table is shared by every modem and may be changed from any thread;
// a listener may add or remove listeners from its own call.
std::recursive_mutex g_listenerMutex;
std::array<ModemListener*, Modem::kListenerSlots> g_listeners{};

// Received text without an end of line is dropped past this size.
constexpr std::size_t kMaxReceiveBuffer = 4096;
// The APN itself is never repeated: it may hold a line break.
constexpr const char* kRefusedApn = "GSM: refused APN (only letters, digits, \".\", \"-\" and \"_\")";

// Pause between two looks at the port while a wait finds nothing new.
constexpr int kIdlePollMs = 10;

long long elapsedMs(ModemClock& clock, ModemClock::TimePoint since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - since).count();
}

// Log form of a text that may hold a SIM PIN (or PUK): every value after "+CPIN="
// reads "****".
std::string withoutPin(const std::string& text) {
    // The upper-case copy serves only the search. It has the same length as the text, so a
    // position found in it is valid in the text, and "at+cpin=" is caught too.
    std::string upper = text;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    const auto at = upper.find("+CPIN=");
    if (at == std::string::npos) return text;
    std::string out = text.substr(0, at + 6);
    bool inValue = false;
    // Quotes, commas, blanks and line ends are kept and each run of other characters becomes one
    // "****", whatever its length: AT+CPIN="12345678","1234" becomes AT+CPIN="****","****".
    for (std::size_t i = at + 6; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"' || c == ',' || c == '\r' || c == '\n' || c == ' ') {
            out += c;
            inValue = false;
        } else if (!inValue) {
            out += "****";
            inValue = true;
        }
    }
    return out;
}

// The text does double duty: readData searches for it and cuts the reply off where it last occurs.
struct FinalCode {
    const char* text;
    int result;
    const char* logPrefix;
};

// The final result codes, in the order they are looked for. "+CME ERROR: <n>" and
// "+CMS ERROR: <n>" end a command like "ERROR" does.
constexpr FinalCode kFinalCodes[] = {
    {"OK\r\n", Modem::kResultOk, "DETECTED "},
    {"ERROR\r\n", Modem::kResultError, "ERROR DETECTED "},
    {"NO CARRIER\r\n", Modem::kResultNoCarrier, "NO CARRIER DETECTED "},
    {"+CME ERROR", Modem::kResultError, "ERROR DETECTED "},
    {"+CMS ERROR", Modem::kResultError, "ERROR DETECTED "},
};

}  // namespace

std::shared_ptr<ModemClock> ModemClock::real() {
    static auto clock = std::make_shared<RealModemClock>();
    return clock;
}

// A null clock is replaced by the real one, which lets connectModem pass its default on. clock_ is
// declared before lastLineTime_, so it is already set when the first time is taken; swapping the
// two members would break that.
Modem::Modem(int port, int baudRate, std::shared_ptr<ModemClock> clock)
    : port_(port), baudRate_(baudRate), clock_(clock ? std::move(clock) : ModemClock::real()),
      lastLineTime_(clock_->now()) {
    rxBuffer_.reserve(64);
}

Modem::~Modem() { close(); }

void Modem::pause(int milliseconds) { clock_->sleep(std::chrono::milliseconds(milliseconds)); }

int Modem::open(bool flowControl) {
    if (!initGpio()) {
        VLOG_ERROR << "Can not Initialize GPIO Modem";
        return 0;
    }
    pause(ConfigManager::getInstance()->getModemInitSleep());

    const std::string node = platform::mapWindowsPath(kDeviceNode);
    const auto start = clock_->now();
    while (!fileExists(node)) {
        if (elapsedMs(*clock_, start) >= 10000) {
            VLOG_ERROR << "ERROR: ttyACM0 not detected";
            return 0;
        }
        pause(100);
    }

    VLOG_DEBUG << "Opening Modem at port " << port_;
    if (comOpen(port_, baudRate_, "8N1", flowControl ? 1 : 0) != 0) {
        VLOG_ERROR << "Can not open COMPORT " << port_;
        return 0;
    }
    // Set only after comOpen succeeded, because close() and the read and write methods test it. If
    // a later check fails, open returns 0 and the port stays held until close() or the destructor.
    portOpen_ = true;
    VLOG_DEBUG << "Modem connected";
    open_ = true;

    // Both waits run before either is judged, so a silent modem costs about 20 s here, and one
    // that answers only the first time is still refused.
    const int firstWait = waitReady(10000);
    const int secondWait = waitReady(10000);
    if (firstWait == 0 || secondWait == 0) return 0;
    if (!activate()) {
        VLOG_ERROR << "Can not activate Modem";
        return 0;
    }
    return 1;
}

void Modem::close() {
    if (portOpen_) comClose(port_);
    portOpen_ = false;
    open_ = false;
}

void Modem::sendCommand(const std::string& line) {
    VLOG_DEBUG << "COM SEND: " << withoutPin(line);
    write(line + "\r\n");
}

void Modem::write(const std::string& bytes) {
    // Leaves a gap after an unsolicited line: if it came 5 ms ago, the write waits another 15 ms;
    // after 20 ms or more it goes out at once.
    const long long since = elapsedMs(*clock_, lastLineTime_);
    if (since < 20) pause(static_cast<int>(20 - since));
    writeBuffer(bytes);
    // Clearing both makes the reader look for a new echo and keeps the previous command's result
    // from being taken for the answer to this one.
    inResponse_ = false;
    result_ = kResultNone;
}

bool Modem::writeBuffer(const std::string& bytes) {
    if (!portOpen_) return false;
    std::size_t done = 0;
    // The port never blocks: a full output buffer is given a few moments to drain.
    for (int attempt = 0; done < bytes.size() && attempt < 100; ++attempt) {
        // Each round offers what is still left, so a port that takes 10 of 25 bytes is given the
        // other 15 next.
        const int n = comWrite(port_, reinterpret_cast<const unsigned char*>(bytes.data()) + done,
                               static_cast<int>(bytes.size() - done));
        // A negative count must leave here, before the cast below turns it into a huge size.
        if (n < 0) return false;
        // A port that stays full is given up after 100 attempts of 10 ms, about 1 s, with false.
        if (n == 0) pause(kIdlePollMs);
        done += static_cast<std::size_t>(n);
    }
    return done == bytes.size();
}

bool Modem::writeByte(unsigned char byte) { return portOpen_ && comWriteByte(port_, byte) == 0; }

void Modem::dispatchLine(const std::string& line) {
    // The lock is held during the calls, so removeListener from another thread returns only when
    // no dispatch is running. The slots are fixed, so a listener that changes the table does not
    // upset the loop; one added to a later slot still gets this line.
    std::lock_guard<std::recursive_mutex> lock(g_listenerMutex);
    for (ModemListener* listener : g_listeners)
        if (listener) listener->onModemLine(line);
}

// Outside a reply, a full line is either the echo that opens a reply or an unsolicited line for
// the listeners. Inside a reply, lines pile up until a final code shows. Leaving at an empty port
// loses nothing, as rxBuffer_ and inResponse_ carry the half-read state to the next call.
void Modem::readData() {
    for (;;) {
        unsigned char byte = 0;
        if (!portOpen_ || comRead(port_, &byte, 1) != 1) return;
        pause(100);
        rxBuffer_ += static_cast<char>(byte);
        if (rxBuffer_.size() > kMaxReceiveBuffer) rxBuffer_.clear();

        if (!inResponse_) {
            if (!endsWith(rxBuffer_, "\r\n")) continue;
            // A line with "AT" anywhere in it counts as the echo. The modem must echo its
            // commands: without that, a bare OK would go to the listeners and no result would be
            // set.
            if (rxBuffer_.find("AT") != std::string::npos) {
                // The echo of the command just sent: its reply follows.
                inResponse_ = true;
                VLOG_DEBUG << withoutPin(rxBuffer_);
            } else {
                const std::string line = trim(rxBuffer_);
                if (!line.empty()) {
                    lastLineTime_ = clock_->now();
                    dispatchLine(line);
                }
            }
            rxBuffer_.clear();
            continue;
        }
        // Waiting for the line end ensures that a code such as "+CME ERROR: 10" is complete before
        // it is matched; otherwise its number would stay behind in the input.
        if (byte != '\n') continue;

        const FinalCode* found = nullptr;
        for (const auto& code : kFinalCodes) {
            if (rxBuffer_.find(code.text) != std::string::npos) {
                found = &code;
                break;
            }
        }
        if (!found) continue;
        result_ = found->result;
        VLOG_DEBUG << found->logPrefix << withoutPin(rxBuffer_);
        if (replyTarget_) {
            // With the echo already dropped, "\r\n+CPIN: READY\r\n\r\nOK\r\n" gives "+CPIN:
            // READY", the form whose end GSM::step tests.
            const std::string text = trim(rxBuffer_.substr(0, rxBuffer_.rfind(found->text)));
            VLOG_DEBUG << "AT_RECEIVING_RESPONSE DataStorage: " << withoutPin(text);
            *replyTarget_ = text;
            // A target is good for one reply, so a later result cannot overwrite a string the
            // caller has finished with.
            replyTarget_ = nullptr;
        }
        inResponse_ = false;
        rxBuffer_.clear();
        return;
    }
}

// The result is stored, so a finished command keeps giving the same answer until the next write.
int Modem::readResponse() {
    readData();
    return result_;
}

int Modem::waitResponse(int timeoutMs, std::string* target) {
    replyTarget_ = target;
    const auto start = clock_->now();
    int result = kResultNone;
    for (;;) {
        result = readResponse();
        if (result != kResultNone) break;
        // Time is checked only after readData has returned, and that reads on while bytes are
        // there. A reply already arriving can therefore be completed past the limit, even the 100
        // ms of ping.
        if (elapsedMs(*clock_, start) >= timeoutMs) {
            rxBuffer_.clear();
            result = -1;
            break;
        }
        pause(kIdlePollMs);
    }
    // Callers may pass the address of a local string, as isRegistered does, so the pointer must
    // not outlive this call.
    replyTarget_ = nullptr;
    return result;
}

int Modem::waitPrompt(int timeoutMs) {
    const auto start = clock_->now();
    for (;;) {
        readResponse();
        // A prompt has no line end, so readData neither dispatches nor clears it and it can be
        // seen at the end of rxBuffer_.
        if (endsWith(rxBuffer_, ">")) return 1;
        if (elapsedMs(*clock_, start) >= timeoutMs) return -1;
        pause(kIdlePollMs);
    }
}

bool Modem::ping() {
    sendCommand("AT");
    return waitResponse(100) == kResultOk;
}

int Modem::waitReady(int timeoutMs) {
    const auto start = clock_->now();
    for (;;) {
        if (ping()) return 1;
        if (elapsedMs(*clock_, start) >= timeoutMs) return 0;
        pause(100);
    }
}

// An error result and a time-out after 1 s both come back as false.
bool Modem::command(const std::string& line) {
    sendCommand(line);
    return waitResponse(1000) == kResultOk;
}

bool Modem::activate() { return command("AT+CFUN=1"); }
bool Modem::deactivate() { return command("AT+CFUN=4"); }
bool Modem::attach() { return command("AT+CGATT=1"); }
bool Modem::startDataConnection() { return command("AT*ENAP=1,1"); }

bool Modem::setApn(const std::string& apn) {
    if (!isValidApn(apn)) {
        VLOG_ERROR << kRefusedApn;
        return false;
    }
    return command("AT + CGDCONT = 1, \"IP\", \"" + apn + "\"");
}

bool Modem::isValidApn(const std::string& apn) {
    if (apn.empty() || apn.size() > 100) return false;
    for (char c : apn) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool Modem::isValidPin(const std::string& pin) {
    if (pin.empty() || pin.size() > 16) return false;
    for (char c : pin)
        if (c < '0' || c > '9') return false;
    return true;
}

// Takes the lowest free slot. The table holds bare pointers and owns nothing, so a listener must
// be removed before it is destroyed. Duplicates are not looked for: one added twice gets each line
// twice and needs two removals.
int Modem::addListener(ModemListener* listener) {
    std::lock_guard<std::recursive_mutex> lock(g_listenerMutex);
    for (int i = 0; i < kListenerSlots; ++i) {
        if (!g_listeners[static_cast<std::size_t>(i)]) {
            g_listeners[static_cast<std::size_t>(i)] = listener;
            return i;
        }
    }
    return kListenerSlots;
}

int Modem::removeListener(ModemListener* listener) {
    std::lock_guard<std::recursive_mutex> lock(g_listenerMutex);
    for (int i = 0; i < kListenerSlots; ++i) {
        // The null test keeps a null argument from matching an empty slot.
        if (listener && g_listeners[static_cast<std::size_t>(i)] == listener) {
            g_listeners[static_cast<std::size_t>(i)] = nullptr;
            return i;
        }
    }
    return kListenerSlots;
}

// ---------------------------------------------------------------------------------

GSM::GSM(std::shared_ptr<Modem> modem, std::string apn) : modem_(std::move(modem)), apn_(std::move(apn)) {}

int GSM::fail() {
    state_ = kFailed;
    return 2;
}

int GSM::connect(const std::string& pin, int /*flag*/, bool wait) {
    if (!modem_ || !modem_->isOpen()) {
        state_ = kFailed;
        return 0;
    }
    // Both go into AT lines: a quote or a line end would end the line and start
    // another command.
    if (!pin.empty() && !Modem::isValidPin(pin)) {
        VLOG_ERROR << "GSM: refused SIM PIN (digits only)";
        state_ = kFailed;
        return 0;
    }
    if (!Modem::isValidApn(apn_)) {
        VLOG_ERROR << kRefusedApn;
        state_ = kFailed;
        return 0;
    }
    pin_ = pin;
    state_ = kRunning;
    step_ = 0;
    // This 0 has the same value as kFailed, so a caller that does not wait must read getState(),
    // which is kRunning here.
    if (!wait) return 0;

    ModemClock& clock = modem_->clock();
    // A time-out of 0, the initial value, or below picks the default.
    const int limit = timeoutMs_ > 0 ? timeoutMs_ : kDefaultConnectLimitMs;
    const auto start = clock.now();
    for (;;) {
        if (step() != 0) break;
        if (elapsedMs(clock, start) >= limit) {
            state_ = kFailed;
            break;
        }
        clock.sleep(std::chrono::milliseconds(100));
    }
    return state_;
}

// Steps 0, 2 and 4 send a command and steps 1, 3 and 5 judge its reply; step 6 waits for its own
// replies. Sending resets the modem's result, so the test below holds a judging step back until a
// final code has come. Moving on without sending keeps the old result, so the next call proceeds
// at once.
int GSM::step() {
    if (state_ == kFailed) return 2;
    const int result = modem_->readResponse();
    if (result == Modem::kResultNone) return 0;

    switch (step_) {
        case 0:
            modem_->setResponseTarget(&reply_);
            modem_->sendCommand("AT+CPIN?");
            step_ = 1;
            return 0;
        case 1:
            // An error is no failure here: the question is repeated without a count, so in a
            // waiting connect only the time limit ends it.
            if (result != Modem::kResultOk) {
                step_ = 0;  // ask again
                return 0;
            }
            // READY means that no PIN is needed, so steps 2 and 3 are skipped. "SIM PIN" asks for
            // the one given to connect; another answer, such as "SIM PUK", fails.
            if (endsWith(reply_, "READY")) {
                step_ = 4;
                return 0;
            }
            if (endsWith(reply_, "SIM PIN")) {
                step_ = 2;
                return 0;
            }
            return fail();
        case 2:
            if (pin_.empty()) return fail();
            modem_->setResponseTarget(&reply_);
            modem_->sendCommand("AT+CPIN=\"" + pin_ + "\"");
            step_ = 3;
            return 0;
        case 3:
            if (result > Modem::kResultOk) return fail();
            step_ = 4;
            return 0;
        case 4:
            modem_->setResponseTarget(&reply_);
            modem_->sendCommand("AT+CREG?");
            step_ = 5;
            return 0;
        case 5: {
            if (result > Modem::kResultOk) return fail();
            if (reply_.size() <= 4) return fail();
            const auto at = reply_.find("CREG:");
            // The status digit stands 8 characters after the "C": in "+CREG: 0,1" at is 1 and
            // reply_[9] is '1'. The bound check refuses a reply too short to hold it.
            if (at == std::string::npos || at + 8 >= reply_.size()) return fail();
            // In the AT command standard 1 is registered at home, 5 roaming, 2 still searching and
            // 3 denied. Going back to step 4 asks again on the next call.
            switch (reply_[at + 8]) {
                case '0':
                case '4':
                    step_ = 4;
                    return 0;
                case '1':
                case '5':
                case '8':
                    step_ = 6;
                    state_ = kRegistered;
                    return 0;
                case '2':
                    step_ = 4;
                    state_ = kSearching;
                    return 0;
                case '3':
                    return fail();
                default:
                    return result;
            }
        }
        case 6:
            modem_->setApn(apn_);
            modem_->attach();
            modem_->startDataConnection();
            // This is the OK of the registration reply, non-zero, so the sequence ends in state
            // kRegistered.
            return result;
        default:
            return fail();
    }
}

// Leaves state_ alone but replaces the modem's result and reply target, so it must not run between
// a command sent by step() and its reply. In "+CREG: 0,1" the last character is the status.
bool GSM::isRegistered() {
    modem_->sendCommand("AT+CREG?");
    std::string text;
    if (modem_->waitResponse(100, &text) != Modem::kResultOk || text.empty()) return false;
    const char status = text.back();
    return status == '1' || status == '5' || status == '8';
}

bool GSM::powerOff() {
    // The answer may take up to 40 s and does not change the outcome, as the port is closed either
    // way.
    if (state_ == kRegistered) {
        modem_->sendCommand("AT+CPWROFF");
        modem_->waitResponse(40000);
    }
    modem_->close();
    state_ = kClosed;
    return true;
}

bool GSM::close() {
    modem_->close();
    state_ = kClosed;
    return true;
}

// ---------------------------------------------------------------------------------

void SystemManager::connectModem(std::shared_ptr<ModemClock> clock) {
    auto config = ConfigManager::getInstance();
    const std::string apn = config->getModemApn();
    if (apn.empty()) return;
    if (!Modem::isValidApn(apn)) {
        // Refused before it reaches a log line or an AT line.
        VLOG_ERROR << kRefusedApn;
        return;
    }
    VLOG_DEBUG << "Opening MODEM with APN " << apn;
    auto modem = std::make_shared<Modem>(kModemPort, kModemBaudRate, std::move(clock));
    // On failure the last reference to the modem goes when this function ends, and its destructor
    // closes a port that was left open.
    if (modem->open(true) > 0) {
        auto gsm = std::make_shared<GSM>(modem, apn);
        gsm->connect(config->getModemPin(), 0, true);
    } else {
        VLOG_DEBUG << "ERROR Open MODEM";
    }
}

}  // namespace vexo
