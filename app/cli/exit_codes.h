// The exit codes of kavrix-update-cli. Scripts rely on them: never change
// a value, only add.
#pragma once

namespace kavrix::cli {

inline constexpr int EXIT_OK = 0;            // done; for update: the receiver took the image
inline constexpr int EXIT_FAILED = 1;        // the update or the query failed
inline constexpr int EXIT_USAGE = 2;         // bad command line; for inspect: image unreadable
inline constexpr int EXIT_NO_RECEIVER = 3;   // no receiver found (or none this user may open)
inline constexpr int EXIT_CANCELLED = 4;     // the user declined the confirmation
// Results on stdout or the trace (--record) could not all be written (a
// full disk, a closed pipe); stderr says how the run itself ended.
inline constexpr int EXIT_OUTPUT_LOST = 5;
inline constexpr int EXIT_INTERRUPTED = 130; // stopped by SIGINT (Ctrl-C); SIGTERM gives 143

}  // namespace kavrix::cli
