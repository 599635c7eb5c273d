// CMap code maps: range trees, compilation into the compiled code map,
// checking and loading a compiled map, and decoding through it.
#include "interp/fonts/cmapCodeMap.h"

#include <cstring>

#include "interp/memory/arena.h"
#include "interp/objects/arrayOps.h"

namespace {

// The head of a range string is two words, the string's last high code and its number of entries,
// end marker included. An entry is the high code, a value word, then one byte each for the count,
// the font, the flags and a zero.
constexpr std::uint32_t kEntryBytes = 12;
constexpr std::uint32_t kStringHead = 8;

// Codes are kept left-aligned in 32 bits, so that codes of different lengths share one order: the
// two-byte code 0x8140 stands as 0x81400000, with a shift of 16. The byte count must be 1 to 4,
// since 0 would shift by the full width of the word.
std::uint32_t shiftOf(std::uint32_t bytes) { return 32 - 8 * bytes; }

std::uint32_t readWord(const std::uint8_t* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

void writeWord(std::uint8_t* p, std::uint32_t v)
{
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}

std::uint8_t nodeBytes(const CodeRangeNode* n) { return std::uint8_t(codeFlagBytes(n->flags)); }

// The count is the number of codes less one: 0x8100 to 0x813F gives 63. It is one byte, so a low
// code can be rebuilt from it for ranges of up to 256 codes. It has to be redone whenever low or
// high changes.
void recount(CodeRangeNode* n)
{
    std::uint32_t shift = shiftOf(nodeBytes(n));
    n->count = std::uint8_t((n->high >> shift) - (n->low >> shift));
}

// Detaches the first run of a list (up to its run mark); answers its first
// node, the list left at the next run.
CodeRangeNode* takeRun(CodeRangeNode** list)
{
    CodeRangeNode* first = *list;
    CodeRangeNode* n = first;
    // The last run of a list bears no mark and ends at null. A mark that is found gets cleared,
    // because merging may put its node in the middle of a longer run, which a mark left there
    // would cut in two.
    while (n && !(n->runMark & 0x80))
        n = n->next;
    if (n) {
        *list = n->next;
        n->next = nullptr;
        n->runMark = 0;
    } else {
        *list = nullptr;
    }
    return first;
}

// Adjusts the earlier node a so that it no longer overlaps the later node b
// (kept whole).  Answers the node that now stands where a stood (a, or the
// node after it when a went), or sets failed when a copy could not be had.
CodeRangeNode* overlapResolve(CodeRangeTree* tree, CodeRangeNode* a, const CodeRangeNode* b, bool advanceValues,
                              bool* failed)
{
    std::uint32_t n = nodeBytes(a), shift = shiftOf(n), fill = codeFill(n);
    // Ranges of different code lengths are compared by the bytes both have. An earlier one-byte
    // range 81 and a later two-byte range 8140 to 817E are equal in that first byte, so the
    // earlier one goes whole: it cannot be cut finer than its own codes.
    std::uint32_t shorter = n < nodeBytes(b) ? n : nodeBytes(b);
    std::uint32_t mask = ~codeFill(shorter);
    bool lowsEqual = (a->low & mask) == (b->low & mask);
    bool highsEqual = (a->high & mask) == (b->high & mask);
    bool advance = advanceValues && codeFlagKind(a->flags) != kCodeNone;
    // Both steps are in units of a's own codes. With two bytes, the code after 0x814FFFFF is
    // 0x81500000, and the one before 0x81400000 is 0x813FFFFF, its unused low bytes filled as in
    // any high code.
    auto after = [&](std::uint32_t code) { return std::uint32_t((std::uint64_t(code >> shift) + 1) << shift); };
    auto before = [&](std::uint32_t code) { return (((code >> shift) - 1) << shift) | fill; };
    if (!lowsEqual && a->low < b->low) {
        // The later range lies inside the earlier one, which is split. If a is 8100 to 81FF from
        // value 100 and b is 8140 to 814F, a becomes 8100 to 813F and the copy 8150 to 81FF, with
        // value 100 + 0x50 = 180.
        if (!highsEqual && a->high > b->high) {
            CodeRangeNode* copy = tree->allocate();
            if (!copy) {
                *failed = true;
                return a;
            }
            *copy = *a;
            copy->low = after(b->high);
            if (advance)
                copy->value = a->value + ((copy->low >> shift) - (a->low >> shift));
            recount(copy);
            // The copy stands right behind a, so the merge emits a, now wholly below b, and then
            // compares the copy with b.
            copy->next = a->next;
            a->next = copy;
            a->runMark = 0;
        }
        a->high = before(b->low);
        recount(a);
        return a;
    }
    // The later range covers the front of a. The value moves on with the low code, so that the
    // codes that remain keep the values they had.
    if (!highsEqual && a->high > b->high) {
        std::uint32_t low = after(b->high);
        if (advance)
            a->value += (low >> shift) - (a->low >> shift);
        a->low = low;
        recount(a);
        return a;
    }
    // Nothing of a is left outside b, as far as the shared bytes tell, so the merge goes on with
    // the node after it.
    CodeRangeNode* next = a->next;
    tree->free(a);
    return next;
}

// Merges two runs, a the earlier definitions; answers the merged run.
CodeRangeNode* mergeRuns(CodeRangeTree* tree, CodeRangeNode* a, CodeRangeNode* b, bool advanceValues,
                         bool* failed)
{
    CodeRangeNode head{};
    CodeRangeNode* out = &head;
    auto emit = [&](CodeRangeNode*& from) {
        out->next = from;
        out = from;
        from = from->next;
    };
    // Resolving an overlap emits nothing by itself; the loop compares again. One later range can
    // therefore cut or remove several earlier ones before it is emitted itself.
    while (a && b && !*failed) {
        if (a->high < b->low)
            emit(a);
        else if (b->high < a->low)
            emit(b);
        else
            a = overlapResolve(tree, a, b, advanceValues, failed);
    }
    // What remains on one side is already in order and linked, so it is appended as it is.
    out->next = a ? a : b;
    return head.next;
}

CodeRangeNode* lastOf(CodeRangeNode* n)
{
    while (n->next)
        n = n->next;
    return n;
}

void freeList(CodeRangeTree* tree, CodeRangeNode* n)
{
    while (n) {
        CodeRangeNode* next = n->next;
        tree->free(n);
        n = next;
    }
}

} // namespace

bool rangeTreeInit(CodeRangeTree* tree, CodeNodeAllocate allocate, CodeNodeFree free)
{
    std::memset(tree, 0, sizeof *tree);
    // The procedures are stored before the heads are allocated, because the failure path goes
    // through rangeTreeClear, which needs the free procedure.
    tree->allocate = allocate;
    tree->free = free;
    // The count is the number of nodes less one, so -1 means an empty tree.
    tree->count = -1;
    for (CodeRangeNode*& h : tree->heads) {
        h = allocate();
        if (!h) {
            rangeTreeClear(tree);
            return false;
        }
        std::memset(h, 0, sizeof *h);
    }
    // The heads are blank nodes that hold no range. tail is the last node of the run being built,
    // and runEnd is the last node of the other list, where the next run will go.
    tree->tail = tree->heads[0];
    tree->runEnd = tree->heads[1];
    return true;
}

// Builds ascending runs that alternate between the two lists. Ranges starting at 10, 20, 15, 30
// and 5, none reaching the next, give 10, 20 in the first list, 15, 30 in the second, and 5 in the
// first again, with 20 marked as the end of its run. Answers the last node of a run that was
// ended, or null.
CodeRangeNode* rangeTreeInsert(CodeRangeTree* tree, CodeRangeNode* node)
{
    node->runMark = 0;
    node->next = nullptr;
    CodeRangeNode* ended = nullptr;
    // The test of the count is needed for the first node: tail is then a blank head whose high
    // code is 0, and a range starting at code 0 would not lie above it.
    if (tree->count < 0 || node->low > tree->tail->high) {
        tree->tail->next = node;
    } else {
        // A new run in the other list, after that list's last run.
        ended = tree->tail;
        // The mark is set when another run follows in the same list, not when the run ends. A head
        // is passed over, as it belongs to no run.
        CodeRangeNode* last = tree->runEnd;
        if (last != tree->heads[0] && last != tree->heads[1])
            last->runMark |= 0x80;
        last->next = node;
        tree->runEnd = tree->tail;
        tree->tailList ^= 1;
    }
    tree->tail = node;
    ++tree->count;
    return ended;
}

// Frees the heads too, so the tree needs rangeTreeInit again before anything is inserted.
void rangeTreeClear(CodeRangeTree* tree)
{
    for (CodeRangeNode*& h : tree->heads) {
        if (!h)
            continue;
        freeList(tree, h->next);
        tree->free(h);
        h = nullptr;
    }
    tree->tail = tree->runEnd = nullptr;
    tree->count = -1;
}

// A merge sort over the runs: a pass merges them in pairs, so five runs become three, then two,
// then one. The result is in ascending order, and where ranges overlapped the later definition has
// won. Notdef ranges keep their value when their front is cut, as it stands for the whole range.
// Answers 2 when a node for a split cannot be had.
int rangeTreeNormalize(CodeRangeTree* tree, bool notdef)
{
    bool failed = false;
    for (;;) {
        CodeRangeNode* in[2] = {tree->heads[0]->next, tree->heads[1]->next};
        CodeRangeNode* outTail[2] = {tree->heads[0], tree->heads[1]};
        tree->heads[0]->next = tree->heads[1]->next = nullptr;
        int runs = 0, to = 0;
        while (in[0] || in[1]) {
            // Runs were dealt to the lists in turn, so the run taken from the first list is older
            // than the one taken from the second. The order of the arguments to mergeRuns decides
            // which definition wins.
            CodeRangeNode* a = takeRun(&in[0]);
            CodeRangeNode* b = takeRun(&in[1]);
            CodeRangeNode* merged = failed ? nullptr : mergeRuns(tree, a, b, !notdef, &failed);
            if (failed) {
                // What is not linked yet goes; the caller clears the rest.
                freeList(tree, merged);
                freeList(tree, in[0]);
                freeList(tree, in[1]);
                in[0] = in[1] = nullptr;
                break;
            }
            if (!merged)
                continue;
            if (outTail[to] != tree->heads[to])
                outTail[to]->runMark |= 0x80;
            outTail[to]->next = merged;
            outTail[to] = lastOf(merged);
            // Dealing the merged runs out in turn keeps this order of age for the next pass.
            to ^= 1;
            ++runs;
        }
        if (failed)
            return 2;
        if (runs <= 1)
            break;
    }
    // One run, in the first list (or none).
    if (tree->heads[1]->next) {
        tree->heads[0]->next = tree->heads[1]->next;
        tree->heads[1]->next = nullptr;
    }
    // Splits and removals do not keep the count, so it is taken afresh. With tail at the last
    // node, later inserts carry on from the end of the sorted run.
    std::int32_t count = -1;
    for (CodeRangeNode* n = tree->heads[0]->next; n; n = n->next)
        ++count;
    tree->count = count;
    tree->tail = tree->heads[0]->next ? lastOf(tree->heads[0]) : tree->heads[0];
    tree->runEnd = tree->heads[1];
    tree->tailList = 0;
    return 0;
}

namespace {

// The codespace tree is not sorted: its second list follows its first.
void codespaceJoin(CodeRangeTree* tree)
{
    // The order of codespace ranges does not matter, since decoding scores the code against the
    // whole table. Overlapping ranges are kept as they are.
    CodeRangeNode* second = tree->heads[1]->next;
    tree->heads[1]->next = nullptr;
    CodeRangeNode* last = lastOf(tree->heads[0]);
    last->next = second;
    for (CodeRangeNode* n = tree->heads[0]->next; n; n = n->next)
        n->runMark = 0;
}

std::uint32_t nodeCount(const CodeRangeTree* tree)
{
    std::uint32_t k = 0;
    for (CodeRangeNode* n = tree->heads[0]->next; n; n = n->next)
        ++k;
    return k;
}

void codespaceByteCounts(const CodeRangeTree* codespace, std::uint32_t* smallest, std::uint32_t* largest)
{
    *smallest = 0;
    *largest = 4;
    // With no codespace range the answer stays 0 and 4, the pair that headerCounts accepts for a
    // map without one.
    bool any = false;
    for (CodeRangeNode* n = codespace->heads[0]->next; n; n = n->next) {
        std::uint32_t b = nodeBytes(n);
        if (!any || b < *smallest)
            *smallest = b;
        if (!any || b > *largest)
            *largest = b;
        any = true;
    }
}

} // namespace

// Writes an array whose element 0 is the header, followed by the range strings of the three
// tables. The trees are used up on the way. When a string cannot be had the answer is 2, and the
// nodes not yet written stay linked in their trees for the caller to clear.
int codeMapCompile(std::uint32_t limit, CodeRangeTree* trees, CodeMapArrayProc array, CodeMapStringProc string,
                   void* data)
{
    if (rangeTreeNormalize(&trees[kCodeMapMapping], false) || rangeTreeNormalize(&trees[kCodeMapNotdef], true))
        return 2;
    codespaceJoin(&trees[kCodeMapCodespace]);
    // One entry's room is kept for the end marker. A limit of 1208 gives 1200 / 12 - 1 = 99 ranges
    // per string. The limit must be at least 8 + 2 * 12 = 32 bytes for a string to hold a range at
    // all.
    std::uint32_t perString = (limit - kStringHead) / kEntryBytes - 1;
    if (perString > kCodeMapEntriesPerString)
        perString = kCodeMapEntriesPerString;
    std::uint32_t strings[3], total = 1;
    for (int t = 0; t < 3; ++t) {
        std::uint32_t k = nodeCount(&trees[t]);
        // Rounded up: 250 ranges at 99 per string take 3 strings. An empty table still gets one
        // string with just the end marker, because the readers require at least one.
        strings[t] = k == 0 ? 1 : (k + perString - 1) / perString;
        total += strings[t];
    }
    if (!array(data, total))
        return 2;
    std::uint8_t* header = string(data, kCodeMapHeaderBytes, 0);
    if (!header)
        return 2;
    std::memset(header, 0, kCodeMapHeaderBytes);
    std::uint32_t smallest, largest;
    codespaceByteCounts(&trees[kCodeMapCodespace], &smallest, &largest);
    writeWord(header, smallest);
    writeWord(header + 4, largest);
    std::uint32_t index = 1;
    for (int t = 0; t < 3; ++t) {
        CodeRangeTree* tree = &trees[t];
        writeWord(header + 8 + 8 * t, index);
        writeWord(header + 12 + 8 * t, strings[t]);
        for (std::uint32_t s = 0; s < strings[t]; ++s, ++index) {
            std::uint32_t m = 0;
            // The ranges are counted ahead, as the string's length must be known when it is made.
            for (CodeRangeNode* n = tree->heads[0]->next; n && m < perString; n = n->next)
                ++m;
            std::uint8_t* p = string(data, kStringHead + kEntryBytes * (m + 1), index);
            if (!p)
                return 2;
            std::uint32_t lastHigh = 0xFFFFFFFFu;
            std::uint8_t* e = p + kStringHead;
            for (std::uint32_t i = 0; i < m; ++i, e += kEntryBytes) {
                CodeRangeNode* n = tree->heads[0]->next;
                // The node is unlinked before it is freed, so the list stays whole if a later
                // string fails.
                tree->heads[0]->next = n->next;
                std::uint32_t high = n->high, value = n->value;
                std::uint8_t flags = n->flags;
                if (t == kCodeMapCodespace) {
                    // A codespace range can span more codes than the count byte holds, so its low
                    // code is stored outright in the value word. Both ends are right-aligned here:
                    // 8140 to 9FFC is stored as 0x9FFC and 0x8140.
                    std::uint32_t shift = shiftOf(nodeBytes(n));
                    high >>= shift;
                    value = n->low >> shift;
                    flags = std::uint8_t((flags & ~3u) | kCodeNone);
                }
                writeWord(e, high);
                writeWord(e + 4, value);
                e[8] = n->count;
                e[9] = n->font;
                e[10] = flags;
                e[11] = 0;
                lastHigh = n->high;
                tree->free(n);
            }
            // The end marker's high code is not below any code, so a search within the string
            // stops at it at the latest.
            writeWord(e, 0xFFFFFFFFu);
            writeWord(e + 4, 0);
            e[8] = e[9] = 0;
            e[10] = codeFlags(largest, 0, kCodeNone);
            e[11] = 0;
            // This word lets decoding choose a string without reading its entries. In the table's
            // last string it is all ones, so that codes above the last range still find a string.
            writeWord(p, s + 1 == strings[t] ? 0xFFFFFFFFu : lastHigh);
            writeWord(p + 4, m + 1);
        }
        tree->count = -1;
        tree->tail = tree->heads[0];
        tree->runEnd = tree->heads[1];
        tree->tailList = 0;
    }
    return 0;
}

namespace {

// Reads of a compiled map that stay inside its array and strings.
struct MapReader {
    const PSObject& map;
    std::uint32_t elements = 0;

    explicit MapReader(const PSObject& m) : map(m)
    {
        // Anything but an array leaves the element count at 0, and then no string can be read from
        // it.
        int type = objectType(m);
        if (type == kTypeArray || type == kTypePackedArray)
            elements = objectLength(m);
    }

    // Element i as a string of at least least bytes, or none.
    const std::uint8_t* string(std::uint32_t i, std::uint32_t least, std::uint32_t* length) const
    {
        if (i >= elements)
            return nullptr;
        PSObject s;
        arrayGetNoAccessCheck(map, i, &s);
        if (objectType(s) != kTypeString || objectLength(s) < least)
            return nullptr;
        *length = objectLength(s);
        return least ? arenaAt<const std::uint8_t>(s.value) : nullptr;
    }

    const std::uint8_t* header() const
    {
        std::uint32_t n;
        return string(0, kCodeMapHeaderBytes, &n);
    }

    // A table's first string and count, inside the array.
    bool table(const std::uint8_t* h, int t, std::uint32_t* first, std::uint32_t* count) const
    {
        *first = readWord(h + 8 + 8 * t);
        *count = readWord(h + 12 + 8 * t);
        // The sum is taken in 64 bits: a first string of 0xFFFFFFFF and a count of 2 would wrap to
        // 1 and pass.
        return *first >= 1 && *count >= 1 && std::uint64_t(*first) + *count <= elements;
    }

    // A range string of the table: its entries (end marker included) and count.
    const std::uint8_t* entries(std::uint32_t i, std::uint32_t* withMarker) const
    {
        std::uint32_t length;
        // The least length covers the head and one entry, so there is room for the end marker.
        // Dividing the room by the entry size, rather than multiplying the stored count, keeps a
        // huge count from wrapping.
        const std::uint8_t* p = string(i, kStringHead + kEntryBytes, &length);
        if (!p)
            return nullptr;
        std::uint32_t n = readWord(p + 4);
        if (n == 0 || n > (length - kStringHead) / kEntryBytes)
            return nullptr;
        *withMarker = n;
        return p + kStringHead;
    }
};

bool headerCounts(const std::uint8_t* h, std::uint32_t* smallest, std::uint32_t* largest)
{
    *smallest = readWord(h);
    *largest = readWord(h + 4);
    // A smallest count of 0 stands for no codespace ranges and goes with a largest of 4; otherwise
    // both lie in 1 to 4, in order.
    if (*smallest == 0)
        return *largest == 4;
    return *smallest <= *largest && *largest <= 4;
}

} // namespace

bool codeMapCheck(const PSObject& map)
{
    MapReader r(map);
    const std::uint8_t* h = r.header();
    std::uint32_t smallest, largest;
    if (!h || !headerCounts(h, &smallest, &largest))
        return false;
    std::uint32_t next = 1;
    for (int t = 0; t < 3; ++t) {
        std::uint32_t first, count;
        // The tables must follow one another without gaps from element 1, in the order
        // codeMapCompile writes them.
        if (!r.table(h, t, &first, &count) || first != next)
            return false;
        next = first + count;
        // One more than the last high code, carried from string to string of a table, so that the
        // high codes must rise strictly. It has 64 bits because after 0xFFFFFFFF it becomes
        // 0x100000000, which no further entry can reach.
        std::uint64_t previousHigh = 0;
        for (std::uint32_t s = 0; s < count; ++s) {
            std::uint32_t n;
            const std::uint8_t* e = r.entries(first + s, &n);
            if (!e || n - 1 > kCodeMapEntriesPerString)
                return false;
            const std::uint8_t* string = e - kStringHead;
            std::uint32_t lastHigh = 0;
            for (std::uint32_t i = 0; i + 1 < n; ++i, e += kEntryBytes) {
                std::uint32_t high = readWord(e), value = readWord(e + 4);
                std::uint8_t flags = e[10];
                std::uint32_t bytes = codeFlagBytes(flags), kind = codeFlagKind(flags);
                if (bytes < 1 || bytes > 4)
                    return false;
                std::uint32_t shift = shiftOf(bytes);
                if (t == kCodeMapCodespace) {
                    // With four bytes any word fits, and the test of the length comes first
                    // because a shift by 32 is undefined.
                    if (kind != kCodeNone || value > high || (bytes < 4 && high >> (8 * bytes)))
                        return false;
                    continue;
                }
                std::uint32_t destination = codeFlagDestination(flags);
                // The high code must have its unused bytes filled, and its code must be no smaller
                // than the count, or the low code worked out from it would fall below zero.
                if (kind == 3 || kind == kCodeNone || (t == kCodeMapNotdef && kind != kCodeCID) ||
                    (kind == kCodeByteCode && (destination < 1 || destination > 4)) ||
                    (high & codeFill(bytes)) != codeFill(bytes) || (high >> shift) < e[8] ||
                    high < previousHigh)
                    return false;
                // The next entry starts above this one.
                previousHigh = std::uint64_t(high) + 1;
                lastHigh = high;
            }
            // The end marker, and the string's last high code.
            std::uint32_t markerBytes = codeFlagBytes(e[10]);
            if (readWord(e) != 0xFFFFFFFFu || e[8] != 0 || codeFlagKind(e[10]) != kCodeNone || markerBytes < 1 ||
                markerBytes > 4)
                return false;
            std::uint32_t word0 = readWord(string);
            // A string that is not the table's last must hold a real range, and its head must
            // repeat that range's high code, as decoding chooses the string by it.
            if (s + 1 == count ? word0 != 0xFFFFFFFFu : (n < 2 || word0 != lastHigh))
                return false;
        }
    }
    return true;
}

// Turns a compiled map back into range nodes, in trees that rangeTreeInit has set up. On 2 the
// nodes already inserted stay in the trees, for the caller to clear.
int codeMapLoad(const PSObject& map, CodeRangeTree* trees)
{
    MapReader r(map);
    const std::uint8_t* h = r.header();
    if (!h)
        return 2;
    for (int t = 0; t < 3; ++t) {
        std::uint32_t first, count;
        if (!r.table(h, t, &first, &count))
            return 2;
        for (std::uint32_t s = 0; s < count; ++s) {
            std::uint32_t n;
            const std::uint8_t* e = r.entries(first + s, &n);
            if (!e)
                return 2;
            for (std::uint32_t i = 0; i + 1 < n; ++i, e += kEntryBytes) {
                std::uint8_t flags = e[10];
                std::uint32_t bytes = codeFlagBytes(flags);
                if (bytes < 1 || bytes > 4)
                    return 2;
                CodeRangeNode* node = trees[t].allocate();
                if (!node)
                    return 2;
                std::memset(node, 0, sizeof *node);
                std::uint32_t shift = shiftOf(bytes);
                node->high = readWord(e);
                node->value = readWord(e + 4);
                node->count = e[8];
                node->font = e[9];
                node->flags = flags;
                if (t == kCodeMapCodespace) {
                    node->low = node->value << shift;
                    node->high = (node->high << shift) | codeFill(bytes);
                    node->value = 0;
                } else {
                    // The low code comes back from the count: high 0x813FFFFF with count 63 gives
                    // 0x813F - 0x3F = 0x8100, stored as 0x81000000.
                    node->low = ((node->high >> shift) - node->count) << shift;
                }
                // Loaded ranges go in first and so count as the older ones: mapping or notdef
                // ranges inserted afterwards override them where they overlap.
                rangeTreeInsert(&trees[t], node);
            }
        }
    }
    return 0;
}

namespace {

// Scores the code against the codespace ranges: the byte count of the
// range whose bytes it follows furthest (the smaller count on a tie).
std::uint32_t codespaceBytes(const MapReader& r, const std::uint8_t* h, std::uint32_t code, std::uint32_t smallest)
{
    // Serves codes that neither table covers: it decides how many bytes such a code takes. Where
    // no range matches even the first byte, the smallest count stands.
    std::uint32_t first, count;
    if (!r.table(h, kCodeMapCodespace, &first, &count))
        return smallest;
    std::uint32_t best = smallest, bestScore = 0;
    for (std::uint32_t s = 0; s < count; ++s) {
        std::uint32_t n;
        const std::uint8_t* e = r.entries(first + s, &n);
        if (!e)
            continue;
        for (std::uint32_t i = 0; i + 1 < n; ++i, e += kEntryBytes) {
            std::uint32_t bytes = codeFlagBytes(e[10]);
            if (bytes < 1 || bytes > 4)
                continue;
            std::uint32_t high = readWord(e), low = readWord(e + 4), c = code >> shiftOf(bytes);
            std::uint32_t score = 0;
            // Bytes are tested one by one, each against its own limits. With ranges 00 to 80 and
            // 8140 to 9FFC, the code 8130 scores 0 on the first and 1 on the second, since 30 is
            // below 40, and so takes two bytes.
            for (std::uint32_t k = 0; k < bytes; ++k) {
                std::uint32_t at = 8 * (bytes - 1 - k);
                std::uint32_t b = (c >> at) & 0xFF;
                if (b < ((low >> at) & 0xFF) || b > ((high >> at) & 0xFF))
                    break;
                ++score;
            }
            if (score > bestScore || (score && score == bestScore && bytes < best)) {
                bestScore = score;
                best = bytes;
            }
        }
    }
    return best;
}

} // namespace

// Looks the code up in the mapping table and then in the notdef table, or in the notdef table
// alone. Answers 0 with a result, of kind kCodeNone when neither covers the code, or -1 when what
// it reads of the map is malformed.
int cmapCodeDecode(const PSObject& map, std::uint8_t first, const std::uint8_t* following, std::uint32_t count,
                   bool notdefOnly, CodeMapResult* result)
{
    MapReader r(map);
    const std::uint8_t* h = r.header();
    std::uint32_t smallest, largest;
    if (!h || !headerCounts(h, &smallest, &largest))
        return -1;
    // At most the largest codespace length is read. Missing bytes count as zero: 81 alone becomes
    // 0x81000000. The byte count in the result comes from the map and can exceed the bytes given.
    std::uint32_t n = count + 1 < largest ? count + 1 : largest;
    std::uint32_t code = std::uint32_t(first) << 24;
    for (std::uint32_t i = 1; i < n; ++i)
        code |= std::uint32_t(following[i - 1]) << (24 - 8 * i);
    for (int t = notdefOnly ? kCodeMapNotdef : kCodeMapMapping; t <= kCodeMapNotdef; ++t) {
        std::uint32_t firstString, strings;
        if (!r.table(h, t, &firstString, &strings))
            return -1;
        // The first string whose last high code is at least the code.
        std::uint32_t lo = 0, hi = strings - 1;
        // The last string is taken without a test when the others lie below the code, so the range
        // starts at strings - 1.
        while (lo < hi) {
            std::uint32_t mid = lo + (hi - lo) / 2, length;
            const std::uint8_t* p = r.string(firstString + mid, kStringHead, &length);
            if (!p)
                return -1;
            if (readWord(p) >= code)
                hi = mid;
            else
                lo = mid + 1;
        }
        std::uint32_t entries;
        const std::uint8_t* e = r.entries(firstString + lo, &entries);
        if (!e)
            return -1;
        // The first entry whose high code is at least the code.
        std::uint32_t a = 0, b = entries - 1;
        // The same search among the entries, with the end marker as the fallback.
        while (a < b) {
            std::uint32_t mid = a + (b - a) / 2;
            if (readWord(e + kEntryBytes * mid) >= code)
                b = mid;
            else
                a = mid + 1;
        }
        const std::uint8_t* entry = e + kEntryBytes * a;
        std::uint32_t high = readWord(entry);
        if (high < code)
            continue;
        std::uint8_t flags = entry[10];
        std::uint32_t bytes = codeFlagBytes(flags), kind = codeFlagKind(flags);
        if (bytes < 1 || bytes > 4 || kind == 3)
            return -1;
        // The comparison is made in the entry's own code length. For high 0x817EFFFF and count
        // 0x3E the low code is 0x8140, so a code starting 8130 falls in the gap before the range
        // and goes on to the next table.
        std::uint32_t shift = shiftOf(bytes), c = code >> shift, top = high >> shift;
        if (top < entry[8])
            return -1;
        std::uint32_t low = top - entry[8];
        if (c < low)
            continue;
        std::uint32_t destination = codeFlagDestination(flags);
        if (kind == kCodeByteCode && (destination < 1 || destination > 4))
            return -1;
        std::uint32_t value = readWord(entry + 4);
        // Mapping values rise with the code: 8145 in a range from 8140 with value 100 gives 105. A
        // notdef range gives one value for its whole length.
        if (t == kCodeMapMapping)
            value += c - low;
        *result = CodeMapResult{c, bytes, entry[9], value, kind, destination};
        return 0;
    }
    // The codespace ranges are scored only if their lengths differ. A smallest count of 0 means
    // there are none, and it is raised to 1 before shiftOf uses it.
    std::uint32_t bytes = smallest == largest || smallest == 0 ? smallest : codespaceBytes(r, h, code, smallest);
    // A code is at least its first byte.
    if (bytes == 0)
        bytes = 1;
    *result = CodeMapResult{code >> shiftOf(bytes), bytes, 0, 0, kCodeNone, 0};
    return 0;
}
