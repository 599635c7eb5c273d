// The setup dialogue of the front panel: the top menu (setup or language),
// the setup menu's areas (system, printer, network, job log, password,
// clear queues), saving or discarding, then the queue names the listeners
// read, the configuration listing and the restart a change needs.  Also the
// engine error log's viewer and page.
#pragma once

class FileStream;

// The whole dialogue; returns only when no restart is needed.
void doSetupStuff();
// 1 when "SLANGUAGE" is language 0 or missing; read when reload is
// non-zero or on first use.
int isCurLangEnglish(int reload);
int isCurLangIntlEnglish(); // 1 when "SLANGUAGE" is exactly "1__ENGLISH"
int isKanjiSystem();        // 0
int isCurLangJapanese(int reload); // 0

// 1 when the memory size in the dictionary is above 16 MB.
int setupQueuesAllowed();
void sysUpdateDict(int queuesAllowed);
void setupUpdateQueueList(int queuesAllowed);
int writeSetupConfig(int queuesAllowed);   // 0, or -1 when the listing is not written
// Writes the configuration listing when the disk has none (a disk whose
// setup was done without the panel, such as the build's default disk), so
// that the configuration page prints one; an existing listing is kept.
void setupListingWhenMissing();
void doUpdateBeforeExit(int queuesAllowed);

// The areas and screens: 0, or -1 for back or a cancel.
int doRunSetupStuff(int queuesAllowed);
int doSystemSetupStuff();
int doSystemName();
int doSystemDate();
int doSystemTime();
int doQBXQueueSetupStuff();
int doJobLogSetupStuff();
int doChangePassword();
int doClearQueuesStuff(int queuesAllowed);
int doLanguageSetupStuff();
int doExitSetupStuff();          // 0 stay, 1 leave
int doSaveSettingsStuff(int force);

// The date text of the language's layout (day, month and year two digits
// each); sets the positions of the month and year fields.  Its length.
int FormatDate(char* text, int month, int day, int year);
extern int gl_date_monthpos;
extern int gl_date_yearpos;
// The editor's check procedures of the date, the time and the printed-queue
// size.
int dateEditFuncPtr(char* line, int* key, int* position, int* length);
int timeEditFuncPtr(char* line, int* key, int* position, int* length);
int pqNumJobsEditFuncPtr(char* line, int* key, int* position, int* length);

// The engine error log on the panel (key 3 older, 4 newer, 5 leaves), and
// as a page file: 0, -1 when the file can't be opened, or the failing read.
void showErrorLog();
int writeErrorLogSummary(const char* path);
