// The PostScript harness with files: a disk "/scsi0" over a temporary host
// folder (names under "/scsi0/pesko/"), the file package started, the two
// host-disk devices, and the file operators registered.  %stdout and %stderr
// are disk files the tests read back; %stdin is given by each test.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "interp/os/osLayer.h"
#include "host/service/misc.h"
#include "interp/exec/psHarness.h"
#include "interp/memory/gc.h"
#include "interp/memory/save.h"
#include "interp/objects/stringOps.h"
#include "interp/params/param.h"
#include "interp/streams/fileObject.h"
#include "interp/streams/fileOps.h"
#include "interp/streams/fsDevice.h"
#include "interp/streams/hostFile.h"
#include "platform/ios.h"
#include "support/osDiskFixture.h"

class FileHarness : public PSHarness {
protected:
    void SetUp() override
    {
        PSHarness::SetUp();
        root_ = osDiskMount("vzt-files-");

        streamListInit();
        filePackageReset();
        deviceListReset();
        paramRegistryReset();
        emulatePSFileSystem = false;
        gcPackageInit(1);
        filePackageInit(0);
        stdoutStream = unixStreamOpen("stdout.log", "w");
        stderrStream = unixStreamOpen("stderr.log", "w");
        ASSERT_NE(stdoutStream, nullptr);
        filePackageInit(1);
        osDeviceCreate();
        diskDeviceCreate();
        EngineServices services;
        fileEngineServicesFill(services);
        engineServicesSet(services);

        for (const OperatorListEntry* e = FileOperatorList; e->name; ++e)
            defineOperator(e->name, e->proc);
        defineOperator(kStdioSwitchName, stdioSwitch);
        defineOperator("string", stringOp);
        defineOperator("save", saveOp);
        defineOperator("restore", restoreOp);
        defineOperator("note", noteOp);
        defineOperator("clear", clearOp);
        defineOperator("index", indexOp);
        notes().clear();
    }

    void TearDown() override
    {
        streamsCloseAll();
        filePackageReset();
        deviceListReset();
        emulatePSFileSystem = false;
        stdinStream = stdoutStream = stderrStream = nullptr;
        PSHarness::TearDown();
        std::filesystem::remove_all(root_);
    }

    // Pops a string and keeps its text.
    static void noteOp()
    {
        PSObject s;
        opStackPopString(&s);
        notes().push_back(textOf(s));
    }
    static std::vector<std::string>& notes()
    {
        static std::vector<std::string> kept;
        return kept;
    }

    // Host paths of names in the interpreter's folder.
    std::filesystem::path host(const std::string& rel) const { return root_ / "disk" / "pesko" / rel; }

    std::string hostText(const std::string& rel) const
    {
        std::ifstream in(host(rel), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    void put(const std::string& rel, const std::string& text) const
    {
        std::filesystem::create_directories(host(rel).parent_path());
        std::ofstream(host(rel), std::ios::binary) << text;
    }

    std::filesystem::path root_;
};
