// A page call from its arrival to its answer, the same for both roads (the
// bridge scheme and the page lane) and every kind of command: the decision
// on its arrival, its turn, its decoding (large arguments holding the heavy
// permit), the command inside the call's one catch, and the freeing of its
// arguments.
#include <malloc.h>

#include "shell/core/core.hpp"
#include "shell/logic/authority.hpp"
#include "shell/logic/outside_json.hpp"
#include "shell/logic/pool.hpp"

namespace shell {

std::optional<CommandTarget> find_command(const AppCore& core, std::string_view name) {
    auto parsed = parse_command_name(name);
    if (!parsed) return std::nullopt;
    if (parsed->facility.empty()) {
        if (!core.invoke_handler || (core.native_names && !core.native_names(parsed->name))) return std::nullopt;
        return CommandTarget{};
    }
    const Facility* facility = core.find_facility(parsed->facility);
    if (!facility) return std::nullopt;
    auto entry = facility->commands.find(parsed->name);
    if (entry == facility->commands.end()) return std::nullopt;
    return CommandTarget{.command = &entry->second, .runs = entry->second.runs, .weight = entry->second.weight};
}

std::expected<void, std::string> decode_body(std::string body, bool raw, Invocation& invocation) {
    if (raw) {
        invocation.raw_body = std::move(body);
    } else if (!body.empty()) {
        auto payload = parse_outside_json(body);
        if (!payload)
            return std::unexpected(payload.error() == JsonRefusal::TooDeep
                                       ? "the command's arguments are " + too_deep_text()
                                       : std::string("the command's arguments are not valid JSON"));
        invocation.payload = std::move(*payload);
    }
    return {};
}

namespace {

// Frees a call's decoded arguments. glibc keeps large blocks freed by a
// thread in that thread's heap once it has raised its mmap threshold (as the
// first such free does), so a burst of large calls would leave the launcher
// at its peak; what is free goes back to the system now. It costs well under
// a millisecond, beside a second to decode 16 MiB of arguments.
void free_arguments(Json& payload) noexcept {
    payload = Json();
    malloc_trim(0);
}

}  // namespace

// Large arguments that a main-thread command has been answered with, and
// the permit their decoding took: freed on the blocking pool by a job made
// ahead, since 16 MiB of them take about a second to free, which would
// hold the window, and nothing on the main thread may fail to start it.
struct Leftovers {
    Json payload;
    runtime::HeavyPermit permit;
};
struct FreeLater {
    std::shared_ptr<Leftovers> leftovers = std::make_shared<Leftovers>();
    runtime::PoolJob job{[leftovers = leftovers] {
        free_arguments(leftovers->payload);
        leftovers->permit.give_back();
    }};
};

struct PageCall::State {
    std::shared_ptr<AppCore> core;
    Invocation invocation;
    CommandTarget target;
    bool raw = false;
    bool by_lane = false;
    bool large_arguments = false;           // decoded holding the heavy permit
    std::unique_ptr<FreeLater> free_later;  // for large arguments answered on the main thread
};

namespace {

using State = PageCall::State;
using CallState = std::shared_ptr<State>;

// Why the page at `page_url` may not make the call, or nothing. The access
// decision lets native commands from the application's own pages through
// without a grant; a manifest without an authority allows no facility
// command at all. It fills the call's scope.
std::optional<std::string> access_refusal(const AppCore& core, Invocation& invocation, const std::string& page_url) {
    const std::string& name = invocation.command;
    const bool local = is_app_page_url(page_url);
    if (const auto& authority = core.manifest.authority) {
        // One webview per window: both carry the window's label.
        Caller caller{.window_label = invocation.webview_label,
                      .webview_label = invocation.webview_label,
                      .local = local,
                      .page_url = page_url};
        auto decided = decide_access(*authority, name, caller);
        if (!decided) return decided.error();
        invocation.scope = std::move(*decided);
    } else if (name != kChannelDataCommand && (name.starts_with("plugin:") || !local)) {
        return not_allowed_text(name);
    }
    return std::nullopt;
}

// The command that a call arriving from the page at `page_url` runs, or
// the text that refuses it: a part over its limit, a call the page may not
// make, a command that does not exist.
std::expected<CommandTarget, std::string> decide_on_arrival(const AppCore& core, Invocation& invocation,
                                                            const CallSize& size, const std::string& page_url) {
    if (auto refusal = call_size_refusal(size)) return std::unexpected(std::move(*refusal));
    if (auto refusal = access_refusal(core, invocation, page_url)) return std::unexpected(std::move(*refusal));
    auto target = find_command(core, invocation.command);
    if (!target) return std::unexpected("Command " + invocation.command + " not found");
    return *target;
}

// Rejects a call where nothing may be let out (the call's catch, a turn's
// work): out of memory for the reply, the call is dropped unanswered rather
// than ending the launcher.
void reject_here(Invocation& invocation, const std::string& text) noexcept {
    (void)runtime::run_here([&] { invocation.resolver.reject(text); });
}

// The text that rejects a call whose command threw; called in a catch block.
std::string thrown_text(const std::string& command) noexcept {
    try {
        try {
            throw;
        } catch (const std::exception& error) {
            return "the command " + command + " failed: " + error.what();
        } catch (...) {
            return "the command " + command + " failed";
        }
    } catch (...) {
        return "out of memory";  // short enough to need no memory of its own
    }
}

// Runs the call's command, which answers it now or later. Off the main
// thread its command does its work right here; the main thread hands it on.
// Whatever the handler throws (a shape of arguments it did not expect,
// memory running out) rejects the call, unless the handler answered it
// first, and goes no further.
void run_command(const CallState& call) noexcept {
    Invocation& invocation = call->invocation;
    try {
        invocation.work_here = !call->core->on_main_thread();
        if (call->by_lane) call->core->page_lane_calls.fetch_add(1, std::memory_order_relaxed);
        if (const Command* command = call->target.command) {
            App app(call->core);
            return command->handler(app, invocation);
        }
        if (!call->core->invoke_handler(invocation))
            reject_here(invocation, "Command " + invocation.command + " not found");
    } catch (...) {
        reject_here(invocation, thrown_text(invocation.command));
    }
}

// Answers a decoded call where its command runs: refuses it, or runs its
// command. Its turn ends once the handler has run. A call with large
// arguments then frees them before it gives the permit back (the main
// thread leaves that to the blocking pool); a heavy command's work is over
// once it is answered. Nothing here lets a throw out: whatever fails drops
// the call, whose resolver then rejects it.
void answer(CallState call, std::optional<std::string> refusal, CallOrder::TurnEnd end,
            runtime::HeavyPermit permit) noexcept {
    const bool on_main = call->target.runs == Runs::OnMainThread;
    if (on_main && !call->core->on_main_thread()) {
        auto core = call->core;
        // Refused only once the loop is gone, when the process ends, or out
        // of memory; the call, its turn and its permit go then.
        (void)runtime::run_here([&] {
            (void)post_to_main(core, [call = std::move(call), refusal = std::move(refusal), end = std::move(end),
                                      permit = std::move(permit)]() mutable {
                answer(std::move(call), std::move(refusal), std::move(end), std::move(permit));
            });
        });
        return;
    }
    Invocation& invocation = call->invocation;
    if (refusal) reject_here(invocation, *refusal);
    else run_command(call);
    end.end();
    if (!call->large_arguments) return;
    if (!call->free_later) return free_arguments(invocation.payload);
    FreeLater& later = *call->free_later;
    later.leftovers->payload = std::move(invocation.payload);
    later.leftovers->permit = std::move(permit);
    std::move(later.job).queue();
}

// The text that refuses a call, if anything does; a decoding that throws
// (out of memory) refuses it with the failed task's text.
std::optional<std::string> decode(std::string body, State& call) {
    std::expected<void, std::string> decoded;
    if (auto failure = runtime::run_here([&] { decoded = decode_body(std::move(body), call.raw, call.invocation); }))
        return failure->text;
    if (!decoded) return decoded.error();
    return std::nullopt;
}

// Runs `work` in `turn`, or here and now for a call without one; work that
// throws (out of memory) drops its call, whose resolver then rejects it.
void in_turn(CallOrder::Turn turn, CallOrder::Work work) {
    if (turn) return turn.fill(std::move(work));
    (void)runtime::run_here([&] { work(CallOrder::TurnEnd()); });
}

// Hands a call whose body is read on to its turn: decoded here and answered
// in its turn, or, with large arguments or a heavy command, decoded and
// answered holding the heavy permit, asked for in its turn.
void go_on(CallState call, CallOrder::Turn turn, std::string body) {
    call->large_arguments = !call->raw && body.size() > kDecodeInPlaceLimit;
    if (!call->large_arguments && call->target.weight == Weight::Light) {
        auto refusal = decode(std::move(body), *call);
        return in_turn(std::move(turn),
                       [call = std::move(call), refusal = std::move(refusal)](CallOrder::TurnEnd end) mutable {
                           answer(std::move(call), std::move(refusal), std::move(end), {});
                       });
    }
    if (call->large_arguments && call->target.runs == Runs::OnMainThread)
        call->free_later = std::make_unique<FreeLater>();
    in_turn(std::move(turn), [call = std::move(call), body = std::move(body)](CallOrder::TurnEnd end) mutable {
        runtime::spawn_heavy([call = std::move(call), body = std::move(body),
                              end = std::move(end)](runtime::HeavyPermit permit) mutable {
            auto refusal = decode(std::move(body), *call);
            answer(std::move(call), std::move(refusal), std::move(end), std::move(permit));
        });
    });
}

}  // namespace

PageCall::PageCall(const std::shared_ptr<AppCore>& core, const std::shared_ptr<WindowCalls>& window, CallHead head,
                   Invocation invocation, bool by_lane) noexcept {
    try {
        invocation.command = std::move(head.command);
        for (auto& [name, value] : head.headers) invocation.headers[ascii_lower(std::move(name))] = std::move(value);
        auto target = decide_on_arrival(*core, invocation, head.size, window ? window->address.get() : std::string());
        if (!target) {
            invocation.resolver.reject(target.error());
            return;
        }
        auto state = std::make_shared<State>(State{.core = core,
                                                   .invocation = std::move(invocation),
                                                   .target = *target,
                                                   .raw = head.size.raw,
                                                   .by_lane = by_lane});
        if (window && target->runs == Runs::OnMainThread) turn_ = window->main_order->take();
        if (window && target->runs == Runs::InPageOrder) turn_ = window->page_order->take();
        state_ = std::move(state);
    } catch (...) {
        // Out of memory: the call is dropped, and its resolver rejects it.
        state_.reset();
    }
}

void PageCall::reject(const std::string& text) && noexcept {
    if (state_) reject_here(state_->invocation, text);
    state_.reset();
    turn_.fill(nullptr);
}

void PageCall::go_on_with(std::string body) && noexcept {
    if (!state_) return;
    try {
        if (auto refusal = call_size_refusal({.body = body.size(), .raw = state_->raw}))
            return std::move(*this).reject(*refusal);
        go_on(std::move(state_), std::move(turn_), std::move(body));
    } catch (...) {
        // Out of memory before the call was handed on: the call is dropped,
        // its resolver rejects it, and its turn passes.
        state_.reset();
        turn_.fill(nullptr);
    }
}

}  // namespace shell
