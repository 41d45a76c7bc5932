#pragma once
// Packed text ("VEXOSTR_" + Base64 of a zlib stream), Base64, and the decryption of
// the serial number stored in the settings file (AES-128-CBC, PKCS#7).
#include <cstddef>
#include <stdexcept>
#include <string>

namespace vexo {

inline constexpr const char* kPackedTextPrefix = "VEXOSTR_";
// No inflated text may grow past this size (a damaged or hostile stream cannot
// exhaust memory).
inline constexpr std::size_t kMaxInflatedSize = 16u * 1024u * 1024u;

// zlib stream at level 9. Errors raise std::runtime_error:
// "deflateInit failed while compressing." or
// "Exception during zlib compression: (<code>) <message>".
std::string compressString(const std::string& data);

// Inflates a zlib stream. Errors raise std::runtime_error:
// "inflateInit failed while decompressing." or
// "Exception during zlib decompression: (<code>) <message>"; a truncated or damaged
// stream never yields a partial result, and output past kMaxInflatedSize is refused.
std::string decompressString(const std::string& data);

// Standard alphabet with "=" padding, a line feed after every 72 characters and at the end.
std::string base64Encode(const std::string& data);
// Skips every character outside the alphabet (line feeds, "=" ...); never fails.
std::string base64Decode(const std::string& text);

// "VEXOSTR_" + base64Encode(compressString(text)).
std::string packString(const std::string& text);

// AES-128-CBC with PKCS#7 padding, with the deployment's key and IV (see aesKeySource).
// Errors (no key configured, a length that is not a multiple of 16, bad padding)
// raise std::runtime_error whose text names no secret.
std::string aesDecrypt(const std::string& cipher);
std::string aesEncrypt(const std::string& plain);

// Where the key and IV come from, in this order:
//  1. the environment variables VEXO_SERIAL_AES_KEY and VEXO_SERIAL_AES_IV
//     (32 hexadecimal digits each);
//  2. the file named by VEXO_SERIAL_AES_KEY_FILE, or /etc/vexo/serial.key, which must
//     be a regular file not readable or writable by group or others, holding two lines:
//     the key and the IV, 32 hexadecimal digits each.
// Test seam: setAesKeyForTest installs a key/IV (raw 16 bytes each); empty texts
// remove it.
void setAesKeyForTest(const std::string& key16, const std::string& iv16);

}  // namespace vexo
