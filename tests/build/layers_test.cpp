// The build's layer check, run on the real sources and on a small tree that crosses the layers
// in each way it guards against.
#include <gtest/gtest.h>

#include <string>

#include "support/run_program.h"

namespace tollbeck::testing {
namespace {

ProgramResult check_layers(const std::string& root) {
    return run_program(
        TOLLBECK_CMAKE_COMMAND,
        {"-DROOT=" + root, "-P", std::string(TOLLBECK_SOURCE_DIR) + "/cmake/CheckLayers.cmake"});
}

TEST(Layers, TheSourcesKeepToTheirLayers) {
    const ProgramResult result = check_layers(std::string(TOLLBECK_SOURCE_DIR) + "/src");
    EXPECT_EQ(result.exit_code, 0) << result.err;
}

TEST(Layers, EveryCrossingIsNamedAndFailsTheCheck) {
    const ProgramResult result =
        check_layers(std::string(TOLLBECK_SOURCE_DIR) + "/tests/build/layers/crossing");
    EXPECT_NE(result.exit_code, 0);
    for (const char* fault : {
             "core/db/calls_a_service.cpp includes \"core/services/scanning.h\": core/db may not "
             "use core/services",
             "core/services/reads_tiff_itself.cpp includes <tiffio.h>: only core/imaging may use "
             "it",
             "core/speaks_qt.h includes <QString>: only gui may use it",
         }) {
        EXPECT_NE(result.err.find(fault), std::string::npos) << fault << "\n" << result.err;
    }
    // The crossing file's allowed include is not reported.
    EXPECT_EQ(result.err.find("core/naming.h"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace tollbeck::testing
