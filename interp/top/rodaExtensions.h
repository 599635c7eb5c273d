// The extension records a host may chain to the init record (stage 0) and
// to the device record (stage 1), and the definer of the /RODA ProcSet's
// operators that the boot runs.
#pragma once

#include <cstdint>
#include <string>

constexpr std::int32_t kRODAExtensionType9Halftone = -200;
constexpr std::int32_t kRODAExtensionReserved = 1;
constexpr std::int32_t kRODAExtensionFrameBufferStart = 2;

struct RODAExtension {
    std::int32_t type;
    RODAExtension* next;
};
struct RODAType9HalftoneExtension {
    RODAExtension head;
    const char* text;
    std::int32_t length;  // > 0
};
struct RODAFBStartExtension {
    RODAExtension head;
    std::uintptr_t start;  // a multiple of 4
};

// Checks the list: 0, or 4 with the extension's message reported.  A
// frame-buffer start is given back through frameBufferStart.  A Type 9
// halftone extension is refused too, but first its text becomes the
// converter of HalftoneType 9 dictionaries (the latest text wins).
std::int32_t extensionsRead(const void* list, int stage, std::uintptr_t* frameBufferStart);

// What the ProcSet's operators read of the instance.
struct RodaProcSetInstance {
    bool faxModem = false;
    // The ProcSet's variables.
    std::string scratchFilePath;
    bool emulatePSFileSystem = false;
    bool pageOverlap = false;
    std::int32_t memoryInitialSize = 0;
    std::int32_t memoryIncrementalSize = 0;
};
void rodaProcSetInstanceSet(const RodaProcSetInstance& instance);
// Where externalcommand and engineconfiguration find the current
// instance's device record (null: there is no instance).
struct RODADeviceRecord;
void rodaProcSetDeviceSourceSet(RODADeviceRecord* (*source)());

// The boot's start procedure: endjob in serverdict, the internal operators
// of the start-up PostScript in internaldict and the 32 OEM slots, whose
// bodies are internaldict's array oemProcedure.
void rodaProcSetDefine();

// command reply -> subreply bool: the device record's external command.
void externalcommandOp();
// -> dict: the current instance's device description.
void engineconfigurationOp();
void endjobOp();
void faxmodemoptionOp();
void productsetpagedevicekeysOp();
void producthwoptionsOp();
void traceLevelOp();
void setzavarovivoditherOp();
// Runs OEM slot i.
void oemOperatorRun(std::int32_t index);
