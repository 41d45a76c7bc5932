/*
 * Reads the printer's two-line host status and turns it into one alarm word and a label quantity.
 * Bytes gathered from the connection are first cut by frameLength, which waits for two CR LF
 * pairs; parseStatusResponse then strips the framing, splits both lines at commas and builds the
 * word through kBitSources. The position of an entry in that table is the bit number that
 * alarmTable describes, so the two tables must stay in the same order.
 */
#include "printers/ZebraPrinter.h"

#include <stdexcept>

#include "core/StringUtils.h"

namespace vexo {

namespace {

// Where each status bit is read: line (1 or 2) and piece of that line.
struct BitSource {
    int line;
    std::size_t piece;
};
constexpr BitSource kBitSources[] = {{1, 1}, {1, 2}, {1, 5}, {1, 7}, {1, 9}, {1, 10}, {1, 11}, {2, 2}, {2, 3}};

}  // namespace

ZebraPrinter::ZebraPrinter(std::string ip, int port, asio::io_context& io, bool simulated)
    : LabelPrinter("ZEBRA", {"ZebraDevice", "zebra_", "ZEBRA"}, std::move(ip), port, io, simulated) {}

const std::vector<LabelPrinter::AlarmBit>& ZebraPrinter::alarmTable() const {
    static const std::vector<AlarmBit> table = {
        {0, 0, 2, "Paper out error"},
        {1, 1, 2, "Pause error"},
        {2, 2, 2, "Buffer full error"},
        {3, 3, 2, "Partial format in progress"},
        {4, 4, 2, "Corrupt RAM error"},
        {5, 5, 2, "Under temperature error"},
        {6, 6, 2, "Over temperature error"},
        {7, 7, 2, "Head up error"},
        {8, 8, 2, "Ribbon out error"},
    };
    return table;
}

std::size_t ZebraPrinter::frameLength(const std::string& buffered) const {
    const std::size_t first = buffered.find("\r\n");
    if (first == std::string::npos) return 0;
    // Searching from first + 2 skips the pair already found. For "A\r\nB\r\nC" the pairs are at 1
    // and 4 and the result is 6, which leaves "C" for the next reply; 0 means the reply is not
    // complete yet.
    const std::size_t second = buffered.find("\r\n", first + 2);
    return second == std::string::npos ? 0 : second + 2;
}

bool ZebraPrinter::sendEmptyLabel() {
    // Nothing to print: refused, and the connection stays.
    logError("Error writing data to socket ZEBRA...");
    return false;
}

void ZebraPrinter::parseStatusResponse(const std::string& reply) {
    try {
        if (reply.empty()) throw std::runtime_error("empty reply");
        // Each line: STX, fields, ETX, CR, LF; the STX and the last three are dropped.
        const std::size_t lf1 = reply.find('\n');
        // With STX "a,b" ETX CR LF the LF is at 6, so 3 characters from index 1 give "a,b". An LF
        // before index 3 would make the unsigned length wrap.
        std::string line1 = (lf1 == std::string::npos || lf1 < 3) ? reply.substr(1) : reply.substr(1, lf1 - 3);
        std::string line2;
        if (lf1 == std::string::npos) {
            line2 = line1;
        } else {
            if (lf1 + 1 >= reply.size()) throw std::runtime_error("the reply ends after its first line");
            const std::size_t lf2 = reply.find('\n', lf1 + 1);
            const std::size_t from = lf1 + 2;
            // The length below is lf2 - lf1 - 4, so an LF closer than that would wrap it too.
            if (lf2 == std::string::npos || lf2 <= lf1 + 3) {
                line2 = from <= reply.size() ? reply.substr(from) : std::string();
            } else {
                line2 = reply.substr(from, lf2 - 2 - from);
            }
        }
        const auto pieces1 = split(line1, ",");
        const auto pieces2 = split(line2, ",");
        if (pieces1.size() < 12 || pieces2.size() < 9)
            throw std::runtime_error("too few fields (" + std::to_string(pieces1.size()) + " and " +
                                     std::to_string(pieces2.size()) + ")");
        const int quantity = stringToInt(pieces2[8], "");
        uint32_t word = 0;
        for (std::size_t bit = 0; bit < std::size(kBitSources); ++bit) {
            const auto& pieces = kBitSources[bit].line == 1 ? pieces1 : pieces2;
            if (stringToInt(pieces[kBitSources[bit].piece], "") == 1) word |= 1u << bit;
        }
        // Reached only when every field was read; an exception above skips it, so a bad reply
        // applies no status.
        applyStatus(word, quantity);
    } catch (const std::exception& e) {
        logParsingError(e.what());
    }
}

}  // namespace vexo
