// The device kinds of the procedure table: null, forwarding,
// client-callback and client raster devices.
#include "deviceFixture.h"
#include "interp/error/error.h"
#include "interp/device/device.h"

namespace deviceTest {
namespace {

// Calls devices through their procedure tables, as client code would, and checks what each slot
// answers. The tests create a device, use its slots and mostly call the destroy slot directly,
// which does not wait for the use count to reach 0.
class DeviceKindsTest : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        // Runs after the base set-up, which resets the device module; the tests need nullDevice
        // and its procedure table filled in.
        nullDeviceProcsInit(0);
    }
};

TEST_F(DeviceKindsTest, NullVariantsWrapAForwardingDeviceAndKeepTheNullDevice)
{
    EXPECT_EQ(nullDevice->procs->nullVariant(nullDevice), nullDevice);
    Device* fwd = nullDeviceCreate();
    // Created devices start at count 0, and a release back to 0 destroys them. This extra use
    // keeps fwd alive when the variant lets go, so its count can still be read.
    deviceRetain(fwd); // the test's own use
    Device* wrapped = fwd->procs->nullVariant(fwd);
    EXPECT_EQ(wrapped->target, fwd);
    EXPECT_EQ(wrapped->procs, fwd->procs);
    // The variant holds its target until it goes.
    EXPECT_EQ(fwd->useCount, 2);
    fwd->procs->destroy(wrapped, 0);
    EXPECT_EQ(fwd->useCount, 1);
    fwd->procs->destroy(fwd, 0);
}

TEST_F(DeviceKindsTest, AForwardingDeviceWithoutTarget)
{
    Device* d = nullDeviceCreate();
    DeviceBounds b;
    d->procs->getBounds(d, &b);
    EXPECT_EQ(b.x0, 0);
    EXPECT_EQ(b.x1, 1);
    EXPECT_EQ(b.y0, 0);
    EXPECT_EQ(b.y1, 1);
    d->procs->getPageBounds(d, &b);
    EXPECT_EQ(b.x1, 1);
    Matrix m{};
    d->procs->getDefaultMatrix(d, &m);
    EXPECT_EQ(m.a, 1);
    EXPECT_EQ(m.d, 1);
    EXPECT_EQ(m.tx, 0);
    EXPECT_EQ(d->procs->glyphBitmapAlloc(d, nullptr), nullptr);
    EXPECT_EQ(d->procs->makeGlyphCacheDevice(d, nullptr), nullptr);
    // Preset to 9, as the translation below is preset to 5, so the zeros prove that the slot wrote
    // its answer.
    std::uint8_t value[4] = {9, 9, 9, 9};
    float gray = 0.5f;
    d->procs->colourToDeviceValue(d, nullptr, &gray, nullptr, nullptr, nullptr, value);
    EXPECT_EQ(std::vector<int>(value, value + 4), (std::vector<int>{0, 0, 0, 0}));
    std::int32_t t[2] = {5, 5};
    d->procs->windowTranslation(d, t);
    EXPECT_EQ(t[0], 0);
    EXPECT_EQ(t[1], 0);
    EXPECT_EQ(d->procs->acceptPixelDepth(d, 8), 0);
    // The null device leaves this slot empty, so a caller must test it before the call; a
    // forwarding device fills it and answers 0.
    EXPECT_EQ(nullDevice->procs->acceptPixelDepth, nullptr);
    EXPECT_EQ(d->procs->spare31(d), 0);
    // A stored bitmap without a target is an impossible state.
    EXPECT_THROW(d->procs->glyphBitmapStore(d, nullptr, nullptr), std::runtime_error);
    d->procs->destroy(d, 0);
}

// A target that answers the forwarded slots.
struct Target {
    static inline int glyphCalls = 0;
    static Device* glyphDevice(Device* d, void*)
    {
        // Handing back the device it was called with lets the test see that the target, not the
        // forwarding device, reached this slot.
        ++glyphCalls;
        return d;
    }
};

TEST_F(DeviceKindsTest, AForwardingDeviceCopiesItsTargetsFormatAndForwardsCacheSlots)
{
    static DeviceProcs procs;
    // A private copy of the null device's table with one slot replaced, so the shared table stays
    // as it was for other devices.
    procs = *nullDevice->procs;
    procs.makeGlyphCacheDevice = Target::glyphDevice;
    auto* target = static_cast<Device*>(memCalloc(1, sizeof(Device)));
    target->procs = &procs;
    target->format = 0x0123;
    target->classCode = 2;
    Device* f = forwardingDeviceCreate(target);
    EXPECT_EQ(f->format, 0x0123);
    EXPECT_EQ(f->classCode, 2);
    EXPECT_EQ(f->procs->makeGlyphCacheDevice(f, nullptr), target);
    EXPECT_EQ(Target::glyphCalls, 1);
    DeviceBounds b;
    f->procs->getBounds(f, &b); // not forwarded
    EXPECT_EQ(b.x1, 1);
    // The forwarding device goes first because it still refers to the target, which the test
    // allocated and frees itself.
    f->procs->destroy(f, 0);
    memFree(target);
}

// Logs each callback with its client argument as a number, so an entry shows both which procedure
// ran and which argument was in force. The log is static and must be cleared before use.
struct ClientLog {
    static inline std::vector<std::string> calls;
    static void destroy(void* arg, Device*) { calls.push_back("destroy " + std::to_string(std::intptr_t(arg))); }
    static void release(void* arg) { calls.push_back("release " + std::to_string(std::intptr_t(arg))); }
    static void install(void* arg) { calls.push_back("install " + std::to_string(std::intptr_t(arg))); }
};

TEST_F(DeviceKindsTest, ClientCallbacksAreSetAndReadApart)
{
    ClientLog::calls.clear();
    Device* d = nullDeviceCreate();
    DeviceCallbacks mine{ClientLog::destroy, ClientLog::release, ClientLog::install};
    // The second parameter sets, the third and fifth receive. The result points to the callbacks
    // the device now holds.
    DeviceCallbacks* own = d->procs->clientCallbacks(d, &mine, nullptr, reinterpret_cast<void*>(7), nullptr);
    EXPECT_EQ(own->install, ClientLog::install);
    DeviceCallbacks out{};
    void* arg = nullptr;
    // With no callbacks to set, the argument 99 is ignored, and the 7 stored earlier comes back.
    d->procs->clientCallbacks(d, nullptr, &out, reinterpret_cast<void*>(99), &arg); // read only
    EXPECT_EQ(out.release, ClientLog::release);
    EXPECT_EQ(arg, reinterpret_cast<void*>(7));
    d->procs->installNotify(d);
    d->procs->releaseNotify(d);
    // Setting hands back the previous ones and argument.
    DeviceCallbacks other{nullptr, nullptr, nullptr};
    d->procs->clientCallbacks(d, &other, &out, reinterpret_cast<void*>(8), &arg);
    EXPECT_EQ(out.destroy, ClientLog::destroy);
    EXPECT_EQ(arg, reinterpret_cast<void*>(7));
    d->procs->installNotify(d); // no procedure: nothing
    // Puts the logging callbacks back with argument 8, so the destroy entry at the end shows the
    // argument in force at that moment.
    d->procs->clientCallbacks(d, &mine, nullptr, reinterpret_cast<void*>(8), nullptr);
    deviceRetain(d);
    // The device is gone after this line. The log has three entries because the install notice
    // sent while the callbacks were null added none.
    deviceRelease(d); // count back to 0: destroyed
    EXPECT_EQ(ClientLog::calls, (std::vector<std::string>{"install 7", "release 7", "destroy 8"}));
}

struct Emit {
    static inline std::vector<std::int32_t> seen;
    static void proc(int finished, std::int32_t d, std::int32_t copies, void* arg)
    {
        seen = {finished, d, copies, std::int32_t(std::intptr_t(arg))};
    }
};

TEST_F(DeviceKindsTest, TheClientRasterDeviceIsCentredAndEmitsThroughItsProcedure)
{
    // Centring shifts by the integer halves of the size: 5 / 2 = 2 and 4 / 2 = 2. The bounds
    // become -2 to 3 and -2 to 2, and the translation drops from 100, 200 to 98, 198.
    Matrix m{2, 0, 0, -2, 100, 200};
    Device* d = rasterDeviceCreate(&m, 5, 4, 3, Emit::proc, nullptr, reinterpret_cast<void*>(42));
    ASSERT_NE(d, nullptr);
    DeviceBounds b;
    d->procs->getBounds(d, &b);
    EXPECT_EQ(b.x0, -2);
    EXPECT_EQ(b.x1, 3);
    EXPECT_EQ(b.y0, -2);
    EXPECT_EQ(b.y1, 2);
    Matrix got{};
    d->procs->getDefaultMatrix(d, &got);
    EXPECT_EQ(got.a, 2);
    EXPECT_EQ(got.tx, 98);
    EXPECT_EQ(got.ty, 198);
    EXPECT_EQ(d->conversionWord, 3u);
    EXPECT_EQ(d->procs->emitPage(d, 1, 6, 2, 0, 0, 0, 0), 0);
    // The first three numbers pass through emitPage unchanged, and 42 is the argument given when
    // the device was created.
    EXPECT_EQ(Emit::seen, (std::vector<std::int32_t>{1, 6, 2, 42}));
    std::uint8_t value[4];
    float gray = 1.0f;
    d->procs->colourToDeviceValue(d, nullptr, &gray, nullptr, nullptr, nullptr, value);
    EXPECT_EQ(value[3], 255);
    d->procs->destroy(d, 0);
}

TEST_F(DeviceKindsTest, PaintingOnAClientCallbackDeviceRaisesItsProceduresError)
{
    Device* d = clientCallbackDeviceCreate([](Device*, std::intptr_t, std::intptr_t, std::intptr_t) {
        raisePSError(kErrCodeConfigurationError);
    });
    ErrorFrame frame;
    // protect returns true when the call raised an error, and the frame then holds its code.
    // Marking and page output both end in the client's procedure.
    EXPECT_TRUE(frame.protect([&] { d->procs->mark(d, nullptr, nullptr, nullptr); }));
    EXPECT_EQ(frame.code(), kErrCodeConfigurationError);
    ErrorFrame emit;
    EXPECT_TRUE(emit.protect([&] { d->procs->emitPage(d, 1, 0, 1, 0, 0, 0, 0); }));
    EXPECT_EQ(emit.code(), kErrCodeConfigurationError);
    // These slots answer null without running the client's procedure, which would have raised its
    // error here.
    EXPECT_EQ(d->procs->makeGlyphCacheDevice(d, nullptr), nullptr);
    EXPECT_EQ(d->procs->makeFormCacheDevice(d, nullptr), nullptr);
    EXPECT_EQ(d->procs->makePatternCellDevice(d, nullptr, nullptr, nullptr, 0, 0), nullptr);
    d->procs->destroy(d, 0);
    Device* returns = clientCallbackDeviceCreate([](Device*, std::intptr_t, std::intptr_t, std::intptr_t) {});
    // The client's procedure is expected to leave by raising an error. If it simply returns, mark
    // throws instead of carrying on.
    EXPECT_THROW(returns->procs->mark(returns, nullptr, nullptr, nullptr), std::runtime_error);
}

} // namespace
} // namespace deviceTest
