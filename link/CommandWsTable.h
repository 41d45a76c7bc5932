#pragma once
// The forty command words. Position 4 is "AUTH " followed by the gateway's serial
// number at the moment the table is built, so a changed serial number reaches
// every command created after the change.
#include <array>
#include <cstddef>
#include <string>

namespace vexo {

class CommandWsTable {
public:
    static constexpr std::size_t SIZE = 40;
    // Reads the serial number through ConfigManager.
    CommandWsTable();
    explicit CommandWsTable(const std::string& serialNumber);

    const std::string& operator[](std::size_t position) const { return words_.at(position); }
    const std::string& word(std::size_t position) const { return words_.at(position); }
    // Position of the word (exact, case-sensitive comparison), or -1.
    int find(const std::string& word) const;

private:
    std::array<std::string, SIZE> words_;
};

}  // namespace vexo
