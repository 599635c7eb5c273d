#include "panel/novellSetup.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/service/dictLib.h"
#include "host/service/fileStream.h"
#include "host/service/strRes.h"
#include "host/system/usrNetwork.h"
#include "net/netware/ipx.h"
#include "panel/panel.h"
#include "panel/setupLib.h"

namespace {

constexpr int kEntries = 3;

void entryKey(char* out, int n, const char* name)
{
    std::snprintf(out, kDictValueSize, "%d%s", n, name);
}

int serverCount()
{
    int count = 0;
    if (dictReadInt(SYSDICT, "NOVFSCNT", &count) != 0 || count < 0)
        return 0;
    return count > kEntries ? kEntries : count;
}

int doEnableNovell()
{
    int preselect = setupNoWhenNo("ENABLE_NOVELL");
    SetupTitle t(38);
    int choice = preselect;
    if (PMSelectScreenYN(t.text, &choice) != 0 || choice < 0)
        return -1;
    if (choice == 1) {
        dictWrite(SYSDICT, "ENABLE_NOVELL", "No");
        dictWrite(SYSDICT, "NOVFSCNT", "0");
        return 1;
    }
    dictWrite(SYSDICT, "ENABLE_NOVELL", "Yes");
    return 0;
}

int doNovellFrameType()
{
    static const char* const kTypes[] = {"ETHERNET_802_2", "ETHERNET_802_3", "ETHERNET_II"};
    static const int kIpxTypes[] = {2, 1, 0};
    char v[kDictValueSize] = {};
    if (dictRead(SYSDICT, "NOVELLFRAMETYPE", v) != 0) {
        dictWrite(SYSDICT, "NOVELLFRAMETYPE", kTypes[1]);
        std::snprintf(v, sizeof v, "%s", kTypes[1]);
    }
    int current = std::strcmp(v, kTypes[0]) == 0 ? 0 : std::strcmp(v, kTypes[1]) == 0 ? 1 : 2;
    char items[3][kLcdWidth + 1];
    for (int i = 0; i < 3; ++i)
        std::snprintf(items[i], sizeof items[i], "%.16s", GetStringforIndex(116 + i));
    SetupTitle t(115);
    int choice = current;
    if (PMSelectScreen(t.text, items[0], kLcdWidth + 1, 3, &choice) != 0 || choice < 0)
        return -1;
    if (choice != current) {
        dictWrite(SYSDICT, "NOVELLFRAMETYPE", kTypes[choice]);
        IPXSetFrameType(kIpxTypes[choice]);
        setupSetResetFlag(1);
    }
    return 0;
}

int doNovellViewStuff()
{
    int count = serverCount();
    if (count == 0) {
        char text[34];
        std::snprintf(text, sizeof text, "%.33s", GetStringforIndex(113));
        return PMDisplayScreen(text) == 0 ? 1 : -1;
    }
    char names[kEntries][kLcdWidth + 1];
    for (int i = 0; i < count; ++i) {
        char key[kDictValueSize], v[kDictValueSize] = {};
        entryKey(key, i, "NOVSERVER");
        if (dictRead(SYSDICT, key, v) != 0)
            return -1;
        std::snprintf(names[i], sizeof names[i], "%.16s", v);
    }
    SetupTitle t(109);
    if (count > 1) {
        int choice = 0;
        return PMSelectScreen(t.text, names[0], kLcdWidth + 1, count, &choice) != 0 || choice < 0 ? -1 : 0;
    }
    char text[2 * kLcdWidth + 1];
    std::snprintf(text, sizeof text, "%-16.16s%.16s", t.text, names[0]);
    return PMDisplayScreen(text);
}

int doNovellFileServerStuff(int argument);

int doNovellViewChange(int argument)
{
    static const int kItems[] = {111, 112};
    char items[2][kLcdWidth + 1];
    for (int i = 0; i < 2; ++i)
        std::snprintf(items[i], sizeof items[i], "%.16s", GetStringforIndex(kItems[i]));
    SetupTitle t(110);
    int choice = 0;
    if (PMMenuScreen(t.text, items[0], kLcdWidth + 1, 2, &choice) != 0 || choice < 0)
        return -1;
    return choice == 0 ? doNovellViewStuff() : doNovellFileServerStuff(argument);
}

} // namespace

int ipxEditFuncPtr(char* line, int* key, int* position, int* length)
{
    return setupStepNumber(line, key, *position, length, 0, 1500);
}

int doNovellSetupStuff(int argument)
{
    int r = doEnableNovell();
    if (r != 0)
        return r < 0 ? -1 : 0;
    if (doNovellFrameType() != 0)
        return -1;
    return doNovellViewChange(argument) < 0 ? -1 : 0;
}

void novellUpdateFileServers()
{
    int count = serverCount();
    for (int n = 0; n < count; ++n) {
        char key[kDictValueSize], v[kDictValueSize] = {};
        entryKey(key, n, "NOVZTQUEUE");
        if (dictRead(SYSDICT, key, v) != 0 || (std::strcmp(v, "PRINT") == 0 && !setupDictIs("ENABLEQUEUES", "Yes")) ||
            (std::strcmp(v, "DIRECT") == 0 && !setupDictIs("ENABLEDIRECT", "Yes")) ||
            (std::strcmp(v, "HOLD") == 0 && !setupDictIs("ENABLEHOLD", "Yes")))
            dictWrite(SYSDICT, key, "NONE");
    }
}

int writeConfigNovellSetup(FileStream* f)
{
    char v[kDictValueSize];
    toNative(dictGetValue("ENABLE_NOVELL", v));
    cfgPrintf(f, "\t%s\t%s\n", GetCfgStringforIndex(38), v);
    if (std::strcmp(v, GetCfgStringforIndex(7)) == 0)
        return 0;
    int count = serverCount();
    if (count == 0) {
        cfgPrintf(f, "\t\t%s\n", GetCfgStringforIndex(114));
        return 0;
    }
    std::uint8_t address[12] = {};
    IPXGetInternetworkAddress(address);
    unsigned char mac[6] = {};
    usrNetHardwareAddressGet(mac);
    cfgPrintf(f, "\t\t%s\t%02X %02X %02X %02X %02X %02X %02X %02X %02X %02X\n", GetCfgStringforIndex(220), address[0],
              address[1], address[2], address[3], mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    dictGetValue("NOVELLFRAMETYPE", v);
    int frame = std::strcmp(v, "ETHERNET_802_3") == 0 ? 117 : std::strcmp(v, "ETHERNET_802_2") == 0 ? 116 : 118;
    cfgPrintf(f, "\t\t%s\t%s\n", GetCfgStringforIndex(115), GetCfgStringforIndex(frame));
    for (int n = 0; n < count; ++n) {
        char key[kDictValueSize];
        entryKey(key, n, "NOVSERVER");
        cfgPrintf(f, "\t\t%s\t%s\n", GetCfgStringforIndex(76), dictGetValue(key, v));
        entryKey(key, n, "NOVPSERVER0");
        cfgPrintf(f, "\t\t%s\t%s\n", GetCfgStringforIndex(69), dictGetValue(key, v));
        entryKey(key, n, "NOVZTQUEUE");
        cfgPrintf(f, "\t\t%s\t%s\n", GetCfgStringforIndex(101), toNativeQDictValue(key, v));
        entryKey(key, n, "NOVPOLLINT");
        cfgPrintf(f, "\t\t%s\t%s\n", GetCfgStringforIndex(68), dictGetValue(key, v));
    }
    return 0;
}

namespace {

// Setting up file-server entries needs the NetWare print-server calls;
// until they are at hand the network is reported as not found.
int doNovellFileServerStuff(int)
{
    std::printf("No Novell network found\n");
    char text[34];
    std::snprintf(text, sizeof text, "%.33s", GetStringforIndex(79));
    return PMDisplayScreen(text) == 0 ? 1 : -1;
}

} // namespace
