// A driver for the fuzz targets in builds without libFuzzer (g++, every
// test run): it replays the seed inputs, then feeds the target random
// variations of them until the time is up. It is blind where libFuzzer
// follows coverage, but costs no second (clang) build, so a few seconds of
// it can run beside every other test, in the sanitizer builds too; the long
// coverage-guided runs stay with scripts/fuzz.sh.
//
//   <target> [-max_total_time=<seconds>] [-seed=<n>] <file or folder>...
//
// The options read as libFuzzer's. An input that crashes the target is
// written to crash-<seed>-<run> in the working folder first.
#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>
#include <fcntl.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Present in the sanitizer runtimes only.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace {

using Input = std::vector<std::uint8_t>;

constexpr std::size_t kMaxSize = 4096;

// What is being run, for the crash handlers.
const Input* current = nullptr;
char crashPath[64] = {};

void saveCurrent()
{
    if (!current)
        return;
    const int fd = ::open(crashPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return;
    [[maybe_unused]] const ssize_t written = ::write(fd, current->data(), current->size());
    ::close(fd);
    // Only what is safe in a signal handler.
    static constexpr char kNote[] = "fuzz driver: the input that crashed is in ";
    [[maybe_unused]] ssize_t noted = ::write(STDERR_FILENO, kNote, sizeof kNote - 1);
    noted = ::write(STDERR_FILENO, crashPath, std::strlen(crashPath));
    noted = ::write(STDERR_FILENO, "\n", 1);
}

void onFatalSignal(int signalNumber)
{
    saveCurrent();
    std::signal(signalNumber, SIG_DFL);
    std::raise(signalNumber);
}

void run(const Input& input, std::uint64_t seed, std::uint64_t index)
{
    current = &input;
    std::snprintf(crashPath, sizeof crashPath, "crash-%llu-%llu", static_cast<unsigned long long>(seed),
                  static_cast<unsigned long long>(index));
    LLVMFuzzerTestOneInput(input.data(), input.size());
    current = nullptr;
}

void readInputs(const std::filesystem::path& path, std::vector<Input>& inputs)
{
    if (std::filesystem::is_directory(path)) {
        for (const auto& entry : std::filesystem::directory_iterator(path))
            readInputs(entry.path(), inputs);
        return;
    }
    std::ifstream file(path, std::ios::binary);
    inputs.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// One to four random changes of the kinds that matter to a decoder: bits,
// bytes, lengths and counts at the edges of their ranges, pieces missing,
// repeated or taken from another input.
Input vary(const std::vector<Input>& pool, std::mt19937_64& random)
{
    auto below = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(random() % n); };
    static constexpr std::array<std::uint32_t, 8> kEdges = {0, 1, 0x7f, 0x80, 0xff, 0xffff, 0x7fffffff, 0xffffffff};
    Input input = pool[below(pool.size())];
    for (std::size_t changes = 1 + below(4); changes > 0; --changes) {
        const std::size_t at = below(input.size() + 1);
        switch (below(6)) {
        case 0:
            if (at < input.size())
                input[at] ^= static_cast<std::uint8_t>(1u << below(8));
            break;
        case 1:
            if (at < input.size())
                input[at] = static_cast<std::uint8_t>(random());
            break;
        case 2: {
            const std::uint32_t edge = kEdges[below(kEdges.size())];
            for (std::size_t i = 0; i < 4 && at + i < input.size(); ++i)
                input[at + i] = static_cast<std::uint8_t>(edge >> (8 * i));
            break;
        }
        case 3:
            input.erase(input.begin() + static_cast<std::ptrdiff_t>(at),
                        input.begin() + static_cast<std::ptrdiff_t>(at + below(input.size() - at + 1)));
            break;
        case 4: {
            const std::size_t from = below(input.size() + 1);
            const Input piece(input.begin() + static_cast<std::ptrdiff_t>(from),
                              input.begin() + static_cast<std::ptrdiff_t>(from + below(input.size() - from + 1)));
            input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), piece.begin(), piece.end());
            break;
        }
        default: {
            const Input& other = pool[below(pool.size())];
            const std::size_t from = below(other.size() + 1);
            input.insert(input.begin() + static_cast<std::ptrdiff_t>(at),
                         other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
            break;
        }
        }
        if (input.size() > kMaxSize)
            input.resize(kMaxSize);
    }
    return input;
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = 3;
    std::uint64_t seed = std::random_device{}();
    std::vector<Input> pool;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument.starts_with("-max_total_time="))
            seconds = std::atof(argv[i] + 16);
        else if (argument.starts_with("-seed="))
            seed = std::strtoull(argv[i] + 6, nullptr, 10);
        else
            readInputs(argv[i], pool);
    }
    if (pool.empty())
        pool.emplace_back();

    if (__sanitizer_set_death_callback)
        __sanitizer_set_death_callback(saveCurrent);
    for (const int signalNumber : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
        std::signal(signalNumber, onFatalSignal);

    std::uint64_t runs = 0;
    for (const Input& input : pool)
        run(input, seed, runs++);
    std::mt19937_64 random(seed);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end)
        run(vary(pool, random), seed, runs++);
    std::printf("%zu seed inputs, %llu runs in %.0f s (-seed=%llu)\n", pool.size(), static_cast<unsigned long long>(runs),
                seconds, static_cast<unsigned long long>(seed));
    return 0;
}
