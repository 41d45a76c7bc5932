#pragma once
// Reader and writer of INI-style files (section headers in brackets, key=value lines),
// working directly on the file with a 512-byte line buffer. Lines are written with
// "\r\n". Section and key names match regardless of letter case.
// File names are used as given on Linux (no drive-letter mapping here).
namespace vexo {

// key and value given: set; value null: delete the key; key null: delete the section.
// 1 when done (also when nothing had to change), 0 when a file cannot be opened/created.
// A CR or LF inside section, key or value is refused (0): it would inject lines.
int writeIniKey(const char* section, const char* key, const char* value, const char* fileName);
int writeIniLong(const char* section, const char* key, long value, const char* fileName);
int writeIniFloat(const char* section, const char* key, float value, const char* fileName);

int readIniString(const char* section, const char* key, const char* defaultValue, char* buffer,
                  int bufferSize, const char* fileName);
long readIniLong(const char* section, const char* key, long defaultValue, const char* fileName);
int readIniBool(const char* section, const char* key, int defaultValue, const char* fileName);
float readIniFloat(const char* section, const char* key, float defaultValue, const char* fileName);
int readIniSection(int index, char* buffer, int bufferSize, const char* fileName);
int readIniKey(const char* section, int index, char* buffer, int bufferSize, const char* fileName);

using IniBrowseCallback = int (*)(const char* section, const char* key, const char* value,
                                  void* userData);
int browseIni(IniBrowseCallback callback, void* userData, const char* fileName);

}  // namespace vexo
