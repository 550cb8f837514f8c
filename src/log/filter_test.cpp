/*
 * Checks how a filter text turns into directives, an optional message pattern and warnings, and
 * how a directive table then judges records. The parsing tests hand whole texts to parse_filter
 * and compare the parts of its result. The table tests insert directives by hand, so matching is
 * tested apart from parsing.
 */
#include "log/filter.hpp"

#include <gtest/gtest.h>

namespace tovrel::log {
namespace {

using Directives = std::vector<Directive>;

TEST(ParseFilter, Directives) {
    struct Case {
        const char* text;
        Directives want;
        std::size_t warnings = 0;
    };
    const Case cases[] = {
        {"", {}},
        {"info", {{std::nullopt, LevelFilter::Info}}},
        {"WaRn", {{std::nullopt, LevelFilter::Warn}}},
        // Level names in capitals, each letter of them from A on.
        {"x=TRACE,WARN", {{"x", LevelFilter::Trace}, {std::nullopt, LevelFilter::Warn}}},
        {"y=DEBUG,z=ERROR,INFO",
         {{"y", LevelFilter::Debug}, {"z", LevelFilter::Error}, {std::nullopt, LevelFilter::Info}}},
        {"tovrel", {{"tovrel", LevelFilter::Trace}}},
        {"a=debug, b = OFF ,,c=",
         {{"a", LevelFilter::Debug}, {"b ", LevelFilter::Off}, {"c", LevelFilter::Trace}}},
        {"a=info,a=error", {{"a", LevelFilter::Error}}},
        {"warn,error", {{std::nullopt, LevelFilter::Error}}},
        {"\xe3\x80\x80x=trace\xc2\xa0", {{"x", LevelFilter::Trace}}},  // Unicode white space trimmed
        {"x=1", {}, 1},
        // A value read from a file with CRLF line ends: the carriage return is white space.
        {"x=warn\r", {{"x", LevelFilter::Warn}}},
        {"x=\rwarn,\rinfo", {{"x", LevelFilter::Warn}, {std::nullopt, LevelFilter::Info}}},
    };
    for (const Case& c : cases) {
        const FilterText parsed = parse_filter(c.text);
        // The order of the directives counts here. A repeated target keeps its last level:
        // "a=info,a=error" leaves one entry, a at Error.
        EXPECT_EQ(parsed.directives.directives(), c.want) << c.text;
        EXPECT_EQ(parsed.warnings.size(), c.warnings) << c.text;
    }
}

TEST(ParseFilter, PatternAndWarnings) {
    const FilterText plain = parse_filter("a/b c");
    EXPECT_EQ(plain.pattern, "b c");
    EXPECT_TRUE(plain.warnings.empty());

    // A slash with nothing after it gives an empty pattern, which is distinct from the missing
    // pattern of a text without a slash.
    EXPECT_EQ(parse_filter("/").pattern, "");
    EXPECT_EQ(parse_filter("a").pattern, std::nullopt);

    // A second slash voids the whole text, so even the well-formed a=info is dropped.
    const FilterText slashes = parse_filter("a=info/b/c");
    EXPECT_TRUE(slashes.directives.directives().empty());
    EXPECT_EQ(slashes.pattern, std::nullopt);
    EXPECT_EQ(
        slashes.warnings,
        std::vector<std::string>{"warning: invalid logging spec 'a=info/b/c', ignoring it (too many '/'s)"});

    // A bad item costs only itself: ok still gets Trace. A bad level is quoted trimmed, an item
    // with two equals signs whole.
    const FilterText bad = parse_filter("x= loud ,y=z=w,ok");
    EXPECT_EQ(bad.warnings, (std::vector<std::string>{"warning: invalid logging spec 'loud', ignoring it",
                                                      "warning: invalid logging spec 'y=z=w', ignoring it"}));
    EXPECT_EQ(bad.directives.directives(), (Directives{{"ok", LevelFilter::Trace}}));
}

TEST(DirectiveTable, LongestPrefixDecides) {
    DirectiveTable table;
    table.insert({std::nullopt, LevelFilter::Error});
    table.insert({"tov", LevelFilter::Off});
    table.insert({"tovrel", LevelFilter::Info});
    table.insert({"tovrel::x", LevelFilter::Trace});
    EXPECT_TRUE(table.enabled(Level::Info, "tovrel"));
    EXPECT_FALSE(table.enabled(Level::Debug, "tovrel"));
    EXPECT_TRUE(table.enabled(Level::Trace, "tovrel::x::y"));
    // "tovx" starts with "tov" but not with "tovrel", so Off decides and the nameless Error
    // directive has no say.
    EXPECT_FALSE(table.enabled(Level::Error, "tovx"));
    EXPECT_TRUE(table.enabled(Level::Error, "other"));
    EXPECT_FALSE(table.enabled(Level::Warn, "other"));
    EXPECT_EQ(table.max_level(), LevelFilter::Trace);
}

TEST(DirectiveTable, NoMatchingDirectiveDrops) {
    DirectiveTable table;
    table.insert({"abc", LevelFilter::Trace});
    // The directive's name must be a prefix of the target, not the other way round.
    EXPECT_FALSE(table.enabled(Level::Error, "ab"));
    EXPECT_EQ(DirectiveTable{}.max_level(), LevelFilter::Off);
}

}  // namespace
}  // namespace tovrel::log
