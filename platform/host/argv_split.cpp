/*
 * Cuts a command tail into arguments in one pass from left to right: blanks are skipped, then
 * characters are gathered until a blank outside quotes, with backslash runs judged by what follows
 * them.
 */
#include "platform/host/argv_split.h"

namespace kemo {

namespace {
bool is_blank(char c) { return c == ' ' || c == '\t'; }
}  // namespace

std::vector<std::string> split_command_tail(std::string_view tail) {
    if (const size_t cr = tail.find('\r'); cr != std::string_view::npos) tail = tail.substr(0, cr);

    std::vector<std::string> args;
    size_t i = 0;
    while (true) {
        while (i < tail.size() && is_blank(tail[i])) ++i;
        if (i >= tail.size()) break;

        std::string arg;
        // Toggled by each unescaped quote; if none closes the part, the argument runs to the end
        // of the tail.
        bool quoted = false;
        while (i < tail.size() && (quoted || !is_blank(tail[i]))) {
            if (tail[i] == '\\') {
                size_t slashes = 0;
                while (i < tail.size() && tail[i] == '\\') {
                    ++slashes;
                    ++i;
                }
                if (i < tail.size() && tail[i] == '"') {
                    // Three backslashes and a quote give one backslash and a literal quote.
                    arg.append(slashes / 2, '\\');
                    if (slashes % 2 == 1) {
                        arg.push_back('"');
                        ++i;
                    }
                    // An even count leaves the quote to the next round.
                } else {
                    arg.append(slashes, '\\');
                }
            } else if (tail[i] == '"') {
                quoted = !quoted;
                ++i;
            } else {
                arg.push_back(tail[i++]);
            }
        }
        // Pushed even when empty, which is how "" becomes an argument.
        args.push_back(std::move(arg));
    }
    return args;
}

}  // namespace kemo
