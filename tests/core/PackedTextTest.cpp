/*
 * Covers the chain that turns text into a packed string and back: compression, Base64 in short
 * lines and a fixed prefix, with AES encryption tested beside it. Round trips show that the steps
 * undo each other, and fixed expectations pin down the layout. Damaged or oversized input has to
 * end in a std::runtime_error, whose message errorOf() hands to the test. The AES tests take their
 * key from environment variables or a key file, so their fixture clears these settings around each
 * test.
 */
#include "core/PackedText.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "support/TempDir.h"

namespace vexo {
namespace {

// Returns the message of a std::runtime_error, or "<no error>" when f returns normally. An
// exception of another type is not caught here and fails the test.
std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<no error>";
}

TEST(PackedText, PackOfEmptyTextIsTheKnownForm) {
    // Empty text still gives a compressed stream, so the result is more than the prefix, and it
    // ends with a line feed.
    EXPECT_EQ(packString(""), "VEXOSTR_eNoDAAAAAAE=\n");
}

TEST(PackedText, Base64LinesHoldAtMost72Characters) {
    struct Case { std::size_t bytes; std::string layout; };
    // 54 bytes encode to exactly 72 characters: one line, no empty line after it.
    for (const Case& c : {Case{0, ""}, Case{1, "4"}, Case{54, "72"}, Case{55, "72,4"}, Case{108, "72,72"},
                          Case{109, "72,72,4"}}) {
        std::string data(c.bytes, '\x5a');
        std::string enc = base64Encode(data);
        // Collects the line lengths, separated by commas. For 55 bytes, 54 fill one line of 72 and
        // the last byte becomes a padded group of 4: "72,4".
        std::string layout;
        std::size_t start = 0;
        while (start < enc.size()) {
            std::size_t nl = enc.find('\n', start);
            ASSERT_NE(nl, std::string::npos) << "every line ends with a line feed";
            if (!layout.empty()) layout += ",";
            layout += std::to_string(nl - start);
            start = nl + 1;
        }
        EXPECT_EQ(layout, c.layout) << c.bytes;
        EXPECT_EQ(base64Decode(enc), data);
        std::string flat = enc;
        std::erase(flat, '\n');
        EXPECT_EQ(base64Decode(flat), data) << "line feeds make no difference";
    }
    EXPECT_EQ(base64Decode("Zm9v!!YmFy\n*"), "foobar");  // characters outside the alphabet are skipped
}

TEST(PackedText, CompressRoundTripsAndPackedTextUnpacks) {
    std::string text;
    for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + ";";
    std::string packed = packString(text);
    ASSERT_EQ(packed.rfind("VEXOSTR_", 0), 0u);
    EXPECT_EQ(packed.back(), '\n');
    // Skips the 8 characters of "VEXOSTR_"; the line feeds may stay, as the decoder ignores them.
    EXPECT_EQ(decompressString(base64Decode(packed.substr(8))), text);
    // The explicit length keeps the zero bytes at both ends, which a plain literal would lose.
    std::string binary("\0\x01\xff\0", 4);
    EXPECT_EQ(decompressString(compressString(binary)), binary);
}

TEST(PackedText, DecompressRefusesDamagedInput) {
    std::string stream = compressString("some text that is long enough to matter");
    struct Case { std::string input; std::string prefix; };
    // zlib reports -3 for data that is no valid stream and -5 when input runs out too early. The
    // second case lacks just the last byte of the checksum, so the whole text could be inflated
    // and the stream must still be refused.
    const Case cases[] = {
        {base64Decode("Zm9vYmFy"), "Exception during zlib decompression: (-3) incorrect header check"},
        {stream.substr(0, stream.size() - 1), "Exception during zlib decompression: (-5)"},
        {"", "Exception during zlib decompression: (-5)"},
    };
    for (const Case& c : cases) {
        std::string err = errorOf([&] { decompressString(c.input); });
        EXPECT_EQ(err.rfind(c.prefix, 0), 0u) << err;
    }
}

TEST(PackedText, DecompressNeverInflatesPast16MiB) {
    // One byte above the limit, yet compressed to less than 64 KiB: the size of the input says
    // nothing about the output, so the limit has to be applied while inflating. Exactly
    // kMaxInflatedSize bytes must still pass.
    std::string bomb = compressString(std::string(kMaxInflatedSize + 1, '\0'));
    EXPECT_LT(bomb.size(), 64u * 1024u);
    std::string err = errorOf([&] { decompressString(bomb); });
    EXPECT_EQ(err.rfind("Exception during zlib decompression: (", 0), 0u) << err;
    EXPECT_EQ(decompressString(compressString(std::string(kMaxInflatedSize, 'a'))).size(), kMaxInflatedSize);
}

class AesTest : public ::testing::Test {
protected:
    // Points the key file at a path that does not exist, so settings of the machine running the
    // tests cannot supply a key.
    void SetUp() override {
        ::unsetenv("VEXO_SERIAL_AES_KEY");
        ::unsetenv("VEXO_SERIAL_AES_IV");
        ::setenv("VEXO_SERIAL_AES_KEY_FILE", dir.file("missing.key").c_str(), 1);
    }
    void TearDown() override {
        setAesKeyForTest("", "");
        ::unsetenv("VEXO_SERIAL_AES_KEY");
        ::unsetenv("VEXO_SERIAL_AES_IV");
        ::unsetenv("VEXO_SERIAL_AES_KEY_FILE");
    }
    test::TempDir dir;
};

// Known answer: FIPS-197 / SP 800-38A CBC-AES128 first block.
constexpr const char* kKeyHex = "2b7e151628aed2a6abf7158809cf4f3c";
// Key and IV are 32 hexadecimal digits each, which is 16 bytes: the key size and the block size of
// AES-128.
constexpr const char* kIvHex = "000102030405060708090a0b0c0d0e0f";

TEST_F(AesTest, KeyFromEnvironmentDecryptsWhatItEncrypts) {
    ::setenv("VEXO_SERIAL_AES_KEY", kKeyHex, 1);
    ::setenv("VEXO_SERIAL_AES_IV", kIvHex, 1);
    std::string cipher = aesEncrypt("6bc1bee22e409f96");
    ASSERT_EQ(cipher.size(), 32u);  // one block of text plus one block of padding
    EXPECT_EQ(aesDecrypt(cipher), "6bc1bee22e409f96");
    EXPECT_EQ(aesDecrypt(base64Decode(base64Encode(aesEncrypt("GW-000123")))), "GW-000123");
}

TEST_F(AesTest, BadLengthPaddingOrMissingKeyAreErrorsThatNameNoSecret) {
    // Sixteen bytes are a valid length, so the missing key is what must be reported here.
    std::string err = errorOf([] { aesDecrypt(std::string(16, 'x')); });
    EXPECT_NE(err.find("not configured"), std::string::npos) << err;

    ::setenv("VEXO_SERIAL_AES_KEY", kKeyHex, 1);
    ::setenv("VEXO_SERIAL_AES_IV", kIvHex, 1);
    std::string good = aesEncrypt("serial");
    std::string badPadding = good;
    // Changing one ciphertext byte garbles the whole decrypted block, and with it the padding at
    // its end.
    badPadding.back() ^= 0x55;
    for (const std::string& input : {std::string(15, 'x'), std::string(), badPadding}) {
        err = errorOf([&] { aesDecrypt(input); });
        EXPECT_NE(err, "<no error>");
        EXPECT_EQ(err.find(kKeyHex), std::string::npos);
        EXPECT_EQ(err.find(kIvHex), std::string::npos);
    }
    ::setenv("VEXO_SERIAL_AES_KEY", "nothex", 1);
    err = errorOf([&] { aesDecrypt(good); });
    EXPECT_EQ(err.find("nothex"), std::string::npos) << err;
}

TEST_F(AesTest, KeyFileMustBePrivate) {
    const std::string path = dir.file("serial.key");
    // The key file holds the key on its first line and the IV on the second. With mode 0644 others
    // can read it and it is refused; with 0600 it is used.
    std::ofstream(path) << kKeyHex << "\n" << kIvHex << "\n";
    ::setenv("VEXO_SERIAL_AES_KEY_FILE", path.c_str(), 1);
    ::chmod(path.c_str(), 0644);
    EXPECT_NE(errorOf([] { aesEncrypt("x"); }).find("must not be accessible"), std::string::npos);
    ::chmod(path.c_str(), 0600);
    EXPECT_EQ(aesDecrypt(aesEncrypt("GW-7")), "GW-7");
}

}  // namespace
}  // namespace vexo
