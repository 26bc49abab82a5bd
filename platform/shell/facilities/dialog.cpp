// "dialog": message dialogs over the page's window. A dialog is shown and
// left to the main loop; its answer comes back through the "response"
// signal, so the window stays live while the user reads.
#include <array>

#include "shell/core/automation.hpp"
#include "shell/core/core.hpp"
#include "shell/facilities.hpp"

namespace shell::facilities {

namespace {

struct ButtonSet {
    std::string_view name;
    GtkButtonsType buttons;
    // The answer for a response that no button gave (Escape, the close box).
    std::string_view dismissed;
};

constexpr std::array<ButtonSet, 3> kButtonSets{{
    {"Ok", GTK_BUTTONS_OK, "Ok"},
    {"OkCancel", GTK_BUTTONS_OK_CANCEL, "Cancel"},
    {"YesNo", GTK_BUTTONS_YES_NO, "No"},
}};

std::string_view answer_text(int response, std::string_view dismissed) {
    switch (response) {
        case GTK_RESPONSE_OK: return "Ok";
        case GTK_RESPONSE_CANCEL: return "Cancel";
        case GTK_RESPONSE_YES: return "Yes";
        case GTK_RESPONSE_NO: return "No";
        default: return dismissed;
    }
}

struct PendingAnswer {
    Resolver resolver;
    std::string_view dismissed;
};

void on_response(GtkDialog* dialog, int response, gpointer data) {
    auto* pending = static_cast<PendingAnswer*>(data);
    pending->resolver.resolve(std::string(answer_text(response, pending->dismissed)));
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// A dialog lays its text out on the main thread, in time that grows faster
// than the text (many lines, or scripts of both directions mixed, most of
// all): a text within these bounds lays out in a few tens of milliseconds,
// one of 200,000 characters took tens of seconds. The rest is cut off.
constexpr std::size_t kMessageCharacters = 1000;
constexpr std::size_t kMessageLines = 40;
constexpr std::size_t kTitleCharacters = 200;

// `text` (UTF-8) cut after `characters` characters or before its
// `lines`-th line feed, whichever comes first, with an ellipsis for the rest.
std::string bounded(std::string text, std::size_t characters, std::size_t lines) {
    std::size_t counted = 0, breaks = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // inside a character
        if (counted == characters || (text[i] == '\n' && ++breaks == lines)) {
            text.resize(i);
            return text + "\u2026";
        }
        ++counted;
    }
    return text;
}

// An optional string argument; absent and null read as `fallback`.
std::expected<std::string, std::string> optional_text(const Invocation& invocation, std::string_view key,
                                                      std::string fallback) {
    auto it = invocation.payload.find(key);
    if (it == invocation.payload.end() || it->is_null()) return fallback;
    if (!it->is_string()) return std::unexpected(invocation.invalid_args(key, "expected a string"));
    return it->get<std::string>();
}

void message(App& app, Invocation& invocation) {
    auto text = invocation.string_arg("message");
    if (!text) return invocation.resolver.reject(text.error());
    *text = bounded(std::move(*text), kMessageCharacters, kMessageLines);
    auto title = optional_text(invocation, "title", app.package_info().name);
    if (!title) return invocation.resolver.reject(title.error());
    *title = bounded(std::move(*title), kTitleCharacters, 1);
    auto kind_name = optional_text(invocation, "kind", "info");
    if (!kind_name) return invocation.resolver.reject(kind_name.error());
    auto buttons_name = optional_text(invocation, "buttons", "Ok");
    if (!buttons_name) return invocation.resolver.reject(buttons_name.error());

    GtkMessageType kind;
    if (*kind_name == "info") kind = GTK_MESSAGE_INFO;
    else if (*kind_name == "warning") kind = GTK_MESSAGE_WARNING;
    else if (*kind_name == "error") kind = GTK_MESSAGE_ERROR;
    else return invocation.resolver.reject(invocation.invalid_args("kind", "unknown kind: " + *kind_name));
    const ButtonSet* buttons = nullptr;
    for (const auto& set : kButtonSets)
        if (set.name == *buttons_name) buttons = &set;
    if (!buttons)
        return invocation.resolver.reject(invocation.invalid_args("buttons", "unknown buttons: " + *buttons_name));

    const WindowRecord* parent = internal_core_of(app)->find_window(invocation.webview_label);
    // The text is shown as it is, never read as markup or a format.
    GtkWidget* dialog = gtk_message_dialog_new(parent ? GTK_WINDOW(parent->window) : nullptr,
                                               GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), kind,
                                               buttons->buttons, "%s", text->c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title->c_str());
    automation::record_dialog(*title, *text, *kind_name);
    // A dialog destroyed without an answer (its window went) drops the
    // resolver, which rejects the call.
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(on_response),
        new PendingAnswer{std::move(invocation.resolver), buttons->dismissed},
        [](gpointer data, GClosure*) { delete static_cast<PendingAnswer*>(data); }, GConnectFlags(0));
    gtk_widget_show(dialog);
}

}  // namespace

Facility dialog() { return Facility{.name = "dialog", .commands = {{"message", message}}}; }

}  // namespace shell::facilities
