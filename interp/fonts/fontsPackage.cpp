// The fonts package: its start at each stage, and the sizes of the font
// caches for MaxFontCache.
#include "interp/fonts/fontsPackage.h"

#include <cstring>

#include "interp/error/error.h"
#include "interp/exec/operatorProcs.h"
#include "interp/memory/vmImage.h"
#include "interp/objects/dict.h"
#include "interp/fonts/cmapCompile.h"
#include "interp/fonts/encodingCache.h"
#include "interp/fonts/fontDefine.h"
#include "interp/fonts/fontErrors.h"
#include "interp/fonts/fontHash.h"
#include "interp/fonts/fontNames.h"
#include "interp/fonts/fontCacheParams.h"
#include "interp/fonts/fontData.h"
#include "interp/fonts/fontTypes.h"
#include "interp/fonts/glyphCache.h"
#include "interp/fonts/glyphNames.h"
#include "interp/fonts/makeFont.h"
#include "interp/fonts/readyFont.h"
#include "interp/fonts/selectFont.h"
#include "interp/fonts/show.h"

namespace {

// Starts the font code in stages and works out how many records of each font cache fit a byte
// budget. A start call does the package's own work for the stage, then hands the same stage number
// to the modules in a fixed order. The size calculation is separate and keeps no state.
constexpr int kFontsPackage = 3;

} // namespace

FontCacheSizes fontCacheSizesFor(std::uint32_t maxFontCache, std::uint32_t nameTableBytes,
                                 const FontCacheFigures& f)
{
    float perRFE = float(f.glyphsPerRFE) / 100.0f, rfePerMFE = float(f.rfesPerMFEs) / 100.0f;
    float mfePerSFE = float(f.mfesPerSFEs) / 100.0f, mfePerEnc = float(f.mfesPerEncs) / 100.0f;
    // Each glyph also pays its share of the records above it. With an average item of 101 and
    // ratios of 4, 2, 1 and 1, that is 101 + 60 + (84 + (76 + 48 + 20) / 2) / 4 = 200, so 200000
    // bytes after the name table give 1000 glyphs, 250 ready fonts and 125 of each other record.
    float charge = float(f.avgFontItem) + 60.0f +
                   (84.0f + (76.0f + 48.0f / mfePerSFE + 20.0f / mfePerEnc) / rfePerMFE) / perRFE;
    float glyphs = float(maxFontCache - nameTableBytes) / charge;
    FontCacheSizes s{};
    s.glyphs = glyphs < 2.0f ? 2u : glyphs > 65535.0f ? 65535u : std::uint32_t(glyphs);
    s.readyFonts = std::uint32_t(float(s.glyphs) / perRFE);
    s.makeFonts = std::uint32_t(float(s.readyFonts) / rfePerMFE);
    s.selectFonts = std::uint32_t(float(s.makeFonts) / mfePerSFE);
    s.encodings = std::uint32_t(float(s.makeFonts) / mfePerEnc);
    return s;
}

void fontCachesSize(std::uint32_t maxFontCache) { fontCacheBudget(maxFontCache); }

void fontsPackageStart(int stage)
{
    // This runs ahead of the module starts, so at stage 0 they find the font hash reset and at
    // stage 1 the font names installed.
    switch (stage) {
    case 0:
        fontHashReset();
        dictSpecialHookSet(fontDictVMHook);
        break;
    case 1:
        fontNamesInstall(internalArrayGet(kInternalFonts, kFontNameCount));
        operatorPackageRegister<kFontsPackage>();
        break;
    default:
        fontPackage()->started = 1;
        break;
    }
    glyphNameTableStart(stage);
    glyphCacheStart(stage);
    selectFontStart(stage);
    readyFontStart(stage);
    makeFontStart(stage);
    encodingStart(stage);
    showPackageStart(stage);
    fontRegistryInit(stage);
    cmapModuleInit(stage);
    fontCacheParamsInit(stage);
    fontDataStart(stage);
}
