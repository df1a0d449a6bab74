// Rows whose figure swings from run to run with the machine's load: several
// passes, each measuring the server and its baseline one after the other,
// and the pass whose ratio is the median of them counts. A pass that a spell
// of other work hit lands at one end and is passed over.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// One pass's figures: the server's and its baseline's, negative when a
// step failed.
struct Pass {
    double server = -1;
    double baseline = -1;

    bool failed() const { return server <= 0 || baseline <= 0; }
    double ratio() const { return server / baseline; }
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

// The pass whose ratio is the median; a failed pass when there is none.
inline Pass medianPass(std::vector<Pass> passes)
{
    if (passes.empty())
        return {};
    std::ranges::sort(passes, {}, &Pass::ratio);
    return passes[passes.size() / 2];
}

// The passes' ratios in the order run, times scale, for a row's line:
// "1.21 1.30 2.05".
inline std::string passRatios(const std::vector<Pass>& passes, double scale = 1, int decimals = 2)
{
    std::string text;
    for (const Pass& pass : passes) {
        char figure[32];
        std::snprintf(figure, sizeof figure, "%.*f", decimals, scale * pass.ratio());
        text += (text.empty() ? "" : " ") + std::string(figure);
    }
    return text.empty() ? "none" : text;
}
