/*
 * Packs text into a compressed, printable form and encrypts or decrypts byte strings with 128-bit
 * AES in CBC mode. packString chains compressString and base64Encode behind a prefix; to undo it,
 * the prefix has to come off first, then base64Decode and decompressString run in that order. The
 * AES pair is independent of packing and gets its key and IV from loadKey on every call, so a
 * changed environment or key file counts from the next call. The only shared state is the test key
 * pair, guarded by g_keyMutex.
 */
#include "core/PackedText.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include <cryptopp/aes.h>
#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>

namespace vexo {

namespace {

constexpr std::size_t kWindow = 32768;

// Reads zs.msg, which zlib may leave null, so callers build the text before they end the stream.
std::string zlibError(const char* what, int code, const z_stream& zs) {
    return std::string("Exception during zlib ") + what + ": (" + std::to_string(code) + ") " +
           (zs.msg ? zs.msg : "");
}

}  // namespace

std::string compressString(const std::string& data) {
    z_stream zs{};
    if (deflateInit(&zs, 9) != Z_OK) throw std::runtime_error("deflateInit failed while compressing.");
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buffer[kWindow];
    int ret;
    // All input is supplied up front, so Z_FINISH is right from the first call. Z_OK means only
    // that the 32 KiB window filled up and more output is pending; Z_STREAM_END ends the loop.
    do {
        zs.next_out = reinterpret_cast<Bytef*>(buffer);
        zs.avail_out = sizeof buffer;
        ret = deflate(&zs, Z_FINISH);
        out.append(buffer, sizeof buffer - zs.avail_out);
    } while (ret == Z_OK);
    std::string error = ret == Z_STREAM_END ? std::string() : zlibError("compression", ret, zs);
    deflateEnd(&zs);
    if (!error.empty()) throw std::runtime_error(error);
    return out;
}

// Truncated or empty input throws: inflate can make no progress and returns Z_BUF_ERROR, which is
// not Z_STREAM_END. Bytes after the end of the stream are ignored.
std::string decompressString(const std::string& data) {
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) throw std::runtime_error("inflateInit failed while decompressing.");
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buffer[kWindow];
    int ret;
    std::string error;
    do {
        zs.next_out = reinterpret_cast<Bytef*>(buffer);
        zs.avail_out = sizeof buffer;
        ret = inflate(&zs, Z_NO_FLUSH);
        std::size_t produced = sizeof buffer - zs.avail_out;
        // Checked before the append, so a small input that expands enormously never grows the
        // result past the limit. The break skips inflate's own error text but still reaches
        // inflateEnd.
        if (out.size() + produced > kMaxInflatedSize) {
            error = "Exception during zlib decompression: (" + std::to_string(Z_MEM_ERROR) +
                    ") inflated text larger than 16 MiB";
            break;
        }
        out.append(buffer, produced);
    } while (ret == Z_OK);
    if (error.empty() && ret != Z_STREAM_END) error = zlibError("decompression", ret, zs);
    inflateEnd(&zs);
    if (!error.empty()) throw std::runtime_error(error);
    return out;
}

std::string base64Encode(const std::string& data) {
    std::string out;
    if (data.empty()) return out;  // no line at all, not an empty one
    // Breaks the output after 72 characters, which is 54 input bytes, and ends the last line too:
    // 60 bytes give 80 characters, as lines of 72 and 8. Each Crypto++ filter owns the one
    // attached to it, so the raw new needs no delete.
    CryptoPP::StringSource source(
        data, true, new CryptoPP::Base64Encoder(new CryptoPP::StringSink(out), true, 72));
    return out;
}

// The decoder skips characters outside the Base64 alphabet, so the line breaks from base64Encode
// need no stripping.
std::string base64Decode(const std::string& text) {
    std::string out;
    CryptoPP::StringSource source(text, true,
                                  new CryptoPP::Base64Decoder(new CryptoPP::StringSink(out)));
    return out;
}

std::string packString(const std::string& text) {
    return kPackedTextPrefix + base64Encode(compressString(text));
}

namespace {

std::mutex g_keyMutex;
std::string g_testKey, g_testIv;

// Drops whitespace first, so grouped digits or a trailing carriage return are accepted; exactly 32
// digits must remain, giving 16 bytes. Example: "4f" becomes 4 * 16 + 15 = 79. When a bad digit
// returns false, out may already hold the bytes before it.
bool fromHex(const std::string& hex, std::string& out) {
    std::string h;
    for (char c : hex)
        if (!std::isspace(static_cast<unsigned char>(c))) h.push_back(c);
    if (h.size() != 32) return false;
    out.clear();
    for (std::size_t i = 0; i < 32; i += 2) {
        auto nib = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        int hi = nib(h[i]), lo = nib(h[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return true;
}

// Loads the key and IV; the error texts name where they were looked for, never a value.
void loadKey(std::string& key, std::string& iv) {
    {
        std::lock_guard<std::mutex> lock(g_keyMutex);
        if (!g_testKey.empty()) {
            key = g_testKey;
            iv = g_testIv;
            return;
        }
    }
    const char* envKey = std::getenv("VEXO_SERIAL_AES_KEY");
    const char* envIv = std::getenv("VEXO_SERIAL_AES_IV");
    // Both variables must be non-empty to count; if just one is set, it is ignored and the key
    // file is used.
    if (envKey && envIv && *envKey && *envIv) {
        if (!fromHex(envKey, key) || !fromHex(envIv, iv))
            throw std::runtime_error(
                "serial-number key: VEXO_SERIAL_AES_KEY and VEXO_SERIAL_AES_IV must be 32 "
                "hexadecimal digits each");
        return;
    }
    const char* envFile = std::getenv("VEXO_SERIAL_AES_KEY_FILE");
    std::string path = envFile && *envFile ? envFile : "/etc/vexo/serial.key";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        throw std::runtime_error("serial-number key not configured (no key file " + path + ")");
    // Any permission bit for group or others refuses the file: 0600 passes, 0640 does not.
    if (st.st_mode & (S_IRWXG | S_IRWXO))
        throw std::runtime_error("serial-number key file " + path +
                                 " must not be accessible by group or others");
    std::ifstream in(path);
    std::string k, v;
    // Key on the first line, IV on the second; further lines are not read.
    if (!std::getline(in, k) || !std::getline(in, v) || !fromHex(k, key) || !fromHex(v, iv))
        throw std::runtime_error("serial-number key file " + path +
                                 " must hold two lines of 32 hexadecimal digits");
}

}  // namespace

// Takes raw bytes, not hex, and overrides environment and file until called with an empty key16.
// Lengths are checked only when the pair is used.
void setAesKeyForTest(const std::string& key16, const std::string& iv16) {
    std::lock_guard<std::mutex> lock(g_keyMutex);
    g_testKey = key16;
    g_testIv = iv16;
}

std::string aesDecrypt(const std::string& cipher) {
    std::string key, iv;
    loadKey(key, iv);
    if (key.size() != 16 || iv.size() != 16) throw std::runtime_error("serial-number key has a bad size");
    // Padding makes even an empty plaintext one full block, so valid ciphertext is never empty.
    if (cipher.empty() || cipher.size() % 16 != 0)
        throw std::runtime_error("AES decryption: ciphertext length is not a multiple of 16");
    try {
        CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption dec(
            reinterpret_cast<const CryptoPP::byte*>(key.data()), 16,
            reinterpret_cast<const CryptoPP::byte*>(iv.data()));
        std::string plain;
        CryptoPP::StringSource source(
            cipher, true, new CryptoPP::StreamTransformationFilter(dec, new CryptoPP::StringSink(plain)));
        return plain;
    } catch (const CryptoPP::Exception& e) {
        throw std::runtime_error(std::string("AES decryption: ") + e.what());
    }
}

// The filter's default padding always adds 1 to 16 bytes: 5 bytes encrypt to 16, and 16 bytes to
// 32.
std::string aesEncrypt(const std::string& plain) {
    std::string key, iv;
    loadKey(key, iv);
    if (key.size() != 16 || iv.size() != 16) throw std::runtime_error("serial-number key has a bad size");
    try {
        CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption enc(
            reinterpret_cast<const CryptoPP::byte*>(key.data()), 16,
            reinterpret_cast<const CryptoPP::byte*>(iv.data()));
        std::string cipher;
        CryptoPP::StringSource source(
            plain, true, new CryptoPP::StreamTransformationFilter(enc, new CryptoPP::StringSink(cipher)));
        return cipher;
    } catch (const CryptoPP::Exception& e) {
        throw std::runtime_error(std::string("AES encryption: ") + e.what());
    }
}

}  // namespace vexo
