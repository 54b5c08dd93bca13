// The status page the debug listener serves at "/": one self-contained HTML
// document (inline style and script, nothing fetched but the metrics) that
// reads the JSON metrics at "/debug/vars" every two seconds and shows the
// levels with their sizes and table counts, the value-log files with their
// garbage ratios, the caches' hit ratios, and write and read rates as small
// charts over the last five minutes (a ring of samples kept in the page).
//
// Every number shown sits in an element with a stable data-metric name and
// the raw value in data-value, e.g.
//   <span data-metric="level.l1.tables" data-value="4">4</span>
// Names: "lsm.bytes", "vlog.bytes", "level.<level>.tables|bytes",
// "vlogfile.<path>.bytes|discard|ratio", "cache.<cache>.hits|misses|ratio",
// "rate.<chart>" (per second, after two samples) and "total.<metric>".
// <body data-refreshes> counts the refreshes done. Text from the database
// (file paths) goes in through textContent, never as markup.
//
// Thread safety: the text is a constant.
#ifndef VALLOW_TOOLS_VALLOW_STATUS_PAGE_H_
#define VALLOW_TOOLS_VALLOW_STATUS_PAGE_H_

#include <string_view>

namespace vallow::cmd {

// The page, UTF-8.
std::string_view StatusPageHtml();

// The Content-Security-Policy served with the page: only its own inline
// script and style run, it may fetch from its own origin only, and it may not
// be framed, post forms or change its base URL.
inline constexpr char kStatusPageCsp[] =
    "default-src 'self'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "connect-src 'self'; img-src 'self' data:; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

}  // namespace vallow::cmd

#endif  // VALLOW_TOOLS_VALLOW_STATUS_PAGE_H_
