// Writes the crafted files of the hostile-input benchmark into a folder (see
// hostile_input_bench.sh): the files the tests of the readers' bounds make, and one more.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "support/hostile_files.h"

int main(int argc, char** argv) {
    constexpr const char* USAGE =
        "usage: write_hostile_inputs FOLDER\n"
        "Writes the crafted files of the hostile-input benchmark into FOLDER (made if missing).\n";
    // An option is never taken for the folder: "--help" would otherwise become one.
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    if (argc != 2 || std::string_view(argv[1]).starts_with('-')) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    auto files = tollbeck::testing::hostile_files();
    // Too slow for the tests (MuPDF takes seconds over it), so measured here only.
    files.push_back({"object-8000000.pdf", tollbeck::testing::pdf_numbering_object(8'000'000),
                     "PDF without cross-references numbering an object 8,000,000"});
    for (const auto& file : files) {
        std::ofstream(folder / file.name, std::ios::binary) << file.bytes;
        std::printf("%-24s %6zu bytes  %s\n", file.name.c_str(), file.bytes.size(),
                    file.what.c_str());
    }
    return 0;
}
