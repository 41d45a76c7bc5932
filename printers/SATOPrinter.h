#pragma once
// The TCP client of one SATO label printer driven by control bytes: status request
// ENQ (reply STX, two bytes, the status character, six digits of buffer quantity,
// ETX), buffer reset CAN, start ESC A ESC O L ESC Z, stop ESC A ESC @ ESC Z, and raw
// label texts. The status character sets 16 status bits.
#include "printers/LabelPrinter.h"

namespace vexo {

class SATOPrinter : public LabelPrinter {
public:
    SATOPrinter(std::string ip, int port, asio::io_context& io, bool simulated);

    std::string statusRequestCommand() const override { return "\x05"; }
    std::string cancelCommand() const override { return "\x18"; }
    std::string startCommand() const override { return "\x1b" "A" "\x1b" "OL" "\x1b" "Z"; }
    std::string stopCommand() const override { return "\x1b" "A" "\x1b" "@" "\x1b" "Z"; }

    void parseStatusResponse(const std::string& reply) override;

    // A reply is complete with its ETX.
    std::size_t frameLength(const std::string& buffered) const override;

    // The status bits that a status character sets.
    static uint32_t statusBits(char status);

protected:
    const std::vector<AlarmBit>& alarmTable() const override;
    bool sendEmptyLabel() override;
};

}  // namespace vexo
