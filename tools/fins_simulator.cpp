// A stand-in Omron PLC for trying a settings file without a PLC: serves the FINS/TCP
// word areas (D, CIO, W, H, A, EM banks) from memory until Ctrl+C.
//
//   fins_simulator [--bind 127.0.0.1] [--port 9600] [--node 1]
//                  [--set D100=4464,1,7]... [--count D200]...
//
// --set stores words from the address on; --count makes the word at the address go up
// by one every second, so a block that reads it changes. Point the FinsDevice of the
// settings file at the bind address and port (IP and PORT of its conn entry).
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "machines/fins/FinsSimulator.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;
void onSignal(int) { stopRequested = 1; }

int usage() {
    std::cerr << "usage: fins_simulator [--bind ADDRESS] [--port N] [--node N] [--set ADDR=V[,V...]]... "
                 "[--count ADDR]...\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string bind = "127.0.0.1";
    int port = 9600;
    int node = 1;
    std::vector<std::pair<std::string, std::vector<uint16_t>>> sets;
    std::vector<std::string> counters;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc) return usage();
        std::string value = argv[++i];
        if (arg == "--bind") {
            bind = value;
        } else if (arg == "--port") {
            port = std::atoi(value.c_str());
        } else if (arg == "--node") {
            node = std::atoi(value.c_str());
        } else if (arg == "--set") {
            auto eq = value.find('=');
            if (eq == std::string::npos) return usage();
            std::vector<uint16_t> words;
            size_t pos = eq + 1;
            while (pos <= value.size()) {
                size_t comma = value.find(',', pos);
                if (comma == std::string::npos) comma = value.size();
                words.push_back(static_cast<uint16_t>(std::strtoul(value.substr(pos, comma - pos).c_str(), nullptr, 0)));
                pos = comma + 1;
            }
            sets.emplace_back(value.substr(0, eq), words);
        } else if (arg == "--count") {
            counters.push_back(value);
        } else {
            return usage();
        }
    }

    vexo::fins::Simulator sim;
    try {
        sim.setNode(static_cast<uint8_t>(node));
        for (const auto& [address, words] : sets) sim.setWords(address, words);
        for (const auto& address : counters) sim.words(address, 1);  // refuses a bad address now
        port = sim.start(port, bind);
    } catch (const std::exception& e) {
        std::cerr << "fins_simulator: " << e.what() << "\n";
        return 1;
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::cout << "FINS simulator on " << bind << ":" << port << ", node " << node << " (Ctrl+C ends it)"
              << std::endl;
    long lastFrames = 0;
    while (!stopRequested) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        for (const auto& address : counters)
            sim.setWords(address, {static_cast<uint16_t>(sim.words(address, 1)[0] + 1)});
        if (sim.frames() != lastFrames) {
            lastFrames = sim.frames();
            std::cout << "connections " << sim.connections() << ", frames " << lastFrames << ", writes "
                      << sim.writeFrames() << std::endl;
        }
    }
    sim.stop();
    return 0;
}
