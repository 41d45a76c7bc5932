/*
 * Tests the mapping of Windows-style file paths and COM port names to Linux ones. The path root is
 * process-wide state that mapWindowsPath applies to absolute paths.
 */
#include "platform/WindowsPath.h"

#include <gtest/gtest.h>

namespace vexo::platform {
namespace {

TEST(WindowsPath, DropsTheDriveLetterAndUsesSlashes) {
    struct Case { const char* in; const char* out; };
    const Case cases[] = {
        {"c:/tmp/tarvex.txt", "/tmp/tarvex.txt"},
        {"C:\\data\\x.db", "/data/x.db"},
        {"/data/network/10-eth0.network", "/data/network/10-eth0.network"},
        {"relative/x", "relative/x"},
        {"c:", "/"},
    };
    for (const Case& c : cases) EXPECT_EQ(mapWindowsPath(c.in), c.out) << c.in;
}

// COMn becomes ttyS(n-1), so COM32 gives ttyS31. COM0 would give -1 and is returned unchanged,
// like other names that do not fit the pattern.
TEST(WindowsPath, SerialPortNames) {
    struct Case { const char* in; const char* out; };
    const Case cases[] = {{"COM1", "/dev/ttyS0"}, {"COM32", "/dev/ttyS31"}, {"com3", "/dev/ttyS2"},
                          {"/dev/ttyUSB0", "/dev/ttyUSB0"}, {"COM0", "COM0"}, {"COMx", "COMx"},
                          {"ttyS1", "ttyS1"}};
    for (const Case& c : cases) EXPECT_EQ(mapComPortName(c.in), c.out) << c.in;
}

TEST(WindowsPath, TestRootPlacesEveryAbsolutePathUnderIt) {
    // The trailing slash must not appear twice in the result.
    setWindowsPathRoot("/tmp/sandbox/");
    EXPECT_EQ(mapWindowsPath("c:/tmp/tarvex.txt"), "/tmp/sandbox/tmp/tarvex.txt");
    EXPECT_EQ(mapWindowsPath("relative/x"), "relative/x");
    // Clears the root again, since it would otherwise stay in force for later tests in this
    // process.
    setWindowsPathRoot("");
    EXPECT_EQ(mapWindowsPath("c:/tmp/tarvex.txt"), "/tmp/tarvex.txt");
}

}  // namespace
}  // namespace vexo::platform
