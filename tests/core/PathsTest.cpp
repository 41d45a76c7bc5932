/*
 * Tests path handling that accepts Windows and Linux spellings and works with forward slashes
 * inside. The first tests mostly compare text forms, while the later ones build a small tree in a
 * temporary directory and query or change it. Steps in the tree test depend on each other: files
 * are created, listed, reached through a link and only then renamed and removed.
 */
#include "core/Paths.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

#include "support/TempDir.h"

namespace vexo {
namespace {

TEST(Paths, TextForms) {
    struct Case { const char* path; const char* normal; const char* parent; const char* name;
                  const char* ext; const char* stem; };
    // A name without an extension gives ".", not an empty string. A single component such as
    // "b.txt" is its own parent, while "/x" has an empty one. Only the last dot counts, so
    // "b.tar.gz" splits into "b.tar" and ".gz".
    const Case cases[] = {
        {"\\\\?\\C:\\data\\\\x\\", "C:/data/x", "C:/data", "x", ".", "x"},
        {"/", "", "", "", ".", ""},
        {"a//b///c", "a/b/c", "a/b", "c", ".", "c"},
        {"C:/a/b.txt", "C:/a/b.txt", "C:/a", "b.txt", ".txt", "b"},
        {"C:/a/b.tar.gz", "C:/a/b.tar.gz", "C:/a", "b.tar.gz", ".gz", "b.tar"},
        {"b.txt", "b.txt", "b.txt", "b.txt", ".txt", "b"},
        {"/x", "/x", "", "x", ".", "x"},
        {"C:/", "C:", "C:", "C:", ".", "C:"},
        {"a/.", "a/.", "a", ".", ".", "."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(normalizePath(c.path), c.normal) << c.path;
        EXPECT_EQ(parentPath(c.path), c.parent) << c.path;
        EXPECT_EQ(fileName(c.path), c.name) << c.path;
        EXPECT_EQ(fileExtension(c.path), c.ext) << c.path;
        EXPECT_EQ(fileStem(c.path), c.stem) << c.path;
    }
    EXPECT_EQ(splitPath("/a//b/c/"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(toNativePath("C:/a/b"), "C:\\a\\b");
    EXPECT_EQ(quotedNativePath("C:/a b"), "\"C:\\a b\"");
}

TEST(Paths, AbsoluteAndRelative) {
    // A drive letter makes a path absolute, and on Linux so does a leading slash.
    for (const char* p : {"C:/x", "x:", "/x"}) EXPECT_TRUE(isAbsolutePath(p)) << p;
    for (const char* p : {":x", "x", "", "./a"}) EXPECT_FALSE(isAbsolutePath(p)) << p;

    EXPECT_EQ(absolutePath("b/c", "C:/a"), "C:/a/b/c");
    EXPECT_EQ(absolutePath("D:/x", "C:/a"), "D:/x");
    EXPECT_EQ(absolutePath("b", "/srv/a"), "/srv/a/b");

    // The base is taken as a directory when it is one, else its parent is used.
    test::TempDir dir;
    const std::string a = dir.path();
    bool ok = false;
    EXPECT_EQ(relativePath(a + "/b/c.txt", a, ok), "b/c.txt");
    EXPECT_TRUE(ok);
    // No directory named file.txt exists, so its parent serves as the base and the result equals
    // the one above.
    EXPECT_EQ(relativePath(a + "/b/c.txt", a + "/file.txt", ok), "b/c.txt");
    EXPECT_TRUE(ok);
    // Another drive shares no root with the base: the path comes back unchanged and ok turns
    // false.
    EXPECT_EQ(relativePath("D:/z", a, ok), "D:/z");
    EXPECT_FALSE(ok);
    EXPECT_EQ(shortenPath("D:/z/y", a, false), "D:/z/y");
    EXPECT_EQ(shortenPath(a + "/b", a, false), "./b");
    EXPECT_EQ(expandPath("./b", a, false), a + "/b");
    // The last argument decides whether "~" stands for the home directory; with false it is left
    // as ordinary text.
    EXPECT_EQ(expandPath("~/b", a, true), getHomeDirectory() + "/b");
    EXPECT_EQ(expandPath("~/b", a, false), "~/b");
}

TEST(Paths, FileQueriesAndChanges) {
    test::TempDir dir;
    const std::string d = dir.path();
    EXPECT_TRUE(makePath(d + "/x/y/z"));
    EXPECT_TRUE(isDirectory(d + "/x/y/z/"));
    std::ofstream(d + "/x/f.txt") << "hello\n";
    std::ofstream(d + "/x/.hidden") << "";
    EXPECT_TRUE(fileExists(d + "\\x\\f.txt"));
    EXPECT_TRUE(isRegularFile(d + "/x/f.txt"));
    EXPECT_FALSE(isRegularFile(d + "/x"));
    EXPECT_FALSE(fileExists(d + "/missing"));
    EXPECT_TRUE(isHidden(d + "/x/.hidden"));
    EXPECT_FALSE(isHidden(d + "/x/f.txt"));
    EXPECT_EQ(readTextFile(d + "/x/f.txt"), "hello\n");
    EXPECT_EQ(readTextFile(d + "/missing"), "");

    // Entries come as full paths in sorted order, hidden ones included and the directory itself
    // left out. In the recursive list, y/z follows its parent y.
    EXPECT_EQ(listDirectory(d + "/x", false),
              (std::vector<std::string>{d + "/x/.hidden", d + "/x/f.txt", d + "/x/y"}));
    EXPECT_EQ(listDirectory(d + "/x", true),
              (std::vector<std::string>{d + "/x/.hidden", d + "/x/f.txt", d + "/x/y", d + "/x/y/z"}));
    EXPECT_TRUE(listDirectory(d + "/x/f.txt", true).empty());

    ASSERT_EQ(::symlink((d + "/x").c_str(), (d + "/link").c_str()), 0);
    EXPECT_TRUE(isReparsePoint(d + "/link"));
    EXPECT_TRUE(isSameFile(d + "/link/f.txt", d + "/x/f.txt"));
    // The ".." is harmless because link/y exists; both sides end at the real x/f.txt, with the
    // link resolved.
    EXPECT_EQ(canonicalPath(d + "/link/./y/../f.txt"), finalPathName(d + "/x/f.txt"));

    // Renaming has to come last, since the checks above need f.txt under its first name.
    EXPECT_TRUE(renameFile(d + "/x/f.txt", d + "/x/g.txt"));
    EXPECT_TRUE(removeFile(d + "/x/g.txt"));
    EXPECT_TRUE(removeFile(d + "/x/g.txt"));  // already gone counts as removed
    EXPECT_FALSE(fileExists(d + "/x/g.txt"));
}

TEST(Paths, ProgramAndHomeDirectories) {
    const std::string exe = getExecutableDirectory();
    EXPECT_FALSE(exe.empty());
    EXPECT_TRUE(isDirectory(exe));
    EXPECT_EQ(exe.find('\\'), std::string::npos);
    EXPECT_FALSE(getHomeDirectory().empty());
    // U+1F600 takes two UTF-16 units but must become one sequence of 4 bytes. With 1, 2 and 3
    // bytes for the others, the result has 10.
    EXPECT_EQ(toUtf8(u"a\u00e9\u20ac\U0001F600"), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace vexo
