#pragma once
// The response head as curl hands it over: one raw line per call (a status line,
// field lines, folded continuation lines, the blank line that ends the head).
// Kept apart from the transport so that hostile heads can be exercised without a
// socket.
#include <string>
#include <string_view>

#include "core/header_list.hpp"

namespace qv::http {

using qv::HeaderList;

struct ResponseHead {
  // What one line was: a status line starts a new head (after an interim 1xx or a
  // followed redirect); End closes a final head; lines after that are trailers.
  enum class Line { Status, Field, End, Ignored };

  unsigned status = 0;  // at most three digits, as HTTP has them
  HeaderList headers;   // arrival order, names lower case, values trimmed raw bytes
  bool done = false;    // a final head (status 101 or 200 and above) has ended
  bool zstd = false;    // the body of that head is zstd-coded and must be decoded

  // May throw std::bad_alloc; nothing else.
  Line feed(std::string_view line);
};

}  // namespace qv::http
