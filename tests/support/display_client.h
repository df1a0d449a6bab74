// A test's own connection to a virtual display, through which it works the
// windows of a front end that runs in another process as a user would: the
// window's close box, the Return key. The display server is the only way
// in, as for a user; nothing in the program under test is bypassed.
#pragma once

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

class DisplayClient {
public:
    // Null when the display does not accept the connection.
    static std::unique_ptr<DisplayClient> connect(const std::string& name);
    ~DisplayClient();
    DisplayClient(const DisplayClient&) = delete;
    DisplayClient& operator=(const DisplayClient&) = delete;

    struct TopLevel {
        unsigned long id;
        bool mapped;        // on the screen or in the window list; a hidden window is not
        bool startsIconic;  // asks the window manager to keep it iconized
    };
    // The top-level windows with this title that the process has created,
    // in the display's stacking order (a newer window comes later).
    std::vector<TopLevel> windowsOf(pid_t pid, const std::string& title);

    // Asks the window to close as its close box does.
    bool close(unsigned long window);
    // Presses and releases Return in the window (answers a box with its
    // default button).
    bool pressReturn(unsigned long window);

private:
    struct Connection;
    explicit DisplayClient(std::unique_ptr<Connection> connection);
    std::unique_ptr<Connection> connection_;
};
