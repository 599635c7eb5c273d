// The vzt5e's parallel port read in text mode: a host sends the bytes
// after the first (whose value sets the size of each read) through the port
// latch, and the reader gets exactly the bytes before the first end-of-job
// byte (0x04, 0x0C, 0x1A), or all of them when the time-out ends the job,
// and then 0.
#include <atomic>
#include <cstdint>
#include <string>

#include "board/variant/centApiE.h"
#include "board/variant/centDrvE.h"
#include "board/variant/sysLibE.h"
#include "fuzzSupport.h"
#include "platform/ios.h"
#include "platform/parallelPort.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::kernelStart(ClockMode::Virtual, "tFuzz", 100);
    fuzz::quietConsole();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Nothing sent is no job: the reader rightly waits on an idle port, and
    // the time-out only runs once a job's first byte has come.
    if (size < 2 || size > 12000)
        return 0;
    int readSize = data[0] + 1;
    std::string sent(reinterpret_cast<const char*>(data + 1), size - 1);

    kernelInit(ClockMode::Virtual, "tFuzz", 100);
    ios::iosInit(20, 50);
    fuzz::boardStart();
    sysUseSecondImageRoutines();
    sysHwInit();
    sim::parallelInstall(sim::ParallelPortKind::Latch);
    vzt5e::centServerReset();
    fuzz::check(vzt5e::centInitDriver() == 0 && vzt5e::centCreateDevice("/cent0") == 0, "no device");
    int fd = ios::open("/cent0", ios::RDONLY, 0);
    fuzz::check(fd >= 0 && ios::ioctl(fd, vzt5e::kCentIoctlMode, 0) == 0, "cannot open the device in text mode");

    std::string got;
    std::atomic<bool> done{false};
    taskSpawn("tReader", 90, 0, 20000, [&] {
        char buf[256];
        for (;;) {
            int n = ios::read(fd, buf, readSize);
            fuzz::check(n >= 0 && n <= readSize, "a read outside its size");
            if (n == 0)
                break;
            got.append(buf, std::size_t(n));
        }
        done = true;
    });
    sim::parallelHostSend(sent.data(), sent.size());
    for (int tick = 0; tick < 20000 && !done; ++tick) {
        while (sim::parallelHostStep() > 0)
            taskDelay(0);
        taskDelay(0);
        kernelClockStep(1);
    }
    fuzz::check(done, "the reader never saw the job's end (" + std::to_string(got.size()) + " of " +
                          std::to_string(sent.size()) + " bytes read, " +
                          std::to_string(sim::parallelHostWaiting()) + " not sent, stalled " +
                          std::to_string(vzt5e::centDevState().stalled) + ")");
    std::size_t end = sent.find_first_of(std::string("\x04\x0c\x1a", 3));
    fuzz::check(got == sent.substr(0, end), "the reader's bytes are not the job's");
    ios::close(fd);
    vzt5e::centUnloadDriver();
    sim::parallelInstall(sim::ParallelPortKind::None);
    sysSetBoardVariant(nullptr);
    return 0;
}
