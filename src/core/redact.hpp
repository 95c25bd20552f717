#pragma once
// URLs written into log lines and error texts: a password in the user info is
// replaced by "***" so that credentials never reach a log file or a traceback.
// The user name stays, as it helps to tell connections apart. Requests themselves
// always keep the URL as the caller gave it.
#include <string>
#include <string_view>

namespace qv {

inline constexpr std::string_view kRedactedPassword = "***";

// `url` with the password of its user info (between the first ':' and the last
// '@' of the authority) replaced; unchanged when it has no password.
std::string redact_password(std::string_view url);

}  // namespace qv
