// The booted interpreter with the recording page device of the show tests
// and a disk: font files are put into the interpreter's folder and loaded
// with @fontfilerun or run.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "interp/top/package.h"
#include "interp/fonts/fontData.h"
#include "interp/streams/fileObject.h"
#include "interp/streams/fsDevice.h"
#include "interp/streams/hostFile.h"
#include "showFixture.h"
#include "support/bootedDiskFiles.h"

class FontFilesTest : public ShowTest {
protected:
    void SetUp() override
    {
        ShowTest::SetUp();
        root_ = bootedDiskFilesStart("vzt-fontfiles-");
        ASSERT_NE(stderrStream, nullptr);
        // The internal font-file operator, as the resource machinery has it.
        PSObject op;
        ASSERT_TRUE(dictGetNoCheck(indexedDictObject(false, kLocalRootInternalOps), literal("@fontfilerun"), &op));
        dictPutNoCheck(vm.sharedRoot->systemdict, literal("@fontfilerun"), op);
    }
    void TearDown() override
    {
        bootedDiskFilesStop();
        ShowTest::TearDown();
        std::filesystem::remove_all(root_);
    }

    // A file in the interpreter's folder.
    void put(const std::string& rel, const std::string& text) const
    {
        std::filesystem::path p = root_ / "disk" / "pesko" / rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    bool copy(const char* hostFile, const std::string& rel) const
    {
        if (!std::filesystem::exists(hostFile))
            return false;
        std::filesystem::path p = root_ / "disk" / "pesko" / rel;
        std::filesystem::create_directories(p.parent_path());
        std::filesystem::copy_file(hostFile, p, std::filesystem::copy_options::overwrite_existing);
        return true;
    }

    // The object a program leaves on top (popped).
    static PSObject top(const char* program)
    {
        EXPECT_EQ(run(program).error, "") << program;
        PSObject o = NullObject;
        if (stackDepth(operandStack) > 0)
            opStackPop(&o);
        return o;
    }
    static std::string bytesOf(const PSObject& s)
    {
        return std::string(static_cast<const char*>(arenaPtr(s.value)), objectLength(s));
    }
    static std::string bytesOf(FontDataRef* ref)
    {
        std::string out(reinterpret_cast<const char*>(ref->data), ref->length);
        fontDataRelease(ref);
        return out;
    }
    // The number of entries of a record.
    static std::uint32_t entriesOf(const PSObject& record)
    {
        const auto* p = static_cast<const std::uint8_t*>(arenaPtr(record.value));
        return std::uint32_t(p[6]) << 8 | p[7];
    }

    std::filesystem::path root_;
};
