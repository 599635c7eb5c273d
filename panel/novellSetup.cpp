/*
 * Leads the operator through NetWare: on or off, the frame type, then viewing the file servers or
 * entering them anew. An entry is collected in memory, with the file server and login, print
 * server and password, poll interval and queue asked in that order, and goes to numbered
 * dictionary keys only when its whole dialogue succeeds. The stored server count tells the view,
 * the listing and the queue update how many entries are valid. Most steps return 0 to go on and -1
 * for back, and some return 1 when there is nothing to choose from.
 */
#include "panel/novellSetup.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "board/bootParams.h"
#include "host/service/dictLib.h"
#include "host/service/fileStream.h"
#include "host/service/strIndex.h"
#include "host/service/strRes.h"
#include "host/service/sysKeys.h"
#include "net/netware/ipx.h"
#include "net/netware/novellfuncs.h"
#include "server/hearIpx.h"
#include "panel/panel.h"
#include "panel/setupLib.h"
#include "platform/memPart.h"

namespace {

// Entries the dictionary keeps, numbered from 0. The arrays for the view are sized by it, so
// serverCount caps a larger stored count.
constexpr int kEntries = 3;

int serverCount()
{
    int count = 0;
    if (dictReadInt(SYSDICT, kSysKeyNetWareServerCount, &count) != 0 || count < 0)
        return 0;
    return count > kEntries ? kEntries : count;
}

// 0 for yes, 1 for no, -1 for back. No also sets the server count to 0, so the view, the listing
// and the queue update pass over the entries, whose own keys stay in the dictionary.
int doEnableNovell()
{
    int preselect = setupNoWhenNo(kSysKeyEnableNetWare);
    SetupTitle t(kStatusNetWare);
    int choice = preselect;
    if (PMSelectScreenYN(t.text, &choice) != 0 || choice < 0)
        return -1;
    if (choice == 1) {
        dictWrite(SYSDICT, kSysKeyEnableNetWare, "No");
        dictWrite(SYSDICT, kSysKeyNetWareServerCount, "0");
        return 1;
    }
    dictWrite(SYSDICT, kSysKeyEnableNetWare, "Yes");
    return 0;
}

int doNovellFrameType()
{
    // The two tables and the panel strings from kStatusFrame8022 share one order, so an index into
    // one serves all three. IPXSetFrameType counts the other way: ETHERNET_802_2 is 2 and
    // ETHERNET_II is 0.
    static const char* const kTypes[] = {"ETHERNET_802_2", "ETHERNET_802_3", "ETHERNET_II"};
    static const int kIpxTypes[] = {2, 1, 0};
    char v[kDictValueSize] = {};
    if (dictRead(SYSDICT, kSysKeyNetWareFrameType, v) != 0) {
        dictWrite(SYSDICT, kSysKeyNetWareFrameType, kTypes[1]);
        std::snprintf(v, sizeof v, "%s", kTypes[1]);
    }
    // A stored text that is neither of the 802 types is shown as ETHERNET_II.
    int current = std::strcmp(v, kTypes[0]) == 0 ? 0 : std::strcmp(v, kTypes[1]) == 0 ? 1 : 2;
    char items[3][kLcdWidth + 1];
    for (int i = 0; i < 3; ++i)
        std::snprintf(items[i], sizeof items[i], "%.16s", GetStringforIndex(kStatusFrame8022 + i));
    SetupTitle t(kStatusFrameType);
    int choice = current;
    if (PMSelectScreen(t.text, items[0], kLcdWidth + 1, 3, &choice) != 0 || choice < 0)
        return -1;
    // Picking the preselected type again changes nothing. A new one goes to the IPX stack at once
    // and raises the restart flag as well.
    if (choice != current) {
        dictWrite(SYSDICT, kSysKeyNetWareFrameType, kTypes[choice]);
        IPXSetFrameType(kIpxTypes[choice]);
        setupSetResetFlag(1);
    }
    return 0;
}

// Shows the names without changing them. -1 stands for back or an unreadable entry; the 1 after
// the notice for no servers counts as success in doNovellSetupStuff.
int doNovellViewStuff()
{
    int count = serverCount();
    if (count == 0) {
        char text[34];
        std::snprintf(text, sizeof text, "%.33s", GetStringforIndex(kStatusNoServersSet));
        return PMDisplayScreen(text) == 0 ? 1 : -1;
    }
    char names[kEntries][kLcdWidth + 1];
    for (int i = 0; i < count; ++i) {
        char v[kDictValueSize] = {};
        SysKey key = sysNumberedKey(i, kSysKeyNetWareServer);
        if (dictRead(SYSDICT, key, v) != 0)
            return -1;
        std::snprintf(names[i], sizeof names[i], "%.16s", v);
    }
    SetupTitle t(kStatusFileServers);
    // Several names go into a selection screen just to be scrolled; the choice is not used. A
    // single name is shown as a plain screen instead.
    if (count > 1) {
        int choice = 0;
        return PMSelectScreen(t.text, names[0], kLcdWidth + 1, count, &choice) != 0 || choice < 0 ? -1 : 0;
    }
    char text[2 * kLcdWidth + 1];
    // The title is padded to 16 characters so that the name starts on the second row.
    std::snprintf(text, sizeof text, "%-16.16s%.16s", t.text, names[0]);
    return PMDisplayScreen(text);
}

// The result code of the account check for which the dialogue reports the server as unreachable
// instead of asking for a password.
constexpr int kCodeUnattachable = 250;
constexpr int kNameSize = 48;
// The size of the editor's line, so editText loses no character when it copies a password back.
constexpr int kPasswordSize = kLcdWidth + 1;

// One file-server entry as the dialogue fills it.
struct Entry {
    // Kept in full, up to 47 characters, since the server calls need the whole name while the
    // panel shows 16.
    char server[kNameSize] = "";
    char printServer[kNameSize] = "";
    char password[kPasswordSize] = "";
    char pollInterval[kLcdWidth + 1] = "15";
    char queue[kDictValueSize] = "";
};

// A list of names the server calls gave (from the system heap), freed when done.
struct NameList {
    // Owned by this object and freed in the destructor, so a NameList must not be copied: both
    // copies would free the same block.
    char* names = nullptr;
    int count = 0;
    int entrySize = 0;
    ~NameList() { sysFree(names); }
    // Entries of 17 characters for the panel, and the position of current.
    std::vector<char> items(const char* current, int* at) const
    {
        // Zero-filled, so an empty list gives an empty vector and each entry ends in a zero.
        std::vector<char> out(std::size_t(count) * (kLcdWidth + 1), '\0');
        *at = 0;
        for (int i = 0; i < count; ++i) {
            const char* name = names + std::size_t(i) * std::size_t(entrySize);
            std::snprintf(out.data() + i * (kLcdWidth + 1), kLcdWidth + 1, "%.16s", name);
            // Compared over the full entry and not over the 16 characters shown, so names that
            // differ further on are told apart.
            if (current && std::strncmp(name, current, std::size_t(entrySize)) == 0)
                *at = i;
        }
        return out;
    }
    // The selection screen on the names, opening at *at: -1 for back,
    // else 0 with the name chosen in out and *at.
    int choose(int title, int* at, char* out) const
    {
        // No current name is passed and the position found is thrown away, because the screen has
        // to open at the caller's *at.
        int ignored = 0;
        std::vector<char> entries = items(nullptr, &ignored);
        SetupTitle t(title);
        int choice = *at;
        if (PMSelectScreen(t.text, entries.data(), kLcdWidth + 1, count, &choice) != 0 || choice < 0)
            return -1;
        *at = choice;
        // The name is fetched by its number from the full list; the panel entry may have been cut.
        copyName(choice, out);
        return 0;
    }
    void copyName(int i, char* out) const
    {
        // The precision stops the read at the end of an entry that has no terminating zero, and at
        // 47 characters to fit out, which must hold kNameSize bytes.
        std::snprintf(out, kNameSize, "%.*s", entrySize < kNameSize ? entrySize : kNameSize - 1,
                      names + std::size_t(i) * std::size_t(entrySize));
    }
};

int message(int n)
{
    char text[34];
    std::snprintf(text, sizeof text, "%.33s", GetStringforIndex(n));
    return PMDisplayScreen(text);
}

// The text editor on an empty or given text: 0, or -1 for a cancel.
int editText(int title, char* text, int size)
{
    // The editor works on a copy of one row, so a cancel leaves text as it was. A longer given
    // text is cut to that row, and accepting it stores the cut form.
    SetupTitle t(title);
    char line[kLcdWidth + 1];
    std::snprintf(line, sizeof line, "%s", text);
    int length = static_cast<int>(std::strlen(line));
    if (PMEditScreen(t.text, line, &length, 1, 0, nullptr) != 0)
        return -1;
    std::snprintf(text, std::size_t(size), "%s", line);
    return 0;
}

// 0 to try again; both no and back give -1.
int doNovellIncorrectPassword()
{
    message(kStatusWrongPassword);
    SetupTitle t(kStatusTryAgain);
    int choice = 0;
    if (PMSelectScreenYN(t.text, &choice) != 0 || choice != 0)
        return -1;
    return 0;
}

// The user whose login lists the print servers: "guest" first, then a
// name and password the operator gives.
int doNovellGetUserPasswd(const char* server, char* user, char* password)
{
    // The guest login with an empty password is tried without asking; the operator sees the user
    // menu only if it fails.
    std::snprintf(user, kNameSize, "guest");
    password[0] = '\0';
    // The password is never shown on the console.
    std::printf("\t** doNovellGetUserPasswd: calling NOVLVerifyUserAccount\n");
    std::printf("\t\t fserver: %s, uname %s\n", server, user);
    int code = NOVLVerifyUserAccount(server, user, password);
    if (code == 0)
        return 0;
    std::printf("\t** back...err = 0x%x\n", unsigned(code));
    if (code == kCodeUnattachable) {
        message(kStatusServerUnreachable);
        return -1;
    }
    char items[3][kLcdWidth + 1];
    for (int i = 0; i < 3; ++i)
        std::snprintf(items[i], sizeof items[i], "%.16s", GetStringforIndex(kStatusSupervisor + i));
    SetupTitle t(kStatusUser);
    int choice = 0;
    if (PMMenuScreen(t.text, items[0], kLcdWidth + 1, 3, &choice) != 0 || choice < 0)
        return -1;
    if (choice < 2) {
        // For the first two menu items the panel string itself is the login name. The third asks
        // for a name.
        std::snprintf(user, kNameSize, "%s", GetStringforIndex(kStatusSupervisor + choice));
    } else {
        user[0] = '\0';
        if (editText(kStatusUserName, user, kNameSize) != 0)
            return -1;
    }
    // Repeats the password question for the same user until the login succeeds, the operator gives
    // up or the server cannot be reached. On success user and password stay with the caller, who
    // needs them to list the print servers.
    for (;;) {
        password[0] = '\0';
        if (editText(kStatusUserPassword, password, kPasswordSize) != 0)
            return -1;
        std::printf("\t\t fserver: %s, uname %s\n", server, user);
        code = NOVLVerifyUserAccount(server, user, password);
        if (code == 0)
            return 0;
        std::printf("\t** back...err = 0x%x\n", unsigned(code));
        if (code == kCodeUnattachable) {
            message(kStatusServerUnreachable);
            return -1;
        }
        if (doNovellIncorrectPassword() != 0)
            return -1;
    }
}

// 0 with the server and a working login, -1 for back, 1 once the notice for a missing network has
// been shown.
int doNovellFileServer(Entry* e, char* user, char* userPassword)
{
    NameList list;
    if (NOVLGetFileServerList(&list.count, &list.entrySize, &list.names) != 0 || list.count <= 0) {
        std::printf("No Novell network found\n");
        return message(kStatusNoNetWareNetwork) == 0 ? 1 : -1;
    }
    int at = 0;
    // Called for the position alone: at ends on the entry's present server, or on 0 if it is not
    // listed.
    list.items(e->server, &at);
    for (;;) {
        if (list.choose(kStatusFileServer, &at, e->server) != 0)
            return -1;
        // A failed or abandoned login returns to the server list, which opens at the server just
        // tried.
        int r = doNovellGetUserPasswd(e->server, user, userPassword);
        std::printf("\t** back from doNovellGetUserPasswd\n");
        if (r == 0)
            return 0;
    }
}

// 0 with the print server and its password in the entry, -1 for back, 1 when the login finds no
// print servers.
int doNovellPrintServer(Entry* e, const char* user, const char* userPassword)
{
    NameList list;
    if (NOVLGetPrintServerList(e->server, user, userPassword, &list.count, &list.entrySize, &list.names) != 0 ||
        list.count <= 0) {
        std::printf("No Print servers found \n");
        return 1;
    }
    int at = 0;
    list.items(e->printServer, &at);
    for (;;) {
        if (list.choose(kStatusPrintServer, &at, e->printServer) != 0)
            return -1;
        // The empty password is tried first, so a print server without one raises no question.
        e->password[0] = '\0';
        if (NOVLVerifyPrintServerAccount(e->server, e->printServer, e->password) == 0)
            return 0;
        for (int failures = 1;; ++failures) {
            e->password[0] = '\0';
            // Back from the password editor returns to the print server list, whereas declining
            // another try below ends the dialogue with -1.
            if (editText(kStatusPServerPassword, e->password, kPasswordSize) != 0)
                break; // back to the list
            if (NOVLVerifyPrintServerAccount(e->server, e->printServer, e->password) == 0)
                return 0;
            if (failures >= 1 && doNovellIncorrectPassword() != 0)
                return -1;
        }
    }
}

int doNovellPollInterval(Entry* e)
{
    SetupTitle t(kStatusPollInterval);
    char line[kLcdWidth + 1];
    std::snprintf(line, sizeof line, "%s", e->pollInterval);
    int length = static_cast<int>(std::strlen(line));
    if (PMEditScreen(t.text, line, &length, 2, 10, ipxEditFuncPtr) != 0)
        return -1;
    std::snprintf(e->pollInterval, sizeof e->pollInterval, "%s", line);
    return 0;
}

int doNovellQueueType(Entry* e)
{
    // Direct, print, hold: the order of the panel strings from kStatusDirect and of kQueueValues,
    // so q indexes all of them.
    static const char* const kSwitches[] = {kSysKeyEnableDirect, kSysKeyEnableQueues, kSysKeyEnableHold};
    // Any value but DIRECT and HOLD is the print queue.
    int current = sysQueueOfValue(e->queue);
    if (current < 0)
        current = 1;
    int on[3];
    int n = 0, at = 0;
    char items[3][kLcdWidth + 1];
    // Gathers the enabled queues without gaps, with on[] leading back to the queue number. With
    // direct off and the other two on, on holds 1 and 2; a current hold queue gives at = 1, and
    // choosing position 1 stores kQueueValues[2].
    for (int q = 0; q < 3; ++q)
        if (setupDictIs(kSwitches[q], "Yes")) {
            if (q == current)
                at = n;
            std::snprintf(items[n], sizeof items[n], "%.16s", GetStringforIndex(kStatusDirect + q));
            on[n++] = q;
        }
    // With no queue enabled there is nothing to ask, and the entry's queue text stays as it was.
    if (n == 0)
        return 0;
    int choice = at;
    // A single enabled queue is taken without showing a screen.
    if (n > 1) {
        SetupTitle t(kStatusQueue);
        if (PMSelectScreen(t.text, items[0], kLcdWidth + 1, n, &choice) != 0 || choice < 0)
            return -1;
    }
    std::snprintf(e->queue, sizeof e->queue, "%s", kQueueValues[on[choice]]);
    return 0;
}

// Runs the steps in order and stops at the first result other than 0, which it hands on.
int doNovellDictStuff(Entry* e)
{
    char user[kNameSize] = "";
    char userPassword[kPasswordSize] = "";
    int r = doNovellFileServer(e, user, userPassword);
    if (r == 0)
        r = doNovellPrintServer(e, user, userPassword);
    // The login password serves just to list the print servers and is not part of the entry, so it
    // is cleared before the next question, whatever the result.
    std::memset(userPassword, 0, sizeof userPassword);
    if (r == 0)
        r = doNovellPollInterval(e);
    if (r == 0)
        r = doNovellQueueType(e);
    return r;
}

// The first entry with the same file and print server (entries without a
// queue passed over): its number, or -1.
int isAlreadyAssigned(const Entry& e)
{
    // Searches all three numbers and not just those counted, because the count is written only
    // when the entry dialogue has ended.
    for (int n = 0; n < kEntries; ++n) {
        char v[kDictValueSize] = {};
        SysKey key = sysNumberedKey(n, kSysKeyNetWareQueue);
        if (dictRead(SYSDICT, key, v) != 0)
            continue;
        key = sysNumberedKey(n, kSysKeyNetWareServer);
        if (dictRead(SYSDICT, key, v) != 0 || std::strcmp(v, e.server) != 0)
            continue;
        key = sysNumberedKey(n, kSysKeyNetWarePrintServer);
        if (dictRead(SYSDICT, key, v) != 0 || std::strcmp(v, e.printServer) != 0)
            continue;
        return n;
    }
    return -1;
}

// Writes the five keys of entry n and overwrites what they held. The server count is the caller's
// business.
void writeEntry(int n, const Entry& e)
{
    SysKey key = sysNumberedKey(n, kSysKeyNetWareServer);
    dictWrite(SYSDICT, key, e.server);
    key = sysNumberedKey(n, kSysKeyNetWarePrintServer);
    dictWrite(SYSDICT, key, e.printServer);
    key = sysNumberedKey(n, kSysKeyNetWarePassword);
    dictWrite(SYSDICT, key, e.password);
    key = sysNumberedKey(n, kSysKeyNetWarePollInterval);
    dictWrite(SYSDICT, key, e.pollInterval);
    key = sysNumberedKey(n, kSysKeyNetWareQueue);
    dictWrite(SYSDICT, key, e.queue);
}

// Starts the list anew: one entry, or three when argument is set. Leaving at any question keeps
// the entries written so far and stores their number, so a back in the first dialogue gives a
// count of 0.
int doNovellFileServerStuff(int argument)
{
    int entries = argument ? kEntries : 1;
    // The old server names are overwritten first, so isAlreadyAssigned does not take a leftover in
    // these places for an entry made now.
    for (int n = 0; n < entries; ++n) {
        SysKey key = sysNumberedKey(n, kSysKeyNetWareServer);
        dictWrite(SYSDICT, key, "UNKNOWN");
    }
    int j = 0;
    while (j < entries) {
        if (j > 0) {
            SetupTitle t(kStatusAnotherServer);
            int choice = 0;
            if (PMSelectScreenYN(t.text, &choice) != 0 || choice != 0)
                break;
        }
        Entry e;
        if (doNovellDictStuff(&e) != 0)
            break;
        int existing = isAlreadyAssigned(e);
        // A new pair of servers goes to place j. A pair already stored with a different queue may
        // replace its old entry instead: if the second dialogue repeats entry 0, a yes writes to 0
        // and j stays 1.
        int at = j;
        if (existing >= 0) {
            char queue[kDictValueSize] = {};
            SysKey key = sysNumberedKey(existing, kSysKeyNetWareQueue);
            dictRead(SYSDICT, key, queue);
            if (std::strcmp(queue, e.queue) == 0)
                continue; // the same entry: the dialogue again
            message(kStatusServerAssigned);
            SetupTitle t(kStatusReplace);
            int choice = 0;
            if (PMSelectScreenYN(t.text, &choice) != 0 || choice < 0)
                break;
            if (choice != 0)
                continue;
            at = existing;
        }
        writeEntry(at, e);
        std::memset(e.password, 0, sizeof e.password);
        // A replacement fills no new place, so it is not counted.
        if (existing < 0)
            ++j;
    }
    char count[8];
    std::snprintf(count, sizeof count, "%d", j);
    dictWrite(SYSDICT, kSysKeyNetWareServerCount, count);
    setupSetResetFlag(1);
    return 0;
}

int doNovellViewChange(int argument)
{
    static const int kItems[] = {kStatusView, kStatusView + 1};
    char items[2][kLcdWidth + 1];
    for (int i = 0; i < 2; ++i)
        std::snprintf(items[i], sizeof items[i], "%.16s", GetStringforIndex(kItems[i]));
    SetupTitle t(kStatusNetWareServers);
    int choice = 0;
    if (PMMenuScreen(t.text, items[0], kLcdWidth + 1, 2, &choice) != 0 || choice < 0)
        return -1;
    // The view's 1 for no servers is not negative and so does not count as back.
    return choice == 0 ? doNovellViewStuff() : doNovellFileServerStuff(argument);
}

} // namespace

// Steps the poll interval with the limits 0 and 1500; like the parallel port's handler it cannot
// move the cursor.
int ipxEditFuncPtr(char* line, int* key, int* position, int* length)
{
    return setupStepNumber(line, key, *position, length, 0, 1500);
}

// 0 when settled or switched off, -1 for back, on which doNetworkSetupStuff leaves its loop.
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
        char v[kDictValueSize] = {};
        SysKey key = sysNumberedKey(n, kSysKeyNetWareQueue);
        // A missing queue, or one whose switch is anything but Yes, becomes NONE. NONE matches
        // none of the comparisons, so a later call leaves it alone, and switching the queue on
        // again does not bring the old choice back.
        if (dictRead(SYSDICT, key, v) != 0 ||
            (std::strcmp(v, kQueueValuePrint) == 0 && !setupDictIs(kSysKeyEnableQueues, "Yes")) ||
            (std::strcmp(v, kQueueValueDirect) == 0 && !setupDictIs(kSysKeyEnableDirect, "Yes")) ||
            (std::strcmp(v, kQueueValueHold) == 0 && !setupDictIs(kSysKeyEnableHold, "Yes")))
            dictWrite(SYSDICT, key, "NONE");
    }
}

int writeConfigNovellSetup(FileStream* f)
{
    char v[kDictValueSize];
    // The results are not used, so v itself has to hold the translated text; the test below
    // therefore compares with the translated No.
    toNative(dictGetValue(kSysKeyEnableNetWare, v));
    cfgPrintf(f, "\t%s\t%s\n", GetCfgStringforIndex(kRegularNetWare), v);
    if (std::strcmp(v, GetCfgStringforIndex(kRegularNo)) == 0)
        return 0;
    int count = serverCount();
    if (count == 0) {
        cfgPrintf(f, "\t\t%s\n", GetCfgStringforIndex(kRegularNoFileServers));
        return 0;
    }
    std::uint8_t address[12] = {};
    orvGetNovellAddress(address);
    unsigned char mac[6] = {};
    usrNetHardwareAddressGet(mac);
    // An IPX address is a 4-byte network number and a 6-byte node. The node printed is the board's
    // Ethernet address; of address only the first four bytes are used.
    cfgPrintf(f, "\t\t%s\t%02X %02X %02X %02X %02X %02X %02X %02X %02X %02X\n",
              GetCfgStringforIndex(kRegularIpxAddress), address[0],
              address[1], address[2], address[3], mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    dictGetValue(kSysKeyNetWareFrameType, v);
    // The listing's strings have the order 802.2, 802.3, Ethernet II, and any other stored text
    // prints as the last, as in doNovellFrameType.
    int frame = std::strcmp(v, "ETHERNET_802_3") == 0   ? kRegularFrame8022 + 1
                : std::strcmp(v, "ETHERNET_802_2") == 0 ? int(kRegularFrame8022)
                                                        : kRegularFrame8022 + 2;
    cfgPrintf(f, "\t\t%s\t%s\n", GetCfgStringforIndex(kRegularFrameType), GetCfgStringforIndex(frame));
    // v is refilled for each line, so each value is printed before the next lookup. The print
    // server password is left out of the listing.
    for (int n = 0; n < count; ++n) {
        SysKey key = sysNumberedKey(n, kSysKeyNetWareServer);
        cfgPrintf(f, "\t\t%s\t%s\n", GetCfgStringforIndex(kRegularFileServer), dictGetValue(key, v));
        key = sysNumberedKey(n, kSysKeyNetWarePrintServer);
        cfgPrintf(f, "\t\t%s\t%s\n", GetCfgStringforIndex(kRegularPrintServer), dictGetValue(key, v));
        key = sysNumberedKey(n, kSysKeyNetWareQueue);
        cfgPrintf(f, "\t\t%s\t%s\n", GetCfgStringforIndex(kRegularQueue), toNativeQDictValue(key, v));
        key = sysNumberedKey(n, kSysKeyNetWarePollInterval);
        cfgPrintf(f, "\t\t%s\t%s\n", GetCfgStringforIndex(kRegularPollInterval), dictGetValue(key, v));
    }
    return 0;
}

