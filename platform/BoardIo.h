#pragma once
// The eight digital inputs and eight digital outputs of the gateway board: two
// eight-byte images shared by the process (one atomic byte per line, 0 off, else on)
// and a small driver that fills the input image from the hardware and applies the
// output image to it.
//
// Backends:
//  - Linux GPIO character device through libgpiod. Deployment settings (environment,
//    e.g. the service unit's EnvironmentFile=):
//      VEXO_BOARD_GPIO_CHIP     chip name, path or number ("gpiochip0", "/dev/gpiochip0")
//      VEXO_BOARD_GPIO_INPUTS   up to eight line numbers, input 0 first ("0,1,2,3,4,5,6,7")
//      VEXO_BOARD_GPIO_OUTPUTS  up to eight line numbers, output 0 first
//      VEXO_BOARD_GPIO_ACTIVE_LOW  1 when a line reads low while its signal is on
//  - without a chip setting, no hardware: the images stay zero (the device says so in
//    one INFO line);
//  - a fake for tests, set by hand or, in a whole process, read from the file named by
//    VEXO_BOARD_FAKE_INPUTS (eight characters '0'/'1', input 0 first).
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct gpiod_chip;

namespace vexo::platform::board {

inline constexpr int kLines = 8;

struct BoardImages {
    std::array<std::atomic<uint8_t>, kLines> inputs{};
    std::array<std::atomic<uint8_t>, kLines> outputs{};
};

// The images of this process.
BoardImages& processImages();

class BoardDriver {
public:
    virtual ~BoardDriver() = default;
    // Prepares the hardware; false and the reason when it cannot be used, in which
    // case the images stay as they are. This layer logs nothing: the device does.
    virtual bool open(std::string& reason) = 0;
    virtual void close() {}
    // False for the stand-in used when the deployment configured no board lines (the
    // device then reports the reason as information, not as an error).
    virtual bool configured() const { return true; }
    // Copies the hardware's inputs into images.inputs; false (reason set) on failure.
    virtual bool fillInputs(BoardImages& images, std::string& reason) = 0;
    // Drives the hardware's outputs from images.outputs; false (reason set) on failure.
    virtual bool applyOutputs(const BoardImages& images, std::string& reason) = 0;
    // Waits until an input may have changed or `timeout` has passed, whichever comes
    // first (a driver without change events just sleeps). True when woken by a change.
    // interrupt() ends a wait at once, and every later one until resume().
    virtual bool waitForInputs(std::chrono::milliseconds timeout);
    virtual void interrupt();
    void resume();

protected:
    bool interruptedLocked() const { return interrupted_; }
    std::mutex waitMutex_;
    std::condition_variable waitCv_;

private:
    bool interrupted_ = false;  // guarded by waitMutex_
};

struct GpioSettings {
    std::string chip;
    std::vector<unsigned> inputs;   // line numbers, input 0 first
    std::vector<unsigned> outputs;  // line numbers, output 0 first
    bool activeLow = false;
};
// Reads the settings from their texts; nullopt and the reason when a list is not at
// most eight non-negative line numbers separated by commas. An empty chip gives
// settings with an empty chip (no hardware).
std::optional<GpioSettings> parseGpioSettings(const std::string& chip, const std::string& inputs,
                                              const std::string& outputs, const std::string& activeLow,
                                              std::string& error);

class GpiodBoardDriver : public BoardDriver {
public:
    explicit GpiodBoardDriver(GpioSettings settings);
    ~GpiodBoardDriver() override;
    bool open(std::string& reason) override;
    void close() override;
    bool fillInputs(BoardImages& images, std::string& reason) override;
    bool applyOutputs(const BoardImages& images, std::string& reason) override;
    // Waits for an edge on any input line (the lines are requested with edge events).
    bool waitForInputs(std::chrono::milliseconds timeout) override;

private:
    struct Lines;
    GpioSettings settings_;
    gpiod_chip* chip_ = nullptr;
    std::unique_ptr<Lines> lines_;
};

// No hardware: open() gives false with the reason; the images are left alone.
// `configured`: the deployment asked for lines but its settings were refused.
class NullBoardDriver : public BoardDriver {
public:
    explicit NullBoardDriver(std::string why, bool configured = false)
        : why_(std::move(why)), configured_(configured) {}
    bool open(std::string& reason) override {
        reason = why_;
        return false;
    }
    bool configured() const override { return configured_; }
    bool fillInputs(BoardImages&, std::string&) override { return true; }
    bool applyOutputs(const BoardImages&, std::string&) override { return true; }

private:
    std::string why_;
    bool configured_;
};

// Test driver: inputs set by hand (or read from a file), outputs recorded.
class FakeBoardDriver : public BoardDriver {
public:
    FakeBoardDriver() = default;
    // Inputs come from the file (re-read when it changes).
    explicit FakeBoardDriver(std::string inputsFile) : inputsFile_(std::move(inputsFile)) {}

    bool open(std::string&) override { return true; }
    bool fillInputs(BoardImages& images, std::string& reason) override;
    bool applyOutputs(const BoardImages& images, std::string& reason) override;
    // Woken by setInput/setInputs; with an inputs file, the file is looked at every 5 ms.
    bool waitForInputs(std::chrono::milliseconds timeout) override;

    void setInput(int line, bool on);
    void setInputs(const std::array<uint8_t, kLines>& values);
    std::array<uint8_t, kLines> appliedOutputs() const;
    int applyCount() const;
    int fillCount() const;

private:
    // Reads the inputs file when it changed; true when it did.
    bool loadFileLocked();
    void noteChange();
    mutable std::mutex mutex_;
    uint64_t changes_ = 0;  // counts setInput/setInputs and file changes (waitMutex_)
    std::array<uint8_t, kLines> inputs_{};
    std::array<uint8_t, kLines> outputs_{};
    int applied_ = 0;
    int filled_ = 0;
    std::string inputsFile_;
    int64_t fileStamp_ = -1;
};

// The driver the deployment configured (see the settings above).
std::unique_ptr<BoardDriver> boardDriverFromEnvironment();

}  // namespace vexo::platform::board
