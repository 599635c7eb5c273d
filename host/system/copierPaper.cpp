/*
 * Puts paper sizes into the trays of the simulated copier by two paths. One reads width and height
 * pairs from a printer description, turns them into size codes and fills the trays from 1 upwards;
 * the other takes a paper name and loads one tray. Both set the size before the loaded flag, and
 * both treat code 0 as no such paper.
 */
#include "host/system/copierPaper.h"

#include <cstdio>
#include <cstdlib>

#include "output/q415.h"
#include "output/q415Engine.h"
#include "platform/copier.h"
#include "host/service/ppd.h"

int copierPaperFromPpd(const char* ppdPath)
{
    PPDHandle* ppd = PPDOpen(ppdPath);
    if (!ppd) {
        std::printf("copier: no paper list in %s, the cassettes keep their paper\n", ppdPath ? ppdPath : "");
        return 0;
    }
    int codes[3] = {};
    int filled = 0;
    // The search ends at -2 or once all three places in codes are taken.
    for (int r = PPDFindFirst(ppd, "*PaperDimension", nullptr); r != -2 && filled < 3;
         r = PPDFindNext(ppd, "*PaperDimension", nullptr)) {
        char value[64] = {};
        int n = PPDpsread(ppd, value, int(sizeof value) - 1);
        if (n <= 0)
            continue;
        value[n < int(sizeof value) ? n : int(sizeof value) - 1] = '\0';
        char* end = nullptr;
        float width = std::strtof(value, &end);
        // The second number is parsed from where the first stopped: "595 842" gives width 595,
        // then height 842.
        float height = std::strtof(end, nullptr);
        int code = lookupCode(width, height);
        // Starting from code 0 drops unknown sizes by the same test as repeats: codes 4, 4, 0, 7
        // leave 4 for tray 1 and 7 for tray 2.
        bool known = code == 0;
        for (int i = 0; i < filled; ++i)
            known = known || codes[i] == code;
        if (!known)
            codes[filled++] = code;
    }
    PPDClose(ppd);
    for (int i = 0; i < filled; ++i) {
        sim::copierSetPaperSize(i + 1, codes[i]);
        sim::copierSetPaperLoaded(i + 1, true);
        std::printf("copier: tray %d holds paper of size code %d\n", i + 1, codes[i]);
    }
    return filled;
}

int loadPaper(const char* name, int tray)
{
    int code = q415PaperCode(name);
    if (code == 0) {
        std::printf("loadPaper: the copier takes no paper named \"%s\"\n", name ? name : "");
        return -1;
    }
    if (tray < 0 || tray > 3) {
        std::printf("loadPaper: no tray %d (1 and 2 the cassettes, 3 the manual feeder)\n", tray);
        return -1;
    }
    // Tray 0 is replaced by the waiting tray; if it is still 0 afterwards, no page waits.
    if (tray == 0)
        tray = q415PaperWaitTray();
    if (tray == 0) {
        std::printf("loadPaper: no page waits for paper\n");
        return -1;
    }
    sim::copierSetPaperSize(tray, code);
    sim::copierSetPaperLoaded(tray, true);
    char paper[64];
    q415GetPaperName(code, paper, 0);
    std::printf("loadPaper: %s loaded in tray %d\n", paper, tray);
    return 0;
}
