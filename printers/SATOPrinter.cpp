/*
 * Supplies the SATO side of LabelPrinter: the alarm table, the framing of replies and the reading
 * of the status reply. frameLength cuts a reply at its ETX, parseStatusResponse takes the status
 * character and the quantity from it, and statusBits turns the character into a word whose bits
 * are the ones listed in alarmTable.
 */
#include "printers/SATOPrinter.h"

#include <cstring>
#include <stdexcept>

#include "core/StringUtils.h"

namespace vexo {

SATOPrinter::SATOPrinter(std::string ip, int port, asio::io_context& io, bool simulated)
    : LabelPrinter("SATO", {"SatoDevice", "sato_", "SATO"}, std::move(ip), port, io, simulated) {}

const std::vector<LabelPrinter::AlarmBit>& SATOPrinter::alarmTable() const {
    static const std::vector<AlarmBit> table = {
        {0, 300, 1, "Offline status"},
        {1, 301, 1, "Ribbon/Label near end"},
        {2, 302, 1, "Buffer near full"},
        {3, 303, 1, "Ribbon near end & buffer near full"},
        {4, 400, 2, "Buffer over"},
        {5, 401, 2, "Head open"},
        {6, 402, 2, "Paper end"},
        {7, 403, 2, "Ribbon end"},
        {8, 404, 2, "Media error"},
        {9, 405, 2, "Sensor error"},
        {10, 406, 2, "Head error"},
        {11, 407, 2, "Cover open"},
        {12, 408, 2, "Card error"},
        {13, 409, 2, "Other error"},
        {14, 410, 2, "RFID Tag error"},
        {15, 411, 2, "RFID protect error"},
    };
    return table;
}

uint32_t SATOPrinter::statusBits(char c) {
    // strchr also finds the terminating zero, so a '\0' status must be ruled out first.
    auto in = [c](const char* set) { return c != '\0' && std::strchr(set, c) != nullptr; };
    uint32_t word = 0;
    // Any character outside these four sets bit 0, errors included: 'A' gives 0, '1' gives 0x3,
    // and 'b' gives 0x21 (offline and head open).
    if (!in("AGMS")) word |= 1u << 0;
    if (in("1BHNT")) word |= 1u << 1;
    if (in("2CIOU")) word |= 1u << 2;
    if (in("3DJPV")) word |= 1u << 3;
    const char* severe = "abcdefghikop";
    // "a".."i" then "k", "o", "p": bits 4 to 15 in that order.
    for (int i = 0; severe[i] != '\0'; ++i)
        if (c == severe[i]) word |= 1u << (4 + i);
    return word;
}

std::size_t SATOPrinter::frameLength(const std::string& buffered) const {
    const std::size_t etx = buffered.find('\x03');
    return etx == std::string::npos ? 0 : etx + 1;
}

bool SATOPrinter::sendEmptyLabel() {
    // Nothing goes to the printer; the request is done.
    auto onDone = callbacks().onDone;
    if (onDone) onDone();
    return true;
}

void SATOPrinter::parseStatusResponse(const std::string& reply) {
    const std::size_t stx = reply.find('\x02');
    // After STX come two skipped characters, the status and six quantity digits, nine in all. A
    // shorter reply is dropped and applies nothing.
    if (stx == std::string::npos || reply.size() - stx - 1 < 9) return;
    try {
        const char status = reply[stx + 3];
        // Converted before applyStatus, so a quantity that throws is logged and applies no status.
        const int quantity = stringToInt(reply.substr(stx + 4, 6), "SATOPrinter::parseStatusResponse");
        applyStatus(statusBits(status), quantity);
    } catch (const std::exception& e) {
        logParsingError(e.what());
    }
}

}  // namespace vexo
