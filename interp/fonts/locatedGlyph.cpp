// Built-in BuildChar and located glyph programs.
#include "interp/fonts/locatedGlyph.h"

#include <cstring>
#include <string>

#include "interp/exec/engine.h"
#include "interp/error/error.h"
#include "interp/exec/execOperators.h"
#include "interp/exec/operatorSupport.h"
#include "interp/memory/arena.h"
#include "interp/memory/heap.h"
#include "interp/objects/arrayOps.h"
#include "interp/objects/dict.h"
#include "interp/objects/objectStack.h"
#include "interp/fonts/encodingCache.h"
#include "interp/fonts/fontData.h"
#include "interp/fonts/fontDefine.h"
#include "interp/fonts/fontDictRead.h"
#include "interp/fonts/fontNames.h"
#include "interp/fonts/fontTypes.h"
#include "interp/fonts/glyphBuild.h"
#include "interp/fonts/makeFont.h"
#include "interp/fonts/show.h"
#include "interp/fonts/type1Font.h"
#include "interp/graphics/gstate.h"
#include "interp/streams/openFiles.h"
#include "interp/streams/fileObject.h"
#include "interp/streams/resourceDevice.h"

namespace {

// Byte 0 picks the PartSources element and bytes 4 and 5 are the program's length, high byte
// first. Bytes 1 to 3 are read by the kind of the source's Data: one 24-bit file offset, or a
// string's index and a 16-bit offset into it.
constexpr std::uint32_t kLocatorBytes = 6;
constexpr std::uint32_t kFileNameLimit = 2048;

PSObject privateOf(const PSObject& dict)
{
    PSObject priv;
    if (!fontLookup(dict, "Private", &priv) || objectType(priv) != kTypeDictionary)
        raiseInvalidFont();
    return priv;
}

// A charstring through the Type 1 glyph path: only fonts whose handler
// builds Type 1 glyphs (FontType 4) have it.
void type1Program(ShowGlyph* glyph, const PSObject& priv, const std::uint8_t* bytes, std::uint32_t length)
{
    // The handler is recognised by its instance creating function, not by a FontType number.
    if (!glyph->font || !glyph->font->handler || glyph->font->handler->fontDataCreate != type1InstanceCreate)
        raiseInvalidFont();
    type1GlyphShow(glyph, priv, 0, fontDataRefMake(length, length ? bytes : nullptr));
}

// What locatedProcedureBody needs, carried through the void* of glyphProcedureCall. It lives in
// glyphProgramRun's frame, so it is good only during that call.
struct ProcedureArgs {
    PSObject procedure, name, program, priv;
};

void locatedProcedureBody(ShowGlyph*, void* a)
{
    auto* p = static_cast<ProcedureArgs*>(a);
    // The order fixes what the procedure finds: Private on top, then the program, the name and the
    // font.
    opStackPush(gstate->currentFont);
    opStackPush(p->name);
    opStackPush(p->program);
    opStackPush(p->priv);
    if (fontProcedureRun(p->procedure) != 0)
        raisePendingError();
}

// Runs a located glyph program (a string) as its source's Private says.
void glyphProgramRun(ShowGlyph* glyph, const PSObject& source, const PSObject& program)
{
    const PSObject priv = privateOf(source);
    PSObject run;
    if (!fontLookup(priv, "RunInt", &run) || objectType(run) != kTypeName)
        raiseInvalidFont();
    if (objectsEqual(run, fontKey("BuiltinType1"))) {
        type1Program(glyph, priv, fontStringBytes(program), objectLength(program));
        return;
    }
    ProcedureArgs args{NullObject, NullObject, program, priv};
    // A name other than BuiltinType1 is looked up on the dictionary stack at the time of the show,
    // so the dictionaries open then decide which procedure runs.
    if (!dictStackLoad(run, &args.procedure))
        raiseUndefined();
    glyphKeyObject(glyph, &args.name);
    glyphProcedureCall(glyph, locatedProcedureBody, &args);
}

// A glyph program at a file's offset, read into a block of its own.
void fileProgramRun(ShowGlyph* glyph, const PSObject& source, const PSObject& fileName, std::uint32_t offset,
                    std::uint32_t length)
{
    if (objectLength(fileName) >= kFileNameLimit)
        raiseInvalidFont();
    // A PostScript string carries its length and no terminator, hence the copy. A zero byte inside
    // it would end c_str() early, and the name opened would differ from the name checked, so such
    // a name is refused.
    const std::string name(reinterpret_cast<const char*>(fontStringBytes(fileName)), objectLength(fileName));
    // The name is the job's: it stays inside the font folders.
    if (name.find('\0') != std::string::npos || !fontFileNameConfined(name))
        raiseInvalidFont();
    StreamRecord* s = fontFileOpen(name.c_str());
    if (!s)
        raiseLimitCheck();
    // A zero length still asks for one byte, so that a null block can only mean that memory ran
    // out.
    auto* block = static_cast<std::uint8_t*>(memAlloc(length ? length : 1));
    ErrorFrame frame;
    // The stream and the block are held from here on. Errors, the one for a null block included,
    // are caught so that both are given back before the error goes on.
    bool failed = frame.protect([&] {
        if (!block)
            raiseLimitCheck();
        streamClearErr(s);
        if (s->streamClass->setPosition(s, int(offset), 0) < 0)
            raiseInvalidFont();
        std::uint32_t done = 0;
        // A read may bring fewer bytes than asked, so it repeats until the length is reached. An
        // end or error before that raises invalidfont, and a partial program is not run.
        while (done < length) {
            const std::int32_t got = s->streamClass->readItems(block + done, 1, std::int32_t(length - done), s);
            if (got <= 0)
                raiseInvalidFont();
            done += std::uint32_t(got);
        }
        // The string object points straight at the heap block, so the block has to stay until
        // glyphProgramRun has returned.
        PSObject program = ObjectTemplates[kTemplateLiteralString];
        program.value = arenaOff(block);
        objectSetLength(program, length);
        glyphProgramRun(glyph, source, program);
    });
    s->streamClass->close(s);
    if (block)
        memFree(block);
    if (failed)
        frame.reraise();
}

// The data source of a locator: a dictionary, or what the source loader
// makes of the element (kept in its place for the next glyph).
PSObject sourceOf(const PSObject& font, std::uint32_t index)
{
    PSObject sources;
    if (!fontLookup(font, "PartSources", &sources) || !fontIsArray(sources) || index >= objectLength(sources))
        raiseInvalidFont();
    PSObject source = fontElement(sources, index);
    if (objectType(source) == kTypeDictionary)
        return source;
    // The element is left on the operand stack for exec, and whatever it runs must leave a
    // dictionary there for opStackPopDict.
    opStackPush(source);
    PSObject loader = fontKey("exec");
    loader.attr |= kAttrExecutable;
    int failed = 0;
    // A failure is only noted inside the graphics state frame and raised once the frame has ended.
    withGsFrame(kGsFrameSave | kGsFrameNoPage, [&] { failed = interpExecute(loader); });
    if (failed != 0)
        raisePendingError();
    opStackPopDict(&source);
    // Only a plain array is written back. With another kind that fontIsArray accepts, the loader
    // runs again for the next glyph.
    if (objectType(sources) == kTypeArray)
        arrayPutForceWrite(sources, index, source);
    return source;
}

void locatorRun(ShowGlyph* glyph, const PSObject& font, std::int32_t index)
{
    PSObject table;
    // The whole locator must lie inside the table: index 2 needs 2 * 6 + 6 = 18 bytes. A negative
    // index is refused before it is made unsigned.
    if (index < 0 || !fontLookup(font, "CharStoreRecord", &table) || objectType(table) != kTypeString ||
        std::uint64_t(objectLength(table)) < std::uint64_t(index) * kLocatorBytes + kLocatorBytes)
        raiseInvalidFont();
    const std::uint8_t* l = fontStringBytes(table) + std::uint64_t(index) * kLocatorBytes;
    const PSObject source = sourceOf(font, l[0]);
    const std::uint32_t length = std::uint32_t(l[4] << 8 | l[5]);
    PSObject data;
    if (!fontLookup(source, "Data", &data))
        raiseInvalidFont();
    if (objectType(data) == kTypeString) {
        // Bytes 01 00 20 give offset 65568.
        fileProgramRun(glyph, source, data, std::uint32_t(l[1]) << 16 | std::uint32_t(l[2]) << 8 | l[3], length);
    } else if (fontIsArray(data)) {
        const std::uint32_t offset = std::uint32_t(l[2] << 8 | l[3]);
        if (l[1] >= objectLength(data))
            raiseInvalidFont();
        const PSObject piece = fontElement(data, l[1]);
        // A program may end exactly where its string ends: offset 100 with length 50 fits a string
        // of 150 bytes.
        if (objectType(piece) != kTypeString || std::uint64_t(offset) + length > objectLength(piece))
            raiseInvalidFont();
        // The program is a view into the piece: the object is copied and its start moved, the
        // bytes stay where they are.
        PSObject program = piece;
        program.value += offset;
        objectSetLength(program, length);
        glyphProgramRun(glyph, source, program);
    } else {
        raiseInvalidFont();
    }
}

} // namespace

bool fontBuildCharIsBuiltIn(const PSObject& buildChar)
{
    // An operator's value is its index in the operator table, so it is checked against the count
    // before the table is read.
    return objectType(buildChar) == kTypeOperator && buildChar.value < operatorTable.count &&
           operatorTable.procs[buildChar.value] == fontBuildCharOp;
}

void locatedGlyphFetch(ShowGlyph* glyph)
{
    PSObject value;
    ShowGlyph used;
    // The lookup fills in a glyph record besides the value. Font and program go with that record
    // from here on, not with the caller's.
    glyphProcedureLookup(glyph, &value, &used);
    const PSObject& font = used.font->key.origFont;
    if (objectType(value) == kTypeString)
        type1Program(&used, privateOf(font), fontStringBytes(value), objectLength(value));
    else if (fontIsArray(value))
        glyphProcedureRun(&used, value);
    else if (objectType(value) == kTypeInteger)
        locatorRun(&used, font, objectInt(value));
    else
        raiseInvalidFont();
}

void fontBuildCharOp()
{
    ShowContext* show = showContextCurrent();
    // The building glyph counts only while the show is running a glyph procedure.
    ShowGlyph* building = show && (show->state & kShowProcRunning) ? show->building : nullptr;
    if (!building || !building->font)
        raiseUndefined();
    opStackNeed(2);
    // The operands are read in place and dropped only after the checks, so a refused call leaves
    // them on the stack.
    PSObject code = *stackIndex(operandStack, 0), font = *stackIndex(operandStack, 1);
    if (objectType(code) != kTypeInteger)
        raiseTypeCheck();
    // Code and key are changed in a copy, which leaves the show's own record as it was.
    ShowGlyph glyph = *building;
    const EncodingEntry* encoding = glyph.font->encoding;
    if (!encoding || objectInt(code) < 0 || std::uint32_t(objectInt(code)) >= objectLength(encoding->array))
        raiseRangeCheck();
    if (!objectsEqual(font, gstate->currentFont))
        raiseInvalidFont();
    glyph.code = objectInt(code);
    glyph.key = encoding->vector[glyph.code];
    opStackDrop();
    opStackDrop();
    locatedGlyphFetch(&glyph);
}

void verticalMetricsDefaultOp()
{
    opStackNeed(5);
    PSObject ignored;
    // The four upper operands are thrown away and w, the deepest, is kept: a w of 1000 leaves 0
    // -1000 500 880.
    for (int i = 0; i < 4; ++i)
        opStackPop(&ignored);
    float w;
    opStackPopNumber(&w);
    opStackPush(makeReal(0.0f));
    opStackPush(makeReal(-1000.0f));
    opStackPush(makeReal(w * 0.5f));
    opStackPush(makeReal(880.0f));
}
