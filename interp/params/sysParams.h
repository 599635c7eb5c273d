// The interpreter's own system and user parameters, the password and
// permission rules, the parameter operators (setsystemparams and its kin,
// paramsforall, checkpassword) and the compatibility values of systemdict
// and statusdict.
//
// The changeable parameters live in a per-context persistent record; a
// template of it holds the defaults before any context exists, and every
// new context starts from a copy.  Other modules own the parameters of their
// caches and limits and only meet these through the registry's shadow set.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "interp/objects/object.h"
#include "interp/params/passwordHash.h"

constexpr std::size_t kPrinterNameMax = 32;
constexpr std::size_t kPasswordMax = 32;
constexpr std::size_t kJobNameMax = 100;

constexpr std::uint32_t kFatalParamFileType = 0x25000005u;  // a parameter of a type the file cannot hold
constexpr std::uint32_t kFatalParamAppleTalk = 0x25000006u; // a channel set without its AppleTalk type

struct PersistentParamRecord {
    std::int32_t changed;
    std::int32_t fatalErrorAddress;
    std::int32_t jobTimeout;
    std::int32_t maxFontCache;
    std::int32_t maxFormCache;
    std::int32_t maxPatternCache;
    std::int32_t maxOutlineCache;
    std::int32_t maxUPathCache;
    std::int32_t maxDisplayList;
    std::int32_t maxImageBuffer;
    std::int32_t maxScreenStorage;
    std::int32_t maxSourceList;
    std::int32_t maxStoredScreenCache;
    std::int32_t maxHWRenderingBuffer;
    std::int32_t pageCount;
    std::int32_t startupMode;
    std::int32_t waitTimeout;
    std::int32_t doStartPage;
    std::int32_t factoryDefaults;
    std::int32_t validNV;
    char printerName[kPrinterNameMax + 1];
    // The passwords' stored forms (never their text).
    char startJobPassword[kPasswordStoredBytes];
    char systemParamsPassword[kPasswordStoredBytes];
};

// What the parameters need of the running interpreter instance.
struct ParamInstance {
    const char* productName = nullptr;
    // Told of a write to a parameter of "system" or "user" (not
    // StartJobPassword) when the instance reports that set's changes.
    void (*changed)(const char* setName, const char* name) = nullptr;
    bool reportSystem = false;
    bool reportUser = false;
};
// The instance's parameters file and factory-reset flag: a context's record
// that goes while the flag is clear writes the files.
struct ParamInstanceFiles {
    const char* paramsPath = nullptr;
    bool* factoryReset = nullptr;
    std::int32_t* pageNumber = nullptr;  // the instance's page number within the job
};
void paramInstanceFilesSet(const ParamInstanceFiles& files);
// Installs the instance (null: there is none).
void paramInstanceSet(const ParamInstance* instance);

// Registers the interpreter's tables (before the boot) and reads the
// persistent-parameter file when a path is given.
void paramModuleInit(const char* persistentPath);
// The persistent-parameter file's lines "name value": the known names with
// their values (MaxScreenStorage at least 65536, values held to 32 bits);
// unknown names are skipped and the first malformed line ends the reading.
std::vector<std::pair<std::string, std::int32_t>> persistentTextParse(const std::string& text);
// The parameters package: stage 0 registers the per-context records, the
// system-parameter module and sets the start-up flag; stage 1 registers
// paramsforall; stage 2 checkpassword and the computed values.
void paramPackageInit(int stage);

// The current record (the template while no context is selected).
PersistentParamRecord* paramRecord();
PersistentParamRecord* paramTemplate();

// The least MaxScreenStorage: the threshold data of the default screen of
// any page device fits, so that no setting leaves the printer unable to
// halftone.
constexpr std::int32_t kMaxScreenStorageLeast = 65536;

// The start-up period: set during the boot and after an instance stops,
// cleared by endinitialization.
void paramStartupSet(bool on);
bool paramStartup();
// Clears the two interpreter-wide password buffers (the instance stops).
void paramPasswordsClear();

// Whether the object matches the named "system" password parameter: an
// empty password matches anything; an integer is compared by its decimal
// text, a string by its bytes (longer than 32 bytes never matches); other
// types raise typecheck.
bool passwordMatches(const char* parameter, const PSObject& password);
// invalidaccess unless protected operations are allowed (see the rules).
void checkSystemPermission(bool strict);
// How long a refused password check waits (milliseconds); tests shorten it.
void paramRefusalWaitSet(std::int32_t ms);

// ---- Persistence --------------------------------------------------------------------------

// The key of the parameters file's cipher (the start-up PostScript decrypts
// it with rodaexec).
constexpr std::uint16_t kParamsFileKey = 36815;

// Writes the parameters file and the persistent-parameter file when the
// current context's record changed: 1 when they are up to date or were
// written, 0 when there is no record or the parameters file could not be
// written.  The record's FactoryDefaults goes to factoryReset (and is
// cleared in the record).  Each file is written whole under a temporary
// name and then renamed over the old one.
int writeParamFiles(const char* paramsPath, bool* factoryReset);
// Leaves a parameters file that sets only PageCount and removes the
// persistent-parameter file.
void paramFilesFactoryReset(const char* paramsPath);
// Writes the bytes whole through the parameters file's cipher under a
// temporary name renamed over the file; false when it could not be written.
bool encryptedFileWrite(const std::string& path, const std::string& bytes);
// The plain text of the parameters file for the current values.
std::string paramFileText();
// Printed pages: the page count survives restarts; the instance's page
// number within the job counts them too.
// A job begins: its time limit (the user JobTimeout) starts as the system
// JobTimeout, whatever the job before it set.
void jobTimeoutBegin();

void pageCountAdd(std::int32_t n);
std::int32_t pageCountGet();
// rodaexec: file -> ; the rest of the file is decrypted with the
// parameters-file key and executed.
void rodaexecOp();

// Operators.
void setsystemparamsOp();
void setuserparamsOp();
void setdevparamsOp();
void currentsystemparamsOp();
void currentuserparamsOp();
void currentdevparamsOp();
void setpermissionOp();
void currentpermissionOp();
void paramsforallOp();
void checkpasswordOp();
void endinitializationOp();  // the start-up period ends
