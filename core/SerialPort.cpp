/*
 * Drives serial ports by number through termios, with one table entry per port holding its
 * descriptor. comOpen checks the settings, opens, locks and configures the device, and stores the
 * descriptor; the other calls look it up through fdOf and treat -1 as a closed port. comClose
 * empties the entry again. One mutex guards both the descriptors and the device path overrides; it
 * is not recursive, so code holding it must not call fdOf or comDevicePath.
 */
#include "core/SerialPort.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace vexo {

namespace {

// Port table: one descriptor per port number, guarded so that two threads opening
// ports at once cannot corrupt it.
std::mutex g_mutex;
// The number of initializers must equal kComPortCount. Entries left out would become 0, which is a
// valid descriptor, and the port would look open.
int g_fd[kComPortCount] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                           -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
std::string g_override[kComPortCount];

int fdOf(int port) {
    if (port < 0 || port >= kComPortCount) return -1;
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_fd[port];
}

// The speeds the gateway accepts. Linux has no constant for 128000 and 256000: those
// pass the check but then fail at set-up ("unable to set comport cfg settings").
speed_t speedConstant(int baud, bool& known) {
    // B0 alone cannot tell an unknown speed from one that is accepted but has no constant, so
    // known carries that difference.
    known = true;
    switch (baud) {
        case 110: return B110;
        case 300: return B300;
        case 600: return B600;
        case 1200: return B1200;
        case 2400: return B2400;
        case 4800: return B4800;
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 115200: return B115200;
        case 500000: return B500000;
        case 921600: return B921600;
        case 1000000: return B1000000;
        case 1500000: return B1500000;
        case 2000000: return B2000000;
        case 3000000: return B3000000;
        case 128000:
        case 256000: return B0;
        default: known = false; return B0;
    }
}

// A closed port or a device without modem lines gives 0, so the line queries built on this report
// "off" rather than an error.
int modemBits(int port) {
    int fd = fdOf(port), status = 0;
    if (fd < 0 || ::ioctl(fd, TIOCMGET, &status) != 0) return 0;
    return status;
}

void modemSet(int port, int bit, bool on) {
    int fd = fdOf(port);
    // TIOCMBIS and TIOCMBIC change just the given bit and leave the other modem lines as they are.
    if (fd >= 0) (void)::ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bit);
}

}  // namespace

std::string comDevicePath(int port) {
    if (port < 0 || port >= kComPortCount) return "";
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_override[port].empty()) return g_override[port];
    return "/dev/ttyS" + std::to_string(port);
}

void setComDevicePath(int port, const std::string& path) {
    if (port < 0 || port >= kComPortCount) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    // Takes effect at the next comOpen; a port that is already open keeps its descriptor.
    g_override[port] = path;
}

// Returns 0 on success and 1 on failure. Settings are checked before the device is touched. The
// mode is three characters for data bits, parity and stop bits: "7E2" gives CS7, PARENB and
// CSTOPB.
int comOpen(int port, int baudrate, const char* mode, int flowControl) {
    if (port < 0 || port >= kComPortCount) {
        std::printf("illegal comport number\n");
        return 1;
    }
    bool known = false;
    speed_t speed = speedConstant(baudrate, known);
    if (!known) {
        std::printf("invalid baudrate\n");
        return 1;
    }
    if (!mode || std::strlen(mode) != 3) {
        std::printf("invalid mode \"%s\"\n", mode ? mode : "");
        return 1;
    }
    // CLOCAL ignores the carrier line, so a cable without it still works, and CREAD turns the
    // receiver on.
    tcflag_t cflag = CLOCAL | CREAD;
    switch (mode[0]) {
        case '8': cflag |= CS8; break;
        case '7': cflag |= CS7; break;
        case '6': cflag |= CS6; break;
        case '5': cflag |= CS5; break;
        default: std::printf("invalid number of data-bits '%c'\n", mode[0]); return 1;
    }
    switch (mode[1]) {
        case 'N': case 'n': break;
        case 'E': case 'e': cflag |= PARENB; break;
        case 'O': case 'o': cflag |= PARENB | PARODD; break;
        default: std::printf("invalid parity '%c'\n", mode[1]); return 1;
    }
    switch (mode[2]) {
        case '1': break;
        case '2': cflag |= CSTOPB; break;
        default: std::printf("invalid number of stop bits '%c'\n", mode[2]); return 1;
    }
    if (flowControl) cflag |= CRTSCTS;

    const std::string path = comDevicePath(port);
    // O_NONBLOCK keeps open from waiting for a carrier and later reads from blocking; O_NOCTTY
    // stops the port from becoming the controlling terminal.
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // The lock belongs to this one open, so a second comOpen on the same device fails while the
    // first is in use, even within this process. Call comClose first.
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (fd >= 0) ::close(fd);
        std::printf("unable to open comport\n");
        return 1;
    }
    termios tio {};
    if (::tcgetattr(fd, &tio) != 0) {
        ::close(fd);
        std::printf("unable to set comport dcb settings\n");
        return 1;
    }
    ::cfmakeraw(&tio);
    // Must follow cfmakeraw, which sets its own character size and parity, and precede the speed
    // calls, because Linux keeps the speed in these same flags.
    tio.c_cflag = cflag;
    tio.c_cc[VMIN] = 0;  // reads return at once with whatever is waiting
    tio.c_cc[VTIME] = 0;
    if (speed == B0 || ::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0 ||
        ::tcsetattr(fd, TCSANOW, &tio) != 0) {
        ::close(fd);
        std::printf("unable to set comport cfg settings\n");
        return 1;
    }
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // A descriptor can still be here if the device path was changed while the port was open;
        // it is closed so that it does not leak.
        if (g_fd[port] >= 0) ::close(g_fd[port]);
        g_fd[port] = fd;
    }
    // The lock has been released by now, since modemSet takes it again through fdOf.
    modemSet(port, TIOCM_DTR, true);
    // RTS is raised by hand just without flow control; with CRTSCTS the driver works that line
    // itself.
    modemSet(port, TIOCM_RTS, !flowControl);
    return 0;
}

int comRead(int port, unsigned char* buffer, int size) {
    int fd = fdOf(port);
    if (fd < 0 || !buffer || size < 0) return -1;
    ssize_t n = ::read(fd, buffer, static_cast<std::size_t>(size));
    // 0 means nothing is waiting; -1 means a closed port, bad arguments or a real error.
    if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    return static_cast<int>(n);
}

int comWrite(int port, const unsigned char* buffer, int size) {
    int fd = fdOf(port);
    if (fd < 0 || !buffer || size < 0) return -1;
    // The descriptor does not block, so fewer bytes than asked may be taken, or none when the
    // output buffer is full. The caller has to send the rest.
    ssize_t n = ::write(fd, buffer, static_cast<std::size_t>(size));
    if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    return static_cast<int>(n);
}

// Here 0 means success and 1 failure, unlike comWrite, which returns a count.
int comWriteByte(int port, unsigned char byte) { return comWrite(port, &byte, 1) == 1 ? 0 : 1; }

void comWriteText(int port, const char* text) {
    if (!text) return;
    for (; *text; ++text) comWriteByte(port, static_cast<unsigned char>(*text));
}

void comClose(int port) {
    if (port < 0 || port >= kComPortCount) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    // Closing also gives up the lock taken in comOpen, so the device can be opened again.
    if (g_fd[port] >= 0) ::close(g_fd[port]);
    g_fd[port] = -1;
}

int comFindPort(const char* name) {
    if (!name) return -1;
    std::string n(name, strnlen(name, 16));
    for (int port = 0; port < kComPortCount; ++port) {
        // The whole name must match, so "COM10" gives 9 and is not mistaken for "COM1".
        if (n == "COM" + std::to_string(port + 1)) return port;
        // Compares the full name, because n holds at most its first 16 characters.
        if (n.rfind("/dev/", 0) == 0 && std::string(name) == comDevicePath(port)) return port;
    }
    return -1;
}

int comIsCtsOn(int port) { return (modemBits(port) & TIOCM_CTS) ? 1 : 0; }
int comIsDsrOn(int port) { return (modemBits(port) & TIOCM_DSR) ? 1 : 0; }
int comIsRingOn(int port) { return (modemBits(port) & TIOCM_RNG) ? 1 : 0; }
int comIsDcdOn(int port) { return (modemBits(port) & TIOCM_CAR) ? 1 : 0; }
void comSetDtr(int port) { modemSet(port, TIOCM_DTR, true); }
void comClearDtr(int port) { modemSet(port, TIOCM_DTR, false); }
void comSetRts(int port) { modemSet(port, TIOCM_RTS, true); }
void comClearRts(int port) { modemSet(port, TIOCM_RTS, false); }

void comFlushRx(int port) {
    int fd = fdOf(port);
    // Discards bytes that have arrived but were not read yet.
    if (fd >= 0) ::tcflush(fd, TCIFLUSH);
}
void comFlushTx(int port) {
    int fd = fdOf(port);
    // Discards bytes that were written but not yet sent.
    if (fd >= 0) ::tcflush(fd, TCOFLUSH);
}
void comFlushRxTx(int port) {
    comFlushRx(port);
    comFlushTx(port);
}

}  // namespace vexo
