// Building blocks for tests that scan a batch folder: catalog resources in the shape the catalog
// sends them, media fixtures copied under new names, a record of every file's bytes to show that
// a scan lost and overwrote nothing, and fixtures holding a batch folder with its fake catalog.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log_sink.h"
#include "core/models.h"
#include "support/fake_catalog_server.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace tollbeck {
class Vorirero;
}

namespace tollbeck::testing {

// An item set (template 8) with a title, as one JSON resource.
std::string folder_resource_json(std::int64_t item_set_id, std::string_view title);
// A place item (template 4) with its place item text and the item sets it belongs to.
std::string place_resource_json(std::int64_t place_id, std::string_view place_item,
                                const std::vector<std::int64_t>& item_set_ids);

// Copies tests/data/media/<fixture> to `dest`, creating the folders on the way. A JPEG gets a
// comment segment naming `dest` after its start marker, so that no two copies have the same
// content (the scan would flag the later one as a copy of the first).
void copy_media_fixture(std::string_view fixture, const std::filesystem::path& dest);

// Every regular file under `root`, by the bytes it holds, counted: equal before and after a scan
// when no file was lost or overwritten, whatever the renames.
std::map<std::string, int> file_contents(const std::filesystem::path& root);

// The names of the entries directly in `folder`, sorted.
std::vector<std::string> entry_names(const std::filesystem::path& folder);

// A batch "QRB260430-Elm Street" made in `parent` as a scan leaves it: its database names one
// folder (item set 300) holding one TIFF, screened and hashed as it is on disk; `ready` decides
// whether folder and file are ready, and so whether the batch may be exported.
std::filesystem::path make_screened_batch(const std::filesystem::path& parent, bool ready);

// A batch folder "QRB260430-Test" holding an empty `media` folder, in a temporary folder of its
// own, and a fake catalog on loopback to validate it against.
class BatchFolderTest : public ::testing::Test {
protected:
    BatchFolderTest();

    // Adds one resource (folder_resource_json, place_resource_json) to the fake catalog.
    void serve(const std::string& resource);
    // The media folder of that name in the batch.
    [[nodiscard]] std::filesystem::path media(const std::string& folder) const;
    // Runs `tollbeck-batch BATCH args...` against the fake catalog.
    ProgramResult batch(std::vector<std::string> args) const;

    TempDir tmp_;
    FakeCatalogServer server_;
    std::filesystem::path batch_ = tmp_ / "QRB260430-Test";
};

// A BatchFolderTest scanned in this process: while the test runs the catalog address points at
// the fake catalog, and the facade's log lines are kept.
class ScannedBatchTest : public BatchFolderTest {
protected:
    using Line = std::pair<std::string, std::string>;  // message, level

    ScannedBatchTest();
    ~ScannedBatchTest() override;

    // A log sink that appends every line to lines_ and then hands it to on_line_, when set.
    [[nodiscard]] LogSink keep_lines();
    // Opens the batch through v_ the first time, then scans the whole batch; lines_ holds the
    // lines of this call only.
    Vorirero& scan();
    // The row of the file now named `name` in the folder of the item set, as the database has it.
    [[nodiscard]] std::optional<MediaWithDoc> row(std::int64_t item_set_id,
                                                  const std::string& name) const;

    std::vector<Line> lines_;
    std::function<void(std::string_view)> on_line_;
    std::unique_ptr<Vorirero> v_;
};

}  // namespace tollbeck::testing
