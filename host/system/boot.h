// Bringing the controller up on the host: the disk folder, the kernel, the
// I/O system and the root task.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct BootImage {
    const char* program;    // "vzt5" or "vzt5e"
    const char* dictionary; // the system dictionary's file name on the disk
    void (*useBoard)() = nullptr; // makes the board this image's (its routines, ports)
};

constexpr long kBootDiskSizeMostMB = 1L << 20; // 1 TB

struct BootOptions {
    std::string diskFolder; // the host folder that is the disk "/scsi0"
    long diskSizeMB = 0;    // the disk's size; 0: the host file system's
    int portOffset = 0;     // added to every TCP/IP service's port
    std::string listen = "127.0.0.1"; // the address the services listen on
    std::string outDir = "build/out"; // where the simulated copier puts printed pages
    std::string segment;    // the simulated Ethernet segment's folder ("" none)
    std::string pcap;       // where every frame on or off the cable is captured
    std::string mac;        // the run's Ethernet address, 12 hex digits
    std::vector<std::string> scsiImages; // "ID=FILE": disks on the SCSI bus
    bool serviceLink = false; // the copier's service port on the serial port
    std::string parallel;   // the named pipe on the parallel port's cable ("" none)
    std::uint64_t scheduleSeed = 0; // the kernel's seeded schedule (tests); 0: off
    bool help = false;
    std::string error;      // set when the command line could not be read
};

// Reads the command line: --disk DIR (default: "disk" beside the program),
// --disk-size MB (the disk's size: what the folder's files may take in all),
// --port-offset N, --listen ADDR, --out DIR (printed pages), --segment DIR
// (the Ethernet cable), --pcap FILE (its capture), --mac HEX12 (the run's
// Ethernet address, a station address), --scsi ID=FILE (a disk of FILE's
// blocks at SCSI id 1 to 6; repeatable, each id once), --service-link (the serial port
// wired to the copier's service port, the console on standard input),
// --parallel FIFO (a named pipe, made when missing, whose bytes a host
// strobes into the parallel port), --schedule-seed N (a test mode: the
// kernel's choices among tasks of one priority are drawn from N, so that a
// run meets the orders a busy host meets now and then; 0, the default, is
// off).
BootOptions bootParseArgs(int argc, char** argv);
// Why the disk folder cannot be the controller's disk ("" when it can): it
// must be an existing folder, since one made empty holds no system
// dictionary.  The program refuses it as a bad argument.
std::string bootDiskFolderError(const std::string& folder);

// Sizes memory and starts the board, then the kernel, whose ticks come from
// the board's timer interrupt, the I/O system and the disk device on the
// folder (made when missing), the serial port and the clocks; ERROR when the
// disk cannot be had.
// The SCSI disks of scsiImages ("ID=FILE") join the bus; one that cannot is
// reported and left out.
int bootPlatform(const std::string& diskFolder, const std::vector<std::string>& scsiImages = {},
                 long diskSizeMB = 0);

// The root task after the platform: the network, the console commands, the
// task "startup" and the console's shell task.
void usrRoot(const BootImage& image);

// The whole program: boots, prints the start-up line, starts the controller,
// then runs until interrupted (SIGINT or SIGTERM), when it stops as
// host/system/stop.h says.
// Returns the process exit status for a bad command line.
int bootMain(const BootImage& image, int argc, char** argv);
