// The activation record's line: what the writer produces and what each
// received line gives.
#include <gtest/gtest.h>

#include "single-window/models.hpp"

namespace single_window {
namespace {

// Keys come in a fixed order (processName, pid, argv, cwd) with no spaces between tokens.
TEST(PayloadWriter, WritesCompactObjectInFieldOrderWithMinimalEscapes) {
    const ActivationPayload launch{"Tovrel Halvet", 412, {"tovrel-halvet"}, "/tmp"};
    EXPECT_EQ(encode_activation_payload(launch),
              R"({"processName":"Tovrel Halvet","pid":412,"argv":["tovrel-halvet"],"cwd":"/tmp"})");

    // An empty argv is written as [] and an absent cwd as null, so every key is always present in
    // the output.
    const ActivationPayload bare{"a", 0, {}, std::nullopt};
    EXPECT_EQ(encode_activation_payload(bare), R"({"processName":"a","pid":0,"argv":[],"cwd":null})");

    // Quotation mark, backslash, line feed, U+001F, slash, U+007F, é.
    const ActivationPayload tricky{"\"\\\n\x1f/\x7f\xC3\xA9", 4294967295u, {std::string("\0\x0b", 2)}, ""};
    EXPECT_EQ(encode_activation_payload(tricky),
              "{\"processName\":\"\\\"\\\\\\n\\u001f/\x7f\xC3\xA9\",\"pid\":4294967295,"
              "\"argv\":[\"\\u0000\\u000b\"],\"cwd\":\"\"}");

    // A processName that is not UTF-8 makes the writer return an error with a message instead of a
    // line.
    const auto refused = encode_activation_payload({"\xFF", 1, {}, std::nullopt});
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().empty());
}

TEST(PayloadReader, ReceivedLinesAndWhatTheyGive) {
    using P = ActivationPayload;
    // The accepted rows show the following. Key order is free, and unknown keys may repeat and
    // hold any value. Spaces between tokens are fine, and a four-element array is read by
    // position. cwd is optional, and a trailing newline or CRLF is dropped. Escapes in keys are
    // decoded before matching, and a surrogate pair becomes one four-byte character. The refused
    // rows show that known keys must appear exactly once and in exact case, and that types are
    // strict. pid must be plain unsigned decimal within 32 bits, without a leading zero, sign,
    // fraction or exponent.
    const std::pair<std::string, std::optional<P>> cases[] = {
        // Accepted.
        {R"({"processName":"Tovrel Halvet","pid":412,"argv":["tovrel-halvet"],"cwd":"/tmp"})"
         "\n",
         P{"Tovrel Halvet", 412, {"tovrel-halvet"}, "/tmp"}},
        {R"({"processName":"a","pid":412,"argv":[],"cwd":null})", P{"a", 412, {}, std::nullopt}},
        {R"({"pid":412,"argv":[],"processName":"a"})", P{"a", 412, {}, std::nullopt}},
        {R"({"processName":"a","pid":412,"argv":[],"x":[{"y":[true,null]}],"x":0})", P{"a", 412, {}, std::nullopt}},
        {R"({"processName" : "a" , "pid" : 412 , "argv" : [ ] })", P{"a", 412, {}, std::nullopt}},
        {R"(["a",412,["b"],null])", P{"a", 412, {"b"}, std::nullopt}},
        {"  \xC2\xA0"
         R"({"processName":"a","pid":0,"argv":[]})"
         "\r\n",
         P{"a", 0, {}, std::nullopt}},
        {R"({"processName":"a","pid":4294967295,"argv":[]})", P{"a", 4294967295u, {}, std::nullopt}},
        {R"({"proc\u0065ssName":"a","pid":1,"argv":[]})", P{"a", 1, {}, std::nullopt}},
        {R"({"processName":"\t\u0000\ud83d\ude00\/","pid":1,"argv":[]})",
         P{std::string("\t\0\xF0\x9F\x98\x80/", 7), 1, {}, std::nullopt}},
        {R"({"processName":"a","pid":1,"argv":[],"x":"\udc00 \ud800"})", P{"a", 1, {}, std::nullopt}},
        {R"({"processName":"a","pid":1,"argv":[],"cwd":""})", P{"a", 1, {}, ""}},
        // Refused: shape.
        {R"(["a",412,["b"]])", std::nullopt},
        {R"(["a",412,["b"],null,0])", std::nullopt},
        {R"({"processName":"a","pid":412})", std::nullopt},
        {"{}", std::nullopt},
        {"", std::nullopt},
        {" \n", std::nullopt},
        {"412", std::nullopt},
        {R"({"processName":"a","pid":412,"argv":[],"cwd":null,"cwd":null})", std::nullopt},
        {R"({"processName":"a","processName":"a","pid":412,"argv":[]})", std::nullopt},
        {R"({"ProcessName":"a","pid":412,"argv":[]})", std::nullopt},
        // Refused: types.
        {R"({"processName":null,"pid":412,"argv":[]})", std::nullopt},
        {R"({"processName":"a","pid":412,"argv":["b",null]})", std::nullopt},
        {R"({"processName":"a","pid":412,"argv":"b"})", std::nullopt},
        {R"({"processName":"a","pid":412,"argv":[],"cwd":5})", std::nullopt},
        // Refused: pid spelling and range.
        {R"({"processName":"a","pid":4294967296,"argv":[]})", std::nullopt},
        {R"({"processName":"a","pid":-1,"argv":[]})", std::nullopt},
        {R"({"processName":"a","pid":-0,"argv":[]})", std::nullopt},
        {R"({"processName":"a","pid":0412,"argv":[]})", std::nullopt},
        {R"({"processName":"a","pid":412.0,"argv":[]})", std::nullopt},
        {R"({"processName":"a","pid":4.12e2,"argv":[]})", std::nullopt},
        {R"({"processName":"a","pid":"412","argv":[]})", std::nullopt},
        // Refused: JSON syntax, strictly.
        {R"({"processName":"a","pid":412,"argv":[],})", std::nullopt},
        {R"({"processName":"a","pid":412,"argv":[]} {"processName":"a","pid":412,"argv":[]})", std::nullopt},
        {"\xEF\xBB\xBF"
         R"({"processName":"a","pid":1,"argv":[]})",
         std::nullopt},
        {"{\"processName\":\xC2\xA0\"a\",\"pid\":1,\"argv\":[]}", std::nullopt},
        {"{\"processName\":\"a\tb\",\"pid\":1,\"argv\":[]}", std::nullopt},
        {R"({"processName":"\ud800","pid":1,"argv":[]})", std::nullopt},
        {R"({"processName":"\udc00","pid":1,"argv":[]})", std::nullopt},
        {R"({"processName":"\x","pid":1,"argv":[]})", std::nullopt},
        {R"({"processName":"a","pid":1,"argv":[],"x":[1,]})", std::nullopt},
        {R"({"processName":"a","pid":1,"argv":[],"x":TRUE})", std::nullopt},
        {R"({"processName":"a","pid":1,"argv":[],"x":NaN})", std::nullopt},
        {"{\"processName\":\"\xFF\",\"pid\":1,\"argv\":[]}", std::nullopt},
    };
    // The line is streamed into the failure message, so a failing row shows which input it was.
    for (const auto& [line, expected] : cases) EXPECT_EQ(decode_activation_payload(line), expected) << line;
}

TEST(PayloadReader, SkipsArbitrarilyDeepMembersWithoutExhaustingTheStack) {
    const std::size_t depth = 200000;
    // 200000 nested arrays would exhaust a stack if each level cost a call frame, so the skipping
    // of unknown members must handle depth without recursion.
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    EXPECT_TRUE(decode_activation_payload(R"({"processName":"a","pid":1,"argv":[],"x":)" + deep + "}"));
    // One extra closing bracket is refused, so the skipping still checks that brackets balance.
    EXPECT_FALSE(decode_activation_payload(R"({"processName":"a","pid":1,"argv":[],"x":)" + deep + "]}"));
}

TEST(PayloadLine, WrittenRecordsReadBackEqual) {
    const ActivationPayload records[] = {
        {"Tovrel Halvet", 412, {"tovrel-halvet", "--flag", ""}, "/home/user"},
        {"", 0, {}, std::nullopt},
        {std::string("\0\x01\"\\\xE2\x80\xA8\xF0\x9F\x98\x80", 11), 4294967295u, {"\n", "\r\n"}, ""},
    };
    for (const auto& record : records) {
        const auto text = encode_activation_payload(record);
        ASSERT_TRUE(text);
        // Line feeds inside strings are escaped, so a written record never contains a raw newline
        // and fits on one line.
        EXPECT_EQ(text->find('\n'), std::string::npos);
        EXPECT_EQ(decode_activation_payload(*text), record);
        // The same text with the newline that ends it on the wire reads back equal as well.
        EXPECT_EQ(decode_activation_payload(*text + "\n"), record);
    }
}

}  // namespace
}  // namespace single_window
