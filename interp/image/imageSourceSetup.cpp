// The sample prepass plan: a pure decision over the image's source, its
// inverse matrix and the page's device image record.
#include <cmath>

#include "interp/error/error.h"
#include "interp/image/imageFetch.h"
#include "interp/image/imagePlan.h"
#include "interp/image/imageScratch.h"

namespace {

constexpr float kCostUnlimited = 1073741824.0f; // 2^30

} // namespace

std::int32_t imageComponentCount(std::int32_t model)
{
    switch (model) {
    case 0: return 1;
    case 1: return 3;
    case 2: return 4;
    case 3: return 3;
    case 4: return 4;
    default: CantHappenForExport(kFatalModel);
    }
}

// A positive value not named in the switch counts as one component. imagePrepassSizes may divide
// by the result, so it must not be 0.
std::int32_t spaceComponentCount(std::int32_t space)
{
    switch (space) {
    case kSpaceGray: return 1;
    case kSpaceRgb: return 3;
    case kSpaceCmyk: return 4;
    case kSpaceCieAbc: return 3;
    case kSpaceCieA: return 1;
    default:
        if (space > 0)
            return 1;
        CantHappenForExport(kFatalSpace);
    }
}

// Each spacing is the inverse length of one column of the inverse matrix, in device pixels per
// sample: m = {0.25, 0, 0, 0.5} gives sx 4 and sy 2.
void imageSampleSpacing(const float* m, float* sx, float* sy)
{
    double a = m[0], b = m[1], c = m[2], d = m[3];
    // A singular inverse gives an infinite spacing, which no limit takes.
    *sx = float(1.0 / std::sqrt(a * a + c * c));
    *sy = float(1.0 / std::sqrt(b * b + d * d));
}

void imagePrepassLimits(const ImageOpRecord* op, const DeviceImageRecord* device, std::int32_t mode,
                        PrepassLimits* out)
{
    if (const PrepassLimits* l = rendererTableOf(device)->limits)
        *out = *l;
    else if (deviceImageParam(device, kParamSeparating) && deviceImageParam(device, kParamColourModel))
        *out = PrepassLimits{kCostUnlimited, 0.0f, 0.99f, 0, 0};
    else
        *out = PrepassLimits{1.0f, kCostUnlimited, 0.99f, 0, 0};
    std::int32_t cs = op->source->space;
    // The override writes to the caller's copy, not to the renderer table. In mode 0 it lets these
    // images pass the spacing and cost tests of the planner, and puts their conversion into the
    // lookup step.
    if (mode == 0 && device->words[kDeviceImageHint] == 2 && (op->lookup || cs == kSpaceCieA || cs == kSpaceCieAbc)) {
        out->forceConversion = 1;
        out->smallestMagnification = 0.0f;
        out->costMode0 = kCostUnlimited;
    }
}

void imageFilterSize(ImagePrepassPlan* plan, const ImageOpRecord* op, float sx, float sy)
{
    float h, w;
    // With two or more rows each side is the root of its spacing; a single row is filtered only
    // sideways, over the full spacing. Spacings 16 by 9 give 4 by 3, which odd() turns into 5 by
    // 3.
    if (op->source->rowCount >= 2) {
        h = float(std::sqrt(double(sy)));
        w = float(std::sqrt(double(sx)));
    } else {
        h = 1.0f;
        w = sx;
    }
    // Rounds sizes above 1 to an odd number up to 255: 1.5 becomes 1, 2 and 3.9 become 3, 4
    // becomes 5. Values of 1 or less, and NaN, pass through.
    auto odd = [](float v) {
        if (!(v > 1.0f))
            return v;
        if (v >= 255.0f)
            return 255.0f;
        float o = 2.0f * std::trunc(v / 2.0f) + 1.0f;
        return o > 255.0f ? 255.0f : o;
    };
    h = odd(h);
    w = odd(w);
    // If neither side exceeds 1 there is nothing to average and smoothing is dropped, so the
    // planner must read the flag again after this call. With several rows that happens when both
    // spacings are under 4.
    if (!(h > 1.0f) && !(w > 1.0f)) {
        plan->flags &= std::uint8_t(~kFetchSmooth);
    } else if (!(h >= 1.0f)) {
        h = 1.0f;
    } else if (!(w >= 1.0f)) {
        w = 1.0f;
    }
    plan->filterHeight = h;
    plan->filterWidth = w;
}

void imagePrepassSizes(ImagePrepassPlan* plan, const ImageOpRecord* op, std::int32_t mode)
{
    std::int32_t d = plan->deviceComponents, n = plan->spaceComponents, k = plan->components, b = plan->bits;
    std::uint8_t f = plan->flags;
    bool smoothing = f & kFetchSmooth;
    bool extractOne = (f & kFetchLookup) && mode == 1 && plan->separating;
    // Values a lookup yields per pixel: the source space's components if smoothing comes before
    // colour conversion, one if mode 1 takes a single separation, else the device's components.
    std::int32_t outputs = smoothing && !plan->smoothedCieA ? n : extractOne ? 1 : d;
    std::int32_t p = plan->interleaved ? 1 : k;
    float r;
    std::int32_t h;
    // r is the byte growth of unpacking or lookup. Unpacking 4-bit samples gives 2; 12-bit samples
    // give 0.67, raised to 1 for separate planes. A lookup from one 8-bit component to 3 outputs
    // gives 8 x 3 / (1 x 8) = 3.
    if ((f & kFetchUnpack) && !(f & kFetchLookup)) {
        r = 8.0f / float(b);
        if (r < 1.0f && !plan->interleaved)
            r = 1.0f;
        h = p;
    } else if (f & kFetchLookup) {
        h = outputs;
        r = b == 12 && h >= 2 ? float(h) / float(k) : float(8 * h) / float(k * b);
    } else {
        r = 1.0f;
        h = p;
    }
    float q;
    std::int32_t v;
    if (f & kFetchColour) {
        std::int32_t s = (f & kFetchLookup) ? n : k;
        q = float(d) / float(s);
        v = plan->interleaved && !(f & kFetchSplit) ? 1 : (s > d ? s : d);
    } else {
        q = 1.0f;
        v = (f & kFetchSplit) || !plan->interleaved ? d : 1;
    }
    // A conversion that shrinks the data earns no reduction, since its larger input has to be held
    // first: CMYK to RGB has q = 0.75, and g stays r.
    float g = q < 1.0f ? r : r * q;
    if (f & kFetchSplit)
        g *= 1.125f;
    plan->sizeFactor = g;
    plan->bufferCount = v > h ? v : h;
    if (f & (kFetchUnpack | kFetchLookup)) {
        // 2 and 4 bits take 256 entries for each sample in a byte, 256 << 2 = 1024 and 256 << 1 =
        // 512. Other depths take one entry per sample value, so 12 bits take 4096.
        plan->tableSize = b == 2 || b == 4 ? 256 << ((8 / b) >> 1) : 1 << b;
        plan->tableCount = (f & kFetchUnpack) && !(f & kFetchLookup) ? 1 : outputs;
    }
    (void)op;
}

int imageFilterAffordable(ImageOpRecord* op, const ImagePrepassPlan* plan, const PrepassLimits* limits,
                          std::int32_t mode)
{
    if (mode == 1)
        return 1;
    ImageSampleRecord* src = op->source;
    src->overlap = src->rowCount < 3 ? 2 - src->rowCount : 2;
    double cost = double(plan->sizeFactor) * plan->filterWidth * plan->filterHeight;
    std::int32_t planes = plan->interleaved ? 1 : plan->components;
    // Three times the row bytes of each plane, grown by the cost, plus the tables, rounded. 100
    // row bytes, one plane, cost 9 and one 256-entry table make 2700 + 256 = 2956.
    double bytes = std::trunc(double(src->rowBytes) * 3.0 * planes * cost + 0.5 +
                              double(plan->tableCount) * plan->tableSize);
    if (cost > limits->costMode0 && bytes <= double(imageScratchPool().size))
        return 0;
    return 1;
}

// Without a converter the unpack, colour, decode and transfer steps go, while lookup, split and
// smoothing stay. It must run before imagePrepassSizes, which sizes buffers from the flags that
// remain.
void imagePrepassConverterCheck(ImagePrepassPlan* plan, const DeviceImageRecord* device)
{
    ColourConverter c;
    imageConverterFind(plan->space, plan->model, rendererTableOf(device)->converters, &c);
    if (!c)
        plan->flags &= std::uint8_t(~(kFetchUnpack | kFetchColour | kFetchDecode | kFetchTransfer));
}

void imageMaskSmoothPlan(ImageOpRecord* op, float* sizeFactor, std::int32_t* tableSize)
{
    ImageSampleRecord* src = op->source;
    const float* m = op->matrix;
    float det = std::fabs(m[0] * m[3] - m[1] * m[2]);
    bool oneBit = op->mask || (src->components == 1 && src->bits == 1);
    if ((src->flags & kSrcInterpolate) && double(det) <= 0.1111 && det != 0.0f && oneBit && src->rowBytes > 0) {
        // Bytes of a row widened 4 times, computed in 64 bits so that a huge width cannot
        // overflow. Width 10 with 2 row bytes gives 47 >> 3 = 5 and a size factor of 5 / 2 x 4 + 1
        // = 11.
        std::int32_t g = std::int32_t((4 * std::int64_t(src->width) + 7) >> 3);
        *sizeFactor = float(g) / float(src->rowBytes) * 4.0f + 1.0f;
        *tableSize = (src->width + 7) / 8;
        src->overlap = 5;
    } else {
        // The cleared flag is also the answer: imagePrepassPlan reads it back for its result, and
        // later readers of the record find no interpolation requested.
        src->flags &= std::uint16_t(~kSrcInterpolate);
        *sizeFactor = 1.0f;
    }
}

// The order of the steps matters, because each flag is chosen from those set before it, and the
// sizes come last, from the final flags. On a result of 0 the plan may be untouched or half
// filled, so a caller must not use it.
int imagePrepassPlan(ImageOpRecord* op, const DeviceImageRecord* device, std::int32_t mode, ImagePrepassPlan* plan)
{
    ImageSampleRecord* src = op->source;
    if ((src->flags & kSrcNoPrepass) || (op->mask && !(src->flags & kSrcInterpolate)))
        return 0;
    std::int32_t b = src->bits, k = src->components, cs = src->space;
    std::int32_t m = deviceImageParam(device, kParamColourModel);
    *plan = ImagePrepassPlan{};
    plan->bits = b;
    plan->components = k;
    plan->deviceComponents = imageComponentCount(m);
    plan->spaceComponents = spaceComponentCount(cs);
    plan->model = m;
    plan->space = cs;
    plan->separating = deviceImageParam(device, kParamSeparating);
    plan->reservedWord = deviceImageParam(device, 17);
    plan->interleaved = (src->flags & kSrcInterleaved) != 0;
    plan->convert = op->lookup || cs == kSpaceCieA;
    plan->filterWidth = plan->filterHeight = 1.0f;
    bool interpolate = (src->flags & kSrcInterpolate) != 0;
    // A 1-bit mask is smoothed only in mode 0: the mode-1 renderers of
    // masks read 1-bit samples, never an 8-bit prepared mask.
    if (mode == 0 && interpolate && (op->mask || (k == 1 && b == 1))) {
        plan->flags = kFetchMaskSmooth;
        imageMaskSmoothPlan(op, &plan->sizeFactor, &plan->tableSize);
        plan->bufferCount = 1;
        plan->tableCount = 1;
        return (src->flags & kSrcInterpolate) ? 1 : 0;
    }
    if (op->mask)
        return 0;
    if (interpolate && src->width >= 2)
        plan->flags |= kFetchSmooth;
    PrepassLimits limits;
    imagePrepassLimits(op, device, mode, &limits);
    float sx, sy;
    imageSampleSpacing(op->matrix, &sx, &sy);
    if (plan->flags & kFetchSmooth)
        imageFilterSize(plan, op, sx, sy);
    bool smoothing = plan->flags & kFetchSmooth;
    // Without smoothing, a limit of 0 or less closes the mode, and the larger spacing must reach
    // the minimum. Smoothed images skip both tests and are judged by their cost at the end.
    if (!smoothing) {
        if ((mode == 0 && limits.costMode0 <= 0.0f) || (mode == 1 && limits.costMode1 <= 0.0f))
            return 0;
        if (!((sx > sy ? sx : sy) >= limits.smallestMagnification))
            return 0;
    }
    plan->smoothedCieA = smoothing && cs == kSpaceCieA;
    if (plan->convert && (limits.forceConversion || b == 12 || smoothing || (b != 1 && m == 0)))
        plan->flags |= kFetchLookup;
    if (limits.allowSplit && plan->separating && plan->interleaved && k >= 2 && plan->deviceComponents >= 2)
        plan->flags |= kFetchSplit;
    plan->match = imageSpaceMatches(cs, m);
    std::uint8_t f = plan->flags;
    // A smoothed lookup yields values in the source space, so they still need converting
    // afterwards, even when the samples have only one component.
    if (!plan->match && (k >= 2 || ((f & kFetchLookup) && smoothing && !plan->smoothedCieA)))
        plan->flags |= kFetchColour;
    f = plan->flags;
    // 1-bit samples stay packed unless a later step needs bytes, 8-bit samples are bytes already,
    // and other depths are unpacked. A lookup takes the packed samples itself, except for smoothed
    // CIE A.
    if (!(f & kFetchLookup) || plan->smoothedCieA) {
        if (b == 1) {
            if (f & (kFetchColour | kFetchSplit | kFetchSmooth))
                plan->flags |= kFetchUnpack;
        } else if (b != 8) {
            plan->flags |= kFetchUnpack;
        }
    }
    f = plan->flags;
    bool unpackOr8 = (f & kFetchUnpack) || b == 8;
    // Decode and transfer become steps of their own only for byte samples whose conversion, if
    // they need one, is done by the lookup. A 1-bit image that stays packed gets neither flag.
    bool convertOk = !plan->convert || (f & kFetchLookup);
    if (src->decode && convertOk && unpackOr8)
        plan->flags |= kFetchDecode;
    if (op->transfer && (plan->match || (f & (kFetchColour | kFetchLookup))) && convertOk && unpackOr8 &&
        (smoothing || !interpolate))
        plan->flags |= kFetchTransfer;
    f = plan->flags;
    if ((f & kFetchColour) || (!(f & (kFetchUnpack | kFetchLookup)) && (f & (kFetchDecode | kFetchTransfer))))
        imagePrepassConverterCheck(plan, device);
    imagePrepassSizes(plan, op, mode);
    if (smoothing) {
        if (!imageFilterAffordable(op, plan, &limits, mode))
            return 0;
    } else if ((mode == 0 && limits.costMode0 < plan->sizeFactor) || (mode == 1 && limits.costMode1 < plan->sizeFactor)) {
        return 0;
    }
    return (plan->flags & (kFetchUnpack | kFetchColour | kFetchDecode | kFetchTransfer | kFetchLookup | kFetchSplit |
                           kFetchSmooth))
               ? 1
               : 0;
}

// A null fetch means that no prepass is planned, and the state is then left as it was, so the
// caller must test fetch first.
void imageSourceSetup(ImageOpRecord* op, const DeviceImageRecord* device, ImageFetchProc* fetch,
                      ImageFetchState* state, std::int32_t mode)
{
    if (!device)
        CantHappenForExport(kFatalNoDeviceImage);
    *fetch = nullptr;
    ImagePrepassPlan plan;
    if (!imagePrepassPlan(op, device, mode, &plan))
        return;
    *fetch = ImageFetchSamples;
    *state = ImageFetchState{};
    state->device = device;
    state->zero = 0;
    state->mode = mode;
    state->filterWidth = plan.filterWidth;
    state->filterHeight = plan.filterHeight;
    state->flags = plan.flags;
    state->flags2 = kFetchTablesStale;
    state->extract = 0;
    state->model = plan.model;
    state->op = op;
    state->bufferCount = plan.bufferCount;
    state->tableSize = plan.tableSize;
    state->tableCount = plan.tableCount;
    state->sizeFactor = plan.sizeFactor;
    // The plan's factor leaves out the filter area; it is multiplied in here, just as
    // imageFilterAffordable does for its cost.
    if (plan.flags & kFetchSmooth)
        state->sizeFactor *= plan.filterWidth * plan.filterHeight;
}
