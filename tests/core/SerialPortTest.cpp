/*
 * Drives the serial-port functions and judges them by return code, by the text they print to
 * standard output and by the bytes that cross a pseudo-terminal. Ports are numbered from 0, and a
 * table that outlives a single test maps a port to its device path. A test redirects one port with
 * setComDevicePath, opens it, and sets the entry again before it ends, so ports 5 and 7 do not
 * carry a path into another test.
 */
#include "core/SerialPort.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

namespace vexo {
namespace {

TEST(SerialPort, OpenChecksArgumentsFirst) {
    struct Case { int port; int baud; const char* mode; const char* message; };
    // Each row has one bad argument, so the printed message shows which check refused it. A mode
    // that is not exactly three characters long is refused as a whole, while a three-character
    // mode is refused for its one wrong character.
    const Case cases[] = {
        {32, 9600, "8N1", "illegal comport number\n"},
        {-1, 9600, "8N1", "illegal comport number\n"},
        {0, 14400, "8N1", "invalid baudrate\n"},
        {0, 9600, "8N", "invalid mode \"8N\"\n"},
        {0, 9600, "8N1 ", "invalid mode \"8N1 \"\n"},
        {0, 9600, "9N1", "invalid number of data-bits '9'\n"},
        {0, 9600, "8X1", "invalid parity 'X'\n"},
        {0, 9600, "8N3", "invalid number of stop bits '3'\n"},
    };
    for (const Case& c : cases) {
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(comOpen(c.port, c.baud, c.mode, 1), 1);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.message) << c.mode;
    }
}

TEST(SerialPort, FindPortByName) {
    // COM names count from 1 and port numbers from 0, so COM32 is port 31, the last one, and COM33
    // gives -1. The match is case-sensitive.
    EXPECT_EQ(comFindPort("COM1"), 0);
    EXPECT_EQ(comFindPort("COM32"), 31);
    EXPECT_EQ(comFindPort("COM33"), -1);
    EXPECT_EQ(comFindPort("com1"), -1);
    EXPECT_EQ(comDevicePath(2), "/dev/ttyS2");
    EXPECT_EQ(comFindPort("/dev/ttyS2"), 2);
}

// A pseudo-terminal stands in for the modem: what the gateway writes arrives at the
// other side and what that side writes is read without waiting.
TEST(SerialPort, ReadsAndWritesThroughAPseudoTerminal) {
    int master = -1, slave = -1;
    char name[256];
    // The test keeps its own slave descriptor open to the end, so closing the port does not hang
    // up the terminal on the master side.
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    setComDevicePath(5, name);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(comOpen(5, 115200, "8n1", 0), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(comFindPort(name), 5);

    unsigned char buf[64];
    EXPECT_EQ(comRead(5, buf, sizeof buf), 0);  // nothing waiting: returns at once

    comWriteText(5, "AT\r");
    EXPECT_EQ(comWriteByte(5, 'Z'), 0);
    char got[16] = {};
    int total = 0;
    // A read may return only part of the four bytes. One byte of the zeroed buffer is held back,
    // so the text stays terminated for the comparison.
    while (total < 4) {
        ssize_t n = ::read(master, got + total, sizeof got - 1 - total);
        ASSERT_GT(n, 0);
        total += static_cast<int>(n);
    }
    EXPECT_STREQ(got, "AT\rZ");

    ASSERT_EQ(::write(master, "OK\r\n", 4), 4);
    int n = 0;
    while (n < 4) {
        // A result of 0 only means that nothing has arrived yet, so the loop asks again; a
        // negative result ends the test.
        int r = comRead(5, buf + n, sizeof buf - n);
        ASSERT_GE(r, 0);
        n += r;
    }
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "OK\r\n");

    comFlushRxTx(5);
    comClose(5);
    // A closed port reports -1, which callers can tell from the 0 of an open port with nothing
    // waiting.
    EXPECT_EQ(comRead(5, buf, sizeof buf), -1);
    setComDevicePath(5, "");
    ::close(slave);
    ::close(master);
}

TEST(SerialPort, MissingDeviceCannotBeOpened) {
    setComDevicePath(7, "/nonexistent/tty");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(comOpen(7, 9600, "8N1", 1), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "unable to open comport\n");
    setComDevicePath(7, "");
}

}  // namespace
}  // namespace vexo
