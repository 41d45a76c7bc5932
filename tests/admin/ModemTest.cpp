// The modem dialogue against a scripted modem on the far end of a pseudo-terminal
// pair. The modem's clock is a manual one: every pause advances it at once and then
// lets the scripted modem answer what it was sent, so byte pauses and time-outs cost
// no real time and the order of events is fixed.
#include "admin/Modem.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "admin/SystemManager.h"
#include "core/ConfigManager.h"
#include "core/SerialPort.h"
#include "platform/WindowsPath.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace vexo {
namespace {

using Lines = std::vector<std::string>;

// Time moves only inside sleep(), so a wait loop under test must sleep through this clock to reach
// its limit. A loop that merely polled now() would spin for ever.
class ManualClock : public ModemClock {
public:
    TimePoint now() override { return now_; }
    void sleep(std::chrono::milliseconds duration) override {
        now_ += duration;
        // The time has already moved when the hook runs, so code that looks after its pause sees
        // both the elapsed time and whatever the scripted modem has just written.
        if (onSleep) onSleep();
    }
    // Counts from the zero start of now_. The cases of a table test share one clock that is not
    // reset between them, so tests compare differences, not absolute values.
    long long elapsedMs() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - TimePoint{}).count();
    }
    std::function<void()> onSleep;

private:
    TimePoint now_{};
};

// The far end of the line: echoes every command line and answers it from a script.
// A command without a script gets no answer at all. Runs only inside pump().
class ScriptedModem {
public:
    // If no pair can be opened, master_ stays -1 and ok() is false, which ends SetUp at its
    // assertion.
    ScriptedModem() {
        char name[128] = {};
        if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return;
        path_ = name;
        // Raw mode keeps the terminal from echoing input or translating CR and LF, which would
        // corrupt the exact lines compared here. The non-blocking master lets the read loop in
        // pump() end when nothing is waiting instead of hanging the single-threaded test.
        termios tio {};
        ::tcgetattr(slave_, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(slave_, TCSANOW, &tio);
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~ScriptedModem() {
        if (master_ >= 0) ::close(master_);
        if (slave_ >= 0) ::close(slave_);
    }

    bool ok() const { return master_ >= 0; }
    const std::string& path() const { return path_; }

    // Answers to `command`, one per time it is sent; the last one repeats.
    // No answers: the command goes unanswered again.
    void on(const std::string& command, Lines answers) {
        // A new list replaces the old one, including answers not used yet. Empty lists are never
        // stored, so pump() can take front() without a check.
        if (answers.empty())
            script_.erase(command);
        else
            script_[command] = std::deque<std::string>(answers.begin(), answers.end());
    }
    // Text sent before the echo of the next command.
    void unsolicited(const std::string& text) { before_ += text; }

    // Takes what the modem was sent and answers each complete line.
    void pump() {
        char buffer[512];
        ssize_t n;
        // A read on the terminal first takes in everything the other side wrote.
        while ((n = ::read(master_, buffer, sizeof buffer)) > 0) pending_.append(buffer, static_cast<std::size_t>(n));
        std::size_t end;
        // Only whole lines are handled; a command sent byte by byte stays in pending_ over several
        // pumps until its CR LF arrives.
        while ((end = pending_.find("\r\n")) != std::string::npos) {
            const std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 2);
            // Recorded before the script lookup, so commands that get no answer are counted as
            // well.
            received.push_back(line);
            auto it = script_.find(line);
            // An unscripted command leaves before_ untouched; the text waits for the next command
            // that has an answer.
            if (it == script_.end()) continue;
            std::string answer = before_ + line + "\r\n" + it->second.front();
            before_.clear();
            // With answers {A, B} the first send gets A and every later one B, since the last
            // entry is not removed.
            if (it->second.size() > 1) it->second.pop_front();
            send(answer);
        }
    }
    // The negation and the cast only silence the compiler's unused-result warning; a short write
    // is not noticed here.
    void send(const std::string& text) { (void)!::write(master_, text.data(), text.size()); }

    Lines received;

private:
    int master_ = -1;
    // Held open for the whole test, so the terminal survives when the code under test closes its
    // own handle on the path, and the same path can be opened again.
    int slave_ = -1;
    std::string path_;
    std::string pending_;
    std::string before_;
    std::map<std::string, std::deque<std::string>> script_;
};

// Builds a reply in the modem's verbose framing. answer("") is "\r\nOK\r\n", and answer("+CREG:
// 0,5") is "\r\n+CREG: 0,5\r\n\r\nOK\r\n". Replies without a final code, such as a prompt, are
// written out by hand in the tests.
std::string answer(const std::string& reply, const std::string& code = "OK") {
    return reply.empty() ? "\r\n" + code + "\r\n" : "\r\n" + reply + "\r\n\r\n" + code + "\r\n";
}

class RecordingListener : public ModemListener {
public:
    void onModemLine(const std::string& line) override { lines.push_back(line); }
    Lines lines;
};

// Joins the scripted modem, the manual clock and a temporary root for device files. The port
// mapping, path root and configuration are shared by the whole process, so TearDown has to put
// them back for later tests.
class ModemTest : public ::testing::Test {
protected:
    // Table tests call this again for each case, on top of the call the framework makes. It
    // restores the port path, device node and clock hook, but not the peer's scripts, its received
    // list or the clock.
    void SetUp() override {
        ASSERT_TRUE(peer.ok());
        setComDevicePath(kModemPort, peer.path());
        platform::setWindowsPathRoot(dir.path());
        std::filesystem::create_directories(dir.file("dev"));
        // An ordinary empty file stands for the device node, since open() looks for its presence;
        // the traffic itself goes over the pseudo-terminal path set above.
        std::ofstream(dir.file("dev/ttyACM0")) << "";
        // This hook is what makes the peer answer: without it no command would ever be read from
        // the line.
        clock->onSleep = [this] { peer.pump(); };
        ConfigManager::getInstance()->setModemInitSleep(0);
    }
    void TearDown() override {
        setComDevicePath(kModemPort, "");
        platform::setWindowsPathRoot("");
        auto config = ConfigManager::getInstance();
        config->setModemApn("");
        config->setModemPin("");
        config->setModemInitSleep(0);
    }

    std::shared_ptr<Modem> modem() { return std::make_shared<Modem>(kModemPort, kModemBaudRate, clock); }
    // A modem opened on the line, with the scripted answers to the opening dialogue.
    std::shared_ptr<Modem> openedModem() {
        peer.on("AT", {answer("")});
        peer.on("AT+CFUN=1", {answer("")});
        auto m = modem();
        EXPECT_EQ(m->open(true), 1);
        // Drops the opening dialogue, so tests can compare received with just the commands sent
        // afterwards. The two scripts stay in force.
        peer.received.clear();
        return m;
    }

    test::TempDir dir;
    ScriptedModem peer;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
};

TEST_F(ModemTest, OpenWaitsForTheModemAndSwitchesTheRadioOn) {
    test::LogCapture log;
    auto m = openedModem();
    EXPECT_TRUE(m->isOpen());
    EXPECT_TRUE(log.has(logDEBUG, "Opening Modem at port 24"));
    EXPECT_TRUE(log.has(logDEBUG, "Modem connected"));
    EXPECT_TRUE(log.has(logDEBUG, "COM SEND: AT+CFUN=1"));

    // close clears the open flag and releases the port.
    m->close();
    EXPECT_FALSE(m->isOpen());
    unsigned char byte;
    EXPECT_EQ(comRead(kModemPort, &byte, 1), -1);
}

TEST_F(ModemTest, ReleasingTheModemClosesItsPort) {
    // The temporary pointer dies at the end of this statement, so the destructor has run before
    // the read below, without any call to close().
    openedModem();  // the only reference goes at once
    unsigned char byte;
    EXPECT_EQ(comRead(kModemPort, &byte, 1), -1);
}

TEST_F(ModemTest, OpenFailures) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string errorLine;  // "" for none
        long long minElapsedMs;
        std::size_t minSent;
    };
    // The last two values of a case are lower bounds: manual milliseconds spent, and lines the
    // peer must have received. The 3 for the refused radio covers one "AT" for each wait and the
    // radio command itself.
    const Case cases[] = {
        {"no device node", [&] { std::filesystem::remove(dir.file("dev/ttyACM0")); }, "ERROR: ttyACM0 not detected",
         10000, 0},
        {"port cannot be opened", [&] { setComDevicePath(kModemPort, dir.file("no-such-tty")); },
         "Can not open COMPORT 24", 0, 0},
        // Each of the two waits gives up after its 10 s, trying "AT" all along.
        {"no answer to AT", [] {}, "", 20000, 10},
        {"radio refused",
         [&] {
             peer.on("AT", {answer("")});
             peer.on("AT+CFUN=1", {answer("", "ERROR")});
         },
         "Can not activate Modem", 0, 3},
    };
    for (const auto& c : cases) {
        SetUp();
        peer.received.clear();
        // Removes the "AT" script so that a case starts with a silent modem and adds only the
        // answers it needs.
        peer.on("AT", {});
        c.arrange();
        test::LogCapture log;
        const long long start = clock->elapsedMs();
        {
            auto m = modem();
            EXPECT_EQ(m->open(true), 0) << c.what;
        }
        // Each logged error must be the expected one. The 9 skips "] ERROR: ", and the captured
        // line ends in a newline. Where errorLine is empty, an error with any text fails the
        // comparison.
        for (const auto& line : log.lines())
            if (line.find("] ERROR: ") != std::string::npos) {
                EXPECT_EQ(line.substr(line.find("] ERROR: ") + 9), c.errorLine + "\n") << c.what;
            }
        if (!c.errorLine.empty()) {
            EXPECT_TRUE(log.has(logERROR, c.errorLine)) << c.what;
        }
        EXPECT_GE(clock->elapsedMs() - start, c.minElapsedMs) << c.what;
        EXPECT_GE(peer.received.size(), c.minSent) << c.what;
        TearDown();
    }
}

TEST_F(ModemTest, ReceiverSeparatesEchoUnsolicitedLinesRepliesAndFinalCodes) {
    auto m = openedModem();
    RecordingListener first, second;
    const int a = Modem::addListener(&first);
    const int b = Modem::addListener(&second);
    // Listeners are registered on the class, not on one modem, and the slot numbers rise in order
    // of registration.
    ASSERT_LT(a, b);

    struct Case {
        std::string command;
        std::string before;  // unsolicited text before the echo
        std::string answer;
        int result;
        std::string reply;
    };
    const Case cases[] = {
        {"AT+CSQ", "\r\nRING\r\n", answer("+CSQ: 17,99"), Modem::kResultOk, "+CSQ: 17,99"},
        {"ATD*99#", "", "\r\nNO CARRIER\r\n", Modem::kResultNoCarrier, ""},
        {"AT+COPS?", "", answer("", "ERROR"), Modem::kResultError, ""},
        {"AT+CPIN?", "", "\r\n+CME ERROR: 10\r\n", Modem::kResultError, ""},
        {"AT+CGMI", "", answer("Vendor\r\nModel X"), Modem::kResultOk, "Vendor\r\nModel X"},
    };
    for (const auto& c : cases) {
        peer.on(c.command, {c.answer});
        peer.unsolicited(c.before);
        m->sendCommand(c.command);
        // The marker shows that waitResponse writes the reply even when there is none: it must
        // become empty for NO CARRIER and for errors.
        std::string reply = "unchanged";
        EXPECT_EQ(m->waitResponse(1000, &reply), c.result) << c.command;
        EXPECT_EQ(reply, c.reply) << c.command;
    }
    // One line from five commands: only the text ahead of the echo reaches the listeners, while
    // echoes, replies and final codes do not.
    EXPECT_EQ(first.lines, Lines{"RING"});
    EXPECT_EQ(second.lines, Lines{"RING"});
    EXPECT_EQ(Modem::removeListener(&first), a);
    EXPECT_EQ(Modem::removeListener(&second), b);

    // A command nobody answers: -1 after its time.
    const long long start = clock->elapsedMs();
    m->sendCommand("AT+SILENT");
    EXPECT_EQ(m->waitResponse(1000), -1);
    EXPECT_GE(clock->elapsedMs() - start, 1000);

    // A wait for the prompt (">") ends with it, or at its time without one.
    m->sendCommand("AT+SILENT");
    EXPECT_EQ(m->waitPrompt(1000), -1);
    // The prompt has no line end after it, so the wait must recognise ">" without a complete line.
    peer.on("AT+CMGS=5", {"\r\n>"});
    m->sendCommand("AT+CMGS=5");
    EXPECT_EQ(m->waitPrompt(1000), 1);
}

TEST_F(ModemTest, ListenerTableHasTenSlots) {
    RecordingListener listeners[Modem::kListenerSlots + 1];
    for (int i = 0; i < Modem::kListenerSlots; ++i) EXPECT_EQ(Modem::addListener(&listeners[i]), i);
    // With all slots taken, the slot count itself is returned, one past the last valid index.
    // Removing a listener that is not in the table gives the same value.
    EXPECT_EQ(Modem::addListener(&listeners[Modem::kListenerSlots]), Modem::kListenerSlots);
    EXPECT_EQ(Modem::removeListener(&listeners[Modem::kListenerSlots]), Modem::kListenerSlots);
    EXPECT_EQ(Modem::removeListener(&listeners[3]), 3);
    // The freed slot 3 is used again, so an index is not tied to one listener for good.
    EXPECT_EQ(Modem::addListener(&listeners[Modem::kListenerSlots]), 3);
    // The table outlives the test and would keep pointers to these local objects, so all of them
    // are taken out before the function ends.
    for (auto& l : listeners) Modem::removeListener(&l);
    EXPECT_EQ(Modem::addListener(&listeners[0]), 0);
    Modem::removeListener(&listeners[0]);
}

TEST_F(ModemTest, RegistrationSequences) {
    // The spaces belong to the expected command: the peer looks up whole lines by exact text, so a
    // difference of one blank would leave it unanswered.
    const std::string apnLine = "AT + CGDCONT = 1, \"IP\", \"internet\"";
    const Lines dataLines = {apnLine, "AT+CGATT=1", "AT*ENAP=1,1"};
    auto join = [](std::initializer_list<Lines> parts) {
        Lines all;
        for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    // Each case scripts the SIM and network answers and lists every command expected in return. A
    // query that is repeated appears once per attempt, as with "0,2" followed by "0,5", which
    // gives two AT+CREG? lines.
    struct Case {
        const char* what;
        std::string pin;
        Lines cpin;  // answers to AT+CPIN?
        Lines creg;  // answers to AT+CREG?
        int state;
        Lines sent;
    };
    const Case cases[] = {
        {"ready, roaming", "", {answer("+CPIN: READY")}, {answer("+CREG: 0,5")}, GSM::kRegistered,
         join({{"AT+CPIN?", "AT+CREG?"}, dataLines})},
        {"home network", "", {answer("+CPIN: READY")}, {answer("+CREG: 0,1")}, GSM::kRegistered,
         join({{"AT+CPIN?", "AT+CREG?"}, dataLines})},
        {"PIN asked and given", "1234", {answer("+CPIN: SIM PIN")}, {answer("+CREG: 0,1")}, GSM::kRegistered,
         join({{"AT+CPIN?", "AT+CPIN=\"1234\"", "AT+CREG?"}, dataLines})},
        {"PIN asked, none configured", "", {answer("+CPIN: SIM PIN")}, {}, GSM::kFailed, {"AT+CPIN?"}},
        {"PIN query refused once", "", {answer("", "ERROR"), answer("+CPIN: READY")}, {answer("+CREG: 0,5")},
         GSM::kRegistered, join({{"AT+CPIN?", "AT+CPIN?", "AT+CREG?"}, dataLines})},
        {"searching, then roaming", "", {answer("+CPIN: READY")}, {answer("+CREG: 0,2"), answer("+CREG: 0,5")},
         GSM::kRegistered, join({{"AT+CPIN?", "AT+CREG?", "AT+CREG?"}, dataLines})},
        {"registration denied", "", {answer("+CPIN: READY")}, {answer("+CREG: 0,3")}, GSM::kFailed,
         {"AT+CPIN?", "AT+CREG?"}},
        {"unexpected SIM state", "", {answer("+CPIN: SIM PUK")}, {}, GSM::kFailed, {"AT+CPIN?"}},
        {"short registration reply", "", {answer("+CPIN: READY")}, {answer("+CR")}, GSM::kFailed,
         {"AT+CPIN?", "AT+CREG?"}},
    };
    for (const auto& c : cases) {
        SetUp();
        auto m = openedModem();
        peer.on("AT+CPIN?", c.cpin);
        // An empty list leaves the script of an earlier case in place. That does no harm because
        // such cases must stop before this query, which the comparison of sent lines checks.
        if (!c.creg.empty()) peer.on("AT+CREG?", c.creg);
        peer.on("AT+CPIN=\"1234\"", {answer("")});
        peer.on(apnLine, {answer("")});
        peer.on("AT+CGATT=1", {answer("")});
        peer.on("AT*ENAP=1,1", {answer("")});
        test::LogCapture log;
        GSM gsm(m, "internet");
        // The true makes connect() run the sequence to its end and return the final state; with
        // false it returns at once and step() has to drive it.
        EXPECT_EQ(gsm.connect(c.pin, 0, true), c.state) << c.what;
        EXPECT_EQ(gsm.getState(), c.state) << c.what;
        // Compares order and number too, so a failed case also proves that no data command
        // followed the failure.
        EXPECT_EQ(peer.received, c.sent) << c.what;
        // Checked in every case; where a PIN is set, the masked form must appear in its place.
        for (const auto& line : log.messages()) EXPECT_EQ(line.find("1234"), std::string::npos) << line;
        if (!c.pin.empty()) {
            EXPECT_TRUE(log.has(logDEBUG, "COM SEND: AT+CPIN=\"****\"")) << c.what;
        }
        TearDown();
    }
}

TEST_F(ModemTest, StepByStepTheSearchingStateShowsAndTheQueryRepeats) {
    auto m = openedModem();
    peer.on("AT+CPIN?", {answer("+CPIN: READY")});
    peer.on("AT+CREG?", {answer("+CREG: 0,2"), answer("+CREG: 0,5")});
    GSM gsm(m, "internet");
    EXPECT_EQ(gsm.connect("", 0, false), 0);
    EXPECT_EQ(gsm.getState(), GSM::kRunning);
    auto stepUntil = [&](const std::function<bool()>& done) {
        // Bounded at 1000 steps of 100 ms, or 100 s of manual time, so a sequence that stalls
        // fails the test rather than hanging it. The sleep also lets the peer answer; a non-zero
        // step means the sequence has ended.
        for (int i = 0; i < 1000 && !done(); ++i) {
            if (gsm.step() != 0) break;
            clock->sleep(std::chrono::milliseconds(100));
        }
        return done();
    };
    ASSERT_TRUE(stepUntil([&] { return gsm.getState() == GSM::kSearching; }));
    // A single AT+CREG? at this point shows that the searching state is visible between the two
    // queries, not just after the second.
    EXPECT_EQ(peer.received, (Lines{"AT+CPIN?", "AT+CREG?"}));
    ASSERT_TRUE(stepUntil([&] { return gsm.getState() == GSM::kRegistered; }));
    EXPECT_EQ(peer.received, (Lines{"AT+CPIN?", "AT+CREG?", "AT+CREG?"}));

    // A failed sequence stays ended.
    GSM idle(modem(), "internet");
    EXPECT_EQ(idle.connect("", 0, true), GSM::kFailed);  // modem not open
    EXPECT_EQ(idle.step(), 2);
}

TEST_F(ModemTest, ConnectEndsAtItsTimeOutWhenTheNetworkNeverComes) {
    struct Case {
        const char* what;
        Lines cpin;
        Lines creg;
        int timeoutMs;
        long long limitMs;
    };
    // A time-out of 0 selects the default limit. The last answer of each list repeats, so these
    // networks never change their mind.
    const Case cases[] = {
        {"never registered, no time-out set", {answer("+CPIN: READY")}, {answer("+CREG: 0,0")}, 0,
         GSM::kDefaultConnectLimitMs},
        {"always searching", {answer("+CPIN: READY")}, {answer("+CREG: 0,2")}, 30000, 30000},
        {"SIM missing", {"\r\n+CME ERROR: 10\r\n"}, {}, 0, GSM::kDefaultConnectLimitMs},
    };
    for (const auto& c : cases) {
        SetUp();
        auto m = openedModem();
        peer.on("AT+CPIN?", c.cpin);
        if (!c.creg.empty()) peer.on("AT+CREG?", c.creg);
        GSM gsm(m, "internet");
        gsm.setTimeout(c.timeoutMs);
        const long long start = clock->elapsedMs();
        EXPECT_EQ(gsm.connect("", 0, true), GSM::kFailed) << c.what;
        const long long took = clock->elapsedMs() - start;
        EXPECT_GE(took, c.limitMs) << c.what;
        // Allows 10 s beyond the limit: for the 30000 ms case, any time from 30000 up to 39999
        // passes.
        EXPECT_LT(took, c.limitMs + 10000) << c.what;
        // More than two lines means at least one query was repeated, so the time was not spent in
        // one long wait.
        EXPECT_GT(peer.received.size(), 2u) << c.what;  // it kept asking
        TearDown();
    }
}

TEST_F(ModemTest, PinAndApnThatWouldBreakTheCommandLineAreRefused) {
    struct Case {
        std::string pin;
        std::string apn;
    };
    const Case cases[] = {
        {"12\"34", "internet"},
        {"1234\r\nATD112;", "internet"},
        {"12a4", "internet"},
        {"", "inter\"net"},
        {"", "internet\r\nAT+CFUN=0"},
        {"", ""},
    };
    // One open modem serves all cases and received is never cleared, so a single command from any
    // of them would make each later check fail.
    auto m = openedModem();
    for (const auto& c : cases) {
        test::LogCapture log;
        GSM gsm(m, c.apn);
        EXPECT_EQ(gsm.connect(c.pin, 0, true), GSM::kFailed);
        EXPECT_TRUE(peer.received.empty());
        for (const auto& line : log.messages()) {
            // An empty PIN has to be left out, because find("") matches at position 0 of every
            // line.
            if (!c.pin.empty()) {
                EXPECT_EQ(line.find(c.pin), std::string::npos) << line;
            }
        }
    }
    EXPECT_FALSE(m->setApn("a\"b"));
    EXPECT_TRUE(peer.received.empty());
}

TEST_F(ModemTest, PowerOffAfterRegistrationAndIsRegistered) {
    auto m = openedModem();
    peer.on("AT+CPIN?", {answer("+CPIN: READY")});
    // One answer per query: connect() uses the first, and the two isRegistered() calls use the
    // second and third. The change from 1 to 3 thus shows that isRegistered() asks the modem each
    // time and does not rely on the stored state.
    peer.on("AT+CREG?", {answer("+CREG: 0,1"), answer("+CREG: 0,1"), answer("+CREG: 0,3")});
    peer.on("AT+CPWROFF", {answer("")});
    GSM gsm(m, "internet");
    ASSERT_EQ(gsm.connect("", 0, true), GSM::kRegistered);
    EXPECT_TRUE(gsm.isRegistered());
    EXPECT_FALSE(gsm.isRegistered());
    EXPECT_TRUE(gsm.powerOff());
    EXPECT_EQ(gsm.getState(), GSM::kClosed);
    EXPECT_EQ(peer.received.back(), "AT+CPWROFF");
    EXPECT_FALSE(m->isOpen());
}

TEST_F(ModemTest, ConnectModemUsesTheSettings) {
    auto config = ConfigManager::getInstance();
    {
        test::LogCapture log;
        // Handing in the manual clock keeps the waits inside connectModem off real time and lets
        // the peer answer during them.
        SystemManager().connectModem(clock);  // no APN: nothing at all
        EXPECT_EQ(log.size(), 0u);
        EXPECT_TRUE(peer.received.empty());
    }
    {
        config->setModemApn("internet\r\nAT+CFUN=0");  // refused before it is logged or opened
        test::LogCapture log;
        SystemManager().connectModem(clock);
        EXPECT_FALSE(log.contains("CFUN"));
        EXPECT_FALSE(log.contains("Opening"));
        EXPECT_TRUE(peer.received.empty());
    }
    {
        config->setModemApn("internet");
        // Without the node, open() fails after its wait, so this block reaches the failure message
        // without any modem dialogue.
        std::filesystem::remove(dir.file("dev/ttyACM0"));
        test::LogCapture log;
        SystemManager().connectModem(clock);
        EXPECT_TRUE(log.has(logDEBUG, "Opening MODEM with APN internet"));
        EXPECT_TRUE(log.has(logDEBUG, "ERROR Open MODEM"));
    }
    std::ofstream(dir.file("dev/ttyACM0")) << "";
    config->setModemPin("4321");
    peer.on("AT", {answer("")});
    peer.on("AT+CFUN=1", {answer("")});
    peer.on("AT+CPIN?", {answer("+CPIN: SIM PIN")});
    peer.on("AT+CPIN=\"4321\"", {answer("")});
    peer.on("AT+CREG?", {answer("+CREG: 0,5")});
    for (const char* line : {"AT + CGDCONT = 1, \"IP\", \"internet\"", "AT+CGATT=1", "AT*ENAP=1,1"})
        peer.on(line, {answer("")});
    test::LogCapture log;
    SystemManager().connectModem(clock);
    // The last of the data commands arrives only when PIN entry, registration and the APN line
    // have all gone through.
    EXPECT_EQ(peer.received.back(), "AT*ENAP=1,1");
    EXPECT_FALSE(log.contains("ERROR Open MODEM"));
    EXPECT_FALSE(log.contains("4321"));
    // The modem is released when connectModem returns, and its port with it.
    unsigned char byte;
    EXPECT_EQ(comRead(kModemPort, &byte, 1), -1);
}

}  // namespace
}  // namespace vexo
