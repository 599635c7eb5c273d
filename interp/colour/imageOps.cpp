// The image operators: image, imagemask and colorimage take their operands
// in the operand form or (image, imagemask) as an ImageType 1 dictionary,
// check them, set the colour the operand forms imply and hand the image to
// the painter.
#include "interp/colour/imageOps.h"

#include "interp/colour/colourSpace.h"
#include "interp/colour/imagePaint.h"
#include "interp/error/error.h"
#include "interp/memory/vm.h"
#include "interp/objects/dictLookup.h"
#include "interp/objects/name.h"
#include "interp/objects/objectStack.h"
#include "interp/graphics/ctm.h"
#include "interp/graphics/gstate.h"
#include "interp/graphics/paintSink.h"

namespace {

PSObject keyOf(const char* text)
{
    PSObject n;
    nameFromCString(text, &n);
    n.attr &= ~kAttrExecutable;
    return n;
}

bool isArrayLike(const PSObject& o)
{
    int t = objectType(o);
    return t == kTypeArray || t == kTypePackedArray;
}

// imagemask in a pattern space whose pattern is null reads its operands
// and paints nothing.
bool maskPaintsNothing()
{
    if (!colourIsPattern())
        return false;
    const ColourRecord* c = colourRecordAt(gstate->colour);
    return c && objectIsNull(c->pattern);
}

// The callers come here after reading and checking their operands, so a mask that paints nothing
// still raises the errors of a bad operand.
void paintUnlessSkipped(const ImagePaintArgs& args)
{
    if (args.mask && maskPaintsNothing())
        return;
    imagePaint(args);
}

// Saves the graphics state, runs body and restores it, also when body
// raises (the error then goes on).
template <typename Body>
void insideSavedState(Body&& body)
{
    // The save stands outside the frame: if it raises itself, no restore is made for a state that
    // was never saved.
    gsSave();
    ErrorFrame frame;
    if (frame.protect(body)) {
        gsRestore();
        frame.reraise();
    }
    gsRestore();
}

} // namespace

// Needs at least one source, since sources[0] sets the kind. Strings and files may not be mixed
// with each other or with procedures, but an array and a packed array may stand side by side as
// long as both are executable.
void imageSourcesCheck(const PSObject* sources, std::int32_t count)
{
    int first = objectType(sources[0]);
    for (std::int32_t i = 0; i < count; ++i) {
        const PSObject& s = sources[i];
        int t = objectType(s);
        if (t == kTypeString || t == kTypeFile) {
            if (t != first)
                raiseTypeCheck();
        } else if (isArrayLike(s)) {
            if (first != kTypeArray && first != kTypePackedArray)
                raiseTypeCheck();
            if (!objectExecutable(s))
                raiseTypeCheck();
        } else {
            raiseTypeCheck();
        }
        // A procedure that may only be executed passes, because it is run and not read.
        if (!objectReadable(s) && !(isArrayLike(s) && (s.attr & kAttrAccessExecute)))
            raiseInvalidAccess();
    }
}

// Takes n colour components from s sources, popping from the top down. For three sources the last
// one pushed lands in sources[2], which keeps them in colour order.
void imageOperandForm(std::int32_t n, std::int32_t s, int mask)
{
    ImagePaintArgs args{};
    args.sourceCount = s;
    args.components = n;
    args.mask = mask;
    opStackNeed(s);
    for (std::int32_t i = s - 1; i >= 0; --i)
        opStackPop(&args.sources[i]);
    imageSourcesCheck(args.sources, s);
    popMatrixOperand(&args.imageMatrix);
    if (mask) {
        // A mask has a polarity where an image has its bits per component, and its depth is fixed
        // at 1. Only the image is refused while a glyph is being cached.
        args.polarity = opStackPopBool() ? 1 : 0;
        args.bits = 1;
    } else {
        args.bits = opStackPopInt();
        gsRequireNotCacheDevice();
    }
    args.height = opStackPopInt();
    args.width = opStackPopInt();
    paintUnlessSkipped(args);
}

void imageType1Read(int mask)
{
    PSObject dict;
    opStackPopDict(&dict);
    if (!mask)
        gsRequireNotCacheDevice();
    ImagePaintArgs args{};
    args.mask = mask;
    // Called only for its check: a type other than 1 raises an error and the value is not kept.
    dictGetIntOrUndefined(dict, keyOf("ImageType"), 1, 1);
    args.width = dictGetIntOrUndefined(dict, keyOf("Width"), 0, 2147483647);
    args.height = dictGetIntOrUndefined(dict, keyOf("Height"), 0, 2147483647);
    args.bits = dictGetIntOrUndefined(dict, keyOf("BitsPerComponent"), 1, mask ? 1 : 12);
    PSObject matrix;
    dictGetTypedOrUndefined(dict, keyOf("ImageMatrix"), kWantArrayOrPacked, &matrix);
    readMatrixArray(matrix, &args.imageMatrix);
    bool multiple = dictGetBoolWithDefault(dict, keyOf("MultipleDataSources"), false);
    if (multiple && mask)
        raiseRangeCheck();
    // A mask has one component whatever the current colour space. An image has as many as that
    // space, and with MultipleDataSources the DataSource array must have exactly that length.
    std::int32_t n = mask ? 1 : currentSpaceComponentCount();
    args.components = n;
    if (multiple) {
        PSObject array;
        dictGetTypedOrUndefined(dict, keyOf("DataSource"), kWantArrayOrPacked, &array);
        if (objectLength(array) != std::uint32_t(n))
            raiseRangeCheck();
        PSObject cursor = array;
        for (std::int32_t i = 0; i < n; ++i)
            compositeNextElement(&cursor, &args.sources[i]);
        args.sourceCount = n;
    } else {
        dictGetOrUndefined(dict, keyOf("DataSource"), &args.sources[0]);
        args.sourceCount = 1;
    }
    imageSourcesCheck(args.sources, args.sourceCount);
    args.interpolate = dictGetBoolWithDefault(dict, keyOf("Interpolate"), false) ? 1 : 0;
    PSObject decodeArray;
    dictGetTypedOrUndefined(dict, keyOf("Decode"), kWantArrayOrPacked, &decodeArray);
    if (objectLength(decodeArray) != std::uint32_t(2 * n))
        raiseRangeCheck();
    float decode[8];
    PSObject cursor = decodeArray, element;
    for (std::int32_t i = 0; i < 2 * n; ++i) {
        compositeNextElement(&cursor, &element);
        decode[i] = numberToReal(element);
    }
    // This points at a local array, so the painter must be done with it before this function
    // returns.
    args.decode = decode;
    jobStateSnapshotReset();
    // A Decode of [1 0] gives polarity 1, the same as true in the operand form of imagemask, and
    // [0 1] gives 0.
    args.polarity = decode[1] < decode[0] ? 1 : 0;
    paintUnlessSkipped(args);
}

void imageDictForm(int mask)
{
    PSObject dict;
    // Only looks at the dictionary, since imageType1Read pops it. Type 2 passes the range check
    // but is then refused with a typecheck.
    opStackTop(&dict);
    std::int32_t type = dictGetIntOrUndefined(dict, keyOf("ImageType"), 1, 2);
    if (type == 2)
        raiseTypeCheck();
    imageType1Read(mask);
}

namespace {

bool topIsDictionary()
{
    opStackNeed(1);
    PSObject top;
    opStackTop(&top);
    return objectType(top) == kTypeDictionary;
}

} // namespace

void imageOp()
{
    if (topIsDictionary()) {
        imageDictForm(0);
        return;
    }
    // The operand form is painted as gray whatever the current colour, so the colour is changed
    // inside a saved state. The dictionary form uses the current space and needs no such change.
    insideSavedState([] {
        setGrayColour(0.0f);
        imageOperandForm(1, 1, 0);
    });
}

// Paints with the current colour in both forms, so unlike image it sets no colour and saves no
// state.
void imagemaskOp()
{
    if (topIsDictionary())
        imageDictForm(1);
    else
        imageOperandForm(1, 1, 1);
}

void colorimageOp()
{
    std::int32_t ncomp = opStackPopInt();
    bool multi = opStackPopBool();
    // With false and 3 on the stack there is one source that carries three components; with true
    // and 3 there are three sources of one component each.
    std::int32_t sources = multi ? ncomp : 1;
    insideSavedState([&] {
        // The switch also guards the source count: a number other than 1, 3 or 4 raises rangecheck
        // before it is used to pop sources, and the saved state is restored.
        switch (ncomp) {
        case 1:
            setGrayColour(0.0f);
            break;
        case 3:
            setRgbColour(0.0f, 0.0f, 0.0f);
            break;
        case 4:
            setCmykColour(0.0f, 0.0f, 0.0f, 0.0f);
            break;
        default:
            raiseRangeCheck();
        }
        imageOperandForm(ncomp, sources, 0);
    });
}
