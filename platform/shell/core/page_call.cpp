// A page call from its arrival to its answer, the same for both roads (the
// bridge scheme and the page lane) and every kind of command: its turn, its
// decoding (large arguments holding the heavy permit), the access decision,
// the command, and the freeing of its arguments.
#include <malloc.h>

#include "shell/core/core.hpp"
#include "shell/logic/authority.hpp"
#include "shell/logic/outside_json.hpp"

namespace shell {

namespace {

// Decides on and runs a call from the page at `page_url`. Off the main
// thread its command does its work right here; the main thread hands it on.
void dispatch(const std::shared_ptr<AppCore>& core, Invocation& invocation, const std::string& page_url) {
    invocation.work_here = !core->on_main_thread();
    const std::string& name = invocation.command;
    const bool local = is_app_page_url(page_url);
    // The access decision comes first; it lets native commands from the
    // application's own pages through without a grant. A manifest without an
    // authority allows no facility command at all.
    if (const auto& authority = core->manifest.authority) {
        // One webview per window: both carry the window's label.
        Caller caller{.window_label = invocation.webview_label,
                      .webview_label = invocation.webview_label,
                      .local = local,
                      .page_url = page_url};
        auto decided = decide_access(*authority, name, caller);
        if (!decided) return invocation.resolver.reject(decided.error());
        invocation.scope = std::move(*decided);
    } else if (name != kChannelDataCommand && (name.starts_with("plugin:") || !local)) {
        return invocation.resolver.reject(not_allowed_text(name));
    }

    if (name.starts_with("plugin:")) {
        auto bar = name.find('|');
        std::string facility_name = name.substr(7, bar == std::string::npos ? std::string::npos : bar - 7);
        std::string command = bar == std::string::npos ? std::string() : name.substr(bar + 1);
        const Facility* facility = core->find_facility(facility_name);
        auto handler = facility ? facility->commands.find(command) : decltype(facility->commands.end()){};
        if (!facility || handler == facility->commands.end())
            return invocation.resolver.reject("Command " + name + " not found");
        App app(core);
        handler->second.handler(app, invocation);
        return;
    }
    if (!core->invoke_handler || !core->invoke_handler(invocation))
        invocation.resolver.reject("Command " + name + " not found");
}

}  // namespace

CommandRoute route_of(const AppCore& core, std::string_view command) {
    constexpr std::string_view prefix = "plugin:";
    if (!command.starts_with(prefix)) return {};
    command.remove_prefix(prefix.size());
    auto bar = command.find('|');
    if (bar == std::string_view::npos) return {};
    const Facility* facility = core.find_facility(command.substr(0, bar));
    if (!facility) return {};
    auto entry = facility->commands.find(command.substr(bar + 1));
    if (entry == facility->commands.end()) return {};
    return {.runs = entry->second.runs, .weight = entry->second.weight};
}

std::string arguments_too_large_text() {
    return "the command's arguments are too large: more than " + std::to_string(kMaxArgumentsSize) + " bytes of JSON";
}

std::expected<void, std::string> decode_call(EncodedCall call, Invocation& invocation) {
    invocation.command = std::move(call.command);
    for (auto& [name, value] : call.headers) invocation.headers[ascii_lower(std::move(name))] = std::move(value);
    if (!call.raw && call.body.size() > kMaxArgumentsSize) return std::unexpected(arguments_too_large_text());
    if (call.raw) {
        invocation.raw_body = std::move(call.body);
    } else if (!call.body.empty()) {
        auto payload = parse_outside_json(call.body);
        if (!payload)
            return std::unexpected(payload.error() == JsonRefusal::TooDeep
                                       ? "the command's arguments are " + too_deep_text()
                                       : std::string("the command's arguments are not valid JSON"));
        invocation.payload = std::move(*payload);
    }
    return {};
}

struct PageCall::State {
    std::shared_ptr<AppCore> core;
    Invocation invocation;
    std::string page_url;  // the page's address as the call arrived
    CommandRoute route;
    bool by_lane = false;
    bool large_arguments = false;  // decoded holding the heavy permit
};

namespace {

using State = PageCall::State;
using CallState = std::shared_ptr<State>;

// The text that refuses a call, if anything does; a decoding that throws
// (out of memory) refuses it with the failed task's text.
std::optional<std::string> decode(EncodedCall call, Invocation& invocation) {
    std::expected<void, std::string> decoded;
    if (auto failure = runtime::run_here([&] { decoded = decode_call(std::move(call), invocation); }))
        return failure->text;
    if (!decoded) return decoded.error();
    return std::nullopt;
}

// Frees a call's decoded arguments. glibc keeps large blocks freed by a
// thread in that thread's heap once it has raised its mmap threshold (as the
// first such free does), so a burst of large calls would leave the launcher
// at its peak; what is free goes back to the system now. It costs well under
// a millisecond, beside a second to decode 16 MiB of arguments.
void free_arguments(Invocation& invocation) {
    invocation.payload = Json();
    malloc_trim(0);
}

// Answers a decoded call where its command runs: refuses it, or decides on
// it and runs it. Its turn ends once it is answered. A call with large
// arguments then frees them, on the blocking pool (16 MiB of them take about
// a second to free, which would hold the window), before it gives the permit
// back; a heavy command's work is over once it is answered.
void answer(CallState call, std::optional<std::string> refusal, CallOrder::TurnEnd end, runtime::HeavyPermit permit) {
    const bool on_main = call->route.runs == Runs::OnMainThread;
    if (on_main && !call->core->on_main_thread()) {
        auto core = call->core;
        // Refused only once the loop is gone, when the process ends; the
        // call, its turn and its permit go then, and the call is rejected.
        (void)post_to_main(core, [call = std::move(call), refusal = std::move(refusal), end = std::move(end),
                                  permit = std::move(permit)]() mutable {
            answer(std::move(call), std::move(refusal), std::move(end), std::move(permit));
        });
        return;
    }
    Invocation& invocation = call->invocation;
    if (refusal) {
        invocation.resolver.reject(*refusal);
    } else {
        if (call->by_lane) call->core->page_lane_calls.fetch_add(1, std::memory_order_relaxed);
        dispatch(call->core, invocation, call->page_url);
    }
    end.end();
    if (!call->large_arguments) return;
    if (!on_main) return free_arguments(invocation);
    runtime::spawn_blocking(
        [call = std::move(call), permit = std::move(permit)]() mutable { free_arguments(call->invocation); });
}

// Runs `work` in `turn`, or here and now for a call without one; work that
// throws (out of memory) drops its call, whose resolver then rejects it.
void in_turn(CallOrder::Turn turn, CallOrder::Work work) {
    if (turn) return turn.fill(std::move(work));
    (void)runtime::run_here([&] { work(CallOrder::TurnEnd()); });
}

}  // namespace

PageCall::PageCall(const std::shared_ptr<AppCore>& core, const std::shared_ptr<WindowCalls>& window,
                   std::string_view command, Invocation invocation, bool by_lane) {
    auto state = std::make_shared<State>(State{
        .core = core, .invocation = std::move(invocation), .route = route_of(*core, command), .by_lane = by_lane});
    if (window) {
        state->page_url = window->address.get();
        if (state->route.runs == Runs::OnMainThread) turn_ = window->main_order->take();
        if (state->route.runs == Runs::InPageOrder) turn_ = window->page_order->take();
    }
    state_ = std::move(state);
}

void PageCall::reject(const std::string& text) && {
    state_->invocation.resolver.reject(text);
    state_.reset();
    turn_.fill(nullptr);
}

void PageCall::go_on_with(EncodedCall encoded) && {
    CallState call = std::move(state_);
    call->large_arguments = !encoded.raw && encoded.body.size() > kDecodeInPlaceLimit;
    if (!call->large_arguments && call->route.weight == Weight::Light) {
        auto refusal = decode(std::move(encoded), call->invocation);
        return in_turn(std::move(turn_),
                       [call = std::move(call), refusal = std::move(refusal)](CallOrder::TurnEnd end) mutable {
                           answer(std::move(call), std::move(refusal), std::move(end), {});
                       });
    }
    in_turn(std::move(turn_), [call = std::move(call), encoded = std::move(encoded)](CallOrder::TurnEnd end) mutable {
        runtime::spawn_heavy([call = std::move(call), encoded = std::move(encoded),
                              end = std::move(end)](runtime::HeavyPermit permit) mutable {
            auto refusal = decode(std::move(encoded), call->invocation);
            answer(std::move(call), std::move(refusal), std::move(end), std::move(permit));
        });
    });
}

}  // namespace shell
