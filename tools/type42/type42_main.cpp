// ttfToType42 FONT.ttf OUT.t42 [FONTNAME]: writes the Type 42 program of a
// TrueType font file (the font name: FONTNAME, else the file's base name).
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/type42/type42File.h"

// Reads the whole font into memory, converts it and writes the result; returns 2 for wrong usage
// and 1 for a failure.
int main(int argc, char** argv)
{
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: ttfToType42 FONT.ttf OUT.t42 [FONTNAME]\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "ttfToType42: cannot read %s\n", argv[1]);
        return 1;
    }
    const std::vector<std::uint8_t> font(std::istreambuf_iterator<char>(in), {});
    std::string name = argc == 4 ? argv[3] : argv[1];
    if (argc < 4) {
        // Without a slash, npos + 1 is 0 and the whole path is kept. "fonts/Foo.Bold.ttf" ends as
        // "Foo.Bold".
        name = name.substr(name.find_last_of('/') + 1);
        name = name.substr(0, name.find_last_of('.'));
    }
    std::string error;
    const std::string program = type42FromTrueType(font, name, &error);
    if (program.empty()) {
        std::fprintf(stderr, "ttfToType42: %s: %s\n", argv[1], error.c_str());
        return 1;
    }
    // Opened only after the conversion succeeded, so a font that is refused leaves an existing
    // output file untouched.
    std::ofstream out(argv[2], std::ios::binary);
    out << program;
    if (!out) {
        std::fprintf(stderr, "ttfToType42: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
