/*
 * Parses curl's response-head lines one at a time into a status code and a lower-cased header
 * list. It decides when the final head has ended and whether its body needs zstd decoding. Every
 * status line discards what earlier heads collected, so only the last head before the body
 * survives.
 */
#include "http/response_head.hpp"

#include "core/ascii.hpp"

namespace qv::http {

namespace {

std::string_view trim_ows(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

ResponseHead::Line ResponseHead::feed(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    headers.clear();
    done = false;
    zstd = false;
    // "HTTP/1.1 200 OK" or "HTTP/2 200"
    status = 0;
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      // Reads at most three digits right after the first space. "HTTP/1.1 200 OK" gives sp 8 and
      // status 200, and a line with no digits leaves status 0.
      for (size_t i = sp + 1; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i)
        status = status * 10 + unsigned(line[i] - '0');
    }
    return Line::Status;
  }
  if (done) return Line::Ignored;  // trailers are not part of the head
  if (trim_ows(line).empty()) {
    // Status 0 also lands here, so a head without a parsable code never completes.
    if (status < 200 && status != 101) return Line::Ignored;  // an interim head ended
    done = true;
    bool coded = false;
    const std::string* length = nullptr;
    for (const auto& [name, value] : headers) {
      if (name == "content-encoding" && value == "zstd") coded = true;
      // Only the first content-length counts.
      if (name == "content-length" && length == nullptr) length = &value;
    }
    // An empty body announced as zstd is taken as it is.
    zstd = coded && !(length != nullptr && *length == "0");
    return Line::End;
  }
  // The line cannot be empty here, because an empty line already returned above.
  if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
    auto& v = headers.back().second;
    v.push_back(' ');
    v.append(trim_ows(line));
    return Line::Field;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return Line::Ignored;
  headers.emplace_back(ascii::lower(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1))));
  return Line::Field;
}

}  // namespace qv::http
