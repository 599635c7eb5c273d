// The filter harness for the DCT filters: images made up for the tests,
// JPEG files made of them by cjpeg and decoded by djpeg as the peers our
// samples are compared with, and the DCT error's message as errorinfo
// records it.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "filterFixture.h"
#include "interp/exec/engine.h"
#include "interp/exec/scanner.h"
#include "interp/objects/objectStack.h"
#include "interp/objects/polymorphic.h"
#include "interp/streams/dctCodec.h"

struct Image {
    int width = 0, height = 0, components = 1;
    std::string samples; // rows top to bottom, components side by side
    int at(int x, int y, int c) const { return std::uint8_t(samples[std::size_t((y * width + x) * components + c)]); }
};

// Smooth shading with edges and a little noise, like a photograph.
inline Image makeImage(int width, int height, int components, unsigned seed = 1)
{
    Image im{width, height, components, std::string()};
    im.samples.resize(std::size_t(width * height * components));
    unsigned state = seed;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < components; ++c) {
                state = state * 1103515245u + 12345u;
                double v = 128 + 80 * std::sin((x + 7 * c) * 0.11) * std::cos((y - 5 * c) * 0.07)
                    + 30 * ((x / 13 + y / 11 + c) % 3 - 1) + double((state >> 16) % 9) - 4;
                im.samples[std::size_t((y * width + x) * components + c)] = char(std::clamp(int(v), 0, 255));
            }
    return im;
}

inline std::string pnmOf(const Image& im)
{
    std::ostringstream out;
    out << (im.components == 1 ? "P5" : "P6") << "\n" << im.width << " " << im.height << "\n255\n";
    return out.str() + im.samples;
}

inline Image imageOfPnm(const std::string& pnm)
{
    Image im;
    std::istringstream in(pnm);
    std::string magic;
    int maxval = 0;
    in >> magic >> im.width >> im.height >> maxval;
    in.get();
    im.components = magic == "P5" ? 1 : 3;
    im.samples = pnm.substr(std::size_t(in.tellg()));
    return im;
}

class TempFile {
public:
    TempFile()
    {
        char name[] = "/tmp/dct_testXXXXXX";
        int fd = mkstemp(name);
        if (fd >= 0)
            close(fd);
        path_ = name;
    }
    ~TempFile() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }
    void write(const std::string& bytes) const { std::ofstream(path_, std::ios::binary) << bytes; }
    std::string read() const
    {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::string path_;
};

// Runs a peer tool with a file as its input; what it writes.
inline std::string runTool(const std::string& command, const std::string& input)
{
    TempFile in, out;
    in.write(input);
    std::string line = command + " " + in.path() + " > " + out.path();
    if (std::system(line.c_str()) != 0)
        return std::string();
    return out.read();
}

inline std::string cjpeg(const Image& im, const std::string& options)
{
    return runTool("cjpeg " + options, pnmOf(im));
}

// The peer's samples: integer inverse transform, upsampling by replication.
inline Image djpeg(const std::string& jpeg)
{
    return imageOfPnm(runTool("djpeg -dct int -nosmooth -pnm", jpeg));
}

struct SampleDifference {
    int largest = 0;
    double mean = 0;
};

inline SampleDifference compareSamples(const std::string& a, const std::string& b)
{
    SampleDifference d;
    if (a.size() != b.size() || a.empty()) {
        d.largest = 1000;
        return d;
    }
    double total = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        int e = std::abs(int(std::uint8_t(a[i])) - int(std::uint8_t(b[i])));
        d.largest = std::max(d.largest, e);
        total += e;
    }
    d.mean = total / double(a.size());
    return d;
}

class DctHarness : public FilterHarness {
protected:
    void SetUp() override
    {
        FilterHarness::SetUp();
        defineOperator("put", putOp);
        defineOperator("<<", opStackPushMark);
        defineOperator(">>", dictMarkToDictOp);
        defineOperator("[", opStackPushMark);
        defineOperator("]", arrayFromMarkOp);
        ErrorRecordHooks hooks;
        engineErrorHooksFill(hooks);
        hooks.errorDictFound = [] { return true; };
        // Only a filter's message (the stream type and the text) is kept:
        // the ioerror a failed read or close raises after it records none.
        hooks.errorInfoStore = [](const PSObject& k, const PSObject& v) {
            if (objectType(k) != kTypeString)
                return;
            infoKey() = textOf(k);
            infoValue() = objectType(v) == kTypeString ? textOf(v) : render(v);
        };
        errorRecordHooksSet(hooks);
        infoKey().clear();
        infoValue().clear();
    }

public:
    // The stream type and message of the last error recorded.
    static std::string& infoKey()
    {
        static std::string kept;
        return kept;
    }
    static std::string& infoValue()
    {
        static std::string kept;
        return kept;
    }

    Decoded dctDecode(const std::string& jpeg, const std::string& dict = "")
    {
        infoValue().clear();
        return decode(jpeg, dict + " /DCTDecode filter");
    }

    // The message a decode of the data ends with ("" when it succeeds).
    std::string decodeMessage(const std::string& jpeg, const std::string& dict = "")
    {
        Decoded d = dctDecode(jpeg, dict);
        if (!d.raised.empty())
            return d.raised;
        return d.error ? infoValue() : std::string();
    }
};

// A JPEG file's marker segments: (code, offset of its length field).
inline std::vector<std::pair<int, std::size_t>> segmentsOf(const std::string& jpeg)
{
    std::vector<std::pair<int, std::size_t>> out;
    std::size_t i = 0;
    while (i + 1 < jpeg.size()) {
        if (std::uint8_t(jpeg[i]) != 0xFF) {
            ++i;
            continue;
        }
        int code = std::uint8_t(jpeg[i + 1]);
        if (code == 0 || code == 0xFF || (code >= 0xD0 && code <= 0xD7)) {
            i += code == 0xFF ? 1 : 2;
            continue;
        }
        out.emplace_back(code, i + 2);
        if (code == 0xD8 || code == 0xD9) {
            i += 2;
            continue;
        }
        std::size_t length = (std::size_t(std::uint8_t(jpeg[i + 2])) << 8) | std::uint8_t(jpeg[i + 3]);
        if (code == 0xDA) {
            i += 2 + length;
            continue; // the entropy-coded data follows
        }
        i += 2 + length;
    }
    return out;
}

inline std::size_t segmentAt(const std::string& jpeg, int code)
{
    for (auto [c, at] : segmentsOf(jpeg))
        if (c == code)
            return at;
    return std::string::npos;
}
