/*
 * Collects the pieces of one message in received_, checking the size before a piece is copied and
 * the UTF-8 afterwards. Once add returns Whole, the text stays here until take moves it out, which
 * must happen before the next message's first piece is added.
 */
#include "link/MessageJoiner.h"

#include "core/StringUtils.h"

namespace vexo {

MessageJoiner::Step MessageJoiner::refuse(std::string why) {
    reset();
    refusal_ = std::move(why);
    return Step::Refused;
}

MessageJoiner::Step MessageJoiner::add(const char* data, std::size_t len, std::size_t remaining,
                                       bool finalFragment, bool binary) {
    refusal_.clear();
    if (binary) return refuse("binary message refused");
    // Compared so that no sum can wrap: the announced rest may be any size.
    if (len > maxBytes_ || remaining > maxBytes_ - len ||
        received_.size() > maxBytes_ - len - remaining)
        return refuse("message larger than " + std::to_string(maxBytes_) + " bytes refused");
    if (len) received_.append(data, len);
    const bool whole = remaining == 0 && finalFragment;
    // Resumes where the last check stopped. A character split between two pieces leaves checked_
    // short of the end, which is accepted until the message is whole.
    checked_ = checkUtf8From(received_, checked_);
    if (checked_ == std::string::npos || (whole && checked_ != received_.size()))
        return refuse("text message that is not UTF-8 refused");
    return whole ? Step::Whole : Step::More;
}

std::string MessageJoiner::take() {
    std::string message;
    message.swap(received_);
    checked_ = 0;
    return message;
}

void MessageJoiner::reset() {
    received_.clear();
    received_.shrink_to_fit();
    checked_ = 0;
}

}  // namespace vexo
