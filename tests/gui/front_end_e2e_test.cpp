// The desktop front end in a real window: states, start and stop, the
// status item, the questions it asks and the reports of the server's
// threads.
#include "foundation/platform.h"
#include "foundation/process_state.h"
#include "gui/front_end_harness.h"
#include "gui/gui_helper.h"
#include "gui/resources.h"
#include "gui/taskbar_icon.h"
#include "net/network_server.h"

#include <wx/button.h>
#include <wx/filesys.h>
#include <wx/image.h>
#include <wx/menu.h>
#include <wx/stattext.h>
#include <wx/uiaction.h>
#include <wx/xrc/xmlres.h>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <filesystem>
#include <thread>

namespace {

struct Shown {
    std::string label;
    wxColour colour;
    std::string button;
    bool enabled;
};

Shown shownState(GUIHelper& app)
{
    auto* label = XRCCTRL(*app.mainFrame(), "stateLabel", wxStaticText);
    auto* button = XRCCTRL(*app.mainFrame(), "stateButton", wxButton);
    return {utf8(label->GetLabel()), label->GetForegroundColour(), utf8(button->GetLabel()), button->IsEnabled()};
}

const wxColour kBlack(0, 0, 0);
const wxColour kGreen(51, 153, 51);
const wxColour kRed(255, 0, 0);

using FrontEnd = FrontEndTest;

TEST_F(FrontEnd, TheWindowShowsEveryServerStateReportedFromAnotherThread)
{
    struct Case {
        std::uint32_t state;
        Shown expected;
    };
    // In table order; "unchanged" parts keep what the state before showed.
    const Case cases[] = {
        {kServerStopped, {"USB server is stopped", kRed, "Start", true}},
        {0, {"Please wait, starting...", kBlack, "Start", false}},
        {1, {"Please wait, initializing...", kBlack, "Start", false}},
        {2, {"Please wait, initializing 40%", kBlack, "Start", false}},
        {3, {"Please wait, initializing 80%", kBlack, "Start", false}},
        {kServerRunning, {"USB server is running", kGreen, "Stop", true}},
        {kServerError, {"USB server error, check log", kBlack, "Stop", false}},
        {7, {"USB server error, check log", kBlack, "Stop", false}},
        {kServerRunning, {"USB server is running", kGreen, "Stop", true}},
    };
    EXPECT_TRUE(runWithDriver([&] {
        EXPECT_TRUE(waitOnGui([](GUIHelper& app) { return app.mainFrame()->IsShown(); }));
        EXPECT_EQ(onGui([](GUIHelper& app) { return utf8(app.mainFrame()->GetTitle()); }), "Tallisk USB Server");
        EXPECT_EQ(onGui([](GUIHelper& app) { return app.mainFrame()->GetSize(); }), wxSize(400, 180));
        EXPECT_EQ(onGui([](GUIHelper& app) { return shownState(app).label; }), "USB server is running");
        for (const Case& c : cases) {
            // The server core reports on the thread that changed the state.
            std::thread([&] { setServerState(c.state); }).join();
            const bool shown = waitOnGui([&](GUIHelper& app) {
                const Shown now = shownState(app);
                return now.label == c.expected.label && now.enabled == c.expected.enabled &&
                       now.button == c.expected.button && now.colour == c.expected.colour;
            });
            EXPECT_TRUE(shown) << "state " << c.state << " shows \""
                               << onGui([](GUIHelper& app) { return shownState(app).label; }) << "\"";
        }
        answerBoxesWith(wxYES);
        onGui([](GUIHelper& app) { app.mainFrame()->Close(); });
    }));
}

TEST_F(FrontEnd, StartAndStopRunOnAWorkerAndShowTheirWaitingTexts)
{
    EXPECT_TRUE(runWithDriver([&] {
        ASSERT_TRUE(waitOnGui([](GUIHelper& app) { return shownState(app).button == "Stop"; }));
        // The waiting text and the disabled button come with the press itself.
        const Shown stopping = onGui([](GUIHelper& app) {
            press(app, "stateButton");
            return shownState(app);
        });
        EXPECT_EQ(stopping.label, "Please wait stopping...");
        EXPECT_EQ(stopping.colour, kBlack);
        EXPECT_FALSE(stopping.enabled);
        EXPECT_TRUE(waitOnGui([](GUIHelper& app) { return shownState(app).label == "USB server is stopped"; }));
        EXPECT_EQ(serverState(), kServerStopped);
        const Shown stopped = onGui([](GUIHelper& app) { return shownState(app); });
        EXPECT_EQ(stopped.colour, kRed);
        EXPECT_EQ(stopped.button, "Start");
        EXPECT_TRUE(stopped.enabled);

        const Shown starting = onGui([](GUIHelper& app) {
            press(app, "stateButton");
            return shownState(app);
        });
        EXPECT_EQ(starting.label, "Please wait starting...");
        EXPECT_FALSE(starting.enabled);
        EXPECT_TRUE(waitOnGui([](GUIHelper& app) { return shownState(app).label == "USB server is running"; }));
        EXPECT_EQ(serverState(), kServerRunning);
        const Shown running = onGui([](GUIHelper& app) { return shownState(app); });
        EXPECT_EQ(running.colour, kGreen);
        EXPECT_EQ(running.button, "Stop");
        EXPECT_TRUE(running.enabled);

        // Stopped, the window closes without a question.
        onGui([](GUIHelper& app) { press(app, "stateButton"); });
        EXPECT_TRUE(waitOnGui([](GUIHelper& app) { return shownState(app).button == "Start"; }));
        answerBoxesWith(wxNO);
        onGui([](GUIHelper& app) { app.mainFrame()->Close(); });
    }));
    EXPECT_TRUE(askedBoxes().empty());
}

TEST_F(FrontEnd, ClosingWhileTheServerRunsAsksFirst)
{
    EXPECT_TRUE(runWithDriver([&] {
        ASSERT_TRUE(waitOnGui([](GUIHelper& app) { return app.mainFrame()->IsShown(); }));
        answerBoxesWith(wxNO);
        onGui([](GUIHelper& app) { app.mainFrame()->Close(); });
        ASSERT_EQ(askedBoxes().size(), 1u);
        EXPECT_EQ(askedBoxes()[0].message, "The server is running, are you sure you want to exit?");
        EXPECT_EQ(askedBoxes()[0].caption, "Tallisk USB Server");
        EXPECT_EQ(askedBoxes()[0].style, wxYES_NO | wxICON_QUESTION);
        EXPECT_TRUE(onGui([](GUIHelper& app) { return app.mainFrame() && app.mainFrame()->IsShown(); }));
        EXPECT_EQ(serverState(), kServerRunning);
        answerBoxesWith(wxYES);
        onGui([](GUIHelper& app) { app.mainFrame()->Close(); });
    }));
    // The front end has ended; the server is left for main to stop.
    EXPECT_EQ(askedBoxes().size(), 2u);
    EXPECT_EQ(serverState(), kServerRunning);
    // Reports after the end post nothing and reach no window.
    setServerState(kServerRunning);
}

TEST_F(FrontEnd, MinimizeHidesTheWindowAndTheStatusItemBringsItBack)
{
    EXPECT_TRUE(runWithDriver([&] {
        ASSERT_TRUE(waitOnGui([](GUIHelper& app) { return app.mainFrame()->IsShown(); }));
        auto ticks = std::make_shared<std::atomic<int>>(0);
        onGui([ticks](GUIHelper& app) {
            app.statusItem()->Bind(wxEVT_TIMER, [ticks](wxTimerEvent& event) {
                ++*ticks;
                event.Skip();  // the status item's own handler runs after this
            });
        });
        // The user sees the window drawn before pressing Minimize: a hiding
        // that overtakes the showing on its way to the display is undone by
        // the toolkit when the showing lands.
        const auto showAndWaitUntilDrawn = [&](const std::function<void(GUIHelper&)>& show) {
            onGui(show);
            EXPECT_TRUE(waitOnGui([](GUIHelper& app) { return app.mainFrame()->IsShown(); }));
            waitUntilDrawn([](GUIHelper& app) { return app.mainFrame(); });
        };
        waitUntilDrawn([](GUIHelper& app) { return app.mainFrame(); });
        const auto minimizeAndCount = [&] {
            *ticks = 0;
            onGui([](GUIHelper& app) { press(app, "minimizeButton"); });
            EXPECT_FALSE(onGui([](GUIHelper& app) { return app.mainFrame()->IsShown(); }))
                << "the tray holds the status item: " << onGui([](GUIHelper& app) { return app.statusItemUsable(); });
            EXPECT_TRUE(waitOnGui([](GUIHelper& app) { return !app.statusItem()->timer().IsRunning(); }));
            EXPECT_EQ(onGui([](GUIHelper& app) { return app.statusItem()->shownFrame(); }), 0);
            return ticks->load();
        };
        EXPECT_EQ(minimizeAndCount(), 40);
        EXPECT_TRUE(TlusbdTaskbarIcon::firstAnimationDone);

        // "&Show" of the status item's menu brings the window back.
        const std::string item = onGui([](GUIHelper& app) {
            std::unique_ptr<wxMenu> menu(app.statusItem()->CreatePopupMenu());
            wxMenuItem* show = menu->FindItem(TlusbdTaskbarIcon::kMenuShowId);
            return show ? utf8(show->GetItemLabel()) + "|" + utf8(show->GetHelp()) : std::string();
        });
        EXPECT_EQ(item, "&Show|Show the Main Screen");
        showAndWaitUntilDrawn([](GUIHelper& app) {
            wxCommandEvent choose(wxEVT_MENU, TlusbdTaskbarIcon::kMenuShowId);
            app.statusItem()->ProcessEvent(choose);
        });

        // Every later hiding animates one round; a double-click brings it back.
        EXPECT_EQ(minimizeAndCount(), 4);
        showAndWaitUntilDrawn([](GUIHelper& app) {
            wxTaskBarIconEvent click(wxEVT_TASKBAR_LEFT_DCLICK, app.statusItem());
            app.statusItem()->ProcessEvent(click);
        });
        EXPECT_EQ(minimizeAndCount(), 4);

        answerBoxesWith(wxYES);
        onGui([](GUIHelper& app) { app.mainFrame()->Close(); });
    }));
}

TEST_F(FrontEnd, ADnsSdFailureShowsItsBoxWithoutHoldingUpItsThread)
{
    EXPECT_TRUE(runWithDriver([&] {
        ASSERT_TRUE(waitOnGui([](GUIHelper& app) { return app.mainFrame()->IsShown(); }));
        answerBoxesWith(wxOK);
        std::thread([] { bonjourErrorHook()(); }).join();
        EXPECT_TRUE(waitUntil([&] { return askedBoxes().size() == 1; }, kGuiPatience));
        const AskedBox box = askedBoxes().at(0);
        EXPECT_EQ(box.message,
                  "There was an error registering this USB Server with Bonjour.\n"
                  "Client Auto-Find functionality will not work");
        EXPECT_EQ(box.caption, "Tallisk USB Server");
        EXPECT_EQ(box.style, wxOK | wxICON_ERROR);
        answerBoxesWith(wxYES);
        onGui([](GUIHelper& app) { app.mainFrame()->Close(); });
    }));
}

TEST_F(FrontEnd, ADeviceThatNeedsAdministratorRightsAsksForTheRelaunch)
{
    EXPECT_TRUE(runWithDriver([&] {
        ASSERT_TRUE(waitOnGui([](GUIHelper& app) { return app.mainFrame()->IsShown(); }));
        // No: nothing happens.
        answerBoxesWith(wxNO);
        std::thread([] { askSudoHook()(); }).join();
        EXPECT_TRUE(waitUntil([&] { return askedBoxes().size() == 1; }, kGuiPatience));
        EXPECT_EQ(askedBoxes().at(0).message,
                  "To share this device the Tallisk Server process will restart with sudo.\n"
                  "When the Tallisk Server restarts, please replug this device\n\nDo you want to continue?");
        EXPECT_EQ(askedBoxes().at(0).style, wxYES_NO | wxICON_QUESTION);
        EXPECT_TRUE(onGui([](GUIHelper& app) { return app.mainFrame() != nullptr; }));
        EXPECT_FALSE(exitLaunch());
        // Yes: the relaunch is left for main and the front end ends.
        answerBoxesWith(wxYES);
        std::thread([] { askSudoHook()(); }).join();
    }));
    const auto launch = exitLaunch();
    ASSERT_TRUE(launch);
    EXPECT_EQ(launch->program, "pkexec");
    ASSERT_FALSE(launch->arguments.empty());
    EXPECT_EQ(launch->arguments.front(), "pkexec");
    EXPECT_EQ(launch->arguments.back(), executablePath());
    setExitLaunch(std::nullopt);
}

TEST_F(FrontEnd, AScreenshotShowsTheRunningServer)
{
    const std::string path = std::string(TLUSBD_SCREENSHOT_DIR) + "/main-window.png";
    std::filesystem::create_directories(TLUSBD_SCREENSHOT_DIR);
    std::filesystem::remove(path);
    EXPECT_TRUE(runWithDriver([&] {
        ASSERT_TRUE(waitOnGui([](GUIHelper& app) { return shownState(app).label == "USB server is running"; }));
        waitUntilDrawn([](GUIHelper& app) { return app.mainFrame(); });
        const wxRect frame = onGui([](GUIHelper& app) { return app.mainFrame()->GetScreenRect(); });
        EXPECT_TRUE(display->screenshot(path, frame.x, frame.y, frame.width, frame.height));
        const auto seen = onGui([&](GUIHelper&) {
            wxImage image(wxString::FromUTF8(path), wxBITMAP_TYPE_PNG);
            int green = 0;
            for (int y = 0; image.IsOk() && y < image.GetHeight(); ++y) {
                for (int x = 0; x < image.GetWidth(); ++x)
                    green += image.GetRed(x, y) == 51 && image.GetGreen(x, y) == 153 && image.GetBlue(x, y) == 51;
            }
            return std::make_pair(image.IsOk() ? image.GetSize() : wxSize(), green);
        });
        EXPECT_EQ(seen.first, wxSize(400, 180));
        EXPECT_GT(seen.second, 100) << "the running state's green text";
        answerBoxesWith(wxYES);
        onGui([](GUIHelper& app) { app.mainFrame()->Close(); });
    }));
}

// Each box that a teardown may arrive under: the DNS-SD failure, the close
// question and the relaunch question.
enum class OpenBox { DnsSdFailure, CloseQuestion, SudoQuestion };

class TeardownUnderABox : public FrontEndTest, public testing::WithParamInterface<OpenBox> {};

// A teardown that arrives while a box is open (from the box's own event
// loop) waits for the box: the window and the status item outlive it, and
// the answer given afterwards changes nothing.
TEST_P(TeardownUnderABox, WaitsForTheBoxAndThenEndsTheFrontEnd)
{
    auto survived = std::make_shared<std::atomic<int>>(-1);
    whileBoxesAreOpen([survived] {
        auto& app = static_cast<GUIHelper&>(*wxTheApp);
        app.teardown();
        *survived = app.mainFrame() != nullptr && app.statusItem() != nullptr && app.mainFrame()->IsShown();
    });
    answerBoxesWith(wxYES);
    EXPECT_TRUE(runWithDriver([&] {
        ASSERT_TRUE(waitOnGui([](GUIHelper& app) { return app.mainFrame()->IsShown(); }));
        switch (GetParam()) {
        case OpenBox::DnsSdFailure:
            std::thread([] { bonjourErrorHook()(); }).join();
            break;
        case OpenBox::CloseQuestion:
            onGui([](GUIHelper& app) { app.mainFrame()->Close(); });
            break;
        case OpenBox::SudoQuestion:
            std::thread([] { askSudoHook()(); }).join();
            break;
        }
    }));
    EXPECT_EQ(askedBoxes().size(), 1u);
    EXPECT_EQ(survived->load(), 1);
    EXPECT_FALSE(exitLaunch());
}

std::string boxName(const testing::TestParamInfo<OpenBox>& info)
{
    constexpr const char* kNames[] = {"DnsSdFailure", "CloseQuestion", "SudoQuestion"};
    return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(EveryBox, TeardownUnderABox,
                         testing::Values(OpenBox::DnsSdFailure, OpenBox::CloseQuestion, OpenBox::SudoQuestion), boxName);

// The status item's menu, popped up by the toolkit itself, runs a loop of
// its own inside a call of the status item: a teardown meanwhile waits for
// the menu, and the status item is deleted only once that call has returned.
TEST_F(FrontEnd, ATeardownWhileTheStatusItemsMenuIsOpenWaitsForTheMenu)
{
    auto shown = std::make_shared<std::atomic<bool>>(false);
    auto returned = std::make_shared<std::atomic<bool>>(false);
    EXPECT_TRUE(runWithDriver([&] {
        ASSERT_TRUE(waitOnGui([](GUIHelper& app) { return app.mainFrame()->IsShown(); }));
        onGui([shown, returned](GUIHelper& app) {
            app.CallAfter([&app, shown, returned] {
                // Runs in the menu's own loop, once the menu is up.
                app.CallAfter([shown] { *shown = true; });
                // What the toolkit sends the status item on a click.
                wxTaskBarIconEvent click(wxEVT_TASKBAR_CLICK, app.statusItem());
                app.statusItem()->ProcessEvent(click);
                *returned = true;
            });
        });
        ASSERT_TRUE(waitUntil([&] { return shown->load(); }, kGuiPatience));
        const bool insideTheMenu = onGui([returned](GUIHelper& app) {
            const bool open = !returned->load();
            app.teardown();
            return open && app.mainFrame() != nullptr && app.statusItem() != nullptr;
        });
        EXPECT_TRUE(insideTheMenu);
        // The user dismisses the menu.
        onGui([](GUIHelper&) {
            wxUIActionSimulator keys;
            keys.Char(WXK_ESCAPE);
        });
    }));
    EXPECT_TRUE(returned->load());
}

class WithoutTray : public FrontEndTest {
protected:
    bool withTray() override { return false; }
    std::string told()
    {
        const std::string line = "No system tray for the status item: the window minimizes to the window list";
        const std::string log = readFile(home / "tlusbd_log.txt");
        std::size_t count = 0;
        for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
            ++count;
        return std::to_string(count);
    }
};

TEST_F(WithoutTray, MinimizeLeavesTheWindowInTheWindowListAndSaysSoOnce)
{
    EXPECT_TRUE(runWithDriver([&] {
        ASSERT_TRUE(waitOnGui([](GUIHelper& app) { return app.mainFrame()->IsShown(); }));
        EXPECT_FALSE(onGui([](GUIHelper& app) { return app.statusItemUsable(); }));
        EXPECT_EQ(told(), "0");
        for (int round = 0; round < 2; ++round) {
            onGui([](GUIHelper& app) { press(app, "minimizeButton"); });
            // Not hidden: the window list still holds it.
            EXPECT_TRUE(onGui([](GUIHelper& app) { return app.mainFrame()->IsShown(); }));
            EXPECT_FALSE(onGui([](GUIHelper& app) { return app.statusItem()->timer().IsRunning(); }));
            std::thread([] { postThreadEvent(kShowMainScreenEvent); }).join();
            EXPECT_TRUE(waitOnGui([](GUIHelper& app) { return app.mainFrame()->IsShown(); }));
        }
        EXPECT_EQ(told(), "1");
        answerBoxesWith(wxYES);
        onGui([](GUIHelper& app) { app.mainFrame()->Close(); });
    }));
}

class WithoutTrayMinimizedAtStart : public WithoutTray {
protected:
    std::map<std::string, std::string> settings() override { return {{"MinimizeOnStart", "1"}}; }
};

TEST_F(WithoutTrayMinimizedAtStart, TheWindowStartsInTheWindowList)
{
    EXPECT_TRUE(runWithDriver([&] {
        EXPECT_TRUE(onGui([](GUIHelper& app) { return app.mainFrame()->IsShown(); }));
        EXPECT_EQ(told(), "1");
        answerBoxesWith(wxYES);
        onGui([](GUIHelper& app) { app.mainFrame()->Close(); });
    }));
}

class FixedPort : public FrontEndTest {
protected:
    static constexpr std::uint16_t kPort = 47123;  // in this test's own network namespace
    std::map<std::string, std::string> settings() override { return {{"TCPPort", std::to_string(kPort)}}; }
};

TEST_F(FixedPort, AFailedStartLeavesTheErrorWithTheButtonDisabled)
{
    EXPECT_TRUE(runWithDriver([&] {
        ASSERT_TRUE(waitOnGui([](GUIHelper& app) { return shownState(app).button == "Stop"; }));
        onGui([](GUIHelper& app) { press(app, "stateButton"); });
        ASSERT_TRUE(waitOnGui([](GUIHelper& app) { return shownState(app).label == "USB server is stopped"; }));
        // Another program takes the port while the server is stopped.
        const int holder = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(kPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(listen(holder, 1), 0);
        onGui([](GUIHelper& app) { press(app, "stateButton"); });
        EXPECT_TRUE(waitOnGui([](GUIHelper& app) {
            const Shown now = shownState(app);
            return now.label == "USB server error, check log" && !now.enabled;
        }));
        EXPECT_EQ(serverState(), kServerError);
        close(holder);
        // Only closing is left, and it asks nothing.
        answerBoxesWith(wxNO);
        onGui([](GUIHelper& app) { app.mainFrame()->Close(); });
    }));
    EXPECT_TRUE(askedBoxes().empty());
}

class MinimizedAtStart : public FrontEndTest {
protected:
    std::map<std::string, std::string> settings() override { return {{"MinimizeOnStart", "1"}}; }
};

TEST_F(MinimizedAtStart, TheWindowStaysHiddenAndTheStatusItemRests)
{
    EXPECT_TRUE(runWithDriver([&] {
        // A call queued behind the start-up sees the window as it was left.
        EXPECT_FALSE(onGui([](GUIHelper& app) { return app.mainFrame()->IsShown(); }));
        EXPECT_FALSE(onGui([](GUIHelper& app) { return app.statusItem()->timer().IsRunning(); }));
        EXPECT_EQ(onGui([](GUIHelper& app) { return app.statusItem()->shownFrame(); }), 0);
        EXPECT_TRUE(onGui([](GUIHelper& app) { return app.statusItem()->IsIconInstalled(); }));
        std::thread([] { postThreadEvent(kShowMainScreenEvent); }).join();
        EXPECT_TRUE(waitOnGui([](GUIHelper& app) { return app.mainFrame()->IsShown(); }));
        answerBoxesWith(wxYES);
        onGui([](GUIHelper& app) { app.mainFrame()->Close(); });
    }));
}

TEST_F(FrontEnd, QuittingThroughTheSystemEndsTheProcessAtOnceWith0)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(runWithDriver([&] {
        ASSERT_TRUE(waitOnGui([](GUIHelper& app) { return app.mainFrame()->IsShown(); }));
        onGui([](GUIHelper& app) {
            wxCloseEvent quit(wxEVT_QUERY_END_SESSION);
            app.ProcessEvent(quit);
        });
    }),
                testing::ExitedWithCode(0), "");
}

} // namespace

namespace {

std::string fileBytes(const wxString& url)
{
    wxFileSystem files;
    std::unique_ptr<wxFSFile> file(files.OpenFile(url));
    if (!file)
        return {};
    std::string bytes;
    char buffer[4096];
    wxInputStream* stream = file->GetStream();
    while (stream->Read(buffer, sizeof buffer).LastRead() > 0)
        bytes.append(buffer, stream->LastRead());
    return bytes;
}

TEST_F(FrontEnd, TheLayoutAndImagesAreTheProgramsOwnCopiesOfItsResourceFiles)
{
    EXPECT_TRUE(runWithDriver([&] {
        onGui([](GUIHelper&) {
            const std::string layout = readFile(std::string(TLUSBD_SOURCE_DIR) + "/resources/gui/gui.xrc");
            ASSERT_NE(layout.find("\xc2\xa9"), std::string::npos) << "the layout holds bytes above 127";
            EXPECT_EQ(getEmbeddedResource("gui.xrc").length(), layout.size());
            EXPECT_EQ(fileBytes("memory:gui.xrc"), layout);
            for (const char* name : {"usb.png", "usb_vert1.png", "usb_vert2.png", "usb_vert3.png"}) {
                const std::string png = readFile(std::string(TLUSBD_SOURCE_DIR) + "/resources/gui/" + name);
                EXPECT_EQ(getEmbeddedResource(name).length(), png.size()) << name;
                const wxBitmap bitmap = loadEmbeddedBitmap(name);
                ASSERT_TRUE(bitmap.IsOk()) << name;
                EXPECT_EQ(bitmap.GetSize(), wxSize(128, 128)) << name;
            }
            for (const char* name : {"USB.PNG", "", "gui", "usb.png "}) {
                EXPECT_TRUE(getEmbeddedResource(name).empty()) << name;
                EXPECT_FALSE(loadEmbeddedBitmap(name).IsOk()) << name;
            }
            // The layout is no image.
            EXPECT_FALSE(loadEmbeddedBitmap("gui.xrc").IsOk());
        });
        answerBoxesWith(wxYES);
        onGui([](GUIHelper& app) { app.mainFrame()->Close(); });
    }));
}

} // namespace
