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

// The record's fields, as they travel in the EEPROM.
struct NetRecord {
    std::string bootDev, targetName, hostName, startupScript, bootFile, usr;
    unsigned char local[4] = {}, ether[6] = {}, host[4] = {}, gateway[4] = {}, mask[4] = {};
};

void copyField(char* dst, std::size_t size, const std::string& s)
{
    std::snprintf(dst, size, "%s", s.c_str());
}

// The record's bytes; -1 with a console message when they would not fit in
// the EEPROM's area.
int serialise(const NetRecord& r, unsigned char* out)
{
    std::string b;
    auto text = [&](const std::string& s) { b += s; b += '\n'; };
    auto bytes = [&](const unsigned char* p, int n) { b.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)); b += '\n'; };
    text(kNetConfigSignature);
    text(r.bootDev);
    text(r.targetName);
    bytes(r.local, 4);
    bytes(r.ether, 6);
    text(r.hostName);
    bytes(r.host, 4);
    bytes(r.gateway, 4);
    text(r.startupScript);
    text(r.bootFile);
    text(r.usr);
    bytes(r.mask, 4);
    if (b.size() > static_cast<std::size_t>(kNetConfigRecordMax)) {
        std::printf("The network settings need %d bytes; the EEPROM holds %d.\n", static_cast<int>(b.size()),
                    kNetConfigRecordMax);
        return -1;
    }
    std::memcpy(out, b.data(), b.size());
    return static_cast<int>(b.size());
}

// Reads the fields in order; stops at the end of the data, leaving the rest
// empty.  false when the signature is missing.
bool parseRecord(const unsigned char* p, int length, NetRecord& r)
{
    const int sig = static_cast<int>(std::strlen(kNetConfigSignature));
    if (!p || length < sig || std::memcmp(p, kNetConfigSignature, static_cast<std::size_t>(sig)) != 0)
        return false;
    int pos = sig + 1;
    bool more = pos <= length;
    auto text = [&](std::string& s, std::size_t max) {
        if (!more)
            return;
        int end = pos;
        while (end < length && p[end] != '\n')
            ++end;
        s.assign(reinterpret_cast<const char*>(p + pos), static_cast<std::size_t>(end - pos));
        if (s.size() > max)
            s.resize(max);
        pos = end + 1;
        more = end < length;
    };
    auto bytes = [&](unsigned char* out, int n) {
        if (!more || pos + n > length) {
            more = false;
            return;
        }
        std::memcpy(out, p + pos, static_cast<std::size_t>(n));
        pos += n + 1;
        more = pos <= length;
    };
    text(r.bootDev, 19);
    text(r.targetName, 19);
    bytes(r.local, 4);
    bytes(r.ether, 6);
    text(r.hostName, 19);
    bytes(r.host, 4);
    bytes(r.gateway, 4);
    text(r.startupScript, 79);
    text(r.bootFile, 79);
    text(r.usr, 19);
    bytes(r.mask, 4);
    return true;
}

// A dotted internet address a.b.c.d; like the platform's converter, the
// all-ones address does not convert.
bool dotted(const char* text, unsigned char out[4])
{
    unsigned v[4];
    char tail;
    if (!text || std::sscanf(text, "%u.%u.%u.%u%c", &v[0], &v[1], &v[2], &v[3], &tail) != 4)
        return false;
    for (int i = 0; i < 4; ++i) {
        if (v[i] > 255 || !std::isdigit(static_cast<unsigned char>(text[0])))
            return false;
    }
    if (v[0] == 255 && v[1] == 255 && v[2] == 255 && v[3] == 255)
        return false;
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<unsigned char>(v[i]);
    return true;
}

std::string dottedText(const unsigned char a[4])
{
    char t[20];
    std::snprintf(t, sizeof t, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
    return t;
}

std::string hexText(const unsigned char* a, int n)
{
    std::string s;
    char t[4];
    for (int i = 0; i < n; ++i) {
        std::snprintf(t, sizeof t, "%02X", a[i]);
        s += t;
    }
    return s;
}

// Stores the address as the first 6 bytes of the hardware-information record.
void storeBoardAddress(const unsigned char address[6])
{
    unsigned char rec[kHwInfoSize] = {};
    passGetInfo(rec);
    std::memcpy(rec, address, 6);
    passWriteInfo(rec);
}

// ---- The dialogue ---------------------------------------------------------------

// One answer line without its line end; false at the end of input.
bool answer(std::string& out)
{
    std::fflush(stdout);
    char line[128];
    char* got;
    {
        HostWait wait;
        got = std::fgets(line, sizeof line, dialogueInput ? dialogueInput : stdin);
    }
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
    std::string current = have ? dottedText(out) : fallback ? fallback : "";
    for (;;) {
        if (!current.empty())
            prompt(withValue, current.c_str());
        else
            prompt("%s", without);
        std::string a;
        bool got = answer(a);
        if (a.empty()) {
            if (!current.empty() && dotted(current.c_str(), out))
                return true;
            if (!got)
                return false;
            continue;
        }
        if (dotted(a.c_str(), out))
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

int usrNetConfigParse(BootParams* params, const unsigned char* bytes, int length)
{
    if (!params)
        return -1;
    std::memset(params, 0, sizeof *params);
    NetRecord r;
    if (!parseRecord(bytes, length, r))
        return -1;
    copyField(params->bootDev, sizeof params->bootDev, r.bootDev);
    copyField(params->targetName, sizeof params->targetName, r.targetName);
    copyField(params->hostName, sizeof params->hostName, r.hostName);
    std::snprintf(params->ead, sizeof params->ead, "%s:%02x%02x%02x%02x", dottedText(r.local).c_str(), r.mask[0],
                  r.mask[1], r.mask[2], r.mask[3]);
    copyField(params->had, sizeof params->had, dottedText(r.host));
    copyField(params->gad, sizeof params->gad, dottedText(r.gateway));
    copyField(params->bootFile, sizeof params->bootFile, r.bootFile);
    copyField(params->startupScript, sizeof params->startupScript, r.startupScript);
    copyField(params->usr, sizeof params->usr, r.usr);
    unsigned char mac[6];
    if (bootBoardAddress(mac))
        copyField(params->other, sizeof params->other, hexText(mac, 6));
    return 0;
}

int usrNetConfigWrite(const BootParams* params, unsigned char* out, int* length)
{
    if (!params || !out)
        return -1;
    NetRecord r;
    r.bootDev = bootFieldText(params->bootDev, 19);
    r.targetName = bootFieldText(params->targetName, 19);
    std::string ead(params->ead, strnlen(params->ead, sizeof params->ead));
    std::string addr = ead.substr(0, ead.find(':'));
    if (!dotted(addr.c_str(), r.local)) {
        std::printf("\"%s\" is not a valid internet address.\n", ead.c_str());
        return -1;
    }
    // An Ethernet address that does not read as six hex bytes leaves the
    // board's own address as it is.
    std::string other(params->other, strnlen(params->other, sizeof params->other));
    if (bootHexBytes(other.c_str(), r.ether, 6))
        storeBoardAddress(r.ether);
    else
        bootBoardAddress(r.ether);
    std::string had(params->had, strnlen(params->had, sizeof params->had));
    if (!dotted(had.c_str(), r.host)) {
        std::printf("\"%s\" is not a valid Hardware address.\n", had.c_str());
        return -1;
    }
    std::string gad(params->gad, strnlen(params->gad, sizeof params->gad));
    if (!dotted(gad.c_str(), r.gateway)) {
        std::printf("\"%s\" is not a valid Gateway address.\n", gad.c_str());
        return -1;
    }
    r.hostName = bootFieldText(params->hostName, 19);
    r.startupScript = bootFieldText(params->startupScript, 79);
    r.bootFile = bootFieldText(params->bootFile, 79);
    r.usr = bootFieldText(params->usr, 19);
    std::size_t colon = ead.find(':');
    if (colon != std::string::npos)
        bootHexBytes(ead.substr(colon + 1, 8).c_str(), r.mask, 4);
    int n = serialise(r, out);
    if (n < 0)
        return -1;
    if (length)
        *length = n;
    return 0;
}

int bootNetmaskExtract(char* text, int* netmask)
{
    if (!text)
        return -1;
    char* colon = std::strchr(text, ':');
    if (!colon)
        return 0;
    const char* hex = colon + 1;
    std::size_t n = std::strlen(hex);
    if (n == 0 || n > 8 || std::strspn(hex, "0123456789abcdefABCDEF") != n)
        return -1;
    if (netmask)
        *netmask = static_cast<int>(std::strtoul(hex, nullptr, 16));
    *colon = '\0';
    return 1;
}

char* usrNetMakeBootString(const BootParams* p, char* out)
{
    if (!p || !out)
        return out;
    constexpr std::size_t kSize = sizeof sysBootLine;
    std::size_t n = static_cast<std::size_t>(
        std::snprintf(out, kSize, "%s(0,%d)%s:%s ", p->bootDev, p->procNum, p->hostName, p->bootFile));
    auto add = [&](const char* tag, const char* value) {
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
    runHardwareAddress = hex12 ? hex12 : "";
}

int usrNetInit(const char*)
{
    unsigned char buffer[kNetConfigBufferSize] = {};
    int count = eepromRead(buffer, kNetConfigBufferSize);
    BootParams params;
    applyRunHardwareAddress();
    if (usrNetConfigParse(&params, buffer, count) != 0) {
        std::printf("Network not initialized because of improper values in the Eeprom\n");
        std::printf("  Type \"netConfig\" to configure the network.\n");
        return -1;
    }
    sysBootParams = params;
    applyRunHardwareAddress();
    params = sysBootParams;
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
    return zt5netIoctl(zt5net_softc[0], kZt5netSetFlags, kZt5netFlagUp) == 0 ? 0 : -1;
}

void usrNetConfigInputSet(std::FILE* in)
{
    dialogueInput = in;
}

int usrNetConfigSetup(unsigned char* out)
{
    static unsigned char own[kNetConfigBufferSize];
    if (!out)
        out = own;
    unsigned char current[kNetConfigBufferSize] = {};
    int count = eepromRead(current, kNetConfigBufferSize);
    NetRecord r;
    bool have = parseRecord(current, count, r);
    if (!have)
        r = NetRecord{};
    bool haveMac = bootBoardAddress(r.ether);

    askText("Default network [%s]:  ", "", r.bootDev, 19, kDefaultBootDev);
    askText("Local machine name [%s]:  ", "Local machine name:  ", r.targetName, 19, nullptr);
    if (!askAddress("Local internet address [%s]:  ", "Local internet address:  ", r.local,
                    have && anyByte(r.local, 4), nullptr))
        return -1;
    for (;;) {
        prompt("Subnet mask [%d.%d.%d.%d]:  ", r.mask[0], r.mask[1], r.mask[2], r.mask[3]);
        std::string a;
        bool got = answer(a);
        if (a.empty())
            break;
        unsigned char m[4];
        if (dotted(a.c_str(), m)) {
            std::memcpy(r.mask, m, 4);
            break;
        }
        std::printf("%s is not a valid subnet mask. Try again\n", a.c_str());
        if (!got)
            break;
    }
    for (;;) {
        if (haveMac)
            prompt("Ethernet hardware address [%s]:  ", hexText(r.ether, 6).c_str());
        else
            prompt("Ethernet hardware address:  ");
        std::string a;
        bool got = answer(a);
        if (a.empty()) {
            if (haveMac)
                break;
            if (!got)
                return -1;
            continue;
        }
        unsigned char mac[6];
        if (bootHexBytes(a.c_str(), mac, 6)) {
            std::memcpy(r.ether, mac, 6);
            storeBoardAddress(mac);
            haveMac = true;
            break;
        }
        std::printf("%s is not a valid Ethernet address. Try again\n", a.c_str());
        if (!got)
            return -1;
    }
    askText("Host name [%s]:  ", "", r.hostName, 19, kDefaultHostName);
    if (!askAddress("Host internet address [%s]:  ", "", r.host, have && anyByte(r.host, 4), kDefaultHostAddr))
        return -1;
    if (!askAddress("Gateway internet address [%s]:  ", "", r.gateway, have && anyByte(r.gateway, 4), kDefaultGateway))
        return -1;
    askText("Startup script [%s]:  ", "Startup script:  ", r.startupScript, 79, nullptr);
    askText("Path to source code [%s]:  ", "Path to source code:  ", r.bootFile, 79, nullptr);
    askText("User name [%s]:  ", "User name:  ", r.usr, 19, nullptr);
    return serialise(r, out);
}

int netConfig()
{
    unsigned char record[kNetConfigBufferSize];
    int length = usrNetConfigSetup(record);
    std::printf("\nDo you want to save the configuration [y/n, <CR> == No]? ");
    std::string a;
    answer(a);
    if (length > 0 && (a[0] == 'y' || a[0] == 'Y')) {
        std::printf("Writing values to EEPROM\n");
        eepromWrite(record, length);
        std::printf("Network parameters have been modified. Reboot for them to take effect.\n");
        return 0;
    }
    std::printf("Nothing changed!!\n");
    return 0;
}
