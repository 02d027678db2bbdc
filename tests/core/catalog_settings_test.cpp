// The settings file as the command-line tools read it, and the order in which the built-in
// address, the file, the environment and the command line override one another.
#include "core/catalog/catalog_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace tollbeck {
namespace {

// Sets an environment variable for the life of the guard, then puts the old value back.
class EnvGuard {
public:
    // A null value unsets the variable for the guard's lifetime.
    EnvGuard(const char* name, const char* value) : name_(name) {
        // The old value is copied, because the pointer getenv returns may not stay valid after
        // setenv.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    // Restores the saved value, or unsets the variable if it had none before.
    ~EnvGuard() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    // Copying is deleted: two guards would restore the same variable twice.
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the guard. Every caller here passes a
    // literal or a named constant.
    const char* name_;
    std::optional<std::string> old_;
};

// Unquoted values are trimmed; quotes keep blanks, commas and semicolons. Backslash escapes are
// undone. \x escapes are UTF-16 units written out as UTF-8, and two surrogate units join into one
// four-byte sequence. A doubled @ stands for one @. An unquoted comma (a list) or an @Variant
// value gives nullopt, and an empty value gives an empty text.
TEST(UnescapeSettingsValue, ReadsTheFormsAHandOrQSettingsWrites) {
    const struct {
        const char* raw;
        std::optional<std::string> text;
    } cases[] = {
        {"http://h/api", "http://h/api"},
        {"  http://h/api  ", "http://h/api"},
        {"\"  kept blanks \"", "  kept blanks "},
        {"\"a,b;c=d\"", "a,b;c=d"},
        {"a\\\"b\\\\c", "a\"b\\c"},
        {"tab\\there\\nnext", "tab\there\nnext"},
        {"\\x20ac euro", "\xE2\x82\xAC euro"},
        {"\\xd83d\\xde00", "\xF0\x9F\x98\x80"},  // a character beyond the first plane
        {"caf\xC3\xA9", "caf\xC3\xA9"},          // UTF-8 written as it is
        {"@@at", "@at"},
        {"a,b", std::nullopt},                       // a list, not one text
        {"@Variant(\\0\\0\\0\\x7f)", std::nullopt},  // a value of another type
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unescape_settings_value(c.raw), c.text) << c.raw;
    }
}

// Only keys under [General] are taken. Blanks around '=' and a trailing carriage return are
// dropped, and ';' lines are skipped. A missing file yields an empty map, not an error.
TEST(ReadSettingsFile, TakesTheGeneralGroupOnly) {
    const testing::TempDir dir;
    std::ofstream(dir / "Tollbeck.conf") << "; a comment\n"
                                            "[General]\n"
                                            "catalog_api_url = http://mirror.example/api\n"
                                            "catalog_timeout_seconds=25\r\n"
                                            "[window]\n"
                                            "catalog_api_url=http://elsewhere/api\n"
                                            "state=@ByteArray(\\0\\x1)\n";
    const SettingsValues values = read_settings_file(dir / "Tollbeck.conf");
    EXPECT_EQ(values, (SettingsValues{{"catalog_api_url", "http://mirror.example/api"},
                                      {"catalog_timeout_seconds", "25"}}));
    EXPECT_TRUE(read_settings_file(dir / "missing.conf").empty());
}

// The command-line address beats the environment, which beats the file, which beats the built-in
// address. The timeout comes from the file whatever the environment says.
TEST(ResolveCatalogSettings, FileThenEnvironmentThenCommandLine) {
    const SettingsValues file{{SETTINGS_CATALOG_URL_KEY, "http://file/api"},
                              {SETTINGS_CATALOG_TIMEOUT_KEY, "30"}};
    {
        const EnvGuard env(CATALOG_API_URL_ENV, nullptr);
        // With no file values and the variable unset, the built-in address and default timeout
        // apply.
        const CatalogSettings built_in = resolve_catalog_settings({});
        EXPECT_EQ(built_in.timeout, CATALOG_DEFAULT_TIMEOUT);
        EXPECT_NE(built_in.api_url, "http://file/api");
        EXPECT_EQ(resolve_catalog_settings(file),
                  (CatalogSettings{"http://file/api", std::chrono::seconds(30)}));
        EXPECT_EQ(resolve_catalog_settings(file, "http://option/api").api_url, "http://option/api");
    }
    {
        const EnvGuard env(CATALOG_API_URL_ENV, "http://env/api");
        EXPECT_EQ(resolve_catalog_settings(file).api_url, "http://env/api");
        EXPECT_EQ(resolve_catalog_settings(file).timeout, std::chrono::seconds(30));
        EXPECT_EQ(resolve_catalog_settings(file, "http://option/api").api_url, "http://option/api");
    }
    {
        // An empty variable is treated as unset, so the file's address wins.
        const EnvGuard env(CATALOG_API_URL_ENV, "");  // empty counts as unset
        EXPECT_EQ(resolve_catalog_settings(file).api_url, "http://file/api");
    }
    // A time-out that is not a whole number of seconds in range keeps the default.
    for (const char* bad : {"0", "601", "-5", "ten", "10s", ""}) {
        EXPECT_EQ(resolve_catalog_settings({{SETTINGS_CATALOG_TIMEOUT_KEY, bad}}).timeout,
                  CATALOG_DEFAULT_TIMEOUT)
            << bad;
    }
}

// 0 means one thread per core. Missing, 0, above 256, fractional, wordy or suffixed values all
// give 0; surrounding blanks are trimmed.
TEST(ResolveScreeningThreads, AWholeNumberInRangeElseOnePerCore) {
    const struct {
        std::optional<std::string> value;
        unsigned threads;
    } cases[] = {
        {std::nullopt, 0}, {"4", 4},  {" 2 ", 2}, {"1", 1},   {"256", 256}, {"0", 0},
        {"257", 0},        {"-1", 0}, {"2.5", 0}, {"two", 0}, {"", 0},      {"4x", 0},
    };
    for (const auto& c : cases) {
        SettingsValues values;
        if (c.value) values[SETTINGS_SCREENING_THREADS_KEY] = *c.value;
        EXPECT_EQ(resolve_screening_threads(values), c.threads) << c.value.value_or("(none)");
    }
}

// An absolute XDG_CONFIG_HOME is used. When it is unset or relative, the path falls back to
// HOME/.config.
TEST(SettingsFilePath, FollowsXdgConfigHomeElseHome) {
    {
        const EnvGuard xdg("XDG_CONFIG_HOME", "/srv/config");
        EXPECT_EQ(settings_file_path(), "/srv/config/Tollbeck/Tollbeck.conf");
    }
    // HOME is set for the rest of the test, so both loop cases see the same home.
    const EnvGuard home("HOME", "/home/archivist");
    for (const char* xdg_value : {static_cast<const char*>(nullptr), "relative/config"}) {
        const EnvGuard xdg("XDG_CONFIG_HOME", xdg_value);
        EXPECT_EQ(settings_file_path(), "/home/archivist/.config/Tollbeck/Tollbeck.conf");
    }
}

}  // namespace
}  // namespace tollbeck
