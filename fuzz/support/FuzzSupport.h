#pragma once
// Shared by the fuzz programs. Each fuzz/<name>.cpp defines LLVMFuzzerTestOneInput and
// becomes the libFuzzer program fuzz_<name> (clang build, tools/fuzz.sh) and, in the
// ordinary test build, the replay program fuzzreplay_<name> that the test suite runs
// over the target's seeds and its kept crash inputs (fuzz/seeds.txt).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/Log.h"

namespace vexo::fuzz {

// Log lines cost far more than the code under test: they are off unless
// VEXO_FUZZ_LOG is set (then every level is written).
inline void quietLog() {
    static const bool done = [] {
        SetReportingLevel(std::getenv("VEXO_FUZZ_LOG") ? logDEBUG : -1);
        return true;
    }();
    (void)done;
}

inline std::string text(const std::uint8_t* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

// Reads structured values off the front of an input; past its end every value is 0
// and every text empty, so a target needs no length checks of its own.
class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    // A value of `count` bytes (at most 8), little-endian.
    std::uint64_t number(int count) {
        std::uint64_t value = 0;
        for (int i = 0; i < count; ++i) value |= static_cast<std::uint64_t>(byte()) << (8 * i);
        return value;
    }
    // Up to `max` bytes, as many as a leading length byte pair says.
    std::string text(std::size_t max) {
        std::size_t length = static_cast<std::size_t>(number(2)) % (max + 1);
        if (length > size_ - std::min(at_, size_)) length = size_ - std::min(at_, size_);
        std::string out(reinterpret_cast<const char*>(data_ + std::min(at_, size_)), length);
        at_ += length;
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

}  // namespace vexo::fuzz

// A property of the code under test that the input broke: reported like a crash.
#define FUZZ_CHECK(condition)                                                          \
    do {                                                                               \
        if (!(condition)) {                                                            \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__,      \
                         #condition);                                                  \
            std::abort();                                                              \
        }                                                                              \
    } while (0)
