#include "gui/front_end_harness.h"

#include "foundation/log.h"
#include "foundation/process_state.h"
#include "foundation/property_store.h"
#include "gui/choosers.h"
#include "gui/front_end.h"
#include "gui/gui_helper.h"
#include "gui/message_box.h"
#include "net/network_server.h"

#include <wx/button.h>
#include <wx/utils.h>
#include <wx/menu.h>
#include <wx/stattext.h>
#include <wx/taskbar.h>
#include <wx/xrc/xmlres.h>

#include <X11/Xlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <unistd.h>

std::string utf8(const wxString& text)
{
    return std::string(text.utf8_str().data());
}

void FrontEndTest::SetUp()
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: without it the front end restarts itself at once";
    display = VirtualDisplay::start(withTray());
    if (!display)
        GTEST_SKIP() << "no virtual display: Xvfb (and trayer) are needed";
    setenv("DISPLAY", display->name().c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus to look for
    setenv("HOME", home.path().c_str(), 1);
    std::filesystem::create_directories(systemRoot / "etc");
    writeFile(systemRoot / "etc/machine-id", "TESTSERIAL0123456789\n");
    setenv("TLUSBD_SYSTEM_ROOT", systemRoot.path().c_str(), 1);

    std::map<std::string, std::string> all = {
        {"NetworkInterface", "127.0.0.1"}, {"TCPPort", "0"}, {"UseAVAHI", "0"}};
    for (const auto& [key, value] : settings())
        all[key] = value;
    std::string config;
    for (const auto& [key, value] : all)
        config += key + "=" + value + "\n";
    writeFile(home / "config.ini", config);

    // Installed before the GUI thread runs, so only the answer changes later.
    setMessageBoxHandler([this](const wxString& message, const wxString& caption, long style) {
        std::function<void()> action;
        {
            std::lock_guard lock(boxesMutex);
            boxes.push_back({utf8(message), utf8(caption), style});
            action = boxAction;
        }
        if (action)
            action();
        std::lock_guard lock(boxesMutex);
        return boxAnswer;
    });
    setFileChooser([this](wxWindow*, const wxString& message, const wxString& wildcard, long style) {
        std::lock_guard lock(boxesMutex);
        files.push_back({utf8(message), utf8(wildcard), style});
        return wxString::FromUTF8(fileAnswer);
    });
    ASSERT_TRUE(openLogFile(home / "tlusbd_log.txt"));
    int error = 0;
    ASSERT_EQ(propertyStore().loadConfigFile(home / "config.ini", &error), PropertyStore::LoadResult::Loaded);
    ASSERT_TRUE(startFrontEndToolkit());  // before the server's threads, as main does
    // The tray starts beside the display; the front end minimizes to the
    // window list until it has taken the tray's selection.
    if (withTray()) {
        ASSERT_TRUE(waitUntil([] { return wxTaskBarIcon::IsAvailable(); }, kGuiPatience));
    }
    initNetworkServer();
    ASSERT_EQ(serverState(), kServerInitializing);
    ASSERT_TRUE(startServer());
}

void FrontEndTest::TearDown()
{
    if (!display)
        return;
    stopServer();
    teardownNetworkServer();
    setStateChangedHook(nullptr);
    setBonjourErrorHook(nullptr);
    setAskSudoHook(nullptr);
    setMessageBoxHandler({});
    setFileChooser({});
    setMenuPopper({});
    closeLog();
    display.reset();
}

bool FrontEndTest::runWithDriver(const std::function<void()>& driver)
{
    std::thread thread(driver);
    const bool ran = runFrontEnd();
    thread.join();
    return ran;
}

void FrontEndTest::callOnGui(std::function<void(GUIHelper&)> call)
{
    // Until the front end is up there is nothing to call on.
    const bool queued = waitUntil([&] { return callOnFrontEnd(call); }, kGuiPatience);
    if (!queued) {
        ADD_FAILURE() << "the front end did not start";
        std::abort();
    }
}

bool FrontEndTest::waitOnGui(const std::function<bool(GUIHelper&)>& predicate, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (onGui([&](GUIHelper& app) { return predicate(app); }))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void FrontEndTest::waitUntilDrawn(const std::function<wxWindow*(GUIHelper&)>& window)
{
    auto paints = std::make_shared<std::atomic<int>>(0);
    onGui([&](GUIHelper& app) {
        wxWindow* shown = window(app);
        shown->Bind(wxEVT_PAINT, [paints](wxPaintEvent& event) {
            ++*paints;
            event.Skip();
        });
        shown->Refresh();
    });
    EXPECT_TRUE(waitUntil([&] { return paints->load() > 0; }, kGuiPatience)) << "the window was not drawn";
    // The drawing went out in the same turn of the event loop as the paint.
    // The display answers the round trip only after every request the
    // toolkit sent before it: the drawing is then on the screen.
    onGui([](GUIHelper&) { XSync(wxGetX11Display(), False); });
}

void FrontEndTest::answerBoxesWith(int answer)
{
    std::lock_guard lock(boxesMutex);
    boxAnswer = answer;
}

void FrontEndTest::whileBoxesAreOpen(std::function<void()> action)
{
    std::lock_guard lock(boxesMutex);
    boxAction = std::move(action);
}

std::vector<AskedBox> FrontEndTest::askedBoxes()
{
    std::lock_guard lock(boxesMutex);
    return boxes;
}

void FrontEndTest::answerFileDialogsWith(const std::string& path)
{
    std::lock_guard lock(boxesMutex);
    fileAnswer = path;
}

std::vector<AskedFile> FrontEndTest::askedFiles()
{
    std::lock_guard lock(boxesMutex);
    return files;
}

std::vector<SeenMenuItem> FrontEndTest::openSettings(GUIHelper& app, int choice)
{
    std::vector<SeenMenuItem> seen;
    setMenuPopper([&](wxWindow& window, wxMenu& menu) {
        for (const wxMenuItem* item : menu.GetMenuItems()) {
            if (item->IsSeparator())
                seen.push_back({wxID_SEPARATOR, "", "", false, false});
            else
                seen.push_back({item->GetId(), utf8(item->GetItemLabel()), utf8(item->GetHelp()), item->IsCheckable(),
                                item->IsCheckable() && item->IsChecked()});
        }
        if (choice != 0) {
            // What the toolkit sends the window when the user chooses.
            wxCommandEvent chosen(wxEVT_MENU, choice);
            chosen.SetEventObject(&menu);
            window.ProcessWindowEvent(chosen);
        }
    });
    press(app, "settingsButton");
    setMenuPopper({});
    return seen;
}

void FrontEndTest::pressIn(wxWindow& dialog, const char* name)
{
    wxWindow* button = dialog.FindWindow(XRCID(name));
    wxCommandEvent click(wxEVT_BUTTON, button->GetId());
    click.SetEventObject(button);
    button->ProcessWindowEvent(click);
}

void FrontEndTest::press(GUIHelper& app, const char* name)
{
    pressIn(*app.mainFrame(), name);
}

std::string FrontEndTest::labelOf(GUIHelper& app, const char* name)
{
    return utf8(app.mainFrame()->FindWindow(XRCID(name))->GetLabel());
}
