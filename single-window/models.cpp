/*
 * Turns an activation record into one compact JSON line and reads such a line back under strict
 * rules. Encoding builds an ordered JSON object with the library. Decoding checks that the whole
 * line is valid UTF-8, trims Unicode white space from both ends, then hands the rest to a
 * hand-written cursor parser. The parser accepts either an object holding the named members in any
 * order or a four-element array in field order. Nothing but that white space may follow the
 * record.
 */
#include "single-window/models.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <vector>

#include "common/utf8.hpp"
#include "single-window/utf8.hpp"

namespace single_window {

std::expected<std::string, std::string> encode_activation_payload(const ActivationPayload& payload) {
    nlohmann::ordered_json record;
    record["processName"] = payload.processName;
    record["pid"] = payload.pid;
    record["argv"] = payload.argv;
    // An absent cwd is written as an explicit null rather than left out, so the member is always
    // present in what this side sends.
    record["cwd"] = payload.cwd ? nlohmann::ordered_json(*payload.cwd) : nlohmann::ordered_json(nullptr);
    // dump() throws on a text that is not valid UTF-8; the exception's message becomes the error
    // instead of leaving the function.
    try {
        return record.dump();
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// The reader is written out by hand rather than taken from the JSON library:
// the line must fail on duplicate fields and on lone surrogate escapes in the
// record's own texts, yet accept lone surrogates inside members it skips,
// which no general-purpose reader lets us express.
namespace {

class LineParser {
public:
    // The parser only views the caller's text, which must outlive it; i_ is the single cursor
    // every helper advances.
    explicit LineParser(std::string_view text) : s_(text) {}

    // The first non-white character picks the form, and any other start, including an empty text,
    // fails. Afterwards only white space may remain, so a line such as {...} x is refused.
    std::optional<ActivationPayload> record() {
        ActivationPayload out;
        ws();
        bool ok = false;
        if (peek('{')) ok = object_form(out);
        else if (peek('[')) ok = array_form(out);
        if (!ok) return std::nullopt;
        ws();
        if (i_ != s_.size()) return std::nullopt;
        return out;
    }

private:
    [[nodiscard]] bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
    bool eat(char c) {
        if (!peek(c)) return false;
        ++i_;
        return true;
    }
    // Only JSON's own four white-space characters may stand between tokens.
    void ws() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }
    // substr clamps at the end, so a remainder shorter than the word simply fails to match.
    bool literal(std::string_view word) {
        if (s_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }

    // Reads exactly four hex digits of either case and returns -1 without moving the cursor on a
    // short remainder or a bad digit. For "00e9" the value builds as 0, 0, 14, then 14*16+9 = 233.
    int hex4() {
        if (s_.size() - i_ < 4) return -1;
        int value = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = s_[i_ + static_cast<std::size_t>(k)];
            int digit;
            if (c >= '0' && c <= '9') digit = c - '0';
            else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
            else return -1;
            value = value * 16 + digit;
        }
        i_ += 4;
        return value;
    }

    // `out` may be null when the text is not kept. Lone surrogate escapes are
    // accepted only in skipped values, where the text never reaches anyone.
    bool string(std::string* out, bool lone_surrogates_ok) {
        // Bytes other than the quote, backslash and control characters are copied as they stand;
        // the line was already checked as UTF-8.
        if (!eat('"')) return false;
        for (;;) {
            if (i_ >= s_.size()) return false;
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            // JSON forbids unescaped control characters inside a string.
            if (c < 0x20) return false;
            if (c != '\\') {
                if (out) *out += static_cast<char>(c);
                ++i_;
                continue;
            }
            ++i_;
            if (i_ >= s_.size()) return false;
            const char e = s_[i_++];
            char plain;
            switch (e) {
                case '"': plain = '"'; break;
                case '\\': plain = '\\'; break;
                case '/': plain = '/'; break;
                case 'b': plain = '\b'; break;
                case 'f': plain = '\f'; break;
                case 'n': plain = '\n'; break;
                case 'r': plain = '\r'; break;
                case 't': plain = '\t'; break;
                case 'u': {
                    const int unit = hex4();
                    if (unit < 0) return false;
                    char32_t cp = static_cast<char32_t>(unit);
                    if (unit >= 0xD800 && unit <= 0xDBFF) {
                        const std::size_t back = i_;
                        int low = -1;
                        if (s_.substr(i_, 2) == "\\u") {
                            i_ += 2;
                            low = hex4();
                        }
                        if (low >= 0xDC00 && low <= 0xDFFF) {
                            cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                                 (static_cast<char32_t>(low) - 0xDC00);
                        } else {
                            if (!lone_surrogates_ok) return false;
                            // Rewinding lets a following escape that was not a low surrogate be
                            // parsed as an escape of its own.
                            i_ = back;  // whatever followed is read on its own
                            continue;
                        }
                    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                        if (!lone_surrogates_ok) return false;
                        // A lone low surrogate in a skipped string is dropped from the text.
                        continue;
                    }
                    if (out) common::utf8::append_code_point(*out, cp);
                    continue;
                }
                default: return false;
            }
            if (out) *out += plain;
        }
    }

    // Records only the sign, whether a fraction or exponent appeared, and the integer digits; only
    // pid turns the digits into a value.
    struct Number {
        bool negative = false, fraction = false, exponent = false;
        std::string_view integer;
    };
    std::optional<Number> number() {
        Number n;
        n.negative = eat('-');
        const std::size_t start = i_;
        // A leading zero is the whole integer part, so in "01" the "1" is left over and fails
        // later as an unexpected character.
        if (eat('0')) {
        } else if (i_ < s_.size() && s_[i_] >= '1' && s_[i_] <= '9') {
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        } else {
            return std::nullopt;
        }
        n.integer = s_.substr(start, i_ - start);
        if (eat('.')) {
            n.fraction = true;
            if (!digits()) return std::nullopt;
        }
        if (eat('e') || eat('E')) {
            n.exponent = true;
            // The exponent's sign is optional; at most one of + or - is taken.
            if (!eat('+')) eat('-');
            if (!digits()) return std::nullopt;
        }
        return n;
    }
    bool digits() {
        const std::size_t start = i_;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        return i_ > start;
    }

    bool pid(std::uint32_t& out) {
        const auto n = number();
        // Only a plain non-negative integer counts, so "-0", "1.0" and "1e3" all fail. More than
        // ten digits cannot fit 32 bits and is refused before the sum, which therefore stays below
        // 10^10 and cannot overflow 64 bits.
        if (!n || n->negative || n->fraction || n->exponent || n->integer.size() > 10) return false;
        std::uint64_t value = 0;
        for (char c : n->integer) value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Ten digits can still be too large: 4294967296 is refused.
        if (value > 0xFFFFFFFFu) return false;
        out = static_cast<std::uint32_t>(value);
        return true;
    }

    // Items are appended to out. "[]" is accepted, while a trailing comma fails because string()
    // then finds no opening quote.
    bool string_list(std::vector<std::string>& out) {
        if (!eat('[')) return false;
        ws();
        if (eat(']')) return true;
        for (;;) {
            ws();
            std::string item;
            if (!string(&item, false)) return false;
            out.push_back(std::move(item));
            ws();
            if (eat(']')) return true;
            if (!eat(',')) return false;
        }
    }

    // null clears the field; any other value must be a string without lone surrogates.
    bool optional_text(std::optional<std::string>& out) {
        if (literal("null")) {
            out.reset();
            return true;
        }
        std::string text;
        if (!string(&text, false)) return false;
        out = std::move(text);
        return true;
    }

    // Strings read here are skipped, so lone surrogates are tolerated.
    bool scalar() {
        if (peek('"')) return string(nullptr, true);
        if (literal("true") || literal("false") || literal("null")) return true;
        return number().has_value();
    }

    // Walks a value of any shape with an explicit stack, so nesting depth is
    // bounded by the line's length and never by the thread's stack.
    bool skip_value() {
        // open holds the closing character expected for each container entered. For {"a":[1]}, '}'
        // is pushed and the key is read, ']' is pushed, 1 is a scalar, and then both are popped
        // before returning true.
        std::vector<char> open;
        for (;;) {
            ws();
            if (eat('{')) {
                ws();
                if (!eat('}')) {
                    open.push_back('}');
                    // An object's first key and colon must be read before its value.
                    if (!member_key()) return false;
                    continue;
                }
            } else if (eat('[')) {
                ws();
                if (!eat(']')) {
                    open.push_back(']');
                    continue;
                }
            } else if (!scalar()) {
                return false;
            }
            // A value is complete: close containers or move to the next element.
            for (;;) {
                if (open.empty()) return true;
                ws();
                if (eat(open.back())) {
                    open.pop_back();
                    continue;
                }
                if (!eat(',')) return false;
                // After a comma an object needs its next key and colon, while an array's next
                // element follows directly. "[1,]" fails because ']' does not start a value.
                if (open.back() == '}' && !member_key()) return false;
                break;
            }
        }
    }
    bool member_key() {
        ws();
        if (!string(nullptr, true)) return false;
        ws();
        return eat(':');
    }

    bool object_form(ActivationPayload& out) {
        eat('{');
        std::array<bool, 4> seen{};
        ws();
        if (!eat('}')) {
            for (;;) {
                ws();
                std::string key;
                // The key itself must not hold a lone surrogate.
                if (!string(&key, false)) return false;
                ws();
                if (!eat(':')) return false;
                ws();
                bool ok;
                if (key == "processName") {
                    ok = !seen[0] && string(&out.processName, false);
                    seen[0] = true;
                } else if (key == "pid") {
                    ok = !seen[1] && pid(out.pid);
                    seen[1] = true;
                } else if (key == "argv") {
                    ok = !seen[2] && string_list(out.argv);
                    seen[2] = true;
                } else if (key == "cwd") {
                    ok = !seen[3] && optional_text(out.cwd);
                    seen[3] = true;
                } else {
                    // Unknown members are checked for shape and then discarded.
                    ok = skip_value();
                }
                if (!ok) return false;
                ws();
                if (eat('}')) break;
                if (!eat(',')) return false;
            }
        }
        // cwd may be missing and then stays empty; the other three are required, so "{}" fails.
        return seen[0] && seen[1] && seen[2];
    }

    // Exactly four elements in field order, with cwd present as a string or null. separator also
    // consumes the white space around each comma.
    bool array_form(ActivationPayload& out) {
        eat('[');
        auto separator = [this] {
            ws();
            const bool ok = eat(',');
            ws();
            return ok;
        };
        ws();
        if (!string(&out.processName, false) || !separator()) return false;
        if (!pid(out.pid) || !separator()) return false;
        if (!string_list(out.argv) || !separator()) return false;
        if (!optional_text(out.cwd)) return false;
        ws();
        return eat(']');
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

}  // namespace

std::optional<ActivationPayload> decode_activation_payload(std::string_view line) {
    // UTF-8 is checked first because trimming requires valid UTF-8. Trimming also removes a
    // trailing line feed, and a line of only white space is refused.
    if (!common::utf8::is_valid(line)) return std::nullopt;
    const std::string_view trimmed = utf8::trim_white_space(line);
    if (trimmed.empty()) return std::nullopt;
    return LineParser(trimmed).record();
}

}  // namespace single_window
