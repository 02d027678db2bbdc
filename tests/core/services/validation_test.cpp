/*
 * Tests the service that checks folder (item set) IDs and place IDs against a catalog and keeps
 * valid answers in the batch database. Each fixture test wires a Session to a fake catalog served
 * on loopback, a fresh SQLite batch database in a temporary directory, and a log sink that records
 * (message, level) pairs. Tests can then count the requests the server saw, read cache and
 * working-table rows, and compare exact log lines. Free tests cover the failure-note wording and
 * the facade, which must forward place validation to the same service.
 */
#include "core/services/validation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/catalog/validator.h"
#include "core/db/batch_db.h"
#include "core/facade/vorirero.h"
#include "core/services/session.h"
#include "support/fake_catalog_server.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using tollbeck::BatchDB;
using tollbeck::Place;
using tollbeck::PlaceProps;
using tollbeck::QUARNValidator;
using tollbeck::Session;
using tollbeck::ValidationService;
using tollbeck::testing::FakeCatalogServer;
using tollbeck::testing::TempDir;

using LogLine = std::pair<std::string, std::string>;
using FolderAnswer = std::pair<std::optional<std::string>, bool>;
using PlaceAnswer = std::pair<std::string, std::string>;

// Unreachable statuses are matched by this prefix only, because the text after the dash comes from
// the transport's own error and varies.
const std::string UNREACHABLE = "ERROR: API unreachable — ";
// Status for a place answered from the place cache or the working table without a request.
const std::string CACHED = "Valid QUARN place (cached)";

// rfind with start position 0 can only match at index 0, so the result is 0 exactly when text
// begins with prefix; "abc" with "ab" gives 0, "xab" gives npos.
bool starts_with(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

// What place_196223.json describes.
PlaceProps elm_street() {
    // These values must equal what the service stores for place 196223, field for field, since
    // tests compare whole PlaceProps.
    PlaceProps p;
    p.place_item = "112 Elm Street";
    p.place_name = "Smith House";
    p.place_type = "House";
    p.house_num = "112";
    p.street_name = "Elm Street";
    p.street_sort = "Elm";
    p.neighborhood = "Quarry Hill, Petit Qu\u00e9bec";
    p.vmt_dist = "3";
    p.item_set_ids = "12, 34";
    p.lat = 44.19712;
    p.lon = -72.50268;
    return p;
}

// Aggregate initialisation fills PlaceProps by position, so this order must follow the field order
// of PlaceProps; swapping two string fields would still compile and only fail at comparison.
PlaceProps props_of(const Place& place) {
    return {place.place_item,   place.place_name,  place.place_type,   place.house_num,
            place.street_name,  place.street_sort, place.neighborhood, place.vmt_dist,
            place.item_set_ids, place.lat,         place.lon};
}

// An address where nothing listens: bound once, then released, so connecting is refused at once.
std::string unreachable_url() {
    tollbeck::fake_catalog::FakeCatalog probe;
    return "http://127.0.0.1:" + std::to_string(probe.bind_loopback()) + "/api";
}

class ValidationTest : public ::testing::Test {
protected:
    ValidationTest() {
        // Every fixture test starts online against the fake server, with a two-second time-out per
        // request.
        session.set_validator(std::make_unique<QUARNValidator>(server.base_url(), 2s));
        auto opened = std::make_unique<BatchDB>(dir / "batch_db.sqlite");
        // Tables are created before the database is handed to the session, so the first lookup
        // finds the caches and the working table in place.
        opened->create_all_tables();
        session.set_db(std::move(opened));
    }

    // Dereferences without a check, so it is only usable while the session holds an open database.
    BatchDB& db() { return *session.db(); }
    // Counts every request the fake catalog has recorded since the last clear_requests, so within
    // a test the count accumulates across lookups.
    std::size_t asked() { return server.catalog().requests().size(); }
    // Only the client changes; the database, its caches and its working table stay as they were.
    void go_offline() {
        session.set_validator(std::make_unique<QUARNValidator>(unreachable_url(), 2s));
    }

    // Members are built in declaration order and destroyed in reverse, so the directory exists
    // before the session uses its path and outlives everything that writes into it.
    TempDir dir;
    // Declared before the session so that the client's connections close first.
    FakeCatalogServer server{"place_196223.json", "place_no_marker.json", "folder_300.json",
                             "folder_no_title.json"};
    // Declared before the session, whose callback appends here, so the vector is built first and
    // destroyed after the session.
    std::vector<LogLine> lines;
    Session session{dir.path(), [this](std::string_view message, std::string_view level) {
                        lines.emplace_back(message, level);
                    }};
    // Holds a reference to the session, so it must come after it and is destroyed before it.
    ValidationService validation{session};
};

// The second call passes index 9, but the answer still comes from the cache and no request is
// made.
TEST_F(ValidationTest, FolderIsAskedOnceThenAnsweredFromTheCache) {
    struct Case {
        std::int64_t item_set_id;
        std::string title;
    };
    // A folder without a title in the catalog is still valid, and cached under "Undefined".
    for (const Case& c : {Case{300, "Smith House"}, Case{301, "Undefined"}}) {
        SCOPED_TRACE(c.item_set_id);
        // Requests and log lines are reset per case so the counts and the exact log compare only
        // this folder.
        server.catalog().clear_requests();
        lines.clear();

        EXPECT_EQ(validation.resolve_folder_name(c.item_set_id, 5), FolderAnswer(c.title, true));
        EXPECT_EQ(asked(), 1u);
        const auto row = db().get_folder_cache(c.item_set_id);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->get_text("quarn_folder_name"), c.title);
        EXPECT_EQ(row->get_int("folder_index"), 5);
        EXPECT_EQ(row->get_text("status"), "valid");
        // Only the presence of a fetch date is checked, since its value depends on the clock.
        EXPECT_TRUE(row->get_text("fetched_date"));

        EXPECT_EQ(validation.resolve_folder_name(c.item_set_id, 9), FolderAnswer(c.title, true));
        EXPECT_EQ(asked(), 1u);
        EXPECT_EQ(lines,
                  (std::vector<LogLine>{{"  Validated folder: " + c.title, "info"},
                                        {"  Validated folder (cached): " + c.title, "info"}}));
    }
}

// Rows whose status is not "valid" count as a miss: both IDs are asked, giving two requests, and
// the rows are overwritten with the fresh values, including folder index 4 instead of 2.
TEST_F(ValidationTest, CacheRowsThatAreNotValidAreAskedAgain) {
    db().upsert_folder_cache(300, "Old name", 2, "stale");
    PlaceProps old_place;
    old_place.place_item = "1 Old Road";
    db().upsert_place_cache(196223, old_place, "stale");

    EXPECT_EQ(validation.resolve_folder_name(300, 4), FolderAnswer("Smith House", true));
    EXPECT_EQ(validation.ensure_place(196223), PlaceAnswer("Valid QUARN place", "112 Elm Street"));
    EXPECT_EQ(asked(), 2u);

    const auto folder_row = db().get_folder_cache(300);
    ASSERT_TRUE(folder_row);
    EXPECT_EQ(folder_row->get_text("quarn_folder_name"), "Smith House");
    EXPECT_EQ(folder_row->get_int("folder_index"), 4);
    EXPECT_EQ(folder_row->get_text("status"), "valid");
    const auto place_row = db().get_place_cache(196223);
    ASSERT_TRUE(place_row);
    EXPECT_EQ(place_row->get_text("place_item"), "112 Elm Street");
    EXPECT_EQ(place_row->get_text("status"), "valid");
}

TEST_F(ValidationTest, FailuresAreNotCachedAndAskedAgain) {
    // Neither failure is cached, so each pass sends both requests again: two after the first pass,
    // four after the second.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        EXPECT_EQ(validation.resolve_folder_name(999, 1), FolderAnswer(std::nullopt, false));
        EXPECT_EQ(validation.ensure_place(999999), PlaceAnswer("Not found: place ID 999999", ""));
        EXPECT_EQ(asked(), 2u * static_cast<unsigned>(attempt));
    }
    EXPECT_EQ(lines.back(), LogLine("  Folder ID 999: Not found: item set ID 999", "warning"));
    EXPECT_FALSE(db().get_folder_cache(999));
    EXPECT_FALSE(db().get_place_cache(999999));
    EXPECT_FALSE(db().get_place(999999));

    // A catalog that errs is asked again once it has recovered, without a purge.
    server.catalog().fail_with_status(300, 500);
    server.catalog().fail_with_status(196223, 503);
    EXPECT_EQ(validation.resolve_folder_name(300, 1), FolderAnswer(std::nullopt, false));
    EXPECT_EQ(validation.ensure_place(196223), PlaceAnswer("ERROR: HTTP 503", ""));
    EXPECT_FALSE(db().get_folder_cache(300));
    EXPECT_FALSE(db().get_place(196223));

    // With the faults gone and nothing cached, both lookups go to the catalog again and now
    // succeed.
    server.catalog().clear_faults();
    EXPECT_EQ(validation.resolve_folder_name(300, 1), FolderAnswer("Smith House", true));
    EXPECT_EQ(validation.ensure_place(196223), PlaceAnswer("Valid QUARN place", "112 Elm Street"));
}

TEST_F(ValidationTest, OfflineFallsBackOnTheCachesAndTheWorkingTable) {
    // These three online lookups fill the folder cache and the place cache before the working
    // tables are emptied.
    ASSERT_EQ(validation.resolve_folder_name(300, 1).second, true);
    ASSERT_EQ(validation.ensure_place(196223).first, "Valid QUARN place");
    ASSERT_EQ(validation.ensure_place(196224).first, "Valid QUARN place");
    db().clear_working_tables();  // as a new scan does
    go_offline();
    lines.clear();

    // Answered from the folder cache while the client cannot connect.
    EXPECT_EQ(validation.resolve_folder_name(300, 1), FolderAnswer("Smith House", true));
    EXPECT_EQ(validation.ensure_place(196223), PlaceAnswer(CACHED, "112 Elm Street"));
    // The cache hit registers the place for the rest of the scan, with every property.
    const auto place = db().get_place(196223);
    ASSERT_TRUE(place);
    EXPECT_EQ(props_of(*place), elm_street());
    EXPECT_EQ(place->ready, true);
    EXPECT_EQ(place->notes, "");

    const auto [folder_title, name_ready] = validation.resolve_folder_name(301, 2);
    EXPECT_EQ(folder_title, std::nullopt);
    EXPECT_FALSE(name_ready);
    // The first line is the folder's cached info line; the place cache hit adds no line, so the
    // second line is the warning for folder 301, which was never cached.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(starts_with(lines[1].first, "  Folder ID 301: " + UNREACHABLE)) << lines[1].first;
    EXPECT_EQ(lines[1].second, "warning");

    // Without the caches the working table still answers for the places it holds.
    db().clear_caches();
    EXPECT_EQ(validation.ensure_place(196223), PlaceAnswer(CACHED, "112 Elm Street"));
    const auto [status, place_item] = validation.ensure_place(196224);
    EXPECT_TRUE(starts_with(status, UNREACHABLE)) << status;
    EXPECT_EQ(place_item, "");
    EXPECT_EQ(tollbeck::place_failure_note(196224, status),
              "Place ID 196224 could not be verified (Omeka unreachable).");
    // A failed lookup writes no working row.
    EXPECT_FALSE(db().get_place(196224));
}

TEST_F(ValidationTest, SecondEnsurePlaceMakesNoRequest) {
    EXPECT_EQ(validation.ensure_place(196223), PlaceAnswer("Valid QUARN place", "112 Elm Street"));
    EXPECT_EQ(validation.ensure_place(196223), PlaceAnswer(CACHED, "112 Elm Street"));
    EXPECT_EQ(asked(), 1u);

    const auto place = db().get_place(196223);
    ASSERT_TRUE(place);
    EXPECT_EQ(props_of(*place), elm_street());
    EXPECT_EQ(place->ready, true);
    const auto row = db().get_place_cache(196223);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->get_text("item_set_ids"), "12, 34");
    // Exact equality holds because the value is stored and read back as the same double.
    EXPECT_EQ(row->get_real("lon"), -72.50268);

    // A place without a place item is valid and answers with an empty one.
    EXPECT_EQ(validation.ensure_place(196224), PlaceAnswer("Valid QUARN place", ""));
    EXPECT_EQ(validation.ensure_place(196224), PlaceAnswer(CACHED, ""));
    EXPECT_EQ(asked(), 2u);
    // Successful place lookups and place cache hits write nothing to the log.
    EXPECT_TRUE(lines.empty());
}

TEST_F(ValidationTest, PlaceWithoutPropertiesFailsWithItsOwnNoteAndWritesNoRows) {
    // The catalog holds the place, but not one value of it.
    server.catalog().send_body(
        555, R"([{"@type":"o:Item","o:id":555,"o:resource_template":{"o:id":4}}])");
    const std::string status = "No properties: place ID 555 has no properties in the catalog";
    for (int attempt = 1; attempt <= 2; ++attempt) {
        EXPECT_EQ(validation.ensure_place(555), PlaceAnswer(status, ""));
        // The request count equals the attempt number: the failure is not cached, so each attempt
        // asks again.
        EXPECT_EQ(asked(), static_cast<unsigned>(attempt));
    }
    EXPECT_EQ(tollbeck::place_failure_note(555, status),
              "Place ID 555 has no properties in Omeka.");
    EXPECT_FALSE(db().get_place(555));
    EXPECT_FALSE(db().get_place_cache(555));
}

// A silent catalog costs one time-out per scan: later lookups of the scan, folders and places
// alike, answer at once with its failure, and the log says so once. Outside a scan, and in the
// next scan, the catalog is asked again.
TEST_F(ValidationTest, WithinAScanAHostThatDidNotAnswerIsNotAskedAgain) {
    // The 200 ms time-out is far below the 5 s delay, so the first lookup of place 196223 times
    // out.
    session.set_validator(std::make_unique<QUARNValidator>(server.base_url(), 200ms));
    server.catalog().delay(196223, 5s);
    const auto warnings = [this] {
        return std::count_if(lines.begin(), lines.end(),
                             [](const LogLine& l) { return l.second == "warning"; });
    };

    // From here until end_scan, the first time-out marks the catalog as not answering for the rest
    // of the scan.
    validation.begin_scan();
    const PlaceAnswer first = validation.ensure_place(196223);
    EXPECT_TRUE(starts_with(first.first, UNREACHABLE)) << first.first;
    // Lookups never sent say so, rather than repeat a time-out they never had.
    const PlaceAnswer not_asked(
        UNREACHABLE + "not asked: the catalog did not answer earlier in this scan", "");
    EXPECT_EQ(validation.ensure_place(196223), not_asked);
    EXPECT_EQ(validation.ensure_place(196224), not_asked);  // another place on the same host
    // The folder is not sent either; it fails with its own warning.
    EXPECT_EQ(validation.resolve_folder_name(300, 1), FolderAnswer(std::nullopt, false));
    EXPECT_EQ(asked(), 1u);
    // Two warnings: the outage is reported once, and the folder lookup warns once.
    EXPECT_EQ(warnings(), 2);  // the outage once, the folder's own warning once
    EXPECT_THAT(lines.front().first, ::testing::HasSubstr("remaining lookups of this scan"));
    validation.end_scan();

    server.catalog().clear_faults();
    // Outside a scan the catalog is asked again (second request), and a new scan asks it again
    // (third request).
    EXPECT_EQ(validation.ensure_place(196224).first, "Valid QUARN place");
    validation.begin_scan();
    EXPECT_EQ(validation.resolve_folder_name(300, 1), FolderAnswer("Smith House", true));
    validation.end_scan();
    EXPECT_EQ(asked(), 3u);
}

// An error status is an answer: it says nothing of the next lookup, which is still asked.
TEST_F(ValidationTest, AnErrorStatusIsNotAnOutage) {
    // An HTTP error status is an answer from the catalog, so it does not stop the next lookup in
    // the scan from being sent.
    server.catalog().fail_with_status(196223, 503);
    validation.begin_scan();
    EXPECT_EQ(validation.ensure_place(196223), PlaceAnswer("ERROR: HTTP 503", ""));
    EXPECT_EQ(validation.ensure_place(196224).first, "Valid QUARN place");
    validation.end_scan();
    EXPECT_EQ(asked(), 2u);
}

TEST_F(ValidationTest, PlaceAssociatedWithFolder) {
    struct Case {
        std::optional<std::string> item_set_ids;
        std::int64_t item_set_id;
        bool associated;
    };
    // The folder IDs are split on commas with spaces trimmed and compared as whole numbers, so
    // 1234 matches neither 12 nor 34. Lists that are empty, blank or missing count as associated,
    // and "12,,34," does not match 4.
    const std::vector<Case> cases{
        {" 12 ,  34 ", 34, true}, {" 12 ,  34 ", 12, true},
        {" 12 ,  34 ", 3, false}, {" 12 ,  34 ", 1234, false},
        {"12,,34,", 4, false},    {std::nullopt, 3, true},  // a place that lists no folders
        {"  ", 3, true},
    };
    // Pre-increment gives each case a fresh row, starting at 1001.
    std::int64_t place_id = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item_set_ids.value_or("(none)") + " / " + std::to_string(c.item_set_id));
        PlaceProps props;
        props.item_set_ids = c.item_set_ids;
        db().upsert_place(++place_id, props);
        EXPECT_EQ(validation.place_associated_with_folder(place_id, c.item_set_id), c.associated);
    }
    // A place with no working row counts as associated.
    EXPECT_TRUE(validation.place_associated_with_folder(424242, 3));  // no working row

    // The lookup stores the catalog's list "12, 34" in the working row, which the next two checks
    // read.
    ASSERT_EQ(validation.ensure_place(196223).first, "Valid QUARN place");
    EXPECT_TRUE(validation.place_associated_with_folder(196223, 34));
    EXPECT_FALSE(validation.place_associated_with_folder(196223, 3));
}

TEST_F(ValidationTest, WithNoBatchOpenThePlaceIsAskedEveryTime) {
    // With no database there is no cache or working table, so each lookup below asks the catalog
    // and association defaults to true.
    session.close_db();
    for (int attempt = 1; attempt <= 2; ++attempt) {
        EXPECT_EQ(validation.ensure_place(196223),
                  PlaceAnswer("Valid QUARN place", "112 Elm Street"));
        EXPECT_EQ(asked(), static_cast<unsigned>(attempt));
    }
    EXPECT_EQ(validation.ensure_place(999999), PlaceAnswer("Not found: place ID 999999", ""));
    EXPECT_TRUE(validation.place_associated_with_folder(196223, 3));
    EXPECT_EQ(validation.resolve_folder_name(300, 1), FolderAnswer("Smith House", true));

    // Without a catalog client the catalog counts as unreachable.
    session.set_validator(nullptr);
    const auto [status, place_item] = validation.ensure_place(196223);
    EXPECT_TRUE(starts_with(status, UNREACHABLE)) << status;
    EXPECT_EQ(place_item, "");
}

TEST(PlaceFailureNoteTest, WrongIdentifierOrCatalogUnreachable) {
    const std::string wrong = "Place ID 42 does not exist in Omeka.";
    const std::string unverified = "Place ID 42 could not be verified (Omeka unreachable).";
    // Only a "Not found" status yields the does-not-exist note; every other status, including the
    // empty one, yields the could-not-be-verified note.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"Not found: place ID 42", wrong},
        {"ERROR: API unreachable — Failed to connect", unverified},
        {"ERROR: HTTP 503", unverified},
        {"ERROR: the Omeka-S-Total-Results header is not a whole number: 'x'", unverified},
        {"", unverified},
    };
    for (const auto& [status, note] : cases) {
        EXPECT_EQ(tollbeck::place_failure_note(42, status), note) << status;
    }
}

// The catalog client the facade builds reads its address from the environment at construction.
class CatalogUrlOverride {
public:
    explicit CatalogUrlOverride(const std::string& url) {
        // A value that was set is saved so the destructor can restore it; when none was set, the
        // destructor removes the variable.
        if (const char* saved = std::getenv(tollbeck::CATALOG_API_URL_ENV)) previous_ = saved;
        ::setenv(tollbeck::CATALOG_API_URL_ENV, url.c_str(), 1);
    }
    ~CatalogUrlOverride() {
        if (previous_) {
            ::setenv(tollbeck::CATALOG_API_URL_ENV, previous_->c_str(), 1);
        } else {
            ::unsetenv(tollbeck::CATALOG_API_URL_ENV);
        }
    }
    // Copying is deleted so two objects can never both restore the variable.
    CatalogUrlOverride(const CatalogUrlOverride&) = delete;
    CatalogUrlOverride& operator=(const CatalogUrlOverride&) = delete;

private:
    // Empty means the variable was unset before the override.
    std::optional<std::string> previous_;
};

TEST(VorireroValidatePlaceTest, ForwardsToThePlaceValidation) {
    FakeCatalogServer server{"place_196223.json"};
    TempDir dir;
    // The batch directory and its media subfolder exist before the facade is built.
    const std::filesystem::path batch = dir / "QRB260430-Test";
    std::filesystem::create_directories(batch / "media");

    std::optional<tollbeck::Vorirero> facade;
    {
        // The override lives only for construction; the facade's client keeps the address it read,
        // so restoring the variable afterwards does not affect it.
        const CatalogUrlOverride url(server.base_url());
        facade.emplace(batch, nullptr);
    }
    // Before load_or_initialize no batch is open, so this asks the catalog and caches nothing.
    EXPECT_EQ(facade->validate_place(196223), PlaceAnswer("Valid QUARN place", "112 Elm Street"));
    facade->load_or_initialize();
    ASSERT_TRUE(facade->is_open());
    // Once the batch is open, the first lookup still asks (second request) and the next is
    // answered from the cache.
    EXPECT_EQ(facade->validate_place(196223), PlaceAnswer("Valid QUARN place", "112 Elm Street"));
    EXPECT_EQ(facade->validate_place(196223), PlaceAnswer(CACHED, "112 Elm Street"));
    EXPECT_EQ(server.catalog().requests().size(), 2u);
    facade->close();
}

}  // namespace
