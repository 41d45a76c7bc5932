/*
 * Carries digital inputs and outputs between the process-wide images and a board driver chosen
 * from environment variables. One driver works real lines through libgpiod, another keeps its
 * inputs in memory or reads them from a file. A caller opens the driver, waits for an input
 * change, then fills the input image and applies the output image. The waits share the base
 * class's mutex, condition variable and interrupted flag, and an interrupt stays in force until
 * resume() is called.
 */
#include "platform/BoardIo.h"

#include <gpiod.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace vexo::platform::board {

// With no inputs to watch, this is a sleep that interrupt() can cut short, so the result is false
// either way. If the flag is already set, it returns at once.
bool BoardDriver::waitForInputs(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(waitMutex_);
    waitCv_.wait_for(lock, timeout, [this] { return interrupted_; });
    return false;
}

void BoardDriver::interrupt() {
    {
        std::lock_guard<std::mutex> lock(waitMutex_);
        // The flag is set under the mutex so that a waiter cannot miss it between testing the flag
        // and going to sleep.
        interrupted_ = true;
    }
    waitCv_.notify_all();
}

// Until this is called, waits that begin after an interrupt return without sleeping.
void BoardDriver::resume() {
    std::lock_guard<std::mutex> lock(waitMutex_);
    interrupted_ = false;
}

BoardImages& processImages() {
    // Built on first use, which the language makes thread-safe, and shared by the whole process.
    static BoardImages images;
    return images;
}

// ---------------------------------------------------------------- settings

namespace {
// "4, 17" gives {4, 17} and an empty text gives an empty list, which is valid. "4,,5" is refused
// for its empty word, but a trailing comma as in "4," passes because the loop ends there. After a
// failure `out` may hold the numbers that came before the bad word.
bool parseLines(const std::string& text, std::vector<unsigned>& out, std::string& error, const char* what) {
    out.clear();
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(',', pos);
        if (end == std::string::npos) end = text.size();
        std::string word = text.substr(pos, end - pos);
        size_t a = word.find_first_not_of(" \t");
        size_t b = word.find_last_not_of(" \t");
        word = a == std::string::npos ? std::string() : word.substr(a, b - a + 1);
        // Six digits at most keep the number well within an unsigned, and the digit test also
        // refuses signs.
        if (word.empty() || word.size() > 6 || word.find_first_not_of("0123456789") != std::string::npos) {
            error = std::string(what) + " is not a list of line numbers: \"" + text + "\"";
            return false;
        }
        out.push_back(static_cast<unsigned>(std::strtoul(word.c_str(), nullptr, 10)));
        pos = end + 1;
    }
    // fillInputs and applyOutputs use arrays of kLines values indexed by position in these lists,
    // so a longer list would overrun them.
    if (out.size() > static_cast<size_t>(kLines)) {
        error = std::string(what) + " names more than eight lines";
        return false;
    }
    return true;
}
std::string envText(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}
}  // namespace

std::optional<GpioSettings> parseGpioSettings(const std::string& chip, const std::string& inputs,
                                              const std::string& outputs, const std::string& activeLow,
                                              std::string& error) {
    // The chip name is not checked here and may be empty; the caller decides what that means. Only
    // the exact text "1" selects active low, so "true" leaves it off.
    GpioSettings s;
    s.chip = chip;
    if (!parseLines(inputs, s.inputs, error, "VEXO_BOARD_GPIO_INPUTS")) return std::nullopt;
    if (!parseLines(outputs, s.outputs, error, "VEXO_BOARD_GPIO_OUTPUTS")) return std::nullopt;
    s.activeLow = activeLow == "1";
    return s;
}

// ---------------------------------------------------------------- libgpiod

struct GpiodBoardDriver::Lines {
    gpiod_line_bulk inputs;
    gpiod_line_bulk outputs;
    // These flags tell close() which bulks hold requested lines. A bulk whose flag is false may
    // never have been filled in and must not be used.
    bool inputsRequested = false;
    bool outputsRequested = false;
};

GpiodBoardDriver::GpiodBoardDriver(GpioSettings settings) : settings_(std::move(settings)) {}

GpiodBoardDriver::~GpiodBoardDriver() { close(); }

// Starts by closing, so it can be called again to reopen. After a failure nothing stays open and
// `reason` says which step failed.
bool GpiodBoardDriver::open(std::string& reason) {
    close();
    chip_ = ::gpiod_chip_open_lookup(settings_.chip.c_str());
    if (!chip_) {
        reason = "GPIO chip \"" + settings_.chip + "\" cannot be opened (" + std::strerror(errno) + ")";
        return false;
    }
    lines_ = std::make_unique<Lines>();
    int flags = settings_.activeLow ? GPIOD_LINE_REQUEST_FLAG_ACTIVE_LOW : 0;
    // An empty list succeeds but leaves `requested` false, and fillInputs or applyOutputs then
    // returns true without touching the hardware.
    auto request = [&](const std::vector<unsigned>& numbers, gpiod_line_bulk& bulk, bool output,
                       bool& requested) -> bool {
        if (numbers.empty()) return true;
        // The library takes a non-const pointer to the offsets, hence the copy.
        std::vector<unsigned> offsets = numbers;
        if (::gpiod_chip_get_lines(chip_, offsets.data(), static_cast<unsigned>(offsets.size()), &bulk) != 0) {
            reason = std::string("GPIO ") + (output ? "output" : "input") + " lines not found on \"" +
                     settings_.chip + "\" (" + std::strerror(errno) + ")";
            return false;
        }
        int rc;
        if (output) {
            // Outputs start at logical 0, the inactive state, which is the high level when the
            // lines are active low.
            std::vector<int> zeros(offsets.size(), 0);
            rc = ::gpiod_line_request_bulk_output_flags(&bulk, "vexo", flags, zeros.data());
        } else {
            // Edge events let the device sleep until an input changes.
            rc = ::gpiod_line_request_bulk_both_edges_events_flags(&bulk, "vexo", flags);
        }
        if (rc != 0) {
            reason = std::string("GPIO ") + (output ? "output" : "input") + " lines of \"" + settings_.chip +
                     "\" cannot be requested (" + std::strerror(errno) + ")";
            return false;
        }
        requested = true;
        return true;
    };
    // If the outputs fail after the inputs were requested, close() gives the inputs back.
    if (!request(settings_.inputs, lines_->inputs, false, lines_->inputsRequested) ||
        !request(settings_.outputs, lines_->outputs, true, lines_->outputsRequested)) {
        close();
        return false;
    }
    return true;
}

// Lines are released before the chip is closed, because closing the chip frees the line objects
// the bulks point to. Calling it twice is harmless, as the pointers are reset.
void GpiodBoardDriver::close() {
    if (lines_) {
        if (lines_->inputsRequested) ::gpiod_line_release_bulk(&lines_->inputs);
        if (lines_->outputsRequested) ::gpiod_line_release_bulk(&lines_->outputs);
        lines_.reset();
    }
    if (chip_) {
        ::gpiod_chip_close(chip_);
        chip_ = nullptr;
    }
}

bool GpiodBoardDriver::fillInputs(BoardImages& images, std::string& reason) {
    if (!lines_ || !lines_->inputsRequested) return true;
    int values[kLines] = {};
    if (::gpiod_line_get_value_bulk(&lines_->inputs, values) != 0) {
        reason = std::string("GPIO inputs cannot be read (") + std::strerror(errno) + ")";
        return false;
    }
    for (size_t k = 0; k < settings_.inputs.size(); ++k) images.inputs[k].store(values[k] ? 1 : 0);
    return true;
}

// True means an edge was seen. False can come well before the requested timeout, since one call
// waits on the lines for 50 ms at most, so the caller has to wait in a loop.
bool GpiodBoardDriver::waitForInputs(std::chrono::milliseconds timeout) {
    if (!lines_ || !lines_->inputsRequested) return BoardDriver::waitForInputs(timeout);
    // The line wait cannot be interrupted: short slices keep a stop prompt.
    timeout = std::min(timeout, std::chrono::milliseconds(50));
    {
        // The mutex is freed before the line wait, so an interrupt arriving during that wait is
        // noticed by the next call.
        std::lock_guard<std::mutex> lock(waitMutex_);
        if (interruptedLocked()) return false;
    }
    timespec ts{};
    // 50 ms becomes 0 s and 50,000,000 ns.
    ts.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    ts.tv_nsec = static_cast<long>((timeout.count() % 1000) * 1000000);
    gpiod_line_bulk events;
    int rc = ::gpiod_line_event_wait_bulk(&lines_->inputs, &ts, &events);
    if (rc < 0) {
        // A wait that fails must not turn into a busy loop.
        return BoardDriver::waitForInputs(timeout);
    }
    if (rc == 0) return false;
    // Take the events off the lines; the values are read by fillInputs.
    for (unsigned i = 0; i < gpiod_line_bulk_num_lines(&events); ++i) {
        // One event is read per signalled line; if more are queued, the next wait returns at once.
        gpiod_line_event event;
        ::gpiod_line_event_read(gpiod_line_bulk_get_line(&events, i), &event);
    }
    return true;
}

// Like the inputs, outputs go by position in the settings. The lines are set together in one call.
bool GpiodBoardDriver::applyOutputs(const BoardImages& images, std::string& reason) {
    if (!lines_ || !lines_->outputsRequested) return true;
    int values[kLines] = {};
    for (size_t k = 0; k < settings_.outputs.size(); ++k) values[k] = images.outputs[k].load() ? 1 : 0;
    if (::gpiod_line_set_value_bulk(&lines_->outputs, values) != 0) {
        reason = std::string("GPIO outputs cannot be set (") + std::strerror(errno) + ")";
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- fake

bool FakeBoardDriver::loadFileLocked() {
    // The caller holds mutex_. True means new values were taken from the file; a missing file
    // keeps the previous inputs.
    struct stat st {};
    if (::stat(inputsFile_.c_str(), &st) != 0) return false;
    // The size is added to the modification time so that a rewrite within the same clock tick can
    // still show if the length differs.
    int64_t stamp = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec + st.st_size;
    if (stamp == fileStamp_) return false;
    std::ifstream in(inputsFile_);
    std::string text;
    std::getline(in, text);
    if (text.size() < static_cast<size_t>(kLines)) return false;  // a half-written file: next look
    // The stamp is stored only once the line is long enough, so a short file is read again on the
    // next call.
    fileStamp_ = stamp;
    // "10100000" turns on inputs 0 and 2. A character other than '1' counts as 0, and characters
    // past kLines are ignored.
    for (int k = 0; k < kLines; ++k) inputs_[k] = text[k] == '1' ? 1 : 0;
    return true;
}

bool FakeBoardDriver::fillInputs(BoardImages& images, std::string&) {
    std::lock_guard<std::mutex> lock(mutex_);
    // New file content is picked up here even without a wait. Its stamp is then known, so a later
    // wait does not report that same content as a change.
    if (!inputsFile_.empty()) loadFileLocked();
    for (int k = 0; k < kLines; ++k) images.inputs[k].store(inputs_[k]);
    filled_++;
    return true;
}

bool FakeBoardDriver::applyOutputs(const BoardImages& images, std::string&) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int k = 0; k < kLines; ++k) outputs_[k] = images.outputs[k].load();
    applied_++;
    return true;
}

// A line number out of range changes no input but still wakes the waiters.
void FakeBoardDriver::setInput(int line, bool on) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (line >= 0 && line < kLines) inputs_[line] = on ? 1 : 0;
    }
    noteChange();
}

void FakeBoardDriver::setInputs(const std::array<uint8_t, kLines>& values) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        inputs_ = values;
    }
    noteChange();
}

// A counter rather than a flag lets several waiters each compare with the value they saw on entry,
// with nothing to reset. It takes waitMutex_, so the caller must not hold that mutex; holding
// mutex_ is fine, and no code may take the two in the opposite order.
void FakeBoardDriver::noteChange() {
    {
        std::lock_guard<std::mutex> lock(waitMutex_);
        ++changes_;
    }
    waitCv_.notify_all();
}

// Only changes noted after entry make this return true; fillInputs still delivers earlier ones.
bool FakeBoardDriver::waitForInputs(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    uint64_t seen;
    {
        std::lock_guard<std::mutex> lock(waitMutex_);
        seen = changes_;
    }
    for (;;) {
        // The file is looked at before waitMutex_ is taken, because noteChange() locks that mutex
        // itself and would deadlock. It also means that a timeout of 0 still checks the file once.
        if (!inputsFile_.empty()) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (loadFileLocked()) noteChange();
        }
        std::unique_lock<std::mutex> lock(waitMutex_);
        // Tested before the interrupt, so a change that arrives together with a stop is still
        // reported.
        if (changes_ != seen) return true;
        if (interruptedLocked()) return false;
        auto now = std::chrono::steady_clock::now();
        if (now >= until) return false;
        // An inputs file gives no notice of a change: it is looked at every 5 ms.
        auto step = inputsFile_.empty() ? until : std::min(until, now + std::chrono::milliseconds(5));
        waitCv_.wait_until(lock, step, [&] { return changes_ != seen || interruptedLocked(); });
    }
}

std::array<uint8_t, kLines> FakeBoardDriver::appliedOutputs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return outputs_;
}

int FakeBoardDriver::fillCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return filled_;
}

int FakeBoardDriver::applyCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return applied_;
}

// ---------------------------------------------------------------- choice

std::unique_ptr<BoardDriver> boardDriverFromEnvironment() {
    // A fake inputs file takes precedence over whatever GPIO settings are present.
    std::string fakeFile = envText("VEXO_BOARD_FAKE_INPUTS");
    if (!fakeFile.empty()) return std::make_unique<FakeBoardDriver>(fakeFile);
    std::string error;
    // The lists are parsed before the chip name is tested, so a malformed list is reported even
    // when no chip is named.
    auto settings = parseGpioSettings(envText("VEXO_BOARD_GPIO_CHIP"), envText("VEXO_BOARD_GPIO_INPUTS"),
                                      envText("VEXO_BOARD_GPIO_OUTPUTS"), envText("VEXO_BOARD_GPIO_ACTIVE_LOW"),
                                      error);
    if (!settings) return std::make_unique<NullBoardDriver>("board GPIO settings refused: " + error, true);
    if (settings->chip.empty())
        return std::make_unique<NullBoardDriver>(
            "no GPIO chip configured (VEXO_BOARD_GPIO_CHIP): the digital inputs read 0 and the outputs "
            "drive nothing");
    // Nothing has been opened yet: the chip and its lines are claimed when the caller calls
    // open().
    return std::make_unique<GpiodBoardDriver>(std::move(*settings));
}

}  // namespace vexo::platform::board
