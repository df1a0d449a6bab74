/*
 * Announces the server by DNS-SD on a background thread and withdraws the announcement. The thread
 * handle and the registration reference share one mutex: registering first withdraws whatever came
 * before, then starts the thread, which stores its reference only when the registration succeeds.
 * Withdrawing takes the thread out under the lock, joins it outside, then frees the reference.
 */
#include "net/dnssd.h"

#include "foundation/log.h"
#include "foundation/process_state.h"
#include "foundation/thread_start.h"

#include <arpa/inet.h>
#include <dns_sd.h>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kTxtStringLimit = 255;  // one TXT string's length byte

struct DnsSdState {
    std::mutex mutex;  // guards both fields
    std::thread registrationThread;
    DNSServiceRef registration = nullptr;
};

DnsSdState& state()
{
    static DnsSdState s;
    return s;
}

void DNSSD_API registerServiceCallback(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType, const char*, const char*,
                                       const char*, void*)
{
}

void registerServiceThread(std::string instanceName, std::string serviceType, std::uint16_t port, std::string serial)
{
    // A TXT string's length fits in its single leading byte, so a longer serial is cut to 255
    // bytes; the record is that byte followed by the serial.
    if (serial.size() > kTxtStringLimit)
        serial.resize(kTxtStringLimit);
    std::vector<unsigned char> txt;
    txt.push_back(static_cast<unsigned char>(serial.size()));
    txt.insert(txt.end(), serial.begin(), serial.end());

    DNSServiceRef reference = nullptr;
    // Interface 0 and no domain or host leave those choices to the DNS-SD service; the port goes
    // in network byte order.
    const DNSServiceErrorType result =
        DNSServiceRegister(&reference, 0, 0, instanceName.c_str(), serviceType.c_str(), nullptr, nullptr, htons(port),
                           static_cast<std::uint16_t>(txt.size()), txt.data(), registerServiceCallback, nullptr);
    if (result != kDNSServiceErr_NoError) {
        logMessage(LOG_ERR, "Registration returned an error");
        if (FrontEndHook hook = bonjourErrorHook())
            hook();
        return;
    }
    std::lock_guard lock(state().mutex);
    state().registration = reference;
}

} // namespace

void registerDnsSdService(const std::string& instanceName, const std::string& serviceType, std::uint16_t port,
                          const std::string& serial)
{
    // Withdrawing first means at most one registration thread and one reference exist at a time.
    withdrawDnsSdService();
    std::lock_guard lock(state().mutex);
    // The server runs on unannounced; clients that know its address still come.
    if (const int error =
            tryStartThread(state().registrationThread, registerServiceThread, instanceName, serviceType, port, serial))
        logThreadFailure("registerServiceThread", error);
}

void withdrawDnsSdService()
{
    std::thread thread;
    {
        std::lock_guard lock(state().mutex);
        // The thread is moved out under the lock but joined outside it: the thread takes the same
        // mutex to store its reference, so joining under the lock would deadlock.
        thread = std::move(state().registrationThread);
    }
    if (thread.joinable())
        thread.join();
    std::lock_guard lock(state().mutex);
    if (state().registration) {
        DNSServiceRefDeallocate(state().registration);
        state().registration = nullptr;
    }
}
