#pragma once
// The TCP client of one Zebra label printer speaking ZPL host commands: host status
// "~HS" (a two-line reply, each line STX fields ETX CR LF), start "~PS", stop "~PP",
// buffer reset "ZPL ~JA" and raw label texts. The status word has 9 bits, all
// alarms of severity 2 with the bit number as code.
#include "printers/LabelPrinter.h"

namespace vexo {

class ZebraPrinter : public LabelPrinter {
public:
    ZebraPrinter(std::string ip, int port, asio::io_context& io, bool simulated);

    std::string statusRequestCommand() const override { return "~HS"; }
    std::string cancelCommand() const override { return "ZPL ~JA"; }
    std::string startCommand() const override { return "~PS"; }
    std::string stopCommand() const override { return "~PP"; }

    void parseStatusResponse(const std::string& reply) override;

    // A reply is complete with its second line (two CR LF).
    std::size_t frameLength(const std::string& buffered) const override;

protected:
    const std::vector<AlarmBit>& alarmTable() const override;
    bool sendEmptyLabel() override;
};

}  // namespace vexo
