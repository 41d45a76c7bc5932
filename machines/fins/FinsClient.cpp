/*
 * Reads and writes PLC words over FINS/TCP on a non-blocking socket, with a time limit on each
 * exchange. connect opens the socket and learns both node addresses, which nextHeader then puts
 * into every request. readWords and writeWords check the range, split it into chunks and pass each
 * through transact, which sends one packet and waits for one answer. Transport and framing errors
 * close the connection through fail, so later requests return kNotConnected until the next
 * connect. The code takes no lock of its own, so calls on one client must not overlap.
 */
#include "machines/fins/FinsClient.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vexo::fins {

namespace {

using SteadyClock = std::chrono::steady_clock;

// poll takes a negative timeout as waiting without limit, so a deadline already past has to become
// 0, which only checks the socket and returns.
int remainingMs(SteadyClock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

Client::~Client() { disconnect(); }

void Client::disconnect() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// For errors that leave the position in the byte stream unknown: a late answer could otherwise be
// taken for the answer to the next request.
int Client::fail(int status) {
    disconnect();
    return status;
}

std::string Client::describe(int status) const {
    std::string text = errorText(status);
    // detail_ and sysErrno_ can still hold text or a code from an earlier failure, so each is
    // added only for the statuses it belongs to.
    if (!detail_.empty() && (status == kBadAddress || status == kAddressRange || status == kNoWords))
        return text + " (" + detail_ + ")";
    if (sysErrno_ != 0 && (status == kConnectFailed || status == kSendFailed || status == kReceiveFailed))
        return text + ": " + std::strerror(sysErrno_);
    return text;
}

int Client::connect(const std::string& host, uint16_t port, const ClientOptions& options) {
    disconnect();
    options_ = options;
    sysErrno_ = 0;
    detail_.clear();

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || !found) return kResolveFailed;

    // All addresses of the host share this one deadline. With a limit of 2 s, a first address that
    // refuses after 300 ms leaves 1.7 s to the others. The name lookup above is not covered by it.
    auto deadline = SteadyClock::now() + options_.connectTimeout;
    int status = kConnectFailed;
    for (addrinfo* ai = found; ai && fd_ < 0; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            sysErrno_ = errno;
            continue;
        }
        int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int ready = ::poll(&p, 1, remainingMs(deadline));
            if (ready <= 0) {
                sysErrno_ = ready == 0 ? ETIMEDOUT : errno;
                ::close(fd);
                status = ready == 0 ? kTimeout : kConnectFailed;
                continue;
            }
            // A writable socket only means that the attempt is over; SO_ERROR tells how it ended.
            // The result goes into rc and errno so that the check below handles immediate and
            // delayed failures alike.
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            rc = err == 0 ? 0 : -1;
            errno = err;
        }
        if (rc != 0) {
            sysErrno_ = errno;
            ::close(fd);
            status = kConnectFailed;
            continue;
        }
        // Requests are small and each waits for its answer, so they are sent at once instead of
        // being held back to be merged.
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fd_ = fd;
    }
    freeaddrinfo(found);
    if (fd_ < 0) return status;

    // Node address handshake: our node (0 asks the PLC to assign one); the answer
    // carries the node it gave us and its own.
    std::vector<uint8_t> node;
    putU32(node, options_.localNode);
    int rc = sendAll(tcpPacket(kCmdNodeRequest, 0, node));
    if (rc != kOk) return fail(rc);
    TcpHeader header;
    std::vector<uint8_t> data;
    rc = receivePacket(header, data);
    if (rc != kOk) return fail(rc);
    // The PLC's error code is capped, so the status lies at most 4095 above kTcpError: code 3
    // gives kTcpError + 3, code 0x12345 gives kTcpError + 4095.
    if (header.error != 0) return fail(kTcpError + static_cast<int>(std::min<uint32_t>(header.error, 0xFFF)));
    if (header.command != kCmdNodeAnswer || data.size() != 8) return fail(kBadReply);
    // Both nodes arrive as 32-bit numbers, high byte first, so the low bytes are at 3 and 7: 00 00
    // 00 0A 00 00 00 01 gives our node 10 and the PLC's node 1.
    localNode_ = data[3];
    remoteNode_ = data[7];
    return kOk;
}

FrameHeader Client::nextHeader() {
    FrameHeader h;
    h.dna = options_.remoteNetwork;
    h.da1 = remoteNode_;
    h.da2 = options_.remoteUnit;
    h.sna = options_.localNetwork;
    h.sa1 = localNode_;
    h.sa2 = options_.localUnit;
    h.sid = ++sid_;
    return h;
}

int Client::sendAll(const std::vector<uint8_t>& bytes) {
    auto deadline = SteadyClock::now() + options_.responseTimeout;
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a connection closed by the peer into an error return; without it
        // SIGPIPE could end the process.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd_, POLLOUT, 0};
            int ready = ::poll(&p, 1, remainingMs(deadline));
            if (ready == 0) return kTimeout;
            // Either there is room again or a signal cut the wait short. The deadline stays as it
            // was, so repeated signals cannot prolong the send.
            if (ready > 0 || errno == EINTR) continue;
        } else if (n < 0 && errno == EINTR) {
            continue;
        }
        sysErrno_ = errno;
        return kSendFailed;
    }
    return kOk;
}

int Client::receiveExact(uint8_t* p, size_t n, SteadyClock::time_point deadline) {
    size_t done = 0;
    while (done < n) {
        // TCP keeps no packet borders: 100 bytes may arrive as 60 and 40. Reading comes first, and
        // poll is used only when nothing is waiting.
        ssize_t got = ::recv(fd_, p + done, n - done, 0);
        if (got > 0) {
            done += static_cast<size_t>(got);
            continue;
        }
        if (got == 0) return kPeerClosed;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            sysErrno_ = errno;
            return kReceiveFailed;
        }
        pollfd pf{fd_, POLLIN, 0};
        int ready = ::poll(&pf, 1, remainingMs(deadline));
        if (ready == 0) return kTimeout;
        if (ready < 0 && errno != EINTR) {
            sysErrno_ = errno;
            return kReceiveFailed;
        }
    }
    return kOk;
}

int Client::receivePacket(TcpHeader& header, std::vector<uint8_t>& data) {
    // Header and data share one deadline, so an answer that trickles in cannot stretch the
    // response time.
    auto deadline = SteadyClock::now() + options_.responseTimeout;
    uint8_t head[kTcpHeaderSize];
    int rc = receiveExact(head, sizeof head, deadline);
    if (rc != kOk) return rc;
    rc = parseTcpHeader(head, header);
    if (rc != kOk) return rc;
    // The length field also counts the command and error words of 4 bytes each: a length of 30
    // leaves 22 data bytes. The subtraction needs a length of at least 8.
    data.resize(header.length - 8);
    return data.empty() ? kOk : receiveExact(data.data(), data.size(), deadline);
}

int Client::transact(const std::vector<uint8_t>& frame, std::vector<uint8_t>& reply, FrameHeader& header) {
    // The header is read back from the frame because callers build it in a temporary; they need
    // it, service id included, to check the reply.
    header = getFrameHeader(frame.data());
    int rc = sendAll(tcpPacket(kCmdFrame, 0, frame));
    if (rc != kOk) return fail(rc);
    TcpHeader tcp;
    rc = receivePacket(tcp, reply);
    if (rc != kOk) return fail(rc);
    if (tcp.error != 0) return fail(kTcpError + static_cast<int>(std::min<uint32_t>(tcp.error, 0xFFF)));
    if (tcp.command != kCmdFrame) return fail(kBadReply);
    return kOk;
}

int Client::readWords(const std::string& start, std::vector<uint16_t>& out, size_t count) {
    detail_.clear();
    auto address = parseAddress(start, &detail_);
    if (!address) return kBadAddress;
    return readWords(*address, out, count);
}

int Client::readWords(const Address& address, std::vector<uint16_t>& out, size_t count) {
    // The whole range is checked before the first chunk goes out, so a bad range sends nothing at
    // all.
    int rc = checkRange(address, count, &detail_);
    if (rc != kOk) return rc;
    if (fd_ < 0) return kNotConnected;
    out.resize(count);
    std::vector<uint8_t>& reply = reply_;
    for (size_t done = 0; done < count;) {
        // A count 10 above kMaxWordsPerRequest takes two requests: a full one, then 10 words from
        // address.word + kMaxWordsPerRequest. If the second fails, out keeps its full size with
        // only the first chunk read.
        size_t n = std::min(kMaxWordsPerRequest, count - done);
        FrameHeader h;
        rc = transact(memoryAreaCommand(nextHeader(), false, address.areaCode,
                                        address.word + static_cast<uint32_t>(done), n),
                      reply, h);
        if (rc != kOk) return rc;
        rc = parseReadReply(reply.data(), reply.size(), h, out.data() + done, n);
        // An end code answers the request properly: the stream is still in step.
        if (rc != kOk) return rc >= kEndCode ? rc : fail(rc);
        done += n;
    }
    return kOk;
}

int Client::writeWords(const std::string& start, const std::vector<uint16_t>& words) {
    detail_.clear();
    auto address = parseAddress(start, &detail_);
    if (!address) return kBadAddress;
    return writeWords(*address, words.data(), words.size());
}

int Client::writeWords(const Address& address, const uint16_t* words, size_t count) {
    int rc = checkRange(address, count, &detail_);
    if (rc != kOk) return rc;
    if (fd_ < 0) return kNotConnected;
    std::vector<uint8_t>& reply = reply_;
    for (size_t done = 0; done < count;) {
        size_t n = std::min(kMaxWordsPerRequest, count - done);
        FrameHeader h;
        rc = transact(memoryAreaCommand(nextHeader(), true, address.areaCode,
                                        address.word + static_cast<uint32_t>(done), n, words + done),
                      reply, h);
        if (rc != kOk) return rc;
        const uint8_t* data = nullptr;
        size_t len = 0;
        rc = parseReply(reply.data(), reply.size(), h, 0x01, 0x02, &data, &len);
        // Chunks already acknowledged stay written in the PLC when a later one fails, so an error
        // here does not mean that nothing changed.
        if (rc != kOk) return rc >= kEndCode ? rc : fail(rc);
        done += n;
    }
    return kOk;
}

}  // namespace vexo::fins
