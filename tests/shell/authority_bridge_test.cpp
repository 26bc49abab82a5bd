// The access decision as a page of the application meets it, on both roads.
#include <gtest/gtest.h>

#include "page_harness.hpp"
#include "shell/app.hpp"

namespace {

using shell::Json;

// The launcher's own chmod entry, as the table hands it to the facility.
const Json kChmod = Json::parse(
    R"({"args": ["+x", {"beneath": "$APPDATA"}], "cmd": "/bin/chmod", "name": "chmod", "sidecar": false})");

// A page of the application's own, in the window "main", sends facility
// commands; a stand-in "shell" facility answers with the scope it was given.
class AuthorityBridgeDeathTest : public testing::TestWithParam<bool> {};

TEST_P(AuthorityBridgeDeathTest, ThePageMeetsTheDecisionsOfTheTable) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    page_harness::Places places = page_harness::prepare_places();
    shell::Facility stand_in = *shell::make_facility("shell");
    auto answer = [](shell::App&, shell::Invocation& invocation) {
        invocation.resolver.resolve(Json(invocation.scope.allow));
    };
    stand_in.commands.emplace("execute", answer);
    stand_in.commands.emplace("open", answer);
    page_harness::PageOptions options{.facilities = std::vector{std::move(stand_in)}, .page_lane = GetParam()};
    EXPECT_EXIT(page_harness::run_page_in_child(places, R"(
r.results = [
  await call("plugin:shell|execute", {program: "chmod"}),
  await call("plugin:shell|open", {path: "https://example.test/"}),
  await call("plugin:os|platform", {}),
  await call("plugin:shell|kill", {}),
];
)",
                                                std::move(options)),
                testing::ExitedWithCode(0), "");

    Json r = page_harness::read_report(places);
    ASSERT_TRUE(r.is_object()) << "the page did not report";
    ASSERT_FALSE(r.contains("thrown")) << r["thrown"];
    EXPECT_EQ(r["results"][0], Json::array({"ok", Json::array({kChmod})}));
    r["results"].erase(0);
    EXPECT_EQ(r["results"], Json::parse(R"([
        ["err", "Command plugin:shell|open not allowed by ACL"],
        ["err", "Command plugin:os|platform not allowed by ACL"],
        ["err", "Command plugin:shell|kill not allowed by ACL"]])"));
}

// Both roads meet the same decisions.
INSTANTIATE_TEST_SUITE_P(Roads, AuthorityBridgeDeathTest, testing::Values(true, false),
                         [](const auto& info) { return info.param ? "PageLane" : "BridgeScheme"; });

}  // namespace
