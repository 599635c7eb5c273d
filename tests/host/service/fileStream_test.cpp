/*
 * Checks a buffered stream against the bytes the host sees. Content goes in with put() and is read
 * through the stream, or is written through the stream and compared with get(), so the stream's
 * buffer cannot hide a wrong byte on the disk. Most cases turn on where the position stands when
 * reads, writes and seeks mix on one open stream. Final contents are compared after close, since a
 * short write may wait in the buffer until then.
 */
#include <algorithm>
#include <cstring>
#include <string>

#include "diskFixture.h"
#include "host/service/fileStream.h"

namespace fileStreamTest {
namespace {

class FileStreamTest : public DiskTest {};

TEST_F(FileStreamTest, LinesAreReadInPiecesOfTheBuffer)
{
    put("t", "one\n" + std::string(10, 'x') + "\nlast");
    FileStream* f = FileStream::open("/scsi0/t", "r");
    ASSERT_NE(f, nullptr);
    char line[8];
    EXPECT_STREQ(f->gets(line, sizeof line), "one\n");
    // The 8-byte line holds 7 characters and the ending zero, so the ten x's come as 7 and then 3
    // with their newline.
    EXPECT_STREQ(f->gets(line, sizeof line), "xxxxxxx");
    EXPECT_STREQ(f->gets(line, sizeof line), "xxx\n");
    EXPECT_STREQ(f->gets(line, sizeof line), "last");
    // The last line has no newline and is still handed out; null comes on the call after it.
    EXPECT_EQ(f->gets(line, sizeof line), nullptr);
    EXPECT_TRUE(f->eof());
    EXPECT_EQ(FileStream::close(f), 0);
}

TEST_F(FileStreamTest, ReadingThenWritingInPlace)
{
    put("t", "AAAABBBBCCCC");
    FileStream* f = FileStream::open("/scsi0/t", "r+");
    ASSERT_NE(f, nullptr);
    char b[4];
    ASSERT_EQ(f->read(b, 4, 1), 1u); // reads ahead past the first record
    EXPECT_EQ(f->tell(), 4);
    EXPECT_EQ(f->write("bbbb", 4, 1), 1u); // lands right after what was read
    EXPECT_EQ(f->tell(), 8);
    ASSERT_EQ(f->seek(0, 0), 0);
    // The thirteenth byte stays zero and ends the 12 bytes read, as the string comparison needs.
    char all[13] = {};
    EXPECT_EQ(f->read(all, 1, 12), 12u);
    EXPECT_STREQ(all, "AAAAbbbbCCCC");
    EXPECT_EQ(FileStream::close(f), 0);
    EXPECT_EQ(get("t"), "AAAAbbbbCCCC");
}

// A job's file goes through in 4096-byte pieces: each piece written is on
// the disk at once, the pieces read back are the file whole, and a write
// after reading lands where the reader is, however far the stream read
// ahead.
TEST_F(FileStreamTest, ABigFileGoesThroughInPiecesWhole)
{
    std::string data(300001, '\0');
    // Piece k starts at letter 21k mod 26 ('a', 'v', 'q'), so a piece lost, repeated or swapped
    // with its neighbour shows in the comparison.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = char('a' + (i * 7 + i / 4096) % 26);
    FileStream* f = FileStream::open("/scsi0/big", "w");
    ASSERT_NE(f, nullptr);
    for (std::size_t at = 0; at < data.size(); at += 4096) {
        std::size_t n = std::min<std::size_t>(4096, data.size() - at);
        ASSERT_EQ(f->write(data.data() + at, 1, n), n);
        // 300001 bytes make 73 whole pieces and one of 993, whose arrival is checked only after
        // close.
        if (n == 4096) {
            EXPECT_EQ(get("big").size(), at + n) << "a piece written is on the disk";
        }
    }
    EXPECT_EQ(FileStream::close(f), 0);
    EXPECT_EQ(get("big"), data);

    f = FileStream::open("/scsi0/big", "r");
    ASSERT_NE(f, nullptr);
    std::string back;
    char piece[4096];
    while (std::size_t n = f->read(piece, 1, sizeof piece))
        back.append(piece, n);
    EXPECT_TRUE(f->eof());
    EXPECT_EQ(FileStream::close(f), 0);
    EXPECT_EQ(back, data);

    f = FileStream::open("/scsi0/big", "r+");
    ASSERT_NE(f, nullptr);
    // 70000 lies 368 bytes past a multiple of 4096, so this read crosses a piece boundary.
    ASSERT_EQ(f->seek(70000, 0), 0);
    ASSERT_EQ(f->read(piece, 1, sizeof piece), sizeof piece);
    EXPECT_EQ(std::string(piece, sizeof piece), data.substr(70000, 4096));
    EXPECT_EQ(f->tell(), 74096);
    std::string mark(4096, '#');
    EXPECT_EQ(f->write(mark.data(), 1, mark.size()), mark.size());
    EXPECT_EQ(f->tell(), 78192);
    EXPECT_EQ(f->getc(), static_cast<unsigned char>(data[78192]));
    EXPECT_EQ(FileStream::close(f), 0);
    data.replace(74096, 4096, mark);
    EXPECT_EQ(get("big"), data);
}

TEST_F(FileStreamTest, ModesCreateTruncateAndAppend)
{
    FileStream* f = FileStream::open("/scsi0/new", "w");
    ASSERT_NE(f, nullptr);
    std::string big(3000, 'z'); // more than the stream's buffer
    EXPECT_EQ(f->write(big.data(), 1, big.size()), big.size());
    EXPECT_EQ(FileStream::close(f), 0);
    EXPECT_EQ(get("new"), big);

    f = FileStream::open("/scsi0/new", "a");
    ASSERT_NE(f, nullptr);
    f->write("!", 1, 1);
    FileStream::close(f);
    EXPECT_EQ(get("new").size(), 3001u);

    EXPECT_EQ(FileStream::open("/scsi0/missing", "r"), nullptr);
    // The file exists here, so the null comes from the unknown mode.
    EXPECT_EQ(FileStream::open("/scsi0/new", "x"), nullptr);
    EXPECT_FALSE(FileStream::valid(nullptr));
    EXPECT_EQ(FileStream::close(nullptr), -1);
}

} // namespace
} // namespace fileStreamTest
