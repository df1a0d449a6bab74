// Helpers for tests of the USB host layer on the simulated bus.
#pragma once

#include "usb/host/usb_host.h"
#include "usb/sim/sim_bus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace usbtest {

// A thread that serves its run loop until the object goes.
class LoopThread {
public:
    LoopThread();
    ~LoopThread();
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    const std::shared_ptr<usbhost::RunLoop>& loop() const { return loop_; }
    std::thread::id id() const { return thread_.get_id(); }

private:
    std::shared_ptr<usbhost::RunLoop> loop_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Events recorded by callbacks on whatever thread, waited for by the test.
template <typename Event>
class Recorder {
public:
    void add(Event event)
    {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        changed_.notify_all();
    }

    // Waits until at least count events are in (at most 10 s); returns a
    // copy of all of them.
    std::vector<Event> waitFor(std::size_t count)
    {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return events_.size() >= count; });
        return events_;
    }

    std::vector<Event> snapshot()
    {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;  // guards events_
    std::condition_variable changed_;
    std::vector<Event> events_;
};

// A completed transfer.
struct Done {
    usbhost::IOReturn result = 0;
    std::uint32_t actual = 0;
    std::thread::id thread;
};

// A completion that records into recorder.
usbhost::Completion recordInto(Recorder<Done>& recorder);

// Serves the calling thread's run loop until predicate holds (at most 10 s).
bool runLoopUntil(const std::function<bool()>& predicate);

// Device JSON for the "plug" command and bus files.
std::string deviceJson(std::uint32_t location, const std::string& model, const std::string& extra = "");

usbsim::DeviceDescription deviceDescription(std::uint32_t location, const std::string& model,
                                            const std::string& extra = "");

std::uint32_t locationOf(const usbhost::Service& service);

// The device service at a location, or null.
usbhost::Service findDevice(usbhost::UsbHost& host, std::uint32_t location);

// A device opened for this test: plug-in, device interface, open, event
// source on a loop thread.
struct OpenDevice {
    usbhost::Service service;
    std::shared_ptr<usbhost::DeviceInterface> device;
    std::shared_ptr<usbhost::EventSource> source;
};
OpenDevice openDevice(usbhost::UsbHost& host, std::uint32_t location, LoopThread& loop);

// The interface of number `number` of the current configuration, opened,
// its event source on the loop thread.
struct OpenInterface {
    std::shared_ptr<usbhost::InterfaceInterface> interface;
    std::shared_ptr<usbhost::EventSource> source;
};
OpenInterface openInterface(usbhost::UsbHost& host, usbhost::DeviceInterface& device, std::uint8_t number,
                            LoopThread& loop);

// The pipe of an endpoint address on an open interface, or 0.
std::uint8_t pipeOf(usbhost::InterfaceInterface& interface, std::uint8_t endpoint);

} // namespace usbtest
