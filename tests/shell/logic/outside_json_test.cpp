// The reader of outside JSON: depth counted over brackets outside strings,
// refused past the bound before a value is built, and invalid texts still
// told apart.
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>

#include "shell/logic/outside_json.hpp"

namespace {

using shell::JsonRefusal;

// `levels` arrays one inside the other around `core`.
std::string arrays(std::size_t levels, const std::string& core = "") {
    return std::string(levels, '[') + core + std::string(levels, ']');
}

// `levels` levels alternating objects and arrays: {"a":[{"a":[ ... ]}]}.
std::string mixed(std::size_t levels) {
    std::string open, close;
    for (std::size_t i = 0; i < levels; ++i) {
        bool object = i % 2 == 0;
        open += object ? R"({"a":)" : "[";
        close.insert(0, object ? "}" : "]");
    }
    if (levels % 2 == 1) open += "1";  // the innermost is an object, whose member needs a value
    return open + close;
}

TEST(OutsideJson, RefusesTextsNestedPastTheBoundAndReadsTheRest) {
    const std::string many_brackets = std::string(600, '[') + std::string(600, '{');
    struct Case {
        const char* name;
        std::string text;
        std::optional<JsonRefusal> refusal;  // none: read
    } cases[] = {
        {"512 arrays", arrays(512), {}},
        {"513 arrays", arrays(513), JsonRefusal::TooDeep},
        {"300,000 arrays", arrays(300'000), JsonRefusal::TooDeep},
        {"512 levels of objects and arrays", mixed(512), {}},
        {"513 levels of objects and arrays", mixed(513), JsonRefusal::TooDeep},
        {"an object of 512 levels under a member", R"({"k":)" + arrays(511) + "}", {}},
        {"brackets inside a string", R"({"k":")" + many_brackets + R"("})", {}},
        {"brackets after an escaped quote, still inside the string", R"(["\")" + many_brackets + R"("])", {}},
        {"brackets after an escaped backslash, outside the string", R"(["\\",)" + arrays(512, R"("\\\"[")") + "]",
         JsonRefusal::TooDeep},
        {"closers inside a string do not lower the count",
         arrays(300, '"' + std::string(300, ']') + "\"," + arrays(213)), JsonRefusal::TooDeep},
        {"nesting past the bound after a shallow start", "[[1],[2]," + arrays(600) + "]", JsonRefusal::TooDeep},
        {"an unclosed text past the bound", std::string(100'000, '['), JsonRefusal::TooDeep},
        {"not JSON", "not json", JsonRefusal::Invalid},
        {"empty", "", JsonRefusal::Invalid},
        {"unclosed", "[1,", JsonRefusal::Invalid},
        {"closers only", "]]]", JsonRefusal::Invalid},
        {"an unterminated string", R"(["[[)", JsonRefusal::Invalid},
        {"trailing text", "[] []", JsonRefusal::Invalid},
    };
    for (const auto& c : cases) {
        auto read = shell::parse_outside_json(c.text);
        if (!c.refusal) {
            ASSERT_TRUE(read) << c.name;
            // What is read can be written out again whole.
            EXPECT_EQ(read->dump(), nlohmann::json::parse(c.text).dump()) << c.name;
        } else {
            ASSERT_FALSE(read) << c.name;
            EXPECT_EQ(read.error(), *c.refusal) << c.name;
        }
    }
}

TEST(OutsideJson, CountsDepthOverBracketsOutsideStrings) {
    EXPECT_EQ(shell::json_depth("1"), 0u);
    EXPECT_EQ(shell::json_depth(R"({"a":[1,{"b":[]}],"c":{}})"), 4u);
    EXPECT_EQ(shell::json_depth(R"(["[{\"[", ["]"]])"), 2u);
    // Counting stops just past the limit, however deep the text goes.
    EXPECT_EQ(shell::json_depth(arrays(300'000), 512), 513u);
    EXPECT_EQ(shell::too_deep_text(), "nested deeper than 512 levels");
}

}  // namespace
