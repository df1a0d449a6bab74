// Rows whose figure swings from run to run with the machine's load: several
// passes, each measuring the server, its floor (floor_peer.h) and the raw
// peer one after the other, and the pass whose ratio to the floor is the
// median of them counts. A pass that a spell of other work hit lands at one
// end and is passed over.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// One pass's figures: the server's, its floor's and the raw peer's (round
// trip times or rates), negative when a step failed.
struct Pass {
    double server = -1;
    double floor = -1;
    double raw = -1;

    bool failed() const { return server <= 0 || floor <= 0 || raw <= 0; }
    // The server against its floor: what the row holds.
    double ratio() const { return server / floor; }
    // The server against the raw peer: printed beside it.
    double rawRatio() const { return server / raw; }
};

// Runs `count` passes, `spacing` apart, in the order run; none when one
// failed. Such a spell lasts up to a second or two on the test machine:
// passes spaced apart do not all fall into one.
inline std::vector<Pass> runPasses(int count, const std::function<Pass()>& pass,
                                   std::chrono::milliseconds spacing = std::chrono::milliseconds(0))
{
    std::vector<Pass> passes;
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            std::this_thread::sleep_for(spacing);
        passes.push_back(pass());
        if (passes.back().failed())
            return {};
    }
    return passes;
}

// The pass whose ratio to the floor is the median; a failed pass when there
// is none.
inline Pass medianPass(std::vector<Pass> passes)
{
    if (passes.empty())
        return {};
    std::ranges::sort(passes, {}, &Pass::ratio);
    return passes[passes.size() / 2];
}

// Says that a row could not be measured (a pass failed: a reply did not
// come, or a peer did not start) when there are no passes; whether there
// are.
inline bool measured(const char* row, const std::vector<Pass>& passes)
{
    if (passes.empty())
        std::printf("  %s: a pass failed, not measured (MISSED)\n", row);
    return !passes.empty();
}

// The passes' ratios (to the floor, or with Pass::rawRatio to the raw
// peer) in the order run, times scale, for a row's line: "1.21 1.30 2.05".
inline std::string passRatios(const std::vector<Pass>& passes, double scale = 1, int decimals = 2,
                              double (Pass::*ratio)() const = &Pass::ratio)
{
    std::string text;
    for (const Pass& pass : passes) {
        char figure[32];
        std::snprintf(figure, sizeof figure, "%.*f", decimals, scale * (pass.*ratio)());
        text += (text.empty() ? "" : " ") + std::string(figure);
    }
    return text.empty() ? "none" : text;
}
