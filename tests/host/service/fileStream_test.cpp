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
    EXPECT_STREQ(f->gets(line, sizeof line), "xxxxxxx");
    EXPECT_STREQ(f->gets(line, sizeof line), "xxx\n");
    EXPECT_STREQ(f->gets(line, sizeof line), "last");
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
    char all[13] = {};
    EXPECT_EQ(f->read(all, 1, 12), 12u);
    EXPECT_STREQ(all, "AAAAbbbbCCCC");
    EXPECT_EQ(FileStream::close(f), 0);
    EXPECT_EQ(get("t"), "AAAAbbbbCCCC");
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
    EXPECT_EQ(FileStream::open("/scsi0/new", "x"), nullptr);
    EXPECT_FALSE(FileStream::valid(nullptr));
    EXPECT_EQ(FileStream::close(nullptr), -1);
}

} // namespace
} // namespace fileStreamTest
