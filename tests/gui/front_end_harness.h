// Runs the real front end in this test process, as main runs it, on a
// private X display, over a real server core (the simulated USB bus,
// loopback only). The test's own code runs on a driver thread: it reaches
// the window only through the GUI thread's event queue, as the server's
// threads do, and reads the window's controls there by their layout names.
#pragma once

#include "support/temp_dir.h"
#include "support/virtual_display.h"

#include <gtest/gtest.h>
#include <wx/string.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class GUIHelper;
class wxWindow;

// How long a test waits for the front end before it takes it for stuck.
// A sanitizer build on a machine busy with other tests is many times
// slower than a plain one alone; a passing test never waits this out.
constexpr std::chrono::seconds kGuiPatience{90};

struct AskedBox {
    std::string message;
    std::string caption;
    long style;
};

struct AskedFile {
    std::string message;
    std::string wildcard;
    long style;
};

// An item of a popup menu as the user would see it; separators have the
// id wxID_SEPARATOR and nothing else.
struct SeenMenuItem {
    int id;
    std::string label;
    std::string help;
    bool checkable;
    bool checked;
    bool operator==(const SeenMenuItem&) const = default;
};

class FrontEndTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Settings on top of the test defaults, written before the server starts.
    virtual std::map<std::string, std::string> settings() { return {}; }
    virtual bool withTray() { return true; }

    // Runs the front end on this (the main) thread until it ends, with
    // driver running on a thread of its own meanwhile. Returns what
    // runFrontEnd returned.
    bool runWithDriver(const std::function<void()>& driver);

    // Runs f on the GUI thread and returns its result; fails the test when
    // the GUI does not get to it in time.
    template <class F>
    auto onGui(F f) -> decltype(f(std::declval<GUIHelper&>()))
    {
        using Result = decltype(f(std::declval<GUIHelper&>()));
        auto promise = std::make_shared<std::promise<Result>>();
        auto future = promise->get_future();
        callOnGui([promise, f](GUIHelper& app) mutable {
            if constexpr (std::is_void_v<Result>) {
                f(app);
                promise->set_value();
            } else {
                promise->set_value(f(app));
            }
        });
        if (future.wait_for(kGuiPatience) != std::future_status::ready) {
            ADD_FAILURE() << "the GUI thread did not run the call";
            std::abort();  // the front end is stuck: nothing sensible is left to do
        }
        return future.get();
    }

    // Waits until the predicate, run on the GUI thread, holds.
    bool waitOnGui(const std::function<bool(GUIHelper&)>& predicate, std::chrono::milliseconds limit = kGuiPatience);

    // Waits until the window has been drawn anew and the display holds the
    // drawing, so that a picture of the screen shows it. The toolkit draws
    // a top-level window only once it has taken in the display's map of it:
    // a window drawn is also one that a hiding hides for good (a hiding
    // that comes before the map is undone by it, as the toolkit takes the
    // map for a showing).
    void waitUntilDrawn(const std::function<wxWindow*(GUIHelper&)>& window);

    // Every message box of the front end is recorded and answered with the
    // answer last given here.
    void answerBoxesWith(int answer);
    std::vector<AskedBox> askedBoxes();
    // Runs on the GUI thread while each later box is open, before it is
    // answered: what arrives from the event loop of a real box meanwhile.
    void whileBoxesAreOpen(std::function<void()> action);

    // Every file dialog of the front end is recorded and answered with the
    // path last given here (empty: the user cancels).
    void answerFileDialogsWith(const std::string& path);
    std::vector<AskedFile> askedFiles();

    // Presses "Settings..." and returns the menu that popped up; with a
    // choice, the user then chooses that item (its command is handled
    // before this returns).
    static std::vector<SeenMenuItem> openSettings(GUIHelper& app, int choice = 0);

    // Presses the named button of the main window.
    static void press(GUIHelper& app, const char* button);
    // Presses the named button of a dialog.
    static void pressIn(wxWindow& dialog, const char* button);
    static std::string labelOf(GUIHelper& app, const char* control);

    std::unique_ptr<VirtualDisplay> display;
    TempDir home;
    TempDir systemRoot;

private:
    void callOnGui(std::function<void(GUIHelper&)> call);

    std::mutex boxesMutex;  // guards the six values below
    std::vector<AskedBox> boxes;
    int boxAnswer = 0;  // no answer the front end acts on, until a test gives one
    std::function<void()> boxAction;
    std::vector<AskedFile> files;
    std::string fileAnswer;  // cancel, until a test gives a path
};

std::string utf8(const wxString& text);
