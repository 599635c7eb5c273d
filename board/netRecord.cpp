/*
 * Converts network settings between three forms: the byte record kept in the EEPROM, a NetRecord,
 * and the text fields of BootParams. Reading runs from netRecordRead into a NetRecord, which
 * usrNetConfigParse then formats as text; usrNetConfigWrite checks and converts the texts and
 * hands the result to netRecordWrite. The record carries no field names or lengths, so reader and
 * writer must keep the same field order. No state is held between calls here, but
 * usrNetConfigWrite may also store the board's Ethernet address.
 */
#include "board/netRecord.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void copyField(char* dst, std::size_t size, const std::string& s)
{
    std::snprintf(dst, size, "%s", s.c_str());
}

} // namespace

int netRecordWrite(const NetRecord& r, unsigned char* out)
{
    // The signature and each field end in a newline. With all six texts empty the record takes 45
    // bytes: 12 for the signature, 27 for the binary fields and 6 newlines. That leaves 64 of the
    // 109 bytes for the texts together, so texts within their own limits can still be too long in
    // sum.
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
    // The limit is the EEPROM's area, not the larger buffer callers pass. On failure nothing has
    // been copied to out.
    if (b.size() > static_cast<std::size_t>(kNetConfigRecordMax)) {
        std::printf("The network settings need %d bytes; the EEPROM holds %d.\n", static_cast<int>(b.size()),
                    kNetConfigRecordMax);
        return -1;
    }
    std::memcpy(out, b.data(), b.size());
    return static_cast<int>(b.size());
}

bool netRecordRead(const unsigned char* p, int length, NetRecord& r)
{
    const int sig = static_cast<int>(std::strlen(kNetConfigSignature));
    if (!p || length < sig || std::memcmp(p, kNetConfigSignature, static_cast<std::size_t>(sig)) != 0)
        return false;
    // The separator after the signature is stepped over without being checked.
    int pos = sig + 1;
    bool more = pos <= length;
    // A text runs to the next newline or to the end of the data. One longer than max is cut, but
    // pos still moves past its whole stored length, so the next field is read from the right
    // place.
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
    // Binary fields go by count, not by newline, because an address byte may itself be 10. An
    // incomplete one is left as it was and ends the reading.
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

bool netDottedAddress(const char* text, unsigned char out[4])
{
    unsigned v[4];
    char tail;
    if (!text || std::sscanf(text, "%u.%u.%u.%u%c", &v[0], &v[1], &v[2], &v[3], &tail) != 4)
        return false;
    for (int i = 0; i < 4; ++i) {
        // %u would accept leading blanks or a sign, so the text must start with a digit.
        if (v[i] > 255 || !std::isdigit(static_cast<unsigned char>(text[0])))
            return false;
    }
    if (v[0] == 255 && v[1] == 255 && v[2] == 255 && v[3] == 255)
        return false;
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<unsigned char>(v[i]);
    return true;
}

std::string netDottedText(const unsigned char a[4])
{
    char t[20];
    std::snprintf(t, sizeof t, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
    return t;
}

std::string netHexText(const unsigned char* a, int n)
{
    std::string s;
    char t[4];
    for (int i = 0; i < n; ++i) {
        std::snprintf(t, sizeof t, "%02X", a[i]);
        s += t;
    }
    return s;
}

int usrNetConfigParse(BootParams* params, const unsigned char* bytes, int length)
{
    if (!params)
        return -1;
    // Cleared before reading, so bytes that are no record leave an empty boot record rather than
    // the former settings.
    std::memset(params, 0, sizeof *params);
    NetRecord r;
    if (!netRecordRead(bytes, length, r))
        return -1;
    copyField(params->bootDev, sizeof params->bootDev, r.bootDev);
    copyField(params->targetName, sizeof params->targetName, r.targetName);
    copyField(params->hostName, sizeof params->hostName, r.hostName);
    std::snprintf(params->ead, sizeof params->ead, "%s:%02x%02x%02x%02x", netDottedText(r.local).c_str(), r.mask[0],
                  r.mask[1], r.mask[2], r.mask[3]);
    copyField(params->had, sizeof params->had, netDottedText(r.host));
    copyField(params->gad, sizeof params->gad, netDottedText(r.gateway));
    copyField(params->bootFile, sizeof params->bootFile, r.bootFile);
    copyField(params->startupScript, sizeof params->startupScript, r.startupScript);
    copyField(params->usr, sizeof params->usr, r.usr);
    unsigned char mac[6];
    if (bootBoardAddress(mac))
        copyField(params->other, sizeof params->other, netHexText(mac, 6));
    return 0;
}

int usrNetConfigWrite(const BootParams* params, unsigned char* out, int* length)
{
    if (!params || !out)
        return -1;
    NetRecord r;
    r.bootDev = bootFieldText(params->bootDev, 19);
    r.targetName = bootFieldText(params->targetName, 19);
    // strnlen keeps the copy inside the field even when it is filled to its last byte without a
    // terminator.
    std::string ead(params->ead, strnlen(params->ead, sizeof params->ead));
    // Without a colon, find gives npos and substr takes the whole text.
    std::string addr = ead.substr(0, ead.find(':'));
    if (!netDottedAddress(addr.c_str(), r.local)) {
        std::printf("\"%s\" is not a valid internet address.\n", ead.c_str());
        return -1;
    }
    // An Ethernet address that does not read as six hex bytes leaves the
    // board's own address as it is.
    std::string other(params->other, strnlen(params->other, sizeof params->other));
    if (bootHexBytes(other.c_str(), r.ether, 6))
        bootStoreBoardAddress(r.ether);
    else
        bootBoardAddress(r.ether);
    std::string had(params->had, strnlen(params->had, sizeof params->had));
    if (!netDottedAddress(had.c_str(), r.host)) {
        std::printf("\"%s\" is not a valid Hardware address.\n", had.c_str());
        return -1;
    }
    std::string gad(params->gad, strnlen(params->gad, sizeof params->gad));
    if (!netDottedAddress(gad.c_str(), r.gateway)) {
        std::printf("\"%s\" is not a valid Gateway address.\n", gad.c_str());
        return -1;
    }
    r.hostName = bootFieldText(params->hostName, 19);
    r.startupScript = bootFieldText(params->startupScript, 79);
    r.bootFile = bootFieldText(params->bootFile, 79);
    r.usr = bootFieldText(params->usr, 19);
    std::size_t colon = ead.find(':');
    // With no colon the mask keeps the zeros NetRecord starts with.
    if (colon != std::string::npos)
        bootHexBytes(ead.substr(colon + 1, 8).c_str(), r.mask, 4);
    int n = netRecordWrite(r, out);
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
    // One to eight hex digits pass, so ":ff00" gives 0xff00; a "0x" prefix fails because x is no
    // hex digit.
    if (n == 0 || n > 8 || std::strspn(hex, "0123456789abcdefABCDEF") != n)
        return -1;
    if (netmask)
        *netmask = static_cast<int>(std::strtoul(hex, nullptr, 16));
    *colon = '\0';
    return 1;
}
