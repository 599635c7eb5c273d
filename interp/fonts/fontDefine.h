// Font dictionaries: definefont and undefinefont with every check a font
// must pass and every key definition adds, font identities, and the small
// font utilities shared across the font machinery.
#pragma once

#include <cstdint>

#include "interp/arith/fixed.h"
#include "interp/arith/matrix.h"
#include "interp/error/error.h"
#include "interp/memory/vm.h"
#include "interp/objects/object.h"

struct DictBody;
struct FontHashRecord;

// The dictionary body flag that marks a font (the VM's font hook bit).
bool fontMarked(const PSObject& dict);
// A dictionary made a font by definefont or makefont.
bool isFontDictionary(const PSObject& object);
void fontMarkSet(const PSObject& dict);
void fontMarkClear(const PSObject& dict);

// Operators.
void definefontOp();
void undefinefontOp();
void fontDefineOp();
void cidFontDefineOp();
void fontUndefineOp();

void fontTypeCheck(const PSObject& font, std::int32_t fontType);
void cidFontCheck(const PSObject& font);
std::int32_t cidFontTypeToFontType(std::int32_t cidFontType);
void compositeFontCheck(const PSObject& font, const PSObject& encoding, PSObject* fdepVector);
std::int32_t compositeFontDepth(const PSObject& font);
void fontIdentityAssign(const PSObject& font, std::int32_t fontType);
void dictPutGrowing(const PSObject& dict, const PSObject& key, const PSObject& value);
void fontDictVMHook(const PSObject& dict, DictBody* body, int phase);
// The font's record in the font hash (by its FID), or none.
FontHashRecord* fontRecordOf(const PSObject& font);

// Runs body with the font's VM (global or local) as the allocation space,
// put back afterwards also on error.
template <typename Body>
void fontVMRun(const PSObject& font, Body&& body);

// The font directories: FontDirectory (local) and GlobalFontDirectory.
void fontDirectoriesGet(PSObject* local, PSObject* global);

// Utilities.
Fixed numberToFixed(const PSObject& number);
int fontMatrixEqual(const Matrix& a, const Matrix& b);
// The font's FontMatrix: undefined when absent, typecheck when no array.
void readFontMatrix(const PSObject& font, Matrix* m);
// None (false) when absent; an operator, or an executable array or packed
// array with execute or read access; typecheck or invalidaccess otherwise.
bool dictGetProcedure(const PSObject& dict, const PSObject& key, PSObject* out);
// The literal name of a glyph-name id (".notdef" for an unknown id).
void glyphNameObject(std::uint16_t id, PSObject* out);

// A hook the contexts package installs: called when a font is defined.
void fontDefinedHookSet(void (*hook)(const PSObject& key, const PSObject& font));

// Runs the body allocating in the font's VM; the objects it makes stay in
// place until it ends.
template <typename Body>
void fontVMRun(const PSObject& font, Body&& body)
{
    RecentRangeHold hold;
    bool wasGlobal = vm.currentSpace == vm.globalSpace;
    vmSelectSpace(objectGlobal(font));
    ErrorFrame frame;
    bool failed = frame.protect(body);
    vmSelectSpace(wasGlobal);
    if (failed)
        frame.reraise();
}
