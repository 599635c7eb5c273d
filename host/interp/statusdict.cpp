/*
 * Gives fixed answers: the name and type readers copy a text if the buffer is not null and return
 * 0 either way, while the setters and the zone reader only return -1.
 */
#include "host/interp/statusdict.h"

#include <cstring>

char universalPrinterType[kStatusdictTextSize] = "LaserWriter";

int statusdict_printername(char* buffer)
{
    if (buffer)
        std::strcpy(buffer, "Unknown");
    return 0;
}

int statusdict_setprintername(const char*)
{
    return -1;
}

int statusdict_appletalktype(char* buffer)
{
    if (buffer)
        std::strcpy(buffer, universalPrinterType);
    return 0;
}

int statusdict_setappletalktype(const char*)
{
    return -1;
}

int statusdict_zone(char*)
{
    return -1;
}

int statusdict_setzone(const char*)
{
    return -1;
}
