// The one line a duplicate launch leaves on its terminal.
#include <unistd.h>

#include "single-window/desktop.hpp"

namespace single_window {

namespace {

// One left-to-right pass; the inserted text is never scanned again.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    // Example: "a{{pid}}b" with "{{pid}}" replaced by "42" gives "a42b", since i then resumes past
    // the match.
    for (std::size_t i = 0;;) {
        const std::size_t hit = text.find(from, i);
        if (hit == std::string_view::npos) {
            out.append(text.substr(i));
            return out;
        }
        out.append(text.substr(i, hit - i));
        out.append(to);
        i = hit + from.size();
    }
}

}  // namespace

// A template takes precedence over both built-in wordings. {{proc}} is replaced before {{pid}},
// and without an id {{pid}} becomes empty.
std::string duplicate_notice_text(std::string_view name, std::optional<std::int32_t> id,
                                  const std::optional<std::string>& notice_template) {
    const std::string id_text = id ? std::to_string(*id) : std::string();
    if (notice_template) return replace_all(replace_all(*notice_template, "{{proc}}", name), "{{pid}}", id_text);
    // Only the wording with an id shows the number, and the two built-in wordings quote the name
    // differently.
    if (id)
        return "Detected existing process '" + std::string(name) + "' (pid " + id_text +
               "): focusing the existing window and exiting.";
    return "Detected existing process `" + std::string(name) + "`: focusing the existing window and exiting.";
}

void print_duplicate_notice(std::string_view name, std::optional<std::int32_t> id,
                            const std::optional<std::string>& notice_template) {
    const std::string line = duplicate_notice_text(name, id, notice_template) + "\n";
    // Nothing is printed unless stderr or stdout is a terminal, with stderr tried first; a failed
    // write ends the process with status 101.
    if (::isatty(STDERR_FILENO)) write_console_or_exit(STDERR_FILENO, "stderr", line);
    else if (::isatty(STDOUT_FILENO)) write_console_or_exit(STDOUT_FILENO, "stdout", line);
}

}  // namespace single_window
