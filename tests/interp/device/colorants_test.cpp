// Colorant lists: numbering, lookups, the colorants to render and the
// colour of one colorant.
#include <cstring>

#include "deviceFixture.h"
#include "interp/colour/sampledTransfer.h"
#include "interp/memory/heap.h"
#include "interp/device/colorants.h"

namespace colorantsTest {
namespace {

// Builds name lists in the interpreter heap, which DeviceTest sets up afresh before each test. The
// tests pass them to colorantListCreate, then either query the colorant list directly or hang it
// on a Separating device and go through the device-level calls. A colorant list is destroyed only
// after the last call on a device that points to it.
class ColorantTest : public DeviceTest {
protected:
    NameList* names(std::initializer_list<const char*> list)
    {
        // Zeroed memory matters twice: count starts at 0 and serves as the fill index below, and
        // the extra slot in the pointer array stays null after the last name.
        NameList* n = static_cast<NameList*>(memCalloc(1, sizeof(NameList)));
        // Kept as given: reserved names and repeats included.
        n->names = static_cast<char**>(memCalloc(std::uint32_t(list.size() + 1), sizeof(char*)));
        for (const char* s : list) {
            n->names[n->count] = static_cast<char*>(memAlloc(std::uint32_t(std::strlen(s) + 1)));
            std::strcpy(n->names[n->count++], s);
        }
        return n;
    }
};

// A raster device over its own raster, 8 pixels by 1 at 8 bits, with the planes, output option and
// multi-plane flag a test asks for. The descriptor points into the same object, so a copy would
// still refer to the raster of the first one.
struct Separating {
    TestRaster r;
    rasterDevice device{};
    Separating(colorantList* list, std::int32_t planes, std::uint32_t option, std::int32_t multi)
        : r(8, 1, 8, planes)
    {
        device.head.format = kDeviceFormatRaster;
        device.head.conversionWord = 4;
        device.descriptor = &r.d;
        device.colorants = list;
        device.outputOption = option;
        r.d.multiPlane = multi;
    }
};

TEST_F(ColorantTest, NumbersOfProcessAndSpotColorants)
{
    // Only Orange becomes a spot colorant: Cyan is already process colorant 1 and Any is reserved.
    // With four process colorants, the first spot gets number 5.
    colorantList* cmyk = colorantListCreate(4, names({"Cyan", "Orange", "Any"}), nullptr);
    ASSERT_NE(cmyk, nullptr);
    EXPECT_EQ(colorantIndexByName(cmyk, "Cyan"), 1);
    EXPECT_EQ(colorantIndexByName(cmyk, "Black"), 4);
    EXPECT_EQ(colorantIndexByName(cmyk, "Orange"), 5);
    EXPECT_EQ(colorantIndexByName(cmyk, "Any"), 0);
    EXPECT_EQ(colorantIndexByName(cmyk, "All"), 2147483647);
    EXPECT_EQ(colorantIndexByName(cmyk, "None"), 0x7FFFFFFE);
    EXPECT_EQ(cmyk->spotNames->count, 1);
    EXPECT_EQ(cmyk->allSpots, 0);
    char buffer[128];
    EXPECT_TRUE(colorantNameOf(cmyk, 5, buffer));
    EXPECT_STREQ(buffer, "Orange");
    EXPECT_TRUE(colorantNameOf(cmyk, 4, buffer));
    EXPECT_STREQ(buffer, "Black");
    // Names exist for 1 to 5 here, four process colorants and one spot, so 6 is past the end and 0
    // names nothing.
    EXPECT_FALSE(colorantNameOf(cmyk, 6, buffer));
    EXPECT_FALSE(colorantNameOf(cmyk, 0, buffer));
    // Spot numbers start at 5 for this type too, although Blue, its last process colorant, is 3.
    colorantList* rgb = colorantListCreate(2, names({"Gold"}), nullptr);
    EXPECT_EQ(colorantIndexByName(rgb, "Gold"), 5);
    EXPECT_EQ(colorantIndexByName(rgb, "Blue"), 3);
    EXPECT_THROW(colorantListCreate(7, nullptr, nullptr), std::runtime_error);
    colorantListDestroy(cmyk);
    colorantListDestroy(rgb);
}

TEST_F(ColorantTest, TheSlotCutsNamesAndAnswersSpotsOnlyWhereTheyCanBePainted)
{
    std::string longName(200, 'q');
    // The list holds the 127-character form while the lookup passes all 200, so a match proves the
    // lookup cuts the name before comparing. As the second spot after four process colorants it is
    // number 6.
    std::string cut = longName.substr(0, 127);
    colorantList* list = colorantListCreate(4, names({"Orange", cut.c_str()}), nullptr);
    struct Case {
        std::int32_t planes;
        std::uint32_t option;
        const char* name;
        std::int32_t want;
    } cases[] = {
        {1, 0, "Orange", 0}, // composite: the Separation space uses its alternative
        {1, 1, "Orange", 5}, // separating by output option
        {5, 0, "Orange", 5}, // a plane for it
        {1, 0, "Cyan", 1},   // process colorants always
        {1, 1, longName.c_str(), 6},
        {1, 0, "All", 2147483647},
    };
    for (const Case& c : cases) {
        Separating s(list, c.planes, c.option, c.planes > 1);
        EXPECT_EQ(colorantIndexOf(&s.device.head, c.name, std::int32_t(std::strlen(c.name))), c.want)
            << c.name << " planes " << c.planes << " option " << c.option;
    }
    colorantListDestroy(list);
}

TEST_F(ColorantTest, TheColorantsToRender)
{
    // The order list decides both choice and sequence: Black gives 4, Cyan gives 1, and Foo, which
    // the colorant list does not know, is dropped.
    NameList* order = names({"Black", "Cyan", "Foo"});
    colorantList* list = colorantListCreate(4, names({"Orange"}), order);
    Separating s(list, 4, 1, 1);
    std::int32_t count = 0;
    std::int32_t* numbers = nullptr;
    deviceColorantIndices(&s.device.head, 0, &count, &numbers);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(numbers[0], 4);
    EXPECT_EQ(numbers[1], 1);
    // The number array is allocated by the call and belongs to the caller, so it is freed before
    // the pointer is used again.
    memFree(numbers);
    // Without an order, all colorants come in number order: 1 to 4 for the process colorants, then
    // 5 for Orange.
    list->order = nullptr;
    deviceColorantIndices(&s.device.head, 0, &count, &numbers);
    ASSERT_EQ(count, 5);
    EXPECT_EQ(numbers[4], 5);
    memFree(numbers);
    s.device.outputOption = 0;
    deviceColorantIndices(&s.device.head, 1, &count, &numbers);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(numbers[0], 1);
    memFree(numbers);
    colorantList* gray = colorantListCreate(0, nullptr, nullptr);
    Separating g(gray, 1, 0, 0);
    deviceColorantIndices(&g.device.head, 0, &count, &numbers);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(numbers[0], 1);
    memFree(numbers);
    // With no colorant list, the planes themselves are numbered, here 1 to 3.
    Separating none(nullptr, 3, 0, 1);
    deviceColorantIndices(&none.device.head, 0, &count, &numbers);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(numbers[2], 3);
    memFree(numbers);
    colorantListDestroy(list);
    colorantListDestroy(gray);
}

TEST_F(ColorantTest, TheColourOfOneColorant)
{
    colorantList* list = colorantListCreate(4, names({"Orange"}), nullptr);
    Separating s(list, 4, 1, 1);
    std::uint8_t red[256], gray[256];
    for (int i = 0; i < 256; ++i) {
        // The two tables differ so that the result shows which one was used: level 40 gives 215
        // through red and 20 through gray, and the no-ink level 255 gives 0 and 127. Green and
        // blue stay null, and their bytes pass through unchanged.
        red[i] = std::uint8_t(255 - i);
        gray[i] = std::uint8_t(i / 2);
    }
    SampledTransfer transfer{};
    transfer.red = red;
    transfer.gray = gray;
    struct Case {
        int forSeparation;
        std::int32_t selector, number;
        std::uint8_t want[4];
    } cases[] = {
        // Separations: the fourth byte through the colorant's table when it
        // is the target, else the table's no-ink entry.
        {1, 1, 1, {10, 20, 30, 255 - 40}},
        {1, 2, 1, {10, 20, 30, 0}},
        {1, 4, 4, {10, 20, 30, 40 / 2}},
        {1, 3, 4, {10, 20, 30, 127}},
        {1, kColorantAll, 2, {10, 20, 30, 40}},
        // Composite: every byte no ink, the target component its level.
        {0, 1, 1, {255 - 40, 255, 255, 127}},
        {0, kColorantAll, 1, {255 - 40, 40, 40, 40 / 2}},
        {0, 5, 1, {0, 255, 255, 127}}, // a spot target: no ink anywhere
    };
    for (const Case& c : cases) {
        TestColour colour(0, c.selector);
        // The fourth byte, 40, is the level that is used. The first three are markers: a
        // separation must leave them alone, while a composite overwrites them.
        colour.c.value[0] = 10;
        colour.c.value[1] = 20;
        colour.c.value[2] = 30;
        colour.c.value[3] = 40;
        colour.c.transfer = &transfer;
        separationColourSet(&s.device.head, c.forSeparation, &colour.c, c.number, nullptr);
        EXPECT_EQ(std::vector<int>(colour.c.value, colour.c.value + 4), std::vector<int>(c.want, c.want + 4))
            << c.forSeparation << " " << c.selector << " " << c.number;
    }
    TestColour colour(0, 1);
    // The list ends at 5, four process colorants plus Orange, so number 6 is refused by an
    // exception.
    EXPECT_THROW(separationColourSet(&s.device.head, 1, &colour.c, 6, nullptr), std::runtime_error);
    colorantListDestroy(list);
}

} // namespace
} // namespace colorantsTest
