// Images into a counting device: rows read from their sources and strips
// painted a second, for a string source, procedure sources, an Indexed
// image whose sample colours run a lookup procedure when it is marked, and
// a 12-bit image left as it is and prepared (unpacked) by a device of 8-bit
// gray pages when it is marked.
//   bench_image [seconds per measure]
#include <cstdio>
#include <string>

#include "bench/support/benchWorld.h"
#include "interp/graphics/gstate.h"
#include "interp/image/imagePlan.h"

using bench::runPS;
using bench::secondsPer;

namespace {

long stripsMarked = 0;

int countingMark(Device*, regionRecord* mark, regionRecord*, MarkColour*)
{
    if (mark->kind == kRegionImages)
        stripsMarked += 1;
    return 1;
}

// The image words of an 8-bit gray page.
DeviceImageRecord grayPage{};

void prepareForGrayPage(Device*, ImageMarkItem* item, ScreenSet*, ImageFetchRecord* record)
{
    imageSourcePrepare(item, &grayPage, nullptr, record);
}

void report(const char* what, double perImage, long rows)
{
    std::printf("%-44s %10.1f images/s %12.0f rows/s\n", what, 1.0 / perImage, double(rows) / perImage);
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = bench::secondsArgument(argc, argv);
    if (!bench::interpreterStart(std::int64_t(64) << 20))
        return 1;
    bench::deviceInstall(countingMark);
    runPS("[1 0 0 1 0 0] setmatrix initclip");

    // 2000 x 2000 8-bit gray, one row of data read again for every row.
    runPS("/row 2000 string def");
    double t = secondsPer(seconds, [] { runPS("2000 2000 8 [1 0 0 1 0 0] row image"); });
    report("gray 2000 x 2000 x 8 (string)", t, 2000);

    // 1000 x 1000 RGB from three procedures, 50 rows a call.
    runPS("/plane 50000 string def");
    t = secondsPer(seconds, [] {
        runPS("1000 1000 8 [1 0 0 1 0 0] { plane } { plane } { plane } true 3 colorimage");
    });
    report("RGB 1000 x 1000 x 8 (3 procedures)", t, 1000);

    // 500 x 500 Indexed with a lookup procedure: 256 colours computed once
    // for each image.
    runPS("[/Indexed /DeviceRGB 255 { 255 div dup dup }] setcolorspace /data 50000 string def");
    t = secondsPer(seconds, [] {
        runPS("<< /ImageType 1 /Width 500 /Height 500 /BitsPerComponent 8 /ImageMatrix [1 0 0 1 0 0] "
              "/DataSource { data } /Decode [0 255] >> image");
    });
    report("Indexed 500 x 500 x 8 (lookup procedure)", t, 500);

    // 1000 x 1000 12-bit gray: strips as read, then prepared by a device of
    // 8-bit gray pages (unpacked to 8 bits once, when marked).
    runPS("[/DeviceGray] setcolorspace /row12 1500 string def");
    t = secondsPer(seconds, [] { runPS("1000 1000 12 [1 0 0 1 0 0] row12 image"); });
    report("gray 1000 x 1000 x 12 (as read)", t, 1000);
    std::int32_t params[17] = {8, 0};
    params[14] = 1;
    imageDeviceParamsSet(params, 0, 0, kTableDefault, &grayPage);
    const_cast<DeviceProcs*>(gsDevice()->procs)->prepareImageSource = prepareForGrayPage;
    t = secondsPer(seconds, [] { runPS("1000 1000 12 [1 0 0 1 0 0] row12 image"); });
    report("gray 1000 x 1000 x 12 (prepared when marked)", t, 1000);
    std::printf("strips marked: %ld\n", stripsMarked);
    return 0;
}
