#pragma once
// Joins the frames of one received WebSocket message and checks it as it grows: a
// message that is binary, longer than its limit, or a text that is not UTF-8 is
// refused as soon as that is known (the UTF-8 check runs piece by piece, so a bad
// byte near the start of a long message refuses it before the rest has arrived).
#include <cstddef>
#include <string>

namespace vexo {

class MessageJoiner {
public:
    enum class Step { More, Whole, Refused };

    explicit MessageJoiner(std::size_t maxBytes) : maxBytes_(maxBytes) {}

    // One received piece. `remaining` is what the library still announces of the
    // current frame; `finalFragment` tells whether that frame ends the message.
    // Whole: take() hands out the message. Refused: refusal() says why, and what
    // was received is dropped.
    Step add(const char* data, std::size_t len, std::size_t remaining, bool finalFragment,
             bool binary);
    std::string take();
    const std::string& refusal() const { return refusal_; }
    // Drops a message in the making (a new connection).
    void reset();

private:
    Step refuse(std::string why);

    std::size_t maxBytes_;
    std::string received_;
    std::size_t checked_ = 0;  // bytes of received_ known to be whole UTF-8 sequences
    std::string refusal_;
};

}  // namespace vexo
