#include "support/display_client.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

struct DisplayClient::Connection {
    Display* display = nullptr;
    ~Connection()
    {
        if (display)
            XCloseDisplay(display);
    }
};

namespace {

// Xlib's handler of error replies before this one: it prints the error and
// ends the process.
XErrorHandler previousErrorHandler = nullptr;

// A window listed a moment ago may be gone by the time it is asked about
// (a toolkit makes and destroys windows of its own): that call fails and
// the window is passed over. Any other error is Xlib's to handle.
int passOverVanishedWindows(Display* display, XErrorEvent* error)
{
    if (error->error_code == BadWindow)
        return 0;
    return previousErrorHandler ? previousErrorHandler(display, error) : 0;
}

// The process that created the window, as its toolkit records it; 0 when
// the window does not say.
pid_t windowPid(Display* display, Window window)
{
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long left = 0;
    unsigned char* data = nullptr;
    const Atom property = XInternAtom(display, "_NET_WM_PID", False);
    pid_t pid = 0;
    if (XGetWindowProperty(display, window, property, 0, 1, False, XA_CARDINAL, &type, &format, &count, &left,
                           &data) == Success &&
        data && format == 32 && count == 1)
        pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
    if (data)
        XFree(data);
    return pid;
}

std::string windowTitle(Display* display, Window window)
{
    char* name = nullptr;
    std::string title;
    if (XFetchName(display, window, &name) && name)
        title = name;
    if (name)
        XFree(name);
    return title;
}

} // namespace

DisplayClient::DisplayClient(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}

DisplayClient::~DisplayClient() = default;

std::unique_ptr<DisplayClient> DisplayClient::connect(const std::string& name)
{
    // Set once, before any connection asks; the handler is the process's.
    static const bool handlerSet = [] {
        previousErrorHandler = XSetErrorHandler(passOverVanishedWindows);
        return true;
    }();
    (void)handlerSet;
    auto connection = std::make_unique<Connection>();
    connection->display = XOpenDisplay(name.c_str());
    if (!connection->display)
        return nullptr;
    return std::unique_ptr<DisplayClient>(new DisplayClient(std::move(connection)));
}

std::vector<DisplayClient::TopLevel> DisplayClient::windowsOf(pid_t pid, const std::string& title)
{
    Display* display = connection_->display;
    std::vector<TopLevel> found;
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    // Without a window manager every top-level window is a child of the root.
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
        return found;
    for (unsigned int i = 0; i < count; ++i) {
        const Window window = children[i];
        if (windowPid(display, window) != pid || windowTitle(display, window) != title)
            continue;
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, window, &attributes))
            continue;
        bool iconic = false;
        if (XWMHints* hints = XGetWMHints(display, window)) {
            iconic = (hints->flags & StateHint) && hints->initial_state == IconicState;
            XFree(hints);
        }
        found.push_back({window, attributes.map_state != IsUnmapped, iconic});
    }
    if (children)
        XFree(children);
    return found;
}

bool DisplayClient::close(unsigned long window)
{
    Display* display = connection_->display;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    const bool sent = XSendEvent(display, window, False, NoEventMask, &event) != 0;
    XSync(display, False);
    return sent;
}

bool DisplayClient::pressReturn(unsigned long window)
{
    Display* display = connection_->display;
    bool sent = true;
    for (const int type : {KeyPress, KeyRelease}) {
        XEvent event{};
        event.xkey.type = type;
        event.xkey.display = display;
        event.xkey.window = window;
        event.xkey.root = DefaultRootWindow(display);
        event.xkey.subwindow = 0;
        event.xkey.time = CurrentTime;
        event.xkey.same_screen = True;
        event.xkey.keycode = XKeysymToKeycode(display, XK_Return);
        sent = XSendEvent(display, window, True, type == KeyPress ? KeyPressMask : KeyReleaseMask, &event) != 0 &&
               sent;
    }
    XSync(display, False);
    return sent;
}
