// The front end refused the threads it starts for a piece of work (the
// start or stop of the server, the log viewer's watch on the file, the
// restore): each refusal is logged as the server logs its own, and the
// front end, with the server in it, carries on without that piece of work.
#include "foundation/process_state.h"
#include "gui/front_end_harness.h"
#include "gui/gui_helper.h"
#include "support/thread_refusal.h"

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

#include <memory>

namespace {

class FrontEndThreads : public FrontEndTest {
protected:
    std::string log() { return readFile(home / "tlusbd_log.txt"); }

    bool logged(const std::string& line)
    {
        return waitUntil([&] { return log().find(line) != std::string::npos; }, kGuiPatience);
    }

    // The three threads are started on the GUI thread: it alone is refused.
    void refuse()
    {
        ASSERT_TRUE(onGui([this](GUIHelper&) {
            refusal = std::make_unique<ThreadRefusal>();
            return refusal->active();
        }));
    }

    void allow()
    {
        onGui([this](GUIHelper&) { refusal.reset(); });
    }

    // The window shows the state with its button usable.
    static bool showsUsable(GUIHelper& app, const char* stateText)
    {
        return labelOf(app, "stateLabel") == stateText &&
               app.mainFrame()->FindWindow(XRCID("stateButton"))->IsEnabled();
    }

    std::unique_ptr<ThreadRefusal> refusal;  // made and ended on the GUI thread
};

std::string refused(const std::string& thread)
{
    return "Failed to create " + thread + " due to error 11 (Resource temporarily unavailable)";
}

TEST_F(FrontEndThreads, EachRefusedThreadIsLoggedAndTheFrontEndCarriesOnWithoutItsWork)
{
    const std::string restoreFile = home / "restore.ini";
    writeFile(restoreFile, "NetworkInterface=127.0.0.1\nTCPPort=0\nUseAVAHI=0\nServerName=restored\n");
    EXPECT_TRUE(runWithDriver([&] {
        ASSERT_TRUE(waitOnGui([](GUIHelper& app) { return app.mainFrame()->IsShown(); }));

        // Stop: the server runs on, and the window says so.
        refuse();
        onGui([](GUIHelper& app) { press(app, "stateButton"); });
        EXPECT_TRUE(logged(refused("startStopServerThread"))) << log();
        EXPECT_TRUE(waitOnGui([](GUIHelper& app) { return showsUsable(app, "USB server is running"); }));
        EXPECT_EQ(serverState(), kServerRunning);
        allow();
        onGui([](GUIHelper& app) { press(app, "stateButton"); });
        EXPECT_TRUE(waitOnGui([](GUIHelper& app) { return showsUsable(app, "USB server is stopped"); }));

        // The log viewer opens with the log as it was, without following it.
        refuse();
        onGui([](GUIHelper& app) { openSettings(app, kMenuViewLogId); });
        EXPECT_TRUE(logged(refused("logWatchThread"))) << log();
        EXPECT_TRUE(waitOnGui([](GUIHelper& app) {
            return app.logViewerDialog() && utf8(XRCCTRL(*app.logViewerDialog(), "logTextCtrl", wxTextCtrl)
                                                     ->GetValue())
                                                    .find(refused("logWatchThread")) != std::string::npos;
        }));
        allow();
        onGui([](GUIHelper& app) { pressIn(*app.logViewerDialog(), "closeButton"); });
        EXPECT_TRUE(waitOnGui([](GUIHelper& app) { return app.logViewerDialog() == nullptr; }));

        // A restore: nothing is restored, the front end stays, and a restore
        // chosen again is carried out.
        answerFileDialogsWith(restoreFile);
        refuse();
        onGui([](GUIHelper& app) { openSettings(app, kMenuRestoreId); });
        EXPECT_TRUE(logged(refused("restoreConfigThread"))) << log();
        EXPECT_TRUE(waitOnGui([](GUIHelper& app) { return showsUsable(app, "USB server is stopped"); }));
        EXPECT_FALSE(exitRestoreSource());
        EXPECT_FALSE(exitLaunch());
        allow();
        onGui([](GUIHelper& app) { openSettings(app, kMenuRestoreId); });
    }));
    EXPECT_EQ(exitRestoreSource(), restoreFile);
    EXPECT_TRUE(exitLaunch());
    setExitLaunch(std::nullopt);
    setExitRestoreSource(std::nullopt);
}

} // namespace
