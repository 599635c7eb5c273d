/*
 * Brings the board's network interface up from the EEPROM record at boot, and lets the console
 * edit that record. usrNetInit parses the record into sysBootParams, prints the boot line and then
 * attaches the interface. The dialogue runs separately: usrNetConfigSetup asks for each field,
 * offering the current value or a built-in one, and builds a record in memory, which netConfig
 * writes to the EEPROM after a yes. The edited record is read at the next boot.
 */
#include "host/system/usrNetwork.h"

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board/zt5netDrv.h"
#include "platform/eeprom.h"
#include "platform/kernel.h"

namespace {

// The boot line made from the record at boot.
char sysBootLine[512];

std::FILE* dialogueInput = nullptr;

// The run's own Ethernet address, when one was given.
std::string runHardwareAddress;

void applyRunHardwareAddress()
{
    if (!runHardwareAddress.empty())
        std::snprintf(sysBootParams.other, sizeof sysBootParams.other, "%s", runHardwareAddress.c_str());
}

// Built-in answers of the dialogue when a field has no value yet.
constexpr char kDefaultBootDev[] = "ztnet";
constexpr char kDefaultHostName[] = "printhost";
constexpr char kDefaultHostAddr[] = "192.168.1.1";
constexpr char kDefaultGateway[] = "192.168.1.254";

// ---- The dialogue ---------------------------------------------------------------

// One answer line without its line end; false at the end of input.
bool answer(std::string& out)
{
    // The prompts end without a newline, so they are flushed here to appear before the read
    // blocks.
    std::fflush(stdout);
    char line[128];
    char* got;
    {
        HostWait wait;
        got = std::fgets(line, sizeof line, dialogueInput ? dialogueInput : stdin);
    }
    // At the end of input out is left as it was. Callers pass an empty string, so to them it looks
    // like an empty answer, and those that would ask again must also test the result or they would
    // loop for ever.
    if (!got)
        return false;
    out.assign(line, std::strcspn(line, "\r\n"));
    return true;
}

void prompt(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::vprintf(format, ap);
    va_end(ap);
}

// A text field: the current value (or the default) on an empty answer.
void askText(const char* withValue, const char* without, std::string& field, std::size_t max, const char* fallback)
{
    // The fallback counts only when the field is empty, and null means there is none. An empty
    // bootDev thus prompts "Default network [ztnet]:", and a bare return stores "ztnet".
    std::string current = field.empty() && fallback ? fallback : field;
    if (!current.empty())
        prompt(withValue, current.c_str());
    else
        prompt("%s", without);
    std::string a;
    if (answer(a) && !a.empty())
        field = bootFieldText(a.c_str(), max);
    else
        field = current;
}

// An address field; false at the end of input with no value to keep.
bool askAddress(const char* withValue, const char* without, unsigned char out[4], bool have, const char* fallback)
{
    // have tells whether out already holds an address worth offering; otherwise the fallback is
    // offered, if there is one.
    std::string current = have ? netDottedText(out) : fallback ? fallback : "";
    for (;;) {
        if (!current.empty())
            prompt(withValue, current.c_str());
        else
            prompt("%s", without);
        std::string a;
        bool got = answer(a);
        if (a.empty()) {
            // The offered text is parsed again because a fallback exists only as text until now
            // and out needs its four bytes. The end of input also lands here, so it accepts the
            // offered value and fails only when there is none.
            if (!current.empty() && netDottedAddress(current.c_str(), out))
                return true;
            if (!got)
                return false;
            continue;
        }
        if (netDottedAddress(a.c_str(), out))
            return true;
        std::printf("%s is not a valid internet address. Try again\n", a.c_str());
        if (!got)
            return false;
    }
}

bool anyByte(const unsigned char* p, int n)
{
    for (int i = 0; i < n; ++i) {
        if (p[i])
            return true;
    }
    return false;
}

} // namespace


char* usrNetMakeBootString(const BootParams* p, char* out)
{
    if (!p || !out)
        return out;
    // The size comes from sysBootLine, not from out, so every caller must supply a buffer at least
    // that large.
    constexpr std::size_t kSize = sizeof sysBootLine;
    std::size_t n = static_cast<std::size_t>(
        std::snprintf(out, kSize, "%s(0,%d)%s:%s ", p->bootDev, p->procNum, p->hostName, p->bootFile));
    auto add = [&](const char* tag, const char* value) {
        // Empty values are left out. n grows by the length wanted, so after a cut it can pass
        // kSize; the test then skips the remaining fields and keeps kSize - n from wrapping round
        // to a huge size. For example, a target name "lab" adds "tn=lab ".
        if (value[0] && n < kSize)
            n += static_cast<std::size_t>(std::snprintf(out + n, kSize - n, "%s=%s ", tag, value));
    };
    add("tn", p->targetName);
    add("e", p->ead);
    add("o", p->other);
    add("h", p->had);
    add("g", p->gad);
    add("s", p->startupScript);
    add("u", p->usr);
    return out;
}

void usrBootParamsShow(const BootParams* p)
{
    if (!p) {
        std::printf("usrBootParamsShow passed a NULL pointer\n");
        return;
    }
    auto line = [](const char* label, const char* value) { std::printf("%s = \"%s\"\n", label, value); };
    line("boot device", p->bootDev);
    line("host name", p->hostName);
    line("local name", p->targetName);
    line("local internet addr", p->ead);
    line("backplane addr", p->bad);
    line("host internet addr", p->had);
    line("gateway internet addr", p->gad);
    line("boot file", p->bootFile);
    line("startup script", p->startupScript);
    line("user", p->usr);
    line("password", p->passwd[0] ? "********" : ""); // never shown in clear
    line("ethernet hardware addr", p->other);
    std::printf("proc number = %d\n", p->procNum);
    std::printf("flags = 0x%x\n", static_cast<unsigned>(p->flags));
}

void usrNetSetHardwareAddress(const char* hex12)
{
    // Takes effect only if set before usrNetInit runs; null clears it like an empty string.
    runHardwareAddress = hex12 ? hex12 : "";
}

int usrNetInit(const char*)
{
    unsigned char buffer[kNetConfigBufferSize] = {};
    int count = eepromRead(buffer, kNetConfigBufferSize);
    BootParams params;
    // Applied before the parse so that the run's address is in sysBootParams even when the
    // function returns early for lack of a record.
    applyRunHardwareAddress();
    if (usrNetConfigParse(&params, buffer, count) != 0) {
        // The record parses whenever it is there: what fails is a blank
        // EEPROM, and the network works without it.
        std::printf("No network settings in the Eeprom: the TCP/IP services use the host's addresses.\n");
        std::printf("  Type \"netConfig\" to configure the network.\n");
        return 0;
    }
    sysBootParams = params;
    // The assignment above replaced the whole structure, so the run's address is put in again,
    // then copied back to params for the lines printed below.
    applyRunHardwareAddress();
    params = sysBootParams;
    // sysBootParams is already filled at this point; only the interface is left alone, and that
    // counts as success.
    if (params.ead[0] == 'x' || params.ead[0] == 'X') {
        std::printf("At user request, TCP/IP network not being loaded.\n");
        return 0;
    }
    std::printf("bootDev %s  hardware address %s  internet address %s\n", params.bootDev, params.other, params.ead);
    usrNetMakeBootString(&params, sysBootLine);
    std::printf("DEFAULT_BOOT_LINE (%d):\n", static_cast<int>(std::strlen(sysBootLine)));
    std::printf("  %s\n", sysBootLine);
    // Serial-line and backplane interfaces do not exist on this board.
    if (!std::strncmp(params.bootDev, "sl", 2) || !std::strncmp(params.bootDev, "bp", 2) ||
        !std::strncmp(params.bootDev, "sm", 2)) {
        std::printf("usrNetInit: network device %s is not supported\n", params.bootDev);
        return -1;
    }
    // The board's interface: attached, its address set and brought up,
    // which starts the Ethernet driver.  The controller's TCP/IP services
    // themselves run on the host's sockets and take their identity from
    // sysBootParams.
    if (zt5netAttach(0) != 0)
        return -1;
    // The attach has to come first, since this call works on unit 0's entry in zt5net_softc.
    return zt5netIoctl(zt5net_softc[0], kZt5netSetFlags, kZt5netFlagUp) == 0 ? 0 : -1;
}

void usrNetConfigInputSet(std::FILE* in)
{
    dialogueInput = in;
}

int usrNetConfigSetup(unsigned char* out)
{
    // With a null out the record is built here and the caller learns only its length.
    static unsigned char own[kNetConfigBufferSize];
    if (!out)
        out = own;
    unsigned char current[kNetConfigBufferSize] = {};
    int count = eepromRead(current, kNetConfigBufferSize);
    NetRecord r;
    bool have = netRecordRead(current, count, r);
    // Starts again from a fresh record, so nothing a failed read left in r is offered as a current
    // value.
    if (!have)
        r = NetRecord{};
    // Runs after r is settled, because resetting r later would lose the address placed in it.
    bool haveMac = bootBoardAddress(r.ether);

    askText("Default network [%s]:  ", "", r.bootDev, 19, kDefaultBootDev);
    askText("Local machine name [%s]:  ", "Local machine name:  ", r.targetName, 19, nullptr);
    // There is no built-in local address: an empty answer with nothing to keep asks again, and the
    // end of input gives up with -1 before any record is made.
    if (!askAddress("Local internet address [%s]:  ", "Local internet address:  ", r.local,
                    have && anyByte(r.local, 4), nullptr))
        return -1;
    for (;;) {
        prompt("Subnet mask [%d.%d.%d.%d]:  ", r.mask[0], r.mask[1], r.mask[2], r.mask[3]);
        std::string a;
        bool got = answer(a);
        // The mask always has a value to keep, so an empty answer or the end of input moves on
        // instead of failing.
        if (a.empty())
            break;
        unsigned char m[4];
        // Parsed into a separate array so that a mistyped mask leaves the one in r untouched for
        // the next prompt.
        if (netDottedAddress(a.c_str(), m)) {
            std::memcpy(r.mask, m, 4);
            break;
        }
        std::printf("%s is not a valid subnet mask. Try again\n", a.c_str());
        if (!got)
            break;
    }
    for (;;) {
        if (haveMac)
            prompt("Ethernet hardware address [%s]:  ", netHexText(r.ether, 6).c_str());
        else
            prompt("Ethernet hardware address:  ");
        std::string a;
        bool got = answer(a);
        if (a.empty()) {
            // Without a known board address one must be typed; a bare return repeats the question.
            if (haveMac)
                break;
            if (!got)
                return -1;
            continue;
        }
        unsigned char mac[6];
        if (bootHexBytes(a.c_str(), mac, 6)) {
            std::memcpy(r.ether, mac, 6);
            bootStoreBoardAddress(mac);
            haveMac = true;
            break;
        }
        std::printf("%s is not a valid Ethernet address. Try again\n", a.c_str());
        if (!got)
            return -1;
    }
    askText("Host name [%s]:  ", "", r.hostName, 19, kDefaultHostName);
    // The fallback means there is always something to offer, so the empty second prompt is not
    // used and the end of input takes the offered address.
    if (!askAddress("Host internet address [%s]:  ", "", r.host, have && anyByte(r.host, 4), kDefaultHostAddr))
        return -1;
    if (!askAddress("Gateway internet address [%s]:  ", "", r.gateway, have && anyByte(r.gateway, 4), kDefaultGateway))
        return -1;
    askText("Startup script [%s]:  ", "Startup script:  ", r.startupScript, 79, nullptr);
    askText("Path to source code [%s]:  ", "Path to source code:  ", r.bootFile, 79, nullptr);
    askText("User name [%s]:  ", "User name:  ", r.usr, 19, nullptr);
    return netRecordWrite(r, out);
}

int netConfig()
{
    unsigned char record[kNetConfigBufferSize];
    int length = usrNetConfigSetup(record);
    std::printf("\nDo you want to save the configuration [y/n, <CR> == No]? ");
    std::string a;
    answer(a);
    // A failed dialogue gives -1 and is never written, even after a yes. An empty answer or the
    // end of input leaves a[0] as NUL, which counts as no.
    if (length > 0 && (a[0] == 'y' || a[0] == 'Y')) {
        std::printf("Writing values to EEPROM\n");
        eepromWrite(record, length);
        std::printf("Network parameters have been modified. Reboot for them to take effect.\n");
        return 0;
    }
    std::printf("Nothing changed!!\n");
    return 0;
}
