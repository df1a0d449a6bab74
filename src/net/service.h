// A way in for clients: a listener, an outgoing connector or the relay.
// startServer and stopServer drive every service through the same
// operations without knowing its kind:
//   create/destroy  once per process (network server set-up and teardown)
//   init            at every start; a listener opens its socket and reports
//                   its port; false fails the whole start
//   start           after every init succeeded: starts the service thread
//   stop            sets the stop flag, wakes and joins the service thread;
//                   the owner stops every service before destroying it
//   cleanup         after a failed start, on every service, including ones
//                   init never touched
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

class Service {
public:
    explicit Service(std::string name) : name_(std::move(name)) {}
    // Expects the service stopped: by now the derived part its thread uses
    // is gone, so this could neither wake that thread nor let it run on.
    virtual ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    virtual void create() {}
    virtual void destroy() {}
    virtual bool init(std::uint32_t* port) = 0;
    virtual void start() = 0;
    // Does nothing when the service thread is not running. A service that
    // overrides it calls this one.
    virtual void stop(bool shuttingDown);
    virtual void cleanup() {}

    const std::string& name() const { return name_; }

protected:
    // A thread the system refuses is logged, and the service does nothing
    // until its next start; false then.
    bool startThread(std::function<void()> body);
    bool stopRequested() const { return stopFlag_.load(); }
    // Called by stop() after the flag is set, before the join: wakes a
    // service thread that waits for something else.
    virtual void wake() {}

private:
    std::string name_;
    std::thread thread_;              // touched only by start and stop
    std::atomic<bool> stopFlag_{false};
};

// A service whose work is not part of this build yet: it starts and stops
// without doing anything. With `refuse`, init fails with that log text.
class PlaceholderService : public Service {
public:
    PlaceholderService(std::string name, std::string refuse = {})
        : Service(std::move(name)), refuse_(std::move(refuse))
    {
    }
    bool init(std::uint32_t* port) override;
    void start() override {}
    void stop(bool) override {}

private:
    std::string refuse_;
};
