// A fresh kernel and an empty disk "/scsi0" in a temporary host folder, with
// helpers to put files on it and look at them from the host side.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "host/service/dictLib.h"
#include "host/service/strRes.h"
#include "platform/ios.h"
#include "support/kernelFixture.h"

class DiskTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        char tmpl[] = "/tmp/vzt-svc-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ios::iosInit(20, 50);
        ASSERT_EQ(ios::dosFsDevCreate("/scsi0", root_ + "/disk", capacity()), OK);
        ios::ioDefPathSet("/scsi0/");
    }

    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(root_, ec);
        KernelTest::TearDown();
    }

    virtual std::uint64_t capacity() const { return 0; }

    // The host path of a name on the disk ("tmp/a" is "/scsi0/tmp/a").
    std::string host(const std::string& name) const { return root_ + "/disk/" + name; }

    void put(const std::string& name, const std::string& bytes)
    {
        std::filesystem::path p = host(name);
        std::filesystem::create_directories(p.parent_path());
        std::ofstream f(p, std::ios::binary | std::ios::trunc);
        f << bytes;
    }

    // The same written through the disk, which then counts what it takes
    // (a disk of a set size counts files put from the host side only when
    // it is added).
    void putThroughDisk(const std::string& name, const std::string& bytes)
    {
        int fd = ios::open(("/scsi0/" + name).c_str(), ios::WRONLY | ios::CREAT | ios::TRUNC);
        ASSERT_NE(fd, ERROR) << name;
        EXPECT_EQ(ios::write(fd, bytes.data(), int(bytes.size())), int(bytes.size())) << name;
        ios::close(fd);
    }

    std::string get(const std::string& name) const
    {
        std::ifstream f(host(name), std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    bool exists(const std::string& name) const { return std::filesystem::exists(host(name)); }

    std::string root_;
};

// A disk with the system dictionary started on it (built from an empty
// "/scsi0/initdict" unless prepareDisk puts other content there); the string
// tables are emptied afterwards.
class SystemDictTest : public DiskTest {
protected:
    void SetUp() override
    {
        DiskTest::SetUp();
        dictSetSystemName(nullptr);
        prepareDisk();
        ASSERT_EQ(dictInit(), 0);
    }
    void TearDown() override
    {
        strFreeStringTable(sysLCDStrs, kStringTableSize);
        strFreeStringTable(sysRegularStrs, kStringTableSize);
        dictSetSystemName(nullptr);
        DiskTest::TearDown();
    }
    virtual void prepareDisk() { put("initdict", ""); }
};
