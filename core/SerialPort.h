#pragma once
// Serial ports by number: 0..31 stand for COM1..COM32, which map to /dev/ttyS0..31.
// Reads never wait. Errors are reported by results and a line on standard output.
#include <string>

namespace vexo {

inline constexpr int kComPortCount = 32;

int comOpen(int port, int baudrate, const char* mode, int flowControl);
int comRead(int port, unsigned char* buffer, int size);
int comWrite(int port, const unsigned char* buffer, int size);
int comWriteByte(int port, unsigned char byte);
void comWriteText(int port, const char* text);
void comClose(int port);
// "COMn" -> n-1 when that port is open under that name, else -1. A name that starts
// with "/dev/" is compared as a device path.
int comFindPort(const char* name);
int comIsCtsOn(int port);
int comIsDsrOn(int port);
int comIsRingOn(int port);
int comIsDcdOn(int port);
void comSetDtr(int port);
void comClearDtr(int port);
void comSetRts(int port);
void comClearRts(int port);
void comFlushRx(int port);
void comFlushTx(int port);
void comFlushRxTx(int port);

// Device path of a port number: "/dev/ttyS<n>" unless overridden (tests point a
// port at a pseudo-terminal). An empty path removes the override.
std::string comDevicePath(int port);
void setComDevicePath(int port, const std::string& path);

}  // namespace vexo
