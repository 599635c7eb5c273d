/*
 * Runs the panel dialogues for AppleTalk, TCP/IP and the parallel port, calls the NetWare one, and
 * keeps the answers in the system dictionary. The IP address, mask and gateway live twice, in the
 * dictionary and in the EEPROM's network record; the TCP/IP dialogue merges the two, a valid
 * dictionary value winning, and rewrites both after a difference or an edit. Key handlers step the
 * numbers while an editor is open. The rest brings dictionary keys into line after other menus,
 * prints the network part of the listing and converts AppleTalk's length-prefixed zone names to C
 * strings.
 */
#include "panel/networkSetup.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "board/bootParams.h"
#include "board/netRecord.h"
#include "host/service/dictLib.h"
#include "host/service/fileStream.h"
#include "host/service/strIndex.h"
#include "host/service/strRes.h"
#include "host/service/sysKeys.h"
#include "net/appletalk/atalk.h"
#include "panel/novellSetup.h"
#include "panel/panel.h"
#include "panel/setupLib.h"
#include "platform/board.h"
#include "platform/eeprom.h"

namespace {

// Bytes offered for the zone list reply; the size has to fit the 16-bit length of an AtalkRequest.
constexpr int kZipBufferSize = 29700;
// 63 characters and a terminating zero. The selection screen takes the same number as its step
// from name to name.
constexpr int kZoneEntry = 64;
constexpr int kZoneNameMax = 98;
constexpr int kAddressEdit = kLcdWidth + 1;
constexpr unsigned kSixteenMB = 16777216u;

// A yes/no item: preselected no only when the key holds "No"; back -1;
// the answer written, a change raising the restart flag.  0 yes, 1 no.
int enableItem(int title, const char* key)
{
    int preselect = setupNoWhenNo(key);
    SetupTitle t(title);
    int choice = preselect;
    if (PMSelectScreenYN(t.text, &choice) != 0 || choice < 0)
        return -1;
    // Written even when unchanged, so a key that was missing holds a definite Yes or No
    // afterwards.
    dictWrite(SYSDICT, key, choice == 0 ? "Yes" : "No");
    if (choice != preselect)
        setupSetResetFlag(1);
    return choice;
}

bool parseAddress(const char* text, std::uint32_t* out)
{
    if (!text)
        return false;
    std::uint32_t value = 0;
    const char* p = text;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (*p != '.')
                return false;
            ++p;
        }
        if (*p < '0' || *p > '9')
            return false;
        int n = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
            n = n * 10 + (*p++ - '0');
            // Tested at each digit, so a long run of digits ends the scan before n can overflow.
            // 0001 fails on its length although its value is in range.
            if (++digits > 3 || n > 255)
                return false;
        }
        value = value << 8 | std::uint32_t(n);
    }
    // A trailing blank or a colon with a mask fails here, which is why tcpEditFuncPtr trims the
    // line before parsing it.
    if (*p != '\0')
        return false;
    if (out)
        *out = value;
    return true;
}

void addressText(std::uint32_t a, char* out, std::size_t size)
{
    std::snprintf(out, size, "%u.%u.%u.%u", a >> 24, a >> 16 & 0xFF, a >> 8 & 0xFF, a & 0xFF);
}

// The record's address and mask from its "address:mask" text.
void recordAddress(const BootParams& params, char* address, char* mask)
{
    // One byte longer than the field, so a text that fills the field is still terminated. The copy
    // also keeps params unchanged while the mask is split off.
    char ead[sizeof params.ead + 1] = {};
    std::memcpy(ead, params.ead, sizeof params.ead);
    int netmask = 0;
    if (bootNetmaskExtract(ead, &netmask) == 1)
        addressText(std::uint32_t(netmask), mask, kAddressEdit);
    else
        std::snprintf(mask, kAddressEdit, "255.255.255.0");
    if (parseAddress(ead, nullptr))
        std::snprintf(address, kAddressEdit, "%.15s", ead);
    else
        std::snprintf(address, kAddressEdit, "127.0.0.1");
}

// On false doTCPSetupStuff gives up with -1 and tcpipUpdateValues leaves the dictionary alone.
bool readRecord(BootParams* params)
{
    unsigned char buffer[kNetConfigBufferSize] = {};
    int count = eepromRead(buffer, kNetConfigBufferSize);
    if (usrNetConfigParse(params, buffer, count) != 0) {
        std::printf("NetConfigParse Failed\n");
        return false;
    }
    return true;
}

// Edits one address with the address check; -1 for a cancel.  changed is
// raised when the text accepted differs.
int editAddress(int title, char* value, bool* changed)
{
    SetupTitle t(title);
    char text[kAddressEdit];
    std::snprintf(text, sizeof text, "%s", value);
    int length = static_cast<int>(std::strlen(text));
    if (PMEditScreen(t.text, text, &length, 2, 10, tcpEditFuncPtr) != 0)
        return -1;
    // A text that does not parse is dropped: value and changed stay as they were and the result is
    // still 0, so the dialogue goes on with the old address.
    if (std::strcmp(text, value) != 0 && parseAddress(text, nullptr)) {
        std::snprintf(value, kAddressEdit, "%s", text);
        *changed = true;
    }
    return 0;
}

// Returns 0 when settled, which includes AppleTalk switched off, and -1 for back, which ends the
// loop in doNetworkSetupStuff.
int doAppletalkSetup()
{
    int on = enableItem(kStatusAppleTalk, kSysKeyEnableAppleTalk);
    if (on != 0)
        return on < 0 ? -1 : 0;
    char* zones = nullptr;
    int size = 0, count = 0;
    ExtractAtalkZones(&zones, &size, &count);
    // Takes over the array ExtractAtalkZones allocated, so each return below frees it. After a
    // failed request it is null and count is 0, which leads into the branch for no zones.
    std::unique_ptr<char[]> owner(zones);
    if (count <= 0) {
        dictWrite(SYSDICT, kSysKeyAppleTalkZone, "");
        char text[34];
        std::snprintf(text, sizeof text, "%.33s", GetStringforIndex(kStatusNoZonesFound));
        return PMDisplayScreen(text) == 0 ? 0 : -1;
    }
    char current[kDictValueSize] = {};
    int choice = 0;
    // With no zone stored, the first one listed is stored and becomes the preselected one.
    if (dictRead(SYSDICT, kSysKeyAppleTalkZone, current) != 0) {
        dictWrite(SYSDICT, kSysKeyAppleTalkZone, zones);
        std::snprintf(current, sizeof current, "%s", zones);
    }
    // A stored name that is not in the list leaves choice at 0, the first zone.
    for (int i = 0; i < count; ++i)
        if (std::strcmp(zones + i * kZoneEntry, current) == 0) {
            choice = i;
            break;
        }
    int preselect = choice;
    SetupTitle t(kStatusZone);
    if (PMSelectScreen(t.text, zones, kZoneEntry, count, &choice) != 0 || choice < 0)
        return -1;
    dictWrite(SYSDICT, kSysKeyAppleTalkZone, zones + choice * kZoneEntry);
    if (choice != preselect)
        setupSetResetFlag(1);
    return 0;
}

int doParallelSetup()
{
    int on = enableItem(kStatusParallelPort, kSysKeyEnableParallel);
    if (on != 0)
        return on < 0 ? -1 : 0;
    char text[kLcdWidth + 1] = {};
    // A missing time-out starts at 15, within the limits of 5 and 100 that centEditFuncPtr passes
    // on.
    if (dictRead(SYSDICT, kSysKeyParallelTimeout, text) != 0)
        std::snprintf(text, sizeof text, "15");
    text[kLcdWidth] = '\0';
    char old[kLcdWidth + 1];
    std::memcpy(old, text, sizeof old);
    SetupTitle t(kStatusTimeout);
    int length = static_cast<int>(std::strlen(text));
    if (PMEditScreen(t.text, text, &length, 2, 10, centEditFuncPtr) != 0)
        return -1;
    if (std::strcmp(text, old) != 0)
        setupSetResetFlag(1);
    // Stored before the next question, so going back from the end-of-file item keeps the new
    // time-out.
    dictWrite(SYSDICT, kSysKeyParallelTimeout, text);
    return enableItem(kStatusIgnoreEof, kSysKeyIgnoreEof) < 0 ? -1 : 0;
}

} // namespace

bool isValidTCPAddress(const char* text)
{
    return parseAddress(text, nullptr);
}

// Key 1 moves to the next number, 2 to the previous one, 3 lowers the number under the cursor and
// 4 raises it. These keys come back as -1; other keys are left for the caller with nothing
// changed. line must hold kLcdWidth + 1 bytes, as a step rewrites the whole row.
int tcpEditFuncPtr(char* line, int* key, int* position, int* length)
{
    if (*key < 1 || *key > 4)
        return 0;
    // The numbers' starts in the line, and the one under the cursor.
    char text[kAddressEdit];
    std::snprintf(text, sizeof text, "%.16s", line);
    for (char* end = text + std::strlen(text); end > text && end[-1] == ' ';)
        *--end = '\0';
    std::uint32_t address = 0;
    if (!parseAddress(text, &address)) {
        *key = -1;
        return 0;
    }
    int starts[4] = {0, 0, 0, 0};
    int part = 0;
    for (int i = 0, n = 1; text[i]; ++i)
        if (text[i] == '.')
            starts[n++] = i + 1;
    for (int i = 0; i < 4; ++i)
        if (*position >= starts[i])
            part = i;
    // Both moves go round: from the last number on to the first, and with + 3, which is one back
    // modulo 4, from the first to the last.
    if (*key == 1) {
        *position = starts[(part + 1) % 4];
    } else if (*key == 2) {
        *position = starts[(part + 3) % 4];
    } else {
        // Part 0 sits in the top byte, so part 1 needs a shift of 16. The number wraps within its
        // own byte, 255 to 0 and 0 to 255, without a carry into its neighbour.
        int shift = (3 - part) * 8;
        int n = int(address >> shift & 0xFF);
        n = *key == 4 ? (n == 255 ? 0 : n + 1) : (n == 0 ? 255 : n - 1);
        address = (address & ~(0xFFu << shift)) | std::uint32_t(n) << shift;
        char out[kAddressEdit];
        addressText(address, out, sizeof out);
        int used = static_cast<int>(std::strlen(out));
        std::memset(line, ' ', kLcdWidth);
        std::memcpy(line, out, std::size_t(used));
        line[kLcdWidth] = '\0';
        *length = used;
        // The cursor stays on the start of the number it changed.
        for (int i = 0, seen = 0; out[i]; ++i)
            if (out[i] == '.' && ++seen == part) {
                *position = i + 1;
                break;
            }
        // The loop above looks for the point before the number, and the first number has none.
        if (part == 0)
            *position = 0;
    }
    *key = -1;
    return 0;
}

// The cursor position goes in by value, so a step cannot move the cursor.
int centEditFuncPtr(char* line, int* key, int* position, int* length)
{
    return setupStepNumber(line, key, *position, length, 5, 100);
}

// Returns -1 for back or an unreadable record, otherwise 0, also when TCP/IP is answered with no.
// changed means that the values now differ from the EEPROM record, whether through the dictionary
// or through an edit.
int doTCPSetupStuff()
{
    BootParams params{};
    if (!readRecord(&params))
        return -1;
    char address[kAddressEdit], mask[kAddressEdit], gateway[kAddressEdit];
    recordAddress(params, address, mask);
    std::snprintf(gateway, sizeof gateway, "%.16s", params.gad);
    bool changed = false;

    char v[kDictValueSize] = {};
    // A missing or invalid dictionary address is replaced by the record's; a valid one that
    // differs wins and marks the record for rewriting.
    if (dictRead(SYSDICT, kSysKeyIpAddress, v) != 0 || !isValidTCPAddress(v)) {
        dictWrite(SYSDICT, kSysKeyIpAddress, address);
    } else if (std::strcmp(v, address) != 0) {
        std::snprintf(address, sizeof address, "%.15s", v);
        changed = true;
    }
    if (dictRead(SYSDICT, kSysKeySubnetMask, v) == 0 && isValidTCPAddress(v) && std::strcmp(v, mask) != 0) {
        std::snprintf(mask, sizeof mask, "%.15s", v);
        changed = true;
    }
    dictWrite(SYSDICT, kSysKeySubnetMask, mask);
    if (dictRead(SYSDICT, kSysKeyGateway, v) != 0) {
        if (!isValidTCPAddress(gateway)) {
            std::snprintf(gateway, sizeof gateway, "127.0.0.1");
            changed = true;
        }
        dictWrite(SYSDICT, kSysKeyGateway, gateway);
    } else if (!isValidTCPAddress(v)) {
        std::snprintf(gateway, sizeof gateway, "127.0.0.1");
        dictWrite(SYSDICT, kSysKeyGateway, gateway);
        changed = true;
    } else if (std::strcmp(v, gateway) != 0) {
        std::snprintf(gateway, sizeof gateway, "%.15s", v);
        changed = true;
    }

    int result = 0;
    int on = enableItem(kStatusTcpIp, kSysKeyEnableTcpIp);
    if (on < 0) {
        result = -1;
    } else if (on == 0) {
        // The editors run in turn and a cancel skips the later ones. Addresses accepted before it
        // have already raised changed and are still saved below.
        if (editAddress(kStatusIpAddress, address, &changed) != 0 ||
            editAddress(kStatusSubnetMask, mask, &changed) != 0 || editAddress(kStatusGateway, gateway, &changed) != 0)
            result = -1;
    }
    if (!changed)
        return result;
    dictWrite(SYSDICT, kSysKeyIpAddress, address);
    dictWrite(SYSDICT, kSysKeySubnetMask, mask);
    dictWrite(SYSDICT, kSysKeyGateway, gateway);
    std::uint32_t m = 0;
    parseAddress(mask, &m);
    std::snprintf(params.ead, sizeof params.ead, "%s:%08x", address, unsigned(m));
    std::snprintf(params.gad, sizeof params.gad, "%s", gateway);
    unsigned char record[kNetConfigBufferSize] = {};
    int length = 0;
    setupSetResetFlag(1);
    // The EEPROM is written only if the record could be built; the dictionary and the restart flag
    // are already set by then.
    if (usrNetConfigWrite(&params, record, &length) == 0) {
        std::printf("WRITING TO EEPROM...");
        eepromWrite(record, length);
        std::printf("DONE\n");
    }
    return result;
}

// Finishing the last dialogue starts again with AppleTalk. The way out is a back, or a failure
// such as an unreadable network record, in one of the four, and the remaining ones are then not
// shown.
int doNetworkSetupStuff(int argument)
{
    for (;;) {
        if (doAppletalkSetup() != 0 || doNovellSetupStuff(argument) < 0 || doTCPSetupStuff() < 0 ||
            doParallelSetup() != 0)
            return 0;
    }
}

// Fills in missing keys only. A value already in the dictionary stays, even one that is not a
// valid address.
void tcpipUpdateValues()
{
    BootParams params{};
    if (!readRecord(&params))
        return;
    char address[kAddressEdit], mask[kAddressEdit];
    recordAddress(params, address, mask);
    char v[kDictValueSize];
    if (dictRead(SYSDICT, kSysKeyIpAddress, v) != 0)
        dictWrite(SYSDICT, kSysKeyIpAddress, address);
    if (dictRead(SYSDICT, kSysKeySubnetMask, v) != 0)
        dictWrite(SYSDICT, kSysKeySubnetMask, mask);
    if (dictRead(SYSDICT, kSysKeyGateway, v) != 0)
        dictWrite(SYSDICT, kSysKeyGateway, params.gad);
}

// Keeps the parallel port from feeding a queue that has been switched off. A port that is already
// off needs no change.
void doUpdateCentQueue()
{
    if (!setupDictIs(kSysKeyEnableParallel, "Yes"))
        return;
    if (setupDictIs(kSysKeyParallelQueue, kQueueValueDirect) && setupDictIs(kSysKeyEnableDirect, "No")) {
        dictWrite(SYSDICT, kSysKeyEnableParallel, "No");
    } else if (setupDictIs(kSysKeyParallelQueue, kQueueValuePrint) && setupDictIs(kSysKeyEnableQueues, "No")) {
        // Exactly 16 MB still counts as small: such a machine moves the port from the print queue
        // to the direct one, a larger one turns the port off.
        if (getMemSize() <= kSixteenMB)
            dictWrite(SYSDICT, kSysKeyParallelQueue, kQueueValueDirect);
        else
            dictWrite(SYSDICT, kSysKeyEnableParallel, "No");
    } else if (setupDictIs(kSysKeyParallelQueue, kQueueValueHold) && setupDictIs(kSysKeyEnableHold, "No")) {
        dictWrite(SYSDICT, kSysKeyEnableParallel, "No");
    }
}

int writeConfigNetworkSetup(FileStream* f, int)
{
    // One buffer serves the lookups of the whole listing, so a value has to be printed before the
    // next is fetched.
    char v[kDictValueSize];
    cfgPrintf(f, "\n%s\n", GetCfgStringforIndex(kRegularNetwork));
    unsigned char mac[6] = {};
    usrNetHardwareAddressGet(mac);
    cfgPrintf(f, "\t%s\t%02X %02X %02X %02X %02X %02X\n", GetCfgStringforIndex(kRegularEthernetAddress), mac[0],
              mac[1], mac[2], mac[3], mac[4], mac[5]);
    bool atalk = setupDictIs(kSysKeyEnableAppleTalk, "Yes");
    cfgPrintf(f, "\t%s\t%s\n", GetCfgStringforIndex(kRegularAppleTalk),
              toNative(dictGetValue(kSysKeyEnableAppleTalk, v)));
    if (atalk) {
        char zone[kZoneNameMax + 1] = {};
        // The stack is asked only when no zone is stored. The "*" that GetAtalkZone gives for a
        // failed request prints as an empty zone.
        if (dictRead(SYSDICT, kSysKeyAppleTalkZone, zone) != 0)
            GetAtalkZone(zone);
        if (std::strcmp(zone, "*") == 0)
            zone[0] = '\0';
        cfgPrintf(f, "\t\t%s\t%s\n", GetCfgStringforIndex(kRegularZone), zone);
    }
    writeConfigNovellSetup(f);
    bool tcp = setupDictIs(kSysKeyEnableTcpIp, "Yes");
    cfgPrintf(f, "\t%s\t%s\n", GetCfgStringforIndex(kRegularTcpIp), toNative(dictGetValue(kSysKeyEnableTcpIp, v)));
    if (tcp) {
        cfgPrintf(f, "\t\t%s\t%s\n", GetCfgStringforIndex(kRegularIpAddress), dictGetValue(kSysKeyIpAddress, v));
        cfgPrintf(f, "\t\t%s\t%s\n", GetCfgStringforIndex(kRegularSubnetMask), dictGetValue(kSysKeySubnetMask, v));
        cfgPrintf(f, "\t\t%s\t%s\n", GetCfgStringforIndex(kRegularGateway), dictGetValue(kSysKeyGateway, v));
    }
    bool parallel = setupDictIs(kSysKeyEnableParallel, "Yes");
    cfgPrintf(f, "\t%s\t%s\n", GetCfgStringforIndex(kRegularParallelPort),
              toNative(dictGetValue(kSysKeyEnableParallel, v)));
    if (parallel) {
        cfgPrintf(f, "\t\t%s\t%s\n", GetCfgStringforIndex(kRegularTimeout), dictGetValue(kSysKeyParallelTimeout, v));
        cfgPrintf(f, "\t\t%s\t%s\n", GetCfgStringforIndex(kRegularIgnoreEof),
                  toNative(dictGetValue(kSysKeyIgnoreEof, v)));
    }
    return 0;
}

int SetAtalkZone(const char* zone)
{
    // Up to 98 characters as a Pascal string: the stack refuses a name
    // longer than a zone can hold.
    unsigned char name[kZoneNameMax + 1];
    std::size_t n = zone ? std::strlen(zone) : 0;
    if (n > kZoneNameMax)
        n = kZoneNameMax;
    // The length byte precedes the text and counts towards the request, hence n + 1. A null or
    // empty zone is sent as the single byte 0.
    name[0] = static_cast<unsigned char>(n);
    if (n)
        std::memcpy(name + 1, zone, n);
    AtalkRequest block;
    block.data = name;
    block.length = static_cast<std::uint16_t>(n + 1);
    return AtalkSyncReq(&block, kAtSetMyZone);
}

int GetAtalkZone(char* buffer)
{
    unsigned char reply[kZoneNameMax + 1] = {};
    AtalkRequest block;
    block.data = reply;
    block.length = sizeof reply;
    if (AtalkSyncReq(&block, kAtMyZone) < 0) {
        std::snprintf(buffer, kZoneNameMax + 1, "*");
        return -1;
    }
    // The length byte could say up to 255, so it is held to what reply and the caller's 99 bytes
    // can take.
    int n = reply[0] > kZoneNameMax ? kZoneNameMax : reply[0];
    std::memcpy(buffer, reply + 1, std::size_t(n));
    buffer[n] = '\0';
    return 0;
}

// On failure list stays null and count 0. On success list is allocated even with no names, so the
// caller has to free it in that case too.
int ExtractAtalkZones(char** list, int* entrySize, int* count)
{
    *list = nullptr;
    *entrySize = kZoneEntry;
    *count = 0;
    std::unique_ptr<unsigned char[]> reply(new (std::nothrow) unsigned char[kZipBufferSize]);
    if (!reply) {
        std::printf("ExtractAtalkZones: cannot allocate zip_buffer (size=%d)!\n", kZipBufferSize);
        return -1;
    }
    AtalkRequest block;
    block.data = reply.get();
    block.length = kZipBufferSize;
    int status = AtalkSyncReq(&block, kAtLocalZones);
    if (status < 0) {
        std::printf("AtalkReq returned status of 0x%x\n", unsigned(status));
        return status;
    }
    // The names as the reply holds them, each read only within the buffer.
    int names = block.count;
    std::unique_ptr<char[]> out(new char[std::size_t(names > 0 ? names : 1) * kZoneEntry]());
    int at = 0, n = 0;
    for (; n < names && at < kZipBufferSize; ++n) {
        int length = reply[std::size_t(at)];
        // A name that would run past the buffer ends the list, and count then reports the names
        // copied, not the number the reply announced.
        if (at + 1 + length > kZipBufferSize)
            break;
        // The copy is cut to 63 characters, but the position moves on by the full length, or the
        // next length byte would be read from inside a name. Sales and Lab lie at 0 and 6, and the
        // walk ends at 10.
        int kept = length > kZoneEntry - 1 ? kZoneEntry - 1 : length;
        std::memcpy(out.get() + n * kZoneEntry, reply.get() + at + 1, std::size_t(kept));
        at += 1 + length;
    }
    *list = out.release();
    *count = n;
    return status;
}
