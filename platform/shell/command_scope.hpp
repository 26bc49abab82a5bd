#pragma once
// The scope entries that bind one call's arguments: what the access decision
// hands to the facility that runs the call. Apart from the rest of the shell's
// surface so that the access decision and the scope checks need nothing of
// the window, the web view or the event loop.
#include <nlohmann/json.hpp>

#include <vector>

namespace shell {

using Json = nlohmann::json;

// The scope entries that apply to one call of a scoped facility command:
// those of the command scopes its applying grants name plus the facility's
// global scope.
struct CommandScope {
    std::vector<Json> allow;
    std::vector<Json> deny;
};

}  // namespace shell
