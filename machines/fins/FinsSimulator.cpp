/*
 * Plays the PLC's end of FINS/TCP on a real socket, with the word areas held in memory. start()
 * binds the port and launches one thread in serve(), which polls the connections and passes
 * received bytes to handle(); that cuts them into packets and lets answerFrame() carry out the
 * memory commands. setBehaviour() makes the answers fail in chosen ways. The areas, node numbers
 * and behaviour are shared with the calling threads under mutex_.
 */
#include "machines/fins/FinsSimulator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "machines/fins/FinsProtocol.h"

namespace vexo::fins {

namespace {

// `n` may be less than the size of `bytes`, which is how half an answer is sent. MSG_NOSIGNAL
// turns a closed peer into an error return instead of a SIGPIPE.
bool sendAll(int fd, const std::vector<uint8_t>& bytes, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t k = ::send(fd, bytes.data() + done, n - done, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        done += static_cast<size_t>(k);
    }
    return true;
}

// The sizes have to agree with those of parseAddress(): setWords() checks its range against the
// parser's size but writes into a vector of this one. 0 marks a code that is not served.
uint32_t areaWords(uint8_t code) {
    switch (code) {
        case 0xB0: return 6144;
        case 0xB1: return 512;
        case 0xB2: return 1536;
        case 0xB3: return 960;
        case 0x82: return 32768;
        default: return (code >= 0xA0 && code <= 0xAC) ? 32768 : 0;
    }
}

}  // namespace

Simulator::~Simulator() { stop(); }

// Port 0 lets the system choose; the port really bound is returned. Only numeric addresses are
// taken, others throw. Words stored earlier survive a restart, as neither start() nor stop()
// clears the areas.
int Simulator::start(int port, const std::string& bindAddress) {
    stop();
    sockaddr_storage addr{};
    socklen_t addrLen = 0;
    int family = AF_INET;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    if (inet_pton(AF_INET, bindAddress.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        addrLen = sizeof *v4;
    } else if (inet_pton(AF_INET6, bindAddress.c_str(), &v6->sin6_addr) == 1) {
        family = AF_INET6;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        addrLen = sizeof *v6;
    } else {
        throw std::runtime_error("FINS simulator: not a numeric address: " + bindAddress);
    }
    listenFd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), addrLen) != 0 ||
        ::listen(listenFd_, 16) != 0) {
        int err = errno;
        if (listenFd_ >= 0) ::close(listenFd_);
        listenFd_ = -1;
        throw std::runtime_error("FINS simulator: cannot listen on port " + std::to_string(port) + ": " +
                                 std::to_string(err));
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &len);
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    if (::pipe2(wakePipe_, O_CLOEXEC) != 0) throw std::runtime_error("FINS simulator: pipe failed");
    // Set before the thread starts, as serve() would otherwise find it false and end at once.
    running_ = true;
    thread_ = std::thread([this] { serve(); });
    return port_;
}

void Simulator::stop() {
    if (thread_.joinable()) {
        // The flag is cleared before the byte is written, so that the poll it wakes, which has no
        // time-out, is followed by a test that sees it. The descriptors are closed after the join
        // because the thread uses them until then.
        running_ = false;
        char b = 1;
        (void)!::write(wakePipe_[1], &b, 1);
        thread_.join();
    }
    for (int& fd : wakePipe_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
}

// Both values change under one lock, so answerFrame() cannot pair a new behaviour with an old end
// code.
void Simulator::setBehaviour(Behaviour b, uint16_t endCode) {
    std::lock_guard<std::mutex> lock(mutex_);
    behaviour_ = b;
    endCode_ = endCode;
}

// Frames still addressed to the old node after a change get end code 0x0105.
void Simulator::setNode(uint8_t node) {
    std::lock_guard<std::mutex> lock(mutex_);
    node_ = node;
}

// Takes no lock itself: the caller has to hold mutex_. An area is created full of zeros on first
// use.
std::vector<uint16_t>& Simulator::area(uint8_t code) {
    auto& a = areas_[code];
    if (a.empty()) a.assign(areaWords(code), 0);
    return a;
}

void Simulator::setWords(const std::string& start, const std::vector<uint16_t>& words) {
    std::string why;
    auto address = parseAddress(start, &why);
    if (!address || checkRange(*address, words.size(), &why) != kOk) throw std::invalid_argument(why);
    std::lock_guard<std::mutex> lock(mutex_);
    auto& a = area(address->areaCode);
    for (size_t i = 0; i < words.size(); ++i) a[address->word + i] = words[i];
}

std::vector<uint16_t> Simulator::words(const std::string& start, size_t count) const {
    std::string why;
    auto address = parseAddress(start, &why);
    if (!address || checkRange(*address, count, &why) != kOk) throw std::invalid_argument(why);
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = areas_.find(address->areaCode);
    // An area not used yet reads as zeros, the same as area() would create, without adding it in a
    // const method.
    if (it == areas_.end()) return std::vector<uint16_t>(count, 0);
    return std::vector<uint16_t>(it->second.begin() + address->word, it->second.begin() + address->word + count);
}

void Simulator::serve() {
    std::vector<Connection> conns;
    while (running_) {
        std::vector<pollfd> fds;
        fds.push_back({wakePipe_[0], POLLIN, 0});
        fds.push_back({listenFd_, POLLIN, 0});
        for (auto& c : conns) fds.push_back({c.fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
        if (!running_) break;
        std::vector<Connection> kept;
        // Entry i + 2 belongs to conns[i], since the pipe and the listening socket come first. New
        // connections are added only after this loop, which keeps the two lists in step.
        for (size_t i = 0; i + 2 < fds.size(); ++i) {
            Connection& c = conns[i];
            bool keep = true;
            if (fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) {
                uint8_t buf[4096];
                ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    keep = false;
                } else {
                    c.in.insert(c.in.end(), buf, buf + n);
                    keep = handle(c);
                }
            }
            if (keep)
                kept.push_back(std::move(c));
            else
                ::close(c.fd);
        }
        conns = std::move(kept);
        if (fds[1].revents & POLLIN) {
            int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                ++connections_;
                conns.push_back({fd, 0, {}});
            }
        }
    }
    for (auto& c : conns) ::close(c.fd);
}

bool Simulator::handle(Connection& c) {
    Behaviour behaviour;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        behaviour = behaviour_;
    }
    // Even the handshake goes unanswered while the connection stays open, so a waiting client runs
    // into its time-out.
    if (behaviour == Behaviour::Mute) {
        c.in.clear();
        return true;
    }
    // TCP keeps no packet borders: one read may bring several packets or part of one. An
    // incomplete packet stays in c.in for the next call.
    while (c.in.size() >= kTcpHeaderSize) {
        TcpHeader header;
        if (parseTcpHeader(c.in.data(), header) != kOk) {
            // The header fails for its magic or its length, so a good magic means error 2 and a
            // bad one error 1. The connection is then closed, as the start of the next packet is
            // unknown.
            uint32_t error = (c.in[0] == 'F' && c.in[1] == 'I' && c.in[2] == 'N' && c.in[3] == 'S') ? 2 : 1;
            sendAll(c.fd, tcpPacket(kCmdFrameError, error, {}), kTcpHeaderSize);
            return false;
        }
        // A length of 12 makes 20 bytes in all, 16 of header and 4 of `data`.
        size_t total = 8 + header.length;
        if (c.in.size() < total) return true;
        std::vector<uint8_t> data(c.in.begin() + kTcpHeaderSize, c.in.begin() + static_cast<long>(total));
        c.in.erase(c.in.begin(), c.in.begin() + static_cast<long>(total));

        std::vector<uint8_t> answer;
        if (header.command == kCmdNodeRequest && data.size() == 4) {
            uint8_t node;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // A request of 0 is given the next number from the counter, which goes back to 2
                // after 0xFD; any other number is granted as asked.
                c.clientNode = data[3] != 0 ? data[3] : nextClientNode_++;
                if (nextClientNode_ == 0 || nextClientNode_ >= 0xFE) nextClientNode_ = 2;
                node = node_;
            }
            std::vector<uint8_t> nodes;
            putU32(nodes, c.clientNode);
            putU32(nodes, node);
            answer = tcpPacket(kCmdNodeAnswer, 0, nodes);
        } else if (header.command == kCmdFrame && data.size() >= kFrameHeaderSize + 2) {
            ++frames_;
            if (behaviour == Behaviour::Silent) continue;
            answer = tcpPacket(kCmdFrame, 0, answerFrame(c, data.data(), data.size()));
            // The answer to a two-word read has 16 + 18 = 34 bytes, so 17 go out before the close.
            if (behaviour == Behaviour::CloseMidFrame) {
                sendAll(c.fd, answer, answer.size() / 2);
                return false;
            }
        } else {
            answer = tcpPacket(kCmdFrameError, 3, {});
        }
        if (!sendAll(c.fd, answer, answer.size())) return false;
    }
    return true;
}

std::vector<uint8_t> Simulator::answerFrame(Connection& c, const uint8_t* frame, size_t n) {
    FrameHeader request = getFrameHeader(frame);
    uint8_t mrc = frame[kFrameHeaderSize], src = frame[kFrameHeaderSize + 1];
    std::vector<uint8_t> out;
    putFrameHeader(out, replyHeader(request));
    out.push_back(mrc);
    out.push_back(src);
    const uint8_t* params = frame + kFrameHeaderSize + 2;
    size_t paramLen = n - kFrameHeaderSize - 2;

    // Held until the return, so the node check and the whole transfer see one state of the areas.
    std::lock_guard<std::mutex> lock(mutex_);
    uint16_t end = 0;
    std::vector<uint8_t> data;
    if (behaviour_ == Behaviour::EndCode) {
        // A forced end code comes before all checks, and the command is not carried out.
        end = endCode_;
    } else if (request.da1 != node_ || request.sa1 != c.clientNode) {
        end = 0x0105;  // node address range error: the frame is not for us
    } else if (mrc != 0x01 || (src != 0x01 && src != 0x02)) {
        end = 0x0401;
    } else if (paramLen < 6) {
        end = 0x1002;
    } else {
        uint8_t code = params[0];
        uint32_t word = getU16(params + 1);
        uint32_t count = getU16(params + 4);
        uint32_t size = areaWords(code);
        bool write = src == 0x02;
        if (size == 0) {
            end = 0x1101;
        } else if (params[3] != 0) {
            end = 0x1103;  // bit access is not served
        } else if (count == 0 || word + count > size) {
            // Both values come from 16-bit fields, so their 32-bit sum cannot wrap. In an area of
            // 512 words, word 510 with count 3 gives 513 and is refused.
            end = 0x1103;
        } else if (write && paramLen != 6 + 2 * count) {
            end = 0x1003;
        } else {
            auto& a = area(code);
            if (write) {
                ++writes_;
                for (uint32_t i = 0; i < count; ++i) a[word + i] = getU16(params + 6 + 2 * i);
            } else {
                for (uint32_t i = 0; i < count; ++i) putU16(data, a[word + i]);
            }
        }
    }
    // Errors and writes leave `data` empty, so their frame ends here at 14 bytes.
    putU16(out, end);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

}  // namespace vexo::fins
