/*
 * Keeps named sets of parameters, each a list of spec tables whose handlers read and write the
 * values, so the registry itself stores none. Registering a table checks its names and, except for
 * the "user" set, gives each entry a starting value from its persistent copy or its default.
 * Setting works as a transaction: old values are saved, new ones written, change procedures
 * called, and an error puts the old values back before it is raised again. Host records become
 * ordinary tables through an adapter handler. Handlers and change procedures run with the
 * parameter lock held.
 */
#include "interp/params/param.h"

#include <cstdio>
#include <cstring>

#include "interp/os/osLayer.h"
#include "interp/arith/fixed.h"
#include "interp/error/error.h"
#include "interp/memory/heap.h"

namespace {

// A hidden entry is passed over by lookups, counts and walks, yet its name stays taken for
// registration. An unsettable one can still be read; only paramSetMany skips it.
constexpr std::uint32_t kFlagHidden = 1u << 31;
constexpr std::uint32_t kFlagUnsettable = 1u << 30;

// The table is referenced, not copied, and ends at an entry with a null name, so it must stay in
// place as long as the set is in use. The flag words share the table's index and do not exist
// until paramSetFlag first needs them.
struct TableNode {
    TableNode* next;
    const ParamSpec* table;
    std::uint32_t* flags;  // one word per entry, or null
};

struct ParamSet {
    ParamSet* next;
    const char* name;
    std::intptr_t userData;
    TableNode* tables;  // newest first
    ParamChangeProc change;
};

ParamSet* sets = nullptr;  // newest first
void* (*descriptionSource)() = nullptr;

// Holds the parameter lock for a scope; an error unwinding through the scope
// releases it on the way.
class ParamLock {
public:
    // While RODAUsePageOverlap is 0, os_lock and os_unlock return at once and this guard excludes
    // nobody.
    ParamLock() { os_lock(kOsLockParams); }
    ~ParamLock() { os_unlock(kOsLockParams); }
    ParamLock(const ParamLock&) = delete;
    ParamLock& operator=(const ParamLock&) = delete;
};

// A null spec means not found. The node and index are kept because the flags live beside the
// table, not in the spec.
struct Found {
    const ParamSpec* spec = nullptr;
    TableNode* node = nullptr;
    int index = 0;

    std::uint32_t flags() const { return node && node->flags ? node->flags[index] : 0; }
};

ParamSet* findSet(const char* name)
{
    if (!name)
        return nullptr;
    for (ParamSet* s = sets; s; s = s->next)
        if (std::strcmp(s->name, name) == 0)
            return s;
    return nullptr;
}

// The entry named `name` in the set, newest table first; hidden entries only
// when asked.
Found findSpec(ParamSet* set, const char* name, bool includeHidden = false)
{
    // A null set is accepted so that the result of findSet can be passed straight in.
    if (!set || !name)
        return {};
    for (TableNode* t = set->tables; t; t = t->next) {
        for (int i = 0; t->table[i].name; ++i) {
            if (std::strcmp(t->table[i].name, name) != 0)
                continue;
            Found f{&t->table[i], t, i};
            if (!includeHidden && (f.flags() & kFlagHidden))
                continue;
            return f;
        }
    }
    return {};
}

// Whether specName is "<setName>.<name>".
bool isShadowName(const char* specName, const char* setName, const char* name)
{
    std::size_t n = std::strlen(setName);
    // For set "user" and name "X" this matches "user.X". Equal first n characters prove that
    // specName is at least n long, so reading specName[n] stays inside the string.
    return std::strncmp(specName, setName, n) == 0 && specName[n] == '.' && std::strcmp(specName + n + 1, name) == 0;
}

// The persistent copy of a parameter, or null.
const ParamSpec* findShadow(const char* setName, const char* name)
{
    // Entries of the shadow set have no copies of their own; this ends the search when the shadow
    // set itself is being written.
    if (std::strcmp(setName, kParamShadowSet) == 0)
        return nullptr;
    ParamSet* shadows = findSet(kParamShadowSet);
    if (!shadows)
        return nullptr;
    for (TableNode* t = shadows->tables; t; t = t->next)
        for (int i = 0; t->table[i].name; ++i)
            if (isShadowName(t->table[i].name, setName, name) && !(t->flags && (t->flags[i] & kFlagHidden)))
                return &t->table[i];
    return nullptr;
}

void readSpec(const ParamSpec* spec, const char* setName, ParamValue* value)
{
    spec->handler(spec, setName, kParamRead, value, 0);
}

// The handler gets a pointer and may alter the value. Callers that go on to the persistent copy
// pass the value as the handler left it.
void writeSpec(const ParamSpec* spec, const char* setName, ParamValue* value, std::intptr_t argument)
{
    spec->handler(spec, setName, kParamWrite, value, argument);
}

bool valuesDiffer(std::int32_t type, const ParamValue& a, const ParamValue& b)
{
    switch (type) {
    case kParamReal:
        // Comparing the bits makes a NaN equal to itself, so it does not count as changed; 0.0 and
        // -0.0 do differ.
        return std::memcmp(&a.real, &b.real, sizeof a.real) != 0;
    case kParamString:
    case kParamName:
        // The same pointer also covers two nulls. After this, a single null means a difference.
        if (a.text == b.text)
            return false;
        return !a.text || !b.text || std::strcmp(a.text, b.text) != 0;
    default:
        return a.integer != b.integer;
    }
}

ParamValue defaultOf(const ParamSpec* spec)
{
    ParamValue v{};
    switch (spec->type) {
    case kParamReal:
        // Defaults of reals are held as text and converted here; no text means 0.
        v.real = spec->defaultValue.text ? float(os_atof(spec->defaultValue.text)) : 0.0f;
        break;
    case kParamString:
    case kParamName:
        v.text = spec->defaultValue.text ? spec->defaultValue.text : "";
        break;
    default:
        v.integer = spec->defaultValue.integer;
        break;
    }
    return v;
}

// The initial value of one entry: from its persistent copy when that can be
// read and written, else its default.
void applyInitialValue(ParamSet* set, const ParamSpec* spec)
{
    const ParamSpec* shadow = findShadow(set->name, spec->name);
    if (shadow) {
        ErrorFrame frame;
        bool failed = frame.protect([&] {
            ParamValue kept{};
            readSpec(shadow, kParamShadowSet, &kept);
            // The value as read stays in kept, while the handler works on v. If it turns a stored
            // 500 into 300, the two differ and the persistent copy is brought to 300.
            ParamValue v = kept;
            writeSpec(spec, set->name, &v, 0);
            if (valuesDiffer(spec->type, kept, v))
                writeSpec(shadow, kParamShadowSet, &v, 0);
        });
        // An error in reading or writing the stored value is dropped here, and the default below
        // replaces it in both places.
        if (!failed)
            return;
    }
    ErrorFrame frame;
    bool failed = frame.protect([&] {
        ParamValue v = defaultOf(spec);
        writeSpec(spec, set->name, &v, 0);
        if (shadow)
            writeSpec(shadow, kParamShadowSet, &v, 0);
    });
    if (failed)
        CantHappenForExport(kFatalParamDefault);
}

void applyInitialValues(ParamSet* set, TableNode* node)
{
    for (int i = 0; node->table[i].name; ++i)
        applyInitialValue(set, &node->table[i]);
    // Called once, after the table's last entry is written, so the procedure sees the whole table.
    // The third argument is 0, as no transaction is being closed.
    if (set->change)
        set->change(set->name, set->userData, 0, 0);
}

// A table may add no name that its set (or the table itself) already has,
// and every entry needs a handler.
void checkTable(ParamSet* set, const ParamSpec* table)
{
    for (int i = 0; table[i].name; ++i) {
        if (!table[i].handler)
            CantHappenForExport(kFatalParamBadSpec);
        for (int j = 0; j < i; ++j)
            if (std::strcmp(table[i].name, table[j].name) == 0)
                CantHappenForExport(kFatalParamDuplicate);
        // Hidden names count too. The table is not yet linked into the set, so its entries cannot
        // collide with themselves here.
        if (findSpec(set, table[i].name, true).spec)
            CantHappenForExport(kFatalParamDuplicate);
    }
}

ParamSet* findOrMakeSet(const char* setName)
{
    if (ParamSet* s = findSet(setName))
        return s;
    // The new set keeps the caller's name pointer, so that string has to outlive the set.
    auto* s = static_cast<ParamSet*>(memAllocOrVMError(sizeof(ParamSet)));
    *s = ParamSet{sets, setName, 0, nullptr, nullptr};
    sets = s;
    return s;
}

TableNode* addTable(ParamSet* set, const ParamSpec* table)
{
    checkTable(set, table);
    auto* node = static_cast<TableNode*>(memAllocOrVMError(sizeof(TableNode)));
    *node = TableNode{set->tables, table, nullptr};
    set->tables = node;
    return node;
}

void applyUserTables(ParamSet* set, TableNode* node)
{
    if (!node)
        return;
    // Recursing to the end of the list first reverses its newest-first order, at a depth of one
    // call per table.
    applyUserTables(set, node->next);  // oldest table first
    applyInitialValues(set, node);
}

}  // namespace

// ---- Registration -------------------------------------------------------------------

void paramRegister(const char* setName, std::intptr_t userData, const ParamSpec* table, ParamChangeProc change)
{
    if (!setName || !table)
        CantHappenForExport(kFatalParamBadSpec);
    ParamLock lock;
    ParamSet* set = findOrMakeSet(setName);
    // Zero user data or a null change procedure keeps what an earlier registration of the same set
    // supplied.
    if (userData)
        set->userData = userData;
    if (change)
        set->change = change;
    TableNode* node = addTable(set, table);
    // Tables of "user" are only linked here; userParamsDefaults writes their starting values
    // later.
    if (std::strcmp(setName, "user") != 0)
        applyInitialValues(set, node);
}

void paramShadowRegister(const ParamSpec* table, int writeDefaults)
{
    if (!table)
        CantHappenForExport(kFatalParamBadSpec);
    // A persistent copy supplies a starting value only if its table is registered before
    // applyInitialValue runs for the entry it backs. Later writes find it either way.
    ParamLock lock;
    ParamSet* set = findOrMakeSet(kParamShadowSet);
    addTable(set, table);
    // Without defaults no handler is called, so whatever the persistent storage holds stays and
    // can serve as starting values.
    if (!writeDefaults)
        return;
    for (int i = 0; table[i].name; ++i) {
        ErrorFrame frame;
        if (frame.protect([&] {
                ParamValue v = defaultOf(&table[i]);
                writeSpec(&table[i], kParamShadowSet, &v, 0);
            }))
            CantHappenForExport(kFatalParamDefault);
    }
}

void userParamsDefaults()
{
    ParamLock lock;
    if (ParamSet* set = findSet("user"))
        applyUserTables(set, set->tables);
}

void paramRegistryReset()
{
    // Only the sets are forgotten; the host's description source stays. A table has to be
    // registered again before its entries can be found.
    sets = nullptr;
}

// ---- Reading and enumerating -----------------------------------------------------------

int paramGet(const char* setName, const char* name, void* value)
{
    ParamLock lock;
    ParamSet* set = findSet(setName);
    Found f = findSpec(set, name);
    // On 0 the caller's value is left untouched. Past this check the set cannot be null, since a
    // spec was found in it.
    if (!f.spec)
        return 0;
    f.spec->handler(f.spec, set->name, kParamRead, value, 0);
    return 1;
}

std::int32_t paramType(const char* setName, const char* name)
{
    ParamLock lock;
    Found f = findSpec(findSet(setName), name);
    return f.spec ? f.spec->type : 0;
}

std::int32_t paramCount(const char* setName)
{
    ParamLock lock;
    ParamSet* set = findSet(setName);
    // -1 tells an unknown set from one whose entries are all hidden, which counts 0.
    if (!set)
        return -1;
    std::int32_t n = 0;
    for (TableNode* t = set->tables; t; t = t->next)
        for (int i = 0; t->table[i].name; ++i)
            if (!(t->flags && (t->flags[i] & kFlagHidden)))
                ++n;
    return n;
}

int paramsForAll(const char* setName, int (*proc)(const ParamSpec* spec, std::intptr_t argument),
                 std::intptr_t argument)
{
    ParamLock lock;
    ParamSet* set = findSet(setName);
    // The result is 0 only when the procedure stopped the walk by returning 1; an unknown set
    // counts as a completed walk.
    if (!set)
        return 1;
    for (TableNode* t = set->tables; t; t = t->next)
        for (int i = 0; t->table[i].name; ++i)
            if (!(t->flags && (t->flags[i] & kFlagHidden)) && proc(&t->table[i], argument) == 1)
                return 0;
    return 1;
}

int paramSetsForAll(int (*proc)(const char* setName, std::intptr_t userData, std::intptr_t argument),
                    std::intptr_t argument)
{
    ParamLock lock;
    for (ParamSet* s = sets; s; s = s->next)
        if (proc(s->name, s->userData, argument) == 1)
            return 0;
    return 1;
}

int paramSetFlag(const char* setName, const char* name, int mode)
{
    ParamLock lock;
    // Hidden entries are included so that one already hidden can be made unsettable as well.
    Found f = findSpec(findSet(setName), name, true);
    if (!f.spec)
        return 0;
    // The first flag in a table allocates words for all its entries, zeroed because the bits are
    // added with "or".
    if (!f.node->flags) {
        int n = 0;
        while (f.node->table[n].name)
            ++n;
        auto* words = static_cast<std::uint32_t*>(memAllocOrVMError(std::uint32_t(n) * 4));
        std::memset(words, 0, std::size_t(n) * 4);
        f.node->flags = words;
    }
    if (mode == kParamHide)
        f.node->flags[f.index] |= kFlagHidden;
    else if (mode == kParamUnsettable)
        f.node->flags[f.index] |= kFlagUnsettable;
    return 1;
}

// ---- Setting as one transaction -----------------------------------------------------------

namespace {

// One item's value before the transaction.  The entry is null for an item the
// transaction skips; `written` is set once its handler has been called.
struct SavedValue {
    // Records are numbered by a running item count across all requests. The saving and the writing
    // loop must both advance it for skipped items too, or values would be put back into the wrong
    // parameter.
    const char* setName;
    const ParamSpec* spec;
    ParamValue value;
    char* copy;  // heap copy of a string or name value
    bool written;
};

void freeSaved(SavedValue* saved, std::int64_t count)
{
    if (!saved)
        return;
    for (std::int64_t i = 0; i < count; ++i)
        if (saved[i].copy)
            memFree(saved[i].copy);
    memFree(saved);
}

// Reads the value of every item the transaction will write; limitcheck when
// the records or a string copy cannot be had.
SavedValue* saveValues(const ParamRequest* requests, std::int32_t requestCount, std::int64_t total)
{
    // Null is a valid result here: with no items, the loops of the transaction never index the
    // records.
    if (total == 0)
        return nullptr;
    // Checked in 64 bits before the size is narrowed to 32 for the allocator.
    if (total * std::int64_t(sizeof(SavedValue)) > 0x7FFF0000)
        raiseLimitCheck();
    auto* saved = static_cast<SavedValue*>(memAlloc(std::uint32_t(total * std::int64_t(sizeof(SavedValue)))));
    if (!saved)
        raiseLimitCheck();
    // Each record is cleared before a handler can raise an error, so freeSaved can walk the whole
    // array however far the reading got.
    for (std::int64_t i = 0; i < total; ++i)
        saved[i] = SavedValue{nullptr, nullptr, {}, nullptr, false};
    std::int64_t k = 0;
    bool noRoom = false;
    ErrorFrame frame;
    // Reading is finished before the first write, so a parameter named twice in the transaction
    // has its original value in both records.
    bool failed = frame.protect([&] {
        for (std::int32_t r = 0; r < requestCount; ++r) {
            ParamSet* set = findSet(requests[r].setName);
            for (std::int32_t j = 0; j < requests[r].itemCount; ++j, ++k) {
                Found f = findSpec(set, requests[r].items[j].name);
                if (!f.spec || (f.flags() & kFlagUnsettable))
                    continue;
                SavedValue& s = saved[k];
                s.setName = set->name;
                s.spec = f.spec;
                readSpec(f.spec, set->name, &s.value);
                // The handler may return a pointer into its own storage, which a later write can
                // change; the text is therefore copied.
                if ((f.spec->type == kParamString || f.spec->type == kParamName) && s.value.text) {
                    std::size_t n = std::strlen(s.value.text) + 1;
                    s.copy = n <= 0x7FFF0000 ? static_cast<char*>(memAlloc(std::uint32_t(n))) : nullptr;
                    if (!s.copy) {
                        noRoom = true;
                        // This leaves only the lambda. The flag carries the shortage out, so the
                        // records are freed before limitcheck is raised.
                        return;
                    }
                    std::memcpy(s.copy, s.value.text, n);
                    s.value.text = s.copy;
                }
            }
        }
    });
    if (failed || noRoom) {
        freeSaved(saved, total);
        if (failed)
            frame.reraise();
        raiseLimitCheck();
    }
    return saved;
}

// The value is passed by copy: a handler's changes reach the persistent copy but not the caller's
// request.
void writeItem(const char* setName, const ParamSpec* spec, ParamValue value, std::intptr_t argument)
{
    writeSpec(spec, setName, &value, argument);
    if (const ParamSpec* shadow = findShadow(setName, spec->name))
        writeSpec(shadow, kParamShadowSet, &value, argument);
}

}  // namespace

void paramSetMany(const ParamRequest* requests, std::int32_t requestCount, std::intptr_t argument)
{
    if (requestCount < 0)
        raiseRangeCheck();
    ParamLock lock;

    // The last request that will call its set's change procedure.
    std::int32_t lastChange = -1;
    std::int64_t total = 0;
    for (std::int32_t r = 0; r < requestCount; ++r) {
        if (requests[r].itemCount < 0)
            raiseRangeCheck();
        // The sum is 64 bits wide, since several 32-bit item counts can exceed 32 bits.
        total += requests[r].itemCount;
        ParamSet* set = findSet(requests[r].setName);
        // Found in advance so that the change procedure of the last such request can be told it is
        // the last. If only the first of three requests has both a change procedure and items, the
        // result is 0.
        if (set && set->change && requests[r].itemCount > 0)
            lastChange = r;
    }

    // Runs outside the protected part below: an error here comes before any write, so there is
    // nothing to put back.
    SavedValue* saved = saveValues(requests, requestCount, total);

    ErrorFrame frame;
    bool failed = frame.protect([&] {
        std::int64_t k = 0;
        for (std::int32_t r = 0; r < requestCount; ++r) {
            for (std::int32_t j = 0; j < requests[r].itemCount; ++j, ++k) {
                SavedValue& s = saved[k];
                if (!s.spec)
                    continue;  // unknown or unsettable
                // Set before the call, because a handler may raise its error after it has already
                // changed something.
                s.written = true;
                writeItem(s.setName, s.spec, requests[r].items[j].value, argument);
            }
        }
        // A second pass, so that change procedures run when the values of all requests are in
        // place. An error in one of them undoes the whole transaction. A request whose items were
        // all skipped still gets its call.
        for (std::int32_t r = 0; r < requestCount; ++r) {
            ParamSet* set = findSet(requests[r].setName);
            if (set && set->change && requests[r].itemCount > 0)
                set->change(set->name, set->userData, r == lastChange ? 1 : 0, argument);
        }
    });
    if (failed) {
        // Put back every parameter the transaction wrote, newest first.
        ErrorFrame undo;
        if (undo.protect([&] {
                // Going backwards undoes later writes before the earlier ones they may have built
                // on.
                for (std::int64_t k = total - 1; k >= 0; --k)
                    if (saved[k].written)
                        writeItem(saved[k].setName, saved[k].spec, saved[k].value, 0);
            }))
            CantHappenForExport(kFatalParamRestore);
        // The restored texts lie in the saved copies, so these are freed only after the undo, and
        // before reraise leaves the function. A handler must copy a text it wants to keep.
        freeSaved(saved, total);
        frame.reraise();
    }
    freeSaved(saved, total);
}

void paramSetOne(const char* setName, ParamItem* items, std::int32_t itemCount, std::intptr_t argument)
{
    ParamRequest request{setName, itemCount, items};
    paramSetMany(&request, 1, argument);
}

// ---- Parameter sets of the host ------------------------------------------------------------

namespace {

// Converts between the registry's values and a host parameter record and
// asks the host's procedure of the set.
void hostParamAdapter(const ParamSpec* spec, const char* /*setName*/, int mode, void* value, std::intptr_t)
{
    // hostParamSetRegister stored the address of the host's set record in this field, so the
    // record must stay valid as long as the table is registered.
    auto* set = reinterpret_cast<HostParamRecord*>(spec->variable);
    auto* v = static_cast<ParamValue*>(value);
    HostParamRecord param{};
    param.name = spec->name;
    param.flags = 1;
    switch (spec->type) {
    case kParamInteger:
        param.kind = kHostParamInteger;
        if (mode == kParamWrite)
            param.value.integer = v->integer;
        break;
    case kParamReal:
        param.kind = kHostParamReal;
        if (mode == kParamWrite)
            param.value.real = v->real;
        break;
    case kParamBoolean:
        param.kind = kHostParamBoolean;
        if (mode == kParamWrite)
            param.value.integer = v->integer;
        break;
    default:
        param.kind = kHostParamText;
        if (mode == kParamWrite)
            param.value.text = v->text;
        break;
    }
    void* description = descriptionSource ? descriptionSource() : nullptr;
    set->value.proc(description, &param, mode, set);
    if (mode != kParamRead)
        return;
    switch (spec->type) {
    case kParamInteger:
        v->integer = param.value.integer;
        break;
    case kParamReal:
        v->real = param.value.real;
        break;
    case kParamBoolean:
        // The host may use any nonzero value for true; the registry sees only 0 or 1.
        v->integer = param.value.integer != 0 ? 1 : 0;
        break;
    case kParamName:
        // The host gives a name as its text after a "/".
        v->text = !param.value.text ? "" : param.value.text[0] == '/' ? param.value.text + 1 : param.value.text;
        break;
    default:
        v->text = param.value.text ? param.value.text : "";
        break;
    }
}

// Room for a float in "%.9g" form, such as "-1.17549435e-38" with its terminator. Nine significant
// digits are enough to get the same float back.
constexpr int kRealTextBytes = 24;

}  // namespace

void hostParamDescriptionSourceSet(void* (*source)())
{
    descriptionSource = source;
}

int hostParamSetRegister(HostParamRecord* set)
{
    // The results tell the cases apart: 4 for an unusable set record or a reserved set name, 3 for
    // a bad entry, 11 for no memory.
    if (!set || set->kind != kHostParamSet || !set->name || !set->value.proc)
        return 4;
    if (std::strcmp(set->name, "system") == 0 || std::strcmp(set->name, "user") == 0)
        return 4;
    std::int32_t n = 0;
    {
        // The lock covers only the checks; paramRegister takes it again for the registration
        // itself.
        ParamLock lock;
        ParamSet* existing = findSet(set->name);
        for (HostParamRecord* p = set->next; p; p = p->next, ++n) {
            if (p->kind < kHostParamBoolean || p->kind > kHostParamText || !p->name)
                return 3;
            // A name given twice would be an impossible state for the registry.
            for (HostParamRecord* q = set->next; q != p; q = q->next)
                if (std::strcmp(q->name, p->name) == 0)
                    return 3;
            // Hidden names are included, as in checkTable, where the same clash would be fatal
            // instead of an error code.
            if (findSpec(existing, p->name, true).spec)
                return 3;
            // Keeps the count at 65536 or less, so the 32-bit size computed below cannot overflow.
            if (n >= 0x10000)
                return 3;
        }
    }
    // One block holds n + 1 specs, the last being the null-name terminator, followed by n text
    // slots for the defaults of reals.
    std::uint32_t bytes = std::uint32_t(n + 1) * sizeof(ParamSpec) + std::uint32_t(n) * kRealTextBytes;
    auto* table = static_cast<ParamSpec*>(memAlloc(bytes));
    if (!table)
        return 11;
    char* texts = reinterpret_cast<char*>(table + n + 1);
    ParamSpec* spec = table;
    // The text pointer moves on for each entry, whether it is a real or not, so slot i belongs to
    // spec i.
    for (HostParamRecord* p = set->next; p; p = p->next, ++spec, texts += kRealTextBytes) {
        ParamSpec s{p->name, kParamInteger, 0, hostParamAdapter, reinterpret_cast<std::intptr_t>(set)};
        switch (p->kind) {
        case kHostParamBoolean:
            s.type = kParamBoolean;
            s.defaultValue.integer = p->value.integer != 0 ? 1 : 0;
            break;
        case kHostParamInteger:
            s.defaultValue.integer = p->value.integer;
            break;
        case kHostParamReal:
            s.type = kParamReal;
            // Written as text because defaultOf expects the default of a real in that form.
            std::snprintf(texts, kRealTextBytes, "%.9g", double(p->value.real));
            s.defaultValue.text = texts;
            break;
        default:
            // A leading "/" marks a name and is dropped: "/abc" becomes the name "abc". The
            // default points into the host's own text, which must therefore stay in place.
            if (p->value.text && p->value.text[0] == '/') {
                s.type = kParamName;
                s.defaultValue.text = p->value.text + 1;
            } else {
                s.type = kParamString;
                s.defaultValue.text = p->value.text ? p->value.text : "";
            }
            break;
        }
        *spec = s;
    }
    *spec = ParamSpec{nullptr, 0, 0, nullptr, 0};
    // This writes the defaults through hostParamAdapter, so the host's procedure is already called
    // for each entry before registration returns.
    paramRegister(set->name, 0, table, nullptr);
    return 0;
}
