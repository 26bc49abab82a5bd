// Argument extraction as native commands see it, and the manifest's version
// parsing.
#include <gtest/gtest.h>

#include "shell/app.hpp"

namespace {

// When `ok` is false, `expected` holds the whole rejection text rather than a value.
struct ArgCase {
    const char* payload;
    const char* expected;  // value, or the whole rejection text
    bool ok;
};

// Each rejection names the key, the command and a reason; integers and floats appear with their
// value, while null, sequences and maps appear by kind only.
TEST(StringArg, ValuesAndRejectionsNameKeyCommandAndReason) {
    const ArgCase cases[] = {
        {R"({"archivePath": "/tmp/a.zip", "other": 1})", "/tmp/a.zip", true},
        {R"({})",
         "invalid args `archivePath` for command `extract_zip`: command extract_zip missing required key archivePath",
         false},
        {R"({"archivePath": 5})",
         "invalid args `archivePath` for command `extract_zip`: invalid type: integer `5`, expected a string", false},
        {R"({"archivePath": true})",
         "invalid args `archivePath` for command `extract_zip`: invalid type: boolean `true`, expected a string",
         false},
        {R"({"archivePath": null})",
         "invalid args `archivePath` for command `extract_zip`: invalid type: null, expected a string", false},
        {R"({"archivePath": ["a"]})",
         "invalid args `archivePath` for command `extract_zip`: invalid type: sequence, expected a string", false},
        {R"({"archivePath": {"a": 1}})",
         "invalid args `archivePath` for command `extract_zip`: invalid type: map, expected a string", false},
        {R"({"archivePath": 1.5})",
         "invalid args `archivePath` for command `extract_zip`: invalid type: floating point `1.5`, expected a string",
         false},
    };
    for (const auto& c : cases) {
        shell::Invocation invocation{
            .command = "extract_zip", .payload = shell::Json::parse(c.payload), .resolver = shell::Resolver(nullptr)};
        auto value = invocation.string_arg("archivePath");
        ASSERT_EQ(value.has_value(), c.ok) << c.payload;
        // Compares the value on success and the error text on failure.
        EXPECT_EQ(c.ok ? *value : value.error(), c.expected) << c.payload;
    }
}

TEST(SemVer, ParsesReleaseAndRejectsMalformed) {
    auto v = shell::parse_semver("2.0.2");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->major, 2u);
    EXPECT_EQ(v->minor, 0u);
    EXPECT_EQ(v->patch, 2u);
    EXPECT_TRUE(v->pre.empty() && v->build.empty());
    // Pre-release and build parts survive a parse followed by to_string unchanged.
    EXPECT_EQ(shell::parse_semver("1.2.3-beta.1+exp")->to_string(), "1.2.3-beta.1+exp");
    // Refused: fewer than three parts, a trailing dot, a leading zero, an empty pre-release, a
    // non-numeric part, a fourth part and leading whitespace.
    for (const char* bad : {"", "2", "2.0", "2.0.", "02.0.1", "2.0.2-", "2.x.1", "2.0.2.4", " 2.0.2"})
        EXPECT_FALSE(shell::parse_semver(bad)) << bad;
}

}  // namespace
