#pragma once

// The one way a value enters a command text that a POSIX shell on a managed server reads.

#include <string>
#include <string_view>

namespace quarl::sshhelper {

// `value` as exactly one shell word. Words made only of letters, digits and "@%+=:,./_-" stay as
// they are, so that fixed command texts read as they always have ("tcp", "/etc/iptables/rules.v4");
// anything else (the empty text included) goes between single quotes, inside which a POSIX shell
// expands nothing, and each single quote of the value becomes '\'' (close, an escaped quote,
// reopen). Every byte but NUL comes back unchanged, newlines included; a shell word cannot carry
// a NUL, and the text is cut there by the server's shell rather than meaning something else.
std::string Quote(std::string_view value);

}  // namespace quarl::sshhelper
