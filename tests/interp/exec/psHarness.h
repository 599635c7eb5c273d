// An in-process PostScript harness: a small VM with the execution engine,
// errordict and a handful of operators, that runs a program and renders what
// it left on the operand stack as text, together with the name of the error
// that stopped it.
//
// Every errordict entry is a recording handler {/name recorderror}: it
// remembers its error name and stops, so a run that fails ends with the
// operands, the offending object on top, and the error name.
//
// The control operators are the library's own; forall here is a small
// stand-in that dispatches to the string, array and dictionary forms.
#pragma once

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "interp/arith/arith.h"
#include "interp/arith/relational.h"
#include "interp/exec/controlOps.h"
#include "interp/exec/engine.h"
#include "interp/exec/execOperators.h"
#include "interp/exec/scanner.h"
#include "interp/memory/vmFixture.h"

struct PSRun {
    std::string stack; // operand stack, bottom first, blank-separated
    std::string error; // error name, or "" when none
    int result = 0;    // what interpExecute answered
};

class PSHarness : public VMTest {
protected:
    void SetUp() override
    {
        VMTest::SetUp();
        harness() = this;
        engineReset();
        operatorTableReset();

        PSObject names[kErrorNameCount];
        for (int i = 0; i < kErrorNameCount; ++i)
            names[i] = name(ErrorNameTexts[i]);
        errorNameTableSet(names, kErrorNameCount);

        engineContextDataRegister();
        contextDataBlockCreate();
        ErrorRecordHooks hooks;
        engineErrorHooksFill(hooks);
        errorRecordHooksSet(hooks);
        ScannerHooks scan;
        scan.jobWord = engineJobWord;
        scannerHooksSet(scan);

        operandStack->maximum = stackDepthRound(100000, operandStack->capacity);
        executionStack->maximum = stackDepthRound(10000, executionStack->capacity);

        vmSelectSpace(false);
        indexedDict(false, 5, 50); // the internal operator dictionary
        errordict = indexedDict(false, 2, 50);
        clearRecent();
        VMHooks vmh = vmHooks();
        vmh.operatorRegister = operatorRegisterInternal;
        vmHooksSet(vmh);
        registerMarks();
        registerOperators();
        stringPackageInit(1);
        arrayPackageInit(1);
        dictPackageInit(1);
        for (int i = 0; i < kErrorNameCount; ++i)
            setHandler(ErrorNameTexts[i]);
        interruptName = name("interrupt");
        timeoutName = name("timeout");
        setHandler("interrupt");
        setHandler("timeout");
        engineErrorDictSet(errordict);
        engineSignalNamesSet(interruptName, timeoutName);
    }

    void TearDown() override
    {
        errorRecordHooksSet(ErrorRecordHooks{});
        scannerHooksSet(ScannerHooks{});
        VMHooks vmh = vmHooks();
        vmh.operatorRegister = nullptr;
        vmHooksSet(vmh);
        engineReset();
        operatorTableReset();
        jobState = nullptr;
        recordedErrorSlot = nullptr;
        harness() = nullptr;
        VMTest::TearDown();
    }

public:
    static PSHarness*& harness()
    {
        static PSHarness* current = nullptr;
        return current;
    }

    // ---- Building programs ----------------------------------------------------------

    // An object of a program: integers, executable names ("add"), literal
    // names ("/x"), strings ("(text)") and nested objects.
    struct Item {
        PSObject object;
        Item(std::int32_t v) : object(makeInteger(v)) {}
        Item(bool v) : object(makeBoolean(v)) {}
        Item(const PSObject& o) : object(o) {}
        Item(const char* text) : object(parseWord(text)) {}
    };

    static PSObject parseWord(const char* text)
    {
        if (text[0] == '/')
            return name(text + 1);
        if (text[0] == '(') {
            std::string body(text + 1, std::strlen(text) - 2);
            return string(body.c_str());
        }
        if (std::strcmp(text, "true") == 0 || std::strcmp(text, "false") == 0)
            return makeBoolean(text[0] == 't');
        return name(text, true);
    }

    // An executable array of the items, in local VM.
    static PSObject proc(std::initializer_list<Item> items) { return array(items, true); }

    static PSObject array(std::initializer_list<Item> items, bool executable = false)
    {
        PSObject a;
        vmAllocArray(std::uint32_t(items.size()), &a);
        std::uint32_t i = 0;
        for (const Item& it : items)
            arrayPutChecked(a.attr, a.value, i++, it.object);
        if (executable)
            a.attr |= kAttrExecutable;
        clearRecent();
        return a;
    }

    // The same items as an executable packed array.
    static PSObject packed(std::initializer_list<Item> items)
    {
        for (const Item& it : items)
            opStackPush(it.object);
        PSObject p;
        packedArrayBuild(std::uint32_t(items.size()), &p);
        p.attr |= kAttrExecutable;
        clearRecent();
        return p;
    }

    // Defines key in userdict.
    void def(const char* key, const PSObject& value) { dictPut(userdict, name(key), value); }

    // Defines an operator in systemdict.
    static PSObject defineOperator(const char* text, OperatorProc procedure)
    {
        PSObject op;
        operatorDynamicNew(name(text), procedure, &op);
        dictPutNoCheck(harness()->systemdict, name(text), op);
        return op;
    }

    void setHandler(const char* errorName)
    {
        dictPutNoCheck(errordict, name(errorName), proc({name(errorName), recordOperator}));
    }

    // ---- Running --------------------------------------------------------------------------

    PSRun run(const PSObject& program)
    {
        lastError = NullObject;
        PSRun r;
        r.result = interpExecute(program);
        if (r.result != 0)
            interpSetError(0);
        r.stack = stackText();
        r.error = objectIsNull(lastError) ? std::string() : textOf(lastError);
        return r;
    }

    // The name of the error body raised, "" when it did not raise, or
    // "code N" for a raise by code.
    template <typename F>
    static std::string raisedName(F&& body)
    {
        ErrorFrame frame;
        if (!frame.protect(body))
            return "";
        if (frame.code() == kErrCodeRecorded)
            return textOf(recordedErrorName());
        return "code " + std::to_string(frame.code());
    }

    // Runs PostScript text: an executable string through the scanner and
    // the engine.
    PSRun run(const char* text)
    {
        PSObject s = string(text);
        s.attr |= kAttrExecutable;
        clearRecent();
        return run(s);
    }

    static std::string textOf(const PSObject& o)
    {
        const std::uint8_t* b = nullptr;
        std::uint32_t n = 0;
        objectText(o, &b, &n);
        return std::string(reinterpret_cast<const char*>(b), n);
    }

    // The text of one object, close to what == prints.
    static std::string render(const PSObject& o, int depth = 0)
    {
        char buffer[64];
        switch (objectFullType(o)) {
        case kTypeNull:
            return "null";
        case kTypeInteger:
            std::snprintf(buffer, sizeof buffer, "%d", objectInt(o));
            return buffer;
        case kTypeReal:
            std::snprintf(buffer, sizeof buffer, "%g", double(objectReal(o)));
            return std::strchr(buffer, '.') || std::strchr(buffer, 'e') ? buffer : std::string(buffer) + ".0";
        case kTypeBoolean:
            return objectBool(o) ? "true" : "false";
        case kTypeName:
            return (objectExecutable(o) ? "" : "/") + textOf(o);
        case kTypeString:
            return "(" + textOf(o) + ")";
        case kTypeOperator: {
            PSObject n = ObjectTemplates[kTemplateLiteralName];
            n.value = o.value;
            return "--" + textOf(n) + "--";
        }
        case kTypeDictionary:
            return "-dict-";
        case kTypeFile:
            return "-file-";
        case kSubtypeMark:
            return "-mark-";
        case kTypeArray:
        case kTypePackedArray: {
            if (depth > 2)
                return objectExecutable(o) ? "{...}" : "[...]";
            std::string s = objectExecutable(o) ? "{" : "[";
            PSObject walk = o;
            for (std::uint32_t i = 0; i < objectLength(o); ++i) {
                PSObject e;
                if (objectType(o) == kTypeArray)
                    e = arenaAt<PSObject>(o.value)[i];
                else
                    packedArrayNextElement(&walk, &e);
                e.attr &= ~kAttrColour;
                if (i)
                    s += ' ';
                s += render(e, depth + 1);
            }
            return s + (objectExecutable(o) ? "}" : "]");
        }
        default:
            return "-other-";
        }
    }

    static std::string stackText()
    {
        std::string s;
        std::int32_t depth = stackDepth(operandStack);
        for (std::int32_t i = depth - 1; i >= 0; --i) {
            if (!s.empty())
                s += ' ';
            s += render(*stackIndex(operandStack, i));
        }
        return s;
    }

    // ---- The recording handler ---------------------------------------------------------------

    static void recordErrorOp()
    {
        opStackPop(&harness()->lastError);
        interpSetError(kStopCodeStop);
    }

    // ---- Test operators -------------------------------------------------------------------

    // Runs an object through a nested interpExecute; a code left pending
    // is left for this level's loop.
    static void forallOp()
    {
        PSObject p, o;
        opStackPopProc(&p);
        opStackPop(&o);
        switch (objectType(o)) {
        case kTypeString:
            stringForall(o, p);
            break;
        case kTypeDictionary:
            dictForall(o, p);
            break;
        default:
            arrayForall(o, p);
            break;
        }
    }

    static void cvxOp()
    {
        PSObject o;
        opStackPop(&o);
        o.attr |= kAttrExecutable;
        opStackPush(o);
    }

    static void nestedOp()
    {
        PSObject o;
        opStackPop(&o);
        interpExecute(o);
    }

    // A job frame: proc on the execution stack above "@aborted".
    static void jobFrameOp()
    {
        PSObject o;
        opStackPop(&o);
        execStackPush(engineMark(kMarkAborted));
        execPushChecked(o);
        jobState->jobFrames += 1;
    }

    // Raises the integer code on the operand stack.
    static void raiseCodeOp() { raisePSError(opStackPopInt()); }

    // Records the execution stack's depth.
    static void probeOp() { harness()->probes.push_back(stackDepth(executionStack)); }

    // The control package registers the marks, stopped and superexec in the
    // internal operator dictionary.
    void registerMarks() { controlPackageInit(1); }

    void registerOperators()
    {
        recordOperator = defineOperator("recorderror", recordErrorOp);
        static const OperatorListEntry kList[] = {
            {"add", addOp},       {"sub", subOp},         {"mul", mulOp},
            {"dup", dupOp},       {"pop", opStackDrop},   {"exch", exchOp},
            {"def", defOp},       {"load", loadOp},       {"begin", beginOp},
            {"end", endOp},       {"dict", dictOp},       {"gt", gtOp},
            {"ge", geOp},         {"eq", eqOp},           {"count", countOp},
            {"exec", execOp},     {"if", ifOp},           {"ifelse", ifelseOp},
            {"loop", loopOp},     {"repeat", repeatOp},   {"stop", stopOp},
            {"stopped", stoppedOp}, {"exit", exitOp},     {"nested", nestedOp},
            {"jobframe", jobFrameOp}, {"raisecode", raiseCodeOp}, {"probe", probeOp},
            {"countexecstack", countexecstackOp}, {"mark", opStackPushMark},
            {"cvx", cvxOp},       {"forall", forallOp},   {"for", forOp},
            {"superexec", superexecOp}, {"run", runFileOp}, {"bind", bindOp},
            {"startjob", startjobOp}, {"jobexec", jobExecOp}, {"execstack", execstackOp},
            {"defineuserobject", defineuserobjectOp}, {"execuserobject", execuserobjectOp},
            {"undefineuserobject", undefineuserobjectOp},
            {nullptr, nullptr},
        };
        for (const OperatorListEntry* e = kList; e->name; ++e)
            defineOperator(e->name, e->proc);
        dictPutNoCheck(systemdict, name("true"), makeBoolean(true));
        dictPutNoCheck(systemdict, name("false"), makeBoolean(false));
    }

    PSObject errordict = NullObject;
    PSObject recordOperator = NullObject;
    PSObject interruptName = NullObject;
    PSObject timeoutName = NullObject;
    PSObject lastError = NullObject;
    std::vector<std::int32_t> probes;
};
