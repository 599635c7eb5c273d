// vmImageBuild SOURCE.ps [SOURCE.ps ...] OUTPUT: builds the interpreter's
// initial VM image from the PostScript sources, run in the order given.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/kernel.h"
#include "tools/vmimage/vmWorld.h"

// Joins the sources into one text, starts the kernel on a virtual clock and passes the text to
// vmImageBuild, which writes into OUTPUT.part. That file is renamed to OUTPUT only after both the
// build and the close succeeded, so a failed build leaves an earlier OUTPUT untouched.
int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: vmImageBuild SOURCE.ps [SOURCE.ps ...] OUTPUT\n");
        return 2;
    }
    const char* output = argv[argc - 1];
    std::stringstream text;
    for (int i = 1; i < argc - 1; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "vmImageBuild: cannot read %s\n", argv[i]);
            return 1;
        }
        // The newline keeps the last token or comment of one source from running into the start of
        // the next.
        text << in.rdbuf() << '\n';
    }
    kernelInit(ClockMode::Virtual, "tBuild", 100);
    kernelSetFatalHook([](TaskId, const std::string& reason) {
        std::fprintf(stderr, "vmImageBuild: fatal error: %s\n", reason.c_str());
        std::_Exit(1);
    });
    std::string partial = std::string(output) + ".part";
    std::FILE* out = std::fopen(partial.c_str(), "wb");
    if (!out) {
        std::fprintf(stderr, "vmImageBuild: cannot create %s\n", partial.c_str());
        return 1;
    }
    std::string why;
    bool ok = vmImageBuild(text.str(), kVMImageFullLevel, out, &why);
    vmCoreRelease();
    // The close stands first so that it runs even after a failed build; its result counts because
    // buffered bytes may be written only here.
    ok = std::fclose(out) == 0 && ok;
    if (!ok || std::rename(partial.c_str(), output) != 0) {
        std::fprintf(stderr, "vmImageBuild: %s\n", why.empty() ? "cannot write the image" : why.c_str());
        std::remove(partial.c_str());
        return 1;
    }
    return 0;
}
