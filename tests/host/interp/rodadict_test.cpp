// The base dictionary: the job's texts, page numbers and features.
#include <cstring>
#include <string>

#include "host/interp/rodadict.h"
#include "host/service/strRes.h"
#include "support/kernelFixture.h"

namespace rodadictTest {
namespace {

using BaseDict = KernelTest;

// Writes job data through the BaseDict calls and reads it back, through the readers and straight
// from the record that BaseDictGetPtr returns. The calls share one record, so each test resets it
// before reading. A reset leaves job id -1, zero pages, and user and document texts equal to
// string 5 of the resources.
TEST_F(BaseDict, ResetGivesTheEmptyJob)
{
    BaseDictWriteJobId(4);
    BaseDictWriteUser("someone");
    BaseDictPageCountIncrement(3);
    BaseDictReset();
    EXPECT_EQ(rodaGetJobId(), -1);
    char text[kPageTextSize];
    BaseDictReadUser(text);
    EXPECT_EQ(std::string(text), GetStringforIndex(5));
    BaseDictReadDoc(text);
    EXPECT_EQ(std::string(text), GetStringforIndex(5));
    EXPECT_EQ(BaseDictReadPageNumber(), 0);
    EXPECT_EQ(BaseDictReadPageCount(), 0);
}

TEST_F(BaseDict, PagesTextsAndFeatures)
{
    BaseDictReset();
    BaseDictPageCountIncrement(2);
    BaseDictPageCountIncrement(2);
    // The result numbers the page while the count sums the arguments: the third call gives 3, and
    // 2 + 2 + 2 makes 6.
    EXPECT_EQ(BaseDictPageCountIncrement(2), 3);
    EXPECT_EQ(BaseDictReadPageCount(), 6);

    char text[kPageTextSize];
    BaseDictWriteDoc(std::string(100, 'd').c_str());
    BaseDictReadDoc(text);
    EXPECT_EQ(std::string(text), std::string(63, 'd'));
    BaseDictWriteDoc(nullptr);
    BaseDictReadDoc(text);
    EXPECT_EQ(std::string(text), "");

    // A long error text reads back from its error line on.
    std::string error = std::string(120, 'e') + "%%[ Error: undefined; OffendingCommand: foo ]%%" + std::string(133, 'x');
    ASSERT_EQ(error.size(), 300u);
    BaseDictWriteError(error.c_str());
    BaseDictReadError(text);
    EXPECT_EQ(std::string(text), error.substr(120, 63));
    EXPECT_EQ(std::string(BaseDictGetPtr()->errorText), error.substr(0, 255));
    // Shorter than the text before it, so the old error line at offset 120 must not be found
    // again.
    BaseDictWriteError(std::string(80, 'a').c_str());
    BaseDictReadError(text);
    EXPECT_EQ(std::string(text), std::string(63, 'a')) << "no error line: its beginning";

    BaseDictWriteFeature(15, 1);
    BaseDictWriteFeature(17, 2);
    // Feature 16 must leave the whole record unchanged, hence the bytewise comparison.
    PageRecord before = *BaseDictGetPtr();
    BaseDictWriteFeature(16, 5);
    EXPECT_EQ(BaseDictGetPtr()->feature15, 1);
    EXPECT_EQ(BaseDictGetPtr()->feature17, 2);
    EXPECT_EQ(std::memcmp(&before, BaseDictGetPtr(), sizeof before), 0);
}

} // namespace
} // namespace rodadictTest
