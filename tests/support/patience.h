// How long a test waits, by default, for what it expects before it gives up.
// A sanitizer build runs several times slower, and more so beside the rest
// of the suite on every core: its waits allow that much more. Only a wait
// that ends as soon as its condition holds takes these; a check that
// something does not happen names its own time.
#pragma once

#include <chrono>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kPatienceFactor = 4;
#else
inline constexpr int kPatienceFactor = 1;
#endif

// For an answer to a request.
inline constexpr std::chrono::milliseconds kReplyWait = kPatienceFactor * std::chrono::seconds(5);
// For a state of the server (a log line, a file, a process).
inline constexpr std::chrono::milliseconds kConditionWait = kPatienceFactor * std::chrono::seconds(10);
