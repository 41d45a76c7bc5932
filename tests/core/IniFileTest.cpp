/*
 * Exercises the INI readers and writers on a real file in a temporary directory owned by the
 * fixture. A test usually puts exact bytes down with write(), calls the library on path(), then
 * compares content() or read() with the expected text. Because whole files are compared, line
 * ends, comments and neighbouring sections count as much as the value that was changed. The
 * writers are expected to return 1 when the request is fulfilled, even if there was nothing to do,
 * and 0 when they refuse it.
 */
#include "core/IniFile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "support/TempDir.h"

namespace vexo {
namespace {

class IniFileTest : public ::testing::Test {
protected:
    std::string path() const { return dir.file("10-eth0.network"); }
    std::string content() const {
        // Binary mode keeps CR LF visible to the comparisons. A file that cannot be opened gives
        // an empty string, so an empty result alone does not prove that the file exists.
        std::ifstream in(path(), std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // The temporary stream is destroyed at the end of the statement, so the text is flushed and
    // the file closed before the next library call.
    void write(const std::string& text) const { std::ofstream(path(), std::ios::binary) << text; }
    std::string read(const char* section, const char* key, const char* def = "<none>") const {
        char buf[512];
        readIniString(section, key, def, buf, sizeof buf, path().c_str());
        return buf;
    }
    // Identifies the file behind the path: an unchanged number means it was written in place, a
    // new one that another file took its name. The stat result is not checked, so a missing file
    // gives 0 from the zeroed struct.
    ino_t inode() const {
        struct stat st {};
        ::stat(path().c_str(), &st);
        return st.st_ino;
    }
    test::TempDir dir;
};

TEST_F(IniFileTest, WriteIntoMissingFileCreatesHeaderAndKey) {
    EXPECT_EQ(writeIniKey("Match", "Name", "eth0", path().c_str()), 1);
    EXPECT_EQ(content(), "[Match]\r\nName=eth0\r\n");
    // Deleting in a missing file is done without creating it.
    const std::string other = dir.file("other.ini");
    // A null value asks for the key to be deleted, a null key for the whole section.
    EXPECT_EQ(writeIniKey("Match", "Name", nullptr, other.c_str()), 1);
    EXPECT_EQ(writeIniKey("Match", nullptr, nullptr, other.c_str()), 1);
    struct stat st {};
    EXPECT_NE(::stat(other.c_str(), &st), 0);
}

TEST_F(IniFileTest, WritesChangeOnlyWhatTheySay) {
    const std::string base =
        "; comment\r\n[Match]\r\nName=eth0\r\n\r\n[Network]\r\nDHCP=yes\r\nAddress=10.0.0.1\r\n[Tail]\r\nX=1\r\n";
    struct Case { const char* what; const char* section; const char* key; const char* value; std::string expected; };
    // "dhcp" and "match" are in lower case on purpose: names are found regardless of case, and the
    // file keeps its own spelling. A new key lands directly before the next header, so after the
    // blank line that ends [Match]. The value a;b has to be quoted, or the reader would take ";b"
    // for a comment.
    const Case cases[] = {
        {"delete section", "Network", nullptr, nullptr,
         "; comment\r\n[Match]\r\nName=eth0\r\n\r\n[Tail]\r\nX=1\r\n"},
        {"delete missing section", "Nope", nullptr, nullptr, base},
        {"delete key", "Network", "dhcp", nullptr,
         "; comment\r\n[Match]\r\nName=eth0\r\n\r\n[Network]\r\nAddress=10.0.0.1\r\n[Tail]\r\nX=1\r\n"},
        {"new key before next header", "match", "Gateway", "10.0.0.254",
         "; comment\r\n[Match]\r\nName=eth0\r\n\r\nGateway=10.0.0.254\r\n[Network]\r\nDHCP=yes\r\n"
         "Address=10.0.0.1\r\n[Tail]\r\nX=1\r\n"},
        {"new section at end", "Route", "Gateway", "1.2.3.4", base + "[Route]\r\nGateway=1.2.3.4\r\n"},
        {"longer value", "Network", "DHCP", "ipv4",
         "; comment\r\n[Match]\r\nName=eth0\r\n\r\n[Network]\r\nDHCP=ipv4\r\nAddress=10.0.0.1\r\n[Tail]\r\nX=1\r\n"},
        {"quoted value", "Tail", "X", "a;b",
         "; comment\r\n[Match]\r\nName=eth0\r\n\r\n[Network]\r\nDHCP=yes\r\nAddress=10.0.0.1\r\n[Tail]\r\nX=\"a;b\"\r\n"},
    };
    for (const Case& c : cases) {
        // Starting from the same text again keeps the cases independent of each other and of their
        // order.
        write(base);
        EXPECT_EQ(writeIniKey(c.section, c.key, c.value, path().c_str()), 1) << c.what;
        EXPECT_EQ(content(), c.expected) << c.what;
    }
}

TEST_F(IniFileTest, SameValueLeavesFileAloneSameLengthWritesInPlace) {
    write("[Network]\nDHCP=yes\nDNS=8.8.8.8\n");
    const ino_t before = inode();
    // The line keeps its bare LF, which shows that an equal value causes no rewrite; a rewritten
    // line would end in CR LF.
    EXPECT_EQ(writeIniKey("Network", "DHCP", "yes", path().c_str()), 1);
    EXPECT_EQ(content(), "[Network]\nDHCP=yes\nDNS=8.8.8.8\n");
    // "DHCP=no\r\n" has the length of "DHCP=yes\n": written over it in place.
    EXPECT_EQ(writeIniKey("Network", "DHCP", "no", path().c_str()), 1);
    EXPECT_EQ(content(), "[Network]\nDHCP=no\r\nDNS=8.8.8.8\n");
    EXPECT_EQ(inode(), before);
    // A longer value goes through the copy named with "~", which replaces the file.
    EXPECT_EQ(writeIniKey("Network", "DHCP", "ipv4", path().c_str()), 1);
    EXPECT_EQ(content(), "[Network]\nDHCP=ipv4\r\nDNS=8.8.8.8\n");
    struct stat st {};
    // The copy's name has "~" in place of the last character, here "10-eth0.networ~". It must be
    // gone once it has replaced the file.
    EXPECT_NE(::stat((path().substr(0, path().size() - 1) + "~").c_str(), &st), 0);
}

TEST_F(IniFileTest, LineBreaksInNamesOrValuesAreRefused) {
    write("[Network]\r\nDNS=1.1.1.1\r\n");
    // Written as it stands, this value would add a section [Evil] with a key of its own. The
    // refusal must come before the file is touched, as the content check below shows.
    EXPECT_EQ(writeIniKey("Network", "DNS", "1.1.1.1\r\n[Evil]\r\nX=1", path().c_str()), 0);
    EXPECT_EQ(writeIniKey("Net\nwork", "DNS", "x", path().c_str()), 0);
    EXPECT_EQ(content(), "[Network]\r\nDNS=1.1.1.1\r\n");
}

TEST_F(IniFileTest, ReadersTolerateBrokenLines) {
    // "[broken header" lacks its bracket but still opens a section, so Flag and Ratio belong to it
    // and not to General. Port uses a colon and a hexadecimal number, and the quoted value
    // contains a semicolon that must not start a comment.
    write("top = 1\n"
          "[ General ]\n"
          "  Name =  \"quoted \\\"x\\\" ; not a comment\"  ; a comment\n"
          "Port: 0x1F\n"
          "; Hidden=1\n"
          "garbage line without separator\n"
          "[broken header\n"
          "Flag = Yes\n"
          "Ratio=2.5 # trailing\n"
          "[Empty]\n");
    EXPECT_EQ(read(nullptr, "TOP"), "1");
    EXPECT_EQ(read("general", "name"), "quoted \"x\" ; not a comment");
    EXPECT_EQ(read("General", "Hidden"), "<none>");
    EXPECT_EQ(read("General", "Flag"), "<none>");  // belongs to the broken header's section
    EXPECT_EQ(read("broken header", "Flag"), "Yes");
    EXPECT_EQ(read("Gen", "Name"), "<none>");      // names match in full length
    EXPECT_EQ(readIniLong("General", "Port", -1, path().c_str()), 31);
    EXPECT_EQ(readIniLong("General", "Missing", -1, path().c_str()), -1);
    EXPECT_EQ(readIniBool("broken header", "Flag", 0, path().c_str()), 1);
    // Text that is no boolean gives the caller's default, 7, and not 0.
    EXPECT_EQ(readIniBool("General", "Name", 7, path().c_str()), 7);
    EXPECT_FLOAT_EQ(readIniFloat("broken header", "Ratio", 0, path().c_str()), 2.5f);

    char buf[8];
    // Eight bytes hold seven characters and the terminator, so the value is cut to "quoted " and
    // the return value counts what was stored, not the full length.
    EXPECT_EQ(readIniString("General", "Name", "", buf, sizeof buf, path().c_str()), 7);
    EXPECT_STREQ(buf, "quoted ");
    EXPECT_EQ(readIniString("General", "Name", "", nullptr, 8, path().c_str()), 0);
    EXPECT_EQ(readIniString("x", "y", nullptr, buf, sizeof buf, dir.file("missing").c_str()), 0);

    // Sections are counted from 0 and the keys above the first header do not count as one: General
    // is 0, "broken header" is 1. An index past the end gives 0.
    EXPECT_EQ(readIniSection(1, buf, sizeof buf, path().c_str()), 7);
    EXPECT_STREQ(buf, "broken ");
    EXPECT_EQ(readIniSection(9, buf, sizeof buf, path().c_str()), 0);
    EXPECT_EQ(readIniKey("General", 1, buf, sizeof buf, path().c_str()), 4);
    EXPECT_STREQ(buf, "Port");

    std::vector<std::string> seen;
    auto cb = [](const char* s, const char* k, const char* v, void* user) {
        auto* out = static_cast<std::vector<std::string>*>(user);
        out->push_back(std::string(s) + "/" + k + "=" + v);
        // A nonzero return asks for the next entry, 0 stops. The third call returns 0, so Flag and
        // Ratio are not reported, yet browseIni still counts as successful.
        return out->size() < 3 ? 1 : 0;
    };
    EXPECT_EQ(browseIni(cb, &seen, path().c_str()), 1);
    EXPECT_EQ(seen, (std::vector<std::string>{"/top=1", "General/Name=quoted \"x\" ; not a comment",
                                              "General/Port=0x1F"}));
    EXPECT_EQ(browseIni(nullptr, nullptr, path().c_str()), 0);
}

TEST_F(IniFileTest, NumberWritersAndRoundTrip) {
    EXPECT_EQ(writeIniLong("N", "a", -42, path().c_str()), 1);
    EXPECT_EQ(writeIniFloat("N", "b", 1.5f, path().c_str()), 1);
    EXPECT_EQ(writeIniKey("N", "c", "ends with blank ", path().c_str()), 1);
    // The trailing blank forces quotes, since readers strip blanks around an unquoted value.
    // Floats are written with six decimals.
    EXPECT_EQ(content(), "[N]\r\na=-42\r\nb=1.500000\r\nc=\"ends with blank \"\r\n");
    EXPECT_EQ(readIniLong("N", "a", 0, path().c_str()), -42);
    EXPECT_EQ(read("N", "c"), "ends with blank ");
}

}  // namespace
}  // namespace vexo
