// A private X display for the tests of the desktop front end: an Xvfb
// server of this test's own, optionally with a system tray (trayer) on it.
// Tests never touch a real display.
#pragma once

#include "support/process.h"

#include <memory>
#include <string>
#include <sys/types.h>

class VirtualDisplay {
public:
    // Null when Xvfb is missing or does not start (the test then skips).
    static std::unique_ptr<VirtualDisplay> start(bool withTray);
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // ":N", for DISPLAY.
    const std::string& name() const { return name_; }
    // Saves the screen's rectangle as a PNG file with ImageMagick's import;
    // false when that failed.
    bool screenshot(const std::string& path, int x, int y, int width, int height) const;

private:
    VirtualDisplay() = default;
    bool startServer(const std::string& xvfb);
    void stopServer();

    pid_t server_ = -1;
    std::string name_;
    std::unique_ptr<Process> tray_;
};

// The program's path on PATH, or empty.
std::string findProgram(const std::string& name);
