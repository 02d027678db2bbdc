/*
 * Builds what batch-scanning tests need: catalog resources as JSON strings in the shape the
 * catalog serves, media copies whose bytes differ by destination, a batch database written as a
 * scan would leave it, and content-count and sorted-name snapshots of folders. It also supplies
 * the fixture helpers that run the batch program, or an in-process facade, against the fake
 * catalog. The fixtures keep the fake server, the batch path and the facade as members, so scan()
 * and row() work on the same facade across calls.
 */
#include "support/batch_fixtures.h"

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/catalog/validator.h"
#include "core/db/batch_db.h"
#include "core/facade/vorirero.h"
#include "core/file_hash.h"

namespace tollbeck::testing {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

json literal(std::string_view text) {
    // One-element array of a public literal, the form every text property takes in these
    // resources.
    return json::array({{{"type", "literal"}, {"is_public", true}, {"@value", text}}});
}

}  // namespace

std::string folder_resource_json(std::int64_t item_set_id, std::string_view title) {
    const json resource = {{"@type", "o:ItemSet"},
                           {"o:id", item_set_id},
                           {"o:resource_template", {{"o:id", 8}}},
                           {"o:title", title},
                           {"dcterms:title", literal(title)}};
    // o:title and dcterms:title carry the same text, so a reader of either field finds the title.
    return resource.dump();
}

std::string place_resource_json(std::int64_t place_id, std::string_view place_item,
                                const std::vector<std::int64_t>& item_set_ids) {
    json sets = json::array();
    // Each id becomes an object of its own under o:item_set, so a place can belong to several
    // folders; an empty list gives an empty array.
    for (const std::int64_t id : item_set_ids) sets.push_back({{"o:id", id}});
    const json resource = {
        {"@type", "o:Item"},     {"o:id", place_id},   {"o:resource_template", {{"o:id", 4}}},
        {"o:title", place_item}, {"o:item_set", sets}, {"quarn:placeItem", literal(place_item)}};
    return resource.dump();
}

void copy_media_fixture(std::string_view fixture, const fs::path& dest) {
    fs::create_directories(dest.parent_path());
    // Fixtures are looked up by name under the media folder of the test data, and `fixture` may
    // include subfolders.
    const fs::path source = test_data_dir() / "media" / std::string(fixture);
    std::string bytes = read_file(source);
    // A scan flags a second file of the same content as a copy of the first; each JPEG copied
    // here is a capture of its own, so it carries a comment naming its place, which decoders
    // skip.
    if (bytes.starts_with("\xFF\xD8\xFF")) {
        const std::string text = "test copy: " + dest.string();
        // A JPEG segment length counts its own two length bytes plus the text, so a 20-byte text
        // gives 22, written high byte first.
        const std::size_t length = text.size() + 2;
        std::string segment = "\xFF\xFE";
        segment += static_cast<char>((length >> 8) & 0xFF);
        segment += static_cast<char>(length & 0xFF);
        // Inserted at offset 2, straight after the start marker, so the comment precedes every
        // other segment.
        bytes.insert(2, segment + text);
    }
    write_file(dest, bytes);
}

fs::path make_screened_batch(const fs::path& parent, bool ready) {
    const fs::path batch = parent / "QRB260430-Elm Street";
    const fs::path scan = batch / "media" / "F1-elm-OF300" / "scan.tif";
    fs::create_directories(scan.parent_path());
    fs::create_directories(batch / "catalog");
    // The export reads the master for the checksum manifest.
    write_file(scan, "a scan");
    BatchDB db(batch / "catalog" / "batch_db.sqlite");
    db.create_all_tables();
    db.upsert_batch("QRB260430", "Elm Street", batch.string(), "2026-04-30");
    db.upsert_folder(300, "Elm Street Files", "F1-elm-OF300", "F1", true, ready);
    db.insert_media({.item_set_id = 300,
                     .filename = "scan.tif",
                     .filepath = "media/F1-elm-OF300/scan.tif",
                     .capture_date = "2026-04-01",
                     .ready = ready});
    // Size, mtime and hash come from the file just written, so the cache row describes the file
    // exactly as it is on disk.
    const FileStamp stamp = *file_stamp(scan);
    db.upsert_file_cache("media/F1-elm-OF300/scan.tif", stamp.size_bytes, stamp.mtime_ns, true, {},
                         *sha256_file(scan));
    // Runs after the folder and media rows exist, so the batch's readiness follows `ready`.
    db.recalculate_batch_ready();
    // Closed before returning, so this fixture holds no handle on the database the test opens
    // next.
    db.close();
    return batch;
}

std::map<std::string, int> file_contents(const fs::path& root) {
    std::map<std::string, int> contents;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        // Keys are file contents, not paths, so renames leave the map unchanged. Two files with
        // the same bytes count 2 under one key.
        if (entry.is_regular_file()) ++contents[read_file(entry.path())];
    }
    return contents;
}

std::vector<std::string> entry_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // Sorted because directory_iterator yields entries in no fixed order.
    std::sort(names.begin(), names.end());
    return names;
}

BatchFolderTest::BatchFolderTest() { fs::create_directories(batch_ / "media"); }

void BatchFolderTest::serve(const std::string& resource) {
    server_.catalog().add_json(resource, "test");
}

fs::path BatchFolderTest::media(const std::string& folder) const {
    return batch_ / "media" / folder;
}

ProgramResult BatchFolderTest::batch(std::vector<std::string> args) const {
    // The batch path goes first and the caller's arguments follow. The catalog address reaches the
    // child only through its environment.
    args.insert(args.begin(), batch_.string());
    return run_program("tollbeck-batch", args, {{"TOLLBECK_CATALOG_API_URL", server_.base_url()}});
}

// Set for the whole process, overwriting any earlier value, and removed in the destructor, so a
// facade built during the test reads the fake catalog's address.
ScannedBatchTest::ScannedBatchTest() {
    ::setenv(CATALOG_API_URL_ENV, server_.base_url().c_str(), 1);
}

ScannedBatchTest::~ScannedBatchTest() { ::unsetenv(CATALOG_API_URL_ENV); }

LogSink ScannedBatchTest::keep_lines() {
    // Captures this, so the sink must not outlive the fixture. Message and level are copied
    // because the views need not outlive the call.
    return [this](std::string_view message, std::string_view level) {
        lines_.emplace_back(std::string(message), std::string(level));
        if (on_line_) on_line_(message);
    };
}

Vorirero& ScannedBatchTest::scan() {
    // Cleared before anything is logged, so on the first call lines_ also holds the lines from
    // opening the batch.
    lines_.clear();
    // v_ is made and opened once; every later call scans again with the same facade.
    if (!v_) {
        v_ = std::make_unique<Vorirero>(batch_, keep_lines());
        v_->load_or_initialize();
    }
    v_->scan_batch();
    return *v_;
}

std::optional<MediaWithDoc> ScannedBatchTest::row(std::int64_t item_set_id,
                                                  const std::string& name) const {
    // Searches the folder's rows by their current filename and returns nullopt when none matches.
    // v_ is dereferenced, so scan() must have run first.
    for (const MediaWithDoc& m : v_->get_media_for_folder(item_set_id)) {
        if (m.filename == name) return m;
    }
    return std::nullopt;
}

}  // namespace tollbeck::testing
