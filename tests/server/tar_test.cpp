// Tar archives: extraction onto the disk (built archives and GNU tar's own),
// confinement of entry names, listing, and the byte-order helper.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "server/tar.h"
#include "support/osDiskFixture.h"

namespace tarTest {
namespace {

namespace fs = std::filesystem;

// Entries described in memory become archive bytes, which are written to a temporary disk, run
// through xtar or ttar, and compared with what appears in the host folder or on standard output.
// headerOf makes one block per Entry and archiveOf joins blocks, data and padding, so a test can
// ask for names, types or checksums that an ordinary archiver would not write. The fixture gives
// each test its disk, where extraction uses "/scsi0" paths and the checks read the same files
// through host paths. Tests that extract create "out" before the archive is unpacked.
struct Entry {
    std::string name;
    char type = '0';
    std::string data;
    bool badChecksum = false;
};

// One header block in the classic layout, with a right checksum unless
// asked otherwise.  The name takes all its 100 bytes when it is that long.
std::string headerOf(const Entry& e)
{
    // Starting from zeros leaves unset fields empty and ends a shorter name with a zero byte.
    std::string h(kTarBlock, '\0');
    std::memcpy(h.data(), e.name.data(), std::min<std::size_t>(e.name.size(), kTarNameLength));
    std::snprintf(h.data() + 100, 8, "%07o", 0644);
    std::snprintf(h.data() + 108, 8, "%07o", 1000);
    std::snprintf(h.data() + 116, 8, "%07o", 100);
    // Numbers are octal text: 1000 data bytes become "00000001750", eleven digits plus the
    // terminator, filling the 12-byte field exactly.
    std::snprintf(h.data() + 124, 12, "%011o", unsigned(e.data.size()));
    std::snprintf(h.data() + 136, 12, "%011o", 0u);
    h[156] = e.type;
    // The sum is taken once the other fields are final; a later change to any of them would make
    // it wrong. Its own field may still be zero here, because tarCheckSum counts those eight bytes
    // as blanks.
    unsigned sum = tarCheckSum(reinterpret_cast<const unsigned char*>(h.data()));
    if (e.badChecksum)
        ++sum;
    // Six digits and a zero byte fill 148 to 154, and the blank set next fills 155, the last byte
    // before the type.
    std::snprintf(h.data() + 148, 8, "%06o", sum);
    h[155] = ' ';
    return h;
}

std::string archiveOf(const std::vector<Entry>& entries)
{
    std::string a;
    for (const Entry& e : entries) {
        a += headerOf(e);
        a += e.data;
        // Data is padded to a whole block: 1000 bytes leave 488 in the second block, so 24 zeros
        // follow. The outer remainder turns a full block of padding into none when the data is
        // empty or already fits, which keeps the next header where the reader looks for it.
        a.append((kTarBlock - e.data.size() % kTarBlock) % kTarBlock, '\0');
    }
    // Two zero blocks mark the end of a tar archive.
    a.append(2 * kTarBlock, '\0');
    return a;
}

class TarTest : public OsDiskFixture {
protected:
    // Every file and directory under the disk's folder "out", relative to
    // it, directories with a trailing "/".
    std::vector<std::string> tree(const std::string& rel = "out")
    {
        std::vector<std::string> names;
        // A missing folder gives an empty list, since the iterator would throw on it.
        if (!fs::exists(host(rel)))
            return names;
        for (const auto& e : fs::recursive_directory_iterator(host(rel))) {
            std::string n = fs::relative(e.path(), host(rel)).generic_string();
            names.push_back(e.is_directory() ? n + "/" : n);
        }
        // Directory iteration has no fixed order, so sorting is what makes the lists comparable.
        std::sort(names.begin(), names.end());
        return names;
    }
    // Everything on the disk outside "out" and the archive: must stay as the
    // fixture left it.
    std::vector<std::string> outside()
    {
        std::vector<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(root_)) {
            std::string n = fs::relative(e.path(), root_).generic_string();
            // A match of rfind at position 0 is a prefix test, so "disk/out" and what lies below
            // it drop out. The archive is left out because tests write it after taking the first
            // snapshot.
            if (n.rfind("disk/out", 0) != 0 && n != "disk/a.tar")
                names.push_back(n);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(TarTest, BuiltArchivesExtractAsTheirEntriesSay)
{
    const std::string thousand(1000, 'k');
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        int result;
        std::vector<std::string> tree;
        const char* file; // a file whose contents are checked
        std::string contents;
    };
    const std::string longName = std::string(96, 'n') + ".txt"; // exactly 100 bytes, no terminator
    // Each row runs alone on an emptied folder. The type byte 0 in the "after" entry counts as a
    // plain file just like '0', and the replacing text "2nd" is shorter than the first, so a
    // leftover tail would show.
    const Case cases[] = {
        {"two directory levels without directory entries",
         {{"one/two/f.txt", '0', "hello"}}, 0, {"one/", "one/two/", "one/two/f.txt"}, "one/two/f.txt", "hello"},
        {"a directory entry makes the directory, no file", {{"d/", '5', ""}}, 0, {"d/"}, nullptr, ""},
        {"a nested directory entry", {{"d/e/", '5', ""}}, 0, {"d/", "d/e/"}, nullptr, ""},
        {"1000 bytes over two blocks, then the next entry",
         {{"big", '0', thousand}, {"after", 0, "x"}}, 0, {"after", "big"}, "big", thousand},
        {"an empty file", {{"empty", '0', ""}}, 0, {"empty"}, "empty", ""},
        {"a wrong checksum stops with the entries before it kept",
         {{"first", '0', "1"}, {"second", '0', "2", true}, {"third", '0', "3"}}, -1, {"first"}, "first", "1"},
        {"other types are skipped with their data",
         {{"link", '2', ""}, {"ext", 'x', std::string(700, 'p')}, {"kept", '0', "k"}}, 0, {"kept"}, "kept", "k"},
        {"a name filling its 100 bytes stops there",
         {{longName, '0', "L"}}, 0, {longName}, nullptr, ""},
        {"a file over an existing one replaces it",
         {{"f", '0', "long first text"}, {"f", '0', "2nd"}}, 0, {"f"}, "f", "2nd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, files from the previous row would turn up in the tree of the next.
        fs::remove_all(host("out"));
        fs::create_directories(host("out"));
        put("a.tar", archiveOf(c.entries));
        EXPECT_EQ(xtar("/scsi0/a.tar", "/scsi0/out"), c.result);
        EXPECT_EQ(tree(), c.tree);
        if (c.file) {
            EXPECT_EQ(hostText(std::string("out/") + c.file), c.contents);
        }
    }
}

TEST_F(TarTest, NamesThatLeaveTheFolderAreSkippedAndTheRestExtracted)
{
    fs::create_directories(host("out"));
    // Taken before extraction, so an entry that lands beside "out" shows up as a difference.
    const std::vector<std::string> before = outside();
    // Only a whole ".." component is refused: "..x" is an ordinary name and must survive. Names
    // with a leading slash or a drive-like colon are skipped as well.
    const std::vector<Entry> entries = {
        {"../escape", '0', "bad"},
        {"a/../../escape2", '0', "bad"},
        {"..", '5', ""},
        {"../updir/", '5', ""},
        {"/scsi0/abs", '0', "bad"},
        {"/abs", '0', "bad"},
        {"c:drive", '0', "bad"},
        {"ok/..x/file", '0', "fine"},
        {"./dot", '0', "dot"},
    };
    put("a.tar", archiveOf(entries));
    // Skipped names do not count as failure, so the result is still 0.
    EXPECT_EQ(xtar("/scsi0/a.tar", "/scsi0/out"), 0);
    // No "a/" may appear: the name "a/../../escape2" has to be refused before its leading
    // directories are made.
    EXPECT_EQ(tree(), (std::vector<std::string>{"dot", "ok/", "ok/..x/", "ok/..x/file"}));
    EXPECT_EQ(outside(), before);
    EXPECT_EQ(hostText("out/ok/..x/file"), "fine");
}

TEST_F(TarTest, GnuTarArchiveExtractsAndItsEscapingEntryIsSkipped)
{
    // GNU tar builds the archive from a host folder: two directory levels,
    // a file beside them, and "../x" kept as given.
    fs::path src = root_ / "src" / "inner";
    fs::create_directories(src / "lvl1" / "lvl2");
    // The temporary stream closes at the end of the statement, so the text is on disk before tar
    // reads it.
    std::ofstream(src / "lvl1" / "lvl2" / "deep.txt") << "deep text\n";
    std::ofstream(src / "top.txt") << std::string(1500, 't');
    std::ofstream(root_ / "src" / "x") << "outside\n";
    // The -P option keeps the leading "../", which GNU tar would otherwise strip, leaving nothing
    // to refuse. Running from "inner" makes "../x" name the file made in "src".
    std::string cmd = "cd '" + src.string() + "' && tar -cPf '" + host("a.tar").string() +
                      "' lvl1 top.txt ../x 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    fs::create_directories(host("out"));
    EXPECT_EQ(xtar("/scsi0/a.tar", "/scsi0/out"), 0);
    EXPECT_EQ(tree(), (std::vector<std::string>{"lvl1/", "lvl1/lvl2/", "lvl1/lvl2/deep.txt", "top.txt"}));
    EXPECT_EQ(hostText("out/lvl1/lvl2/deep.txt"), "deep text\n");
    EXPECT_EQ(hostText("out/top.txt"), std::string(1500, 't'));
    // Seen from "out", "../x" would land here, at the top of the disk.
    EXPECT_FALSE(fs::exists(host("x")));
    EXPECT_FALSE(fs::exists(root_ / "disk" / "x"));
}

TEST_F(TarTest, MissingOrCutArchivesFail)
{
    EXPECT_EQ(xtar("/scsi0/none.tar", "/scsi0/out"), -1);
    EXPECT_EQ(ttar("/scsi0/none.tar"), -1);
    // The data of the only entry is cut short: the copy fails.
    std::string whole = archiveOf({{"f", '0', std::string(2000, 'c')}});
    // The header and 1024 of the promised 2000 bytes remain, so the data ends on a block boundary
    // but too early.
    put("a.tar", whole.substr(0, kTarBlock + 1024));
    fs::create_directories(host("out"));
    EXPECT_EQ(xtar("/scsi0/a.tar", "/scsi0/out"), -1);
    // Listing fails too, although it extracts nothing.
    EXPECT_EQ(ttar("/scsi0/a.tar"), -1);
    // No end blocks at all still ends at the short read.
    put("a.tar", headerOf({"g", '0', ""}));
    // The entry has no data, so the cut falls where a header would start; that counts as the end
    // and not as an error.
    EXPECT_EQ(xtar("/scsi0/a.tar", "/scsi0/out"), 0);
    EXPECT_TRUE(fs::exists(host("out/g")));
}

TEST_F(TarTest, ListingShowsTypeModeOwnersSizeAndName)
{
    put("a.tar", archiveOf({{"dir/", '5', ""}, {"dir/f", '0', std::string(1000, 'z')}, {"s", '2', ""}}));
    testing::internal::CaptureStdout();
    int r = ttar("/scsi0/a.tar");
    // Capture ends before the first check, so that failure messages reach the real output.
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, 0);
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Only text closed by a newline becomes a line.
    for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(out.substr(start, nl - start));
    // This must stop the test on a wrong count, because the checks below index three lines.
    ASSERT_EQ(lines.size(), 3u) << out;
    // The start of the line is compared exactly: 'd' for type '5', '-' for '0' and '?' for the
    // link. Mode stays octal while owners and size are decimal, with sizes right-aligned so that 0
    // and 1000 end in the same column.
    EXPECT_EQ(lines[0].rfind("d0644 1000/100        0 ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("-0644 1000/100     1000 ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("?0644 1000/100        0 ", 0), 0u) << lines[2];
    EXPECT_NE(lines[0].find(" dir/"), std::string::npos);
    EXPECT_NE(lines[1].find(" dir/f"), std::string::npos);
    // A bad header stops the listing.
    put("a.tar", archiveOf({{"f", '0', "", true}}));
    EXPECT_EQ(ttar("/scsi0/a.tar"), -1);
}

TEST(TarHelpers, ChecksumCountsItsOwnFieldAsBlanksAndFliplongReverses)
{
    unsigned char h[kTarBlock] = {};
    // An all-zero block still sums to 256, from the eight blanks alone.
    EXPECT_EQ(tarCheckSum(h), 8u * 32u);
    std::memset(h + 148, 0xFF, 8);
    h[0] = 0xFF; // bytes count unsigned
    // Filling the checksum field with 0xFF changes nothing, and the first byte adds 255, giving
    // 511. Read as signed it would add -1 and give 255.
    EXPECT_EQ(tarCheckSum(h), 8u * 32u + 255u);
    EXPECT_EQ(fliplong(0x11223344u), 0x44332211u);
    // Reversing twice restores the value, here with the top bit set in each byte.
    EXPECT_EQ(fliplong(fliplong(0xA0B0C0D0u)), 0xA0B0C0D0u);
    EXPECT_EQ(Is68K(), 1);
}

} // namespace
} // namespace tarTest
