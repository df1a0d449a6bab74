// The settings menu of the main window: its items, "Start minimized", the
// configuration's backup and restore, About and the relaunch it offers.
#include "foundation/command_line.h"
#include "foundation/platform.h"
#include "foundation/process_state.h"
#include "foundation/property_store.h"
#include "gui/front_end_harness.h"
#include "gui/choosers.h"
#include "gui/gui_helper.h"
#include "support/process.h"
#include "support/temp_dir.h"

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/menu.h>
#include <wx/filedlg.h>
#include <wx/hyperlink.h>
#include <wx/image.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>
#include <wx/xrc/xmlres.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using SettingsMenu = FrontEndTest;

const SeenMenuItem kSeparator{wxID_SEPARATOR, "", "", false, false};

std::vector<SeenMenuItem> menuAsRoot(bool minimized)
{
    return {
        {kMenuViewLogId, "View Server Log", "View server log", false, false},
        kSeparator,
        {kMenuToggleMinimizeId, "Start minimized", "Minimize on start", true, minimized},
        kSeparator,
        {kMenuBackupId, "&Backup configuration", "Backup configuration", false, false},
        {kMenuRestoreId, "&Restore configuration", "Restore configuration", false, false},
        kSeparator,
        {kMenuAboutId, "&About", "About this application", false, false},
    };
}

std::string minimizeOnStart()
{
    return propertyStore().getProperty("MinimizeOnStart", std::nullopt, false).value_or("(none)");
}

bool endsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST_F(SettingsMenu, TheMenuIsBuiltAnewOnEachClickAndStartMinimizedReachesTheConfigurationFile)
{
    const std::string config = home / "config.ini";
    setConfigFilePath(config);
    // A run started with its own configuration and log restarts on them.
    const std::vector<std::string> runFiles = {"-c", config, "-r", home / "tlusbd_log.txt"};
    setRunFileOptions(runFiles);
    ConfigFlushThread flush;
    EXPECT_TRUE(runWithDriver([&] {
        ASSERT_TRUE(waitOnGui([](GUIHelper& app) { return app.mainFrame()->IsShown(); }));
        EXPECT_EQ(onGui([](GUIHelper& app) { return openSettings(app); }), menuAsRoot(false));

        // Each choice flips the value; the flush thread writes it at the end
        // of the file, and the next click shows the new check mark.
        for (const char* expected : {"1", "0", "1"}) {
            onGui([](GUIHelper& app) { openSettings(app, kMenuToggleMinimizeId); });
            EXPECT_TRUE(waitUntil([&] { return minimizeOnStart() == expected; }, kGuiPatience)) << minimizeOnStart();
            EXPECT_EQ(onGui([](GUIHelper& app) { return openSettings(app); }),
                      menuAsRoot(std::string(expected) == "1"));
            EXPECT_TRUE(waitUntil([&] { return endsWith(readFile(config), std::string("MinimizeOnStart=") + expected + "\n"); },
                                  kGuiPatience))
                << readFile(config);
        }
        answerBoxesWith(wxYES);
        onGui([](GUIHelper& app) { app.mainFrame()->Close(); });
    }));
}

wxDialog* shownAbout()
{
    for (wxWindow* window : wxTopLevelWindows) {
        if (window->GetName() == "aboutDialog" && window->IsShown())
            return static_cast<wxDialog*>(window);
    }
    return nullptr;
}

TEST_F(SettingsMenu, AboutShowsTheVersionAndWithoutAdministratorRightsTheMenuOffersTheRelaunch)
{
    EXPECT_TRUE(runWithDriver([&] {
        ASSERT_TRUE(waitOnGui([](GUIHelper& app) { return app.mainFrame()->IsShown(); }));
        onGui([](GUIHelper& app) { openSettings(app, kMenuAboutId); });
        ASSERT_TRUE(waitOnGui([](GUIHelper&) { return shownAbout() != nullptr; }));
        const auto about = onGui([](GUIHelper&) {
            wxDialog& dialog = *shownAbout();
            return std::vector<std::string>{
                utf8(XRCCTRL(dialog, "applicationLabel", wxStaticText)->GetLabel()),
                utf8(XRCCTRL(dialog, "descriptionLabel", wxStaticText)->GetLabel()),
                utf8(XRCCTRL(dialog, "copyrightLabel", wxStaticText)->GetLabel()),
                utf8(XRCCTRL(dialog, "websiteLabel", wxHyperlinkCtrl)->GetURL()),
                utf8(XRCCTRL(dialog, "licenseTextBox", wxTextCtrl)->GetValue()),
                std::to_string(dialog.GetSize().x) + "x" + std::to_string(dialog.GetSize().y),
                std::to_string(dialog.IsModal()),
            };
        });
        EXPECT_EQ(about, (std::vector<std::string>{"Tallisk USB Server 4.7.7", "Use USB Devices over the network",
                                                   kRightsLine, "https://tallisk.example", licenceText(), "480x450",
                                                   "1"}));
        onGui([](GUIHelper&) { pressIn(*shownAbout(), "wxID_OK"); });
        EXPECT_TRUE(waitOnGui([](GUIHelper&) { return shownAbout() == nullptr; }));

        // Without administrator rights the relaunch comes first.
        const auto menu = onGui([](GUIHelper& app) {
            EXPECT_EQ(seteuid(kNobody), 0);
            auto seen = openSettings(app);
            EXPECT_EQ(seteuid(0), 0);
            return seen;
        });
        std::vector<SeenMenuItem> expected = menuAsRoot(false);
        expected.insert(expected.begin(), {{kMenuRestartWithSudoId, "&Restart Server with sudo", "Restart with sudo",
                                            false, false},
                                           kSeparator});
        EXPECT_EQ(menu, expected);
        // Choosing it ends the front end and leaves the relaunch to main.
        onGui([](GUIHelper& app) { openSettings(app, kMenuRestartWithSudoId); });
    }));
    const auto launch = exitLaunch();
    ASSERT_TRUE(launch);
    EXPECT_EQ(launch->program, "pkexec");
    EXPECT_EQ(launch->arguments.back(), executablePath());
    setExitLaunch(std::nullopt);
}

std::string configText()
{
    std::string text;
    for (const ConfigProperty& entry : propertyStore().entries())
        text += entry.key + "=" + entry.value + "\n";
    return text;
}

TEST_F(SettingsMenu, BackupAndRestoreTakePathsAShellWouldSplitAndTheRestoreRelaunchesAfterShutdown)
{
    const std::string config = home / "config.ini";
    setConfigFilePath(config);
    // A run started with its own configuration and log restarts on them.
    const std::vector<std::string> runFiles = {"-c", config, "-r", home / "tlusbd_log.txt"};
    setRunFileOptions(runFiles);
    // A name that a shell would split, unquote, expand and run.
    const std::string backup = home / "my \"backup\" it's $HOME `id`; x.ini";
    // An older file of that name, readable by everyone, is replaced.
    writeFile(backup, "old\n");
    chmod(backup.c_str(), 0644);
    const std::string folder = home / "a folder.ini";
    std::filesystem::create_directories(folder);
    std::string backedUp;
    EXPECT_TRUE(runWithDriver([&] {
        ASSERT_TRUE(waitOnGui([](GUIHelper& app) { return app.mainFrame()->IsShown(); }));
        // A key twice (as a hand-edited file may have it): the backup keeps
        // both, in store order.
        backedUp = configText() + "ServerName=first\nServerName=second\n";
        writeFile(home / "dup.ini", backedUp);
        onGui([&](GUIHelper&) {
            for (const ConfigProperty& entry : propertyStore().entries())
                propertyStore().removeProperty(entry.key);
            int error = 0;
            ASSERT_EQ(propertyStore().loadConfigFile(home / "dup.ini", &error), PropertyStore::LoadResult::Loaded);
        });
        ASSERT_EQ(configText(), backedUp);

        answerFileDialogsWith(backup);
        onGui([](GUIHelper& app) { openSettings(app, kMenuBackupId); });
        EXPECT_TRUE(waitUntil([&] { return readFile(backup) == backedUp; }, kGuiPatience)) << readFile(backup);
        struct stat info {};
        ASSERT_EQ(stat(backup.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        ASSERT_EQ(askedFiles().size(), 1u);
        EXPECT_EQ(askedFiles()[0].message, "Save Config File");
        EXPECT_EQ(askedFiles()[0].wildcard, "Config files (*.ini)|*.ini");
        EXPECT_EQ(askedFiles()[0].style, wxFD_SAVE | wxFD_OVERWRITE_PROMPT);

        // A file that cannot be written is logged, nothing more.
        answerFileDialogsWith(folder);
        onGui([](GUIHelper& app) { openSettings(app, kMenuBackupId); });
        const std::string logged = "Error 21 updating " + folder + ", Is a directory";
        EXPECT_TRUE(waitUntil([&] { return readFile(home / "tlusbd_log.txt").find(logged) != std::string::npos; },
                              kGuiPatience));
        EXPECT_TRUE(askedBoxes().empty());

        // Cancelling the restore's dialog changes nothing.
        answerFileDialogsWith("");
        onGui([](GUIHelper& app) { openSettings(app, kMenuRestoreId); });
        EXPECT_TRUE(onGui([](GUIHelper& app) { return app.mainFrame() != nullptr; }));
        EXPECT_FALSE(exitLaunch());

        // A change after the backup, then the restore of the backup.
        onGui([](GUIHelper& app) { openSettings(app, kMenuToggleMinimizeId); });
        EXPECT_TRUE(waitUntil([&] { return minimizeOnStart() == "1"; }, kGuiPatience));
        answerFileDialogsWith(backup);
        onGui([](GUIHelper& app) {
            openSettings(app, kMenuRestoreId);
            // A relaunch with administrator rights asked for while the
            // restore is under way: the restore alone is carried out.
            postThreadEvent(kRestartWithSudoEvent);
        });
    }));
    ASSERT_EQ(askedFiles().size(), 4u);
    EXPECT_EQ(askedFiles()[3].message, "Open Server Configuration");
    EXPECT_EQ(askedFiles()[3].style, wxFD_OPEN | wxFD_FILE_MUST_EXIST);

    // The front end has ended; what main does next is left to it.
    EXPECT_EQ(exitRestoreSource(), backup);
    const auto launch = exitLaunch();
    ASSERT_TRUE(launch);
    EXPECT_EQ(launch->program, executablePath());
    std::vector<std::string> arguments = {executablePath()};
    arguments.insert(arguments.end(), runFiles.begin(), runFiles.end());
    EXPECT_EQ(launch->arguments, arguments);
    setRunFileOptions({});

    // main's last save writes the change; the restore copy comes after it.
    propertyStore().saveConfigFile(config);
    ASSERT_NE(readFile(config).find("MinimizeOnStart=1"), std::string::npos);
    setExitLaunch(std::nullopt);
    runExitActions();
    EXPECT_EQ(readFile(config), backedUp);
    setExitRestoreSource(std::nullopt);
}

} // namespace

namespace {

// Whether two pictures of the screen, both readable, show other pixels.
bool picturesDiffer(const std::string& one, const std::string& other)
{
    const wxImage a(wxString::FromUTF8(one), wxBITMAP_TYPE_PNG);
    const wxImage b(wxString::FromUTF8(other), wxBITMAP_TYPE_PNG);
    if (!a.IsOk() || !b.IsOk())
        return false;
    if (a.GetSize() != b.GetSize())
        return true;
    const auto bytes = static_cast<std::size_t>(a.GetWidth()) * static_cast<std::size_t>(a.GetHeight()) * 3;
    return std::memcmp(a.GetData(), b.GetData(), bytes) != 0;
}

// The toolkit's own popup menu (not the tests' stand-in) pops up below the
// button and its command reaches the window; the pictures of the menu and
// of the log viewer are the README's.
TEST_F(SettingsMenu, TheToolkitsMenuOpensTheLogViewerAndBothArePictured)
{
    std::filesystem::create_directories(TLUSBD_SCREENSHOT_DIR);
    const std::string menuPicture = std::string(TLUSBD_SCREENSHOT_DIR) + "/settings-menu.png";
    const std::string viewerPicture = std::string(TLUSBD_SCREENSHOT_DIR) + "/log-viewer.png";
    std::filesystem::remove(menuPicture);
    std::filesystem::remove(viewerPicture);
    auto shown = std::make_shared<std::atomic<bool>>(false);
    auto gone = std::make_shared<std::atomic<bool>>(false);
    EXPECT_TRUE(runWithDriver([&] {
        ASSERT_TRUE(waitOnGui([](GUIHelper& app) { return app.mainFrame()->IsShown(); }));
        // Near the top of the screen, so that the menu opens below the button.
        onGui([](GUIHelper& app) { app.mainFrame()->Move(app.mainFrame()->GetPosition().x, 20); });
        waitUntilDrawn([](GUIHelper& app) { return app.mainFrame(); });
        const wxRect frame = onGui([](GUIHelper& app) { return app.mainFrame()->GetScreenRect(); });
        const auto picture = [&](const std::string& path) {
            return display->screenshot(path, frame.x, frame.y, frame.width + 160, 300);
        };
        const std::string withoutMenu = home / "without-menu.png";
        ASSERT_TRUE(picture(withoutMenu));
        onGui([shown, gone](GUIHelper& app) {
            setMenuPopper([shown](wxWindow& window, wxMenu& menu) {
                wxWindow* button = window.FindWindow(XRCID("settingsButton"));
                const wxPoint below = window.ScreenToClient(button->GetScreenRect().GetBottomLeft());
                window.CallAfter([shown] { *shown = true; });
                window.PopupMenu(&menu, below);
            });
            // The toolkit's popup runs a loop of its own: the press returns
            // once the menu is gone.
            app.mainFrame()->CallAfter([&app, gone] {
                press(app, "settingsButton");
                *gone = true;
            });
        });
        ASSERT_TRUE(waitUntil([&] { return shown->load(); }, kGuiPatience));
        // The toolkit draws the menu once its loop runs; the picture is
        // taken once the screen shows it.
        EXPECT_TRUE(waitUntil(
            [&] {
                return picture(menuPicture) &&
                       onGui([&](GUIHelper&) { return picturesDiffer(menuPicture, withoutMenu); });
            },
            kGuiPatience))
            << "the menu never reached the screen";
        // The user picks "View Server Log" with the keyboard: the toolkit's
        // own menu sends its command to the window.
        std::ofstream(home / "tlusbd_log.txt", std::ios::trunc)
            << "Sun Dec 13 18:00:00 2026 Information >>> Starting Tallisk USB Server v4.7.7 <<<\n"
               "Sun Dec 13 18:00:00 2026 Information Using configuration /root/config.ini\n"
               "Sun Dec 13 18:00:01 2026 Information Listening on 127.0.0.1 at TCP port 32032\n"
               "Sun Dec 13 18:00:05 2026 Information Device 1-2 (Tallisk Keypad) found\n";
        onGui([](GUIHelper&) {
            wxUIActionSimulator keys;
            keys.Char(WXK_DOWN);
            keys.Char(WXK_RETURN);
        });
        EXPECT_TRUE(waitUntil([&] { return gone->load(); }, kGuiPatience));
        onGui([](GUIHelper&) { setMenuPopper({}); });
        ASSERT_TRUE(waitOnGui([](GUIHelper& app) {
            return app.logViewerDialog() && app.logViewerDialog()->IsShown() &&
                   !XRCCTRL(*app.logViewerDialog(), "logTextCtrl", wxTextCtrl)->IsEmpty();
        }));
        waitUntilDrawn([](GUIHelper& app) { return app.logViewerDialog(); });
        const wxRect viewer = onGui([](GUIHelper& app) { return app.logViewerDialog()->GetScreenRect(); });
        EXPECT_EQ(viewer.GetSize(), wxSize(700, 300));
        EXPECT_TRUE(display->screenshot(viewerPicture, viewer.x, viewer.y, viewer.width, viewer.height));
        onGui([](GUIHelper& app) { pressIn(*app.logViewerDialog(), "closeButton"); });
        answerBoxesWith(wxYES);
        onGui([](GUIHelper& app) { app.mainFrame()->Close(); });
    }));
}

} // namespace

namespace {

// What main does last after a restore, when the copy cannot be made: the
// program still starts again, with the configuration as it was.
TEST(ExitActions, AFailedRestoreCopyStillStartsTheLaunchAndLeavesTheConfiguration)
{
    TempDir folder;
    const std::string config = folder / "config.ini";
    writeFile(config, "ServerName=kept\n");
    setConfigFilePath(config);
    setExitRestoreSource(folder / "no such file.ini");
    const std::string marker = folder / "started";
    ProcessLaunch launch;
    launch.program = "/bin/sh";
    launch.arguments = {"sh", "-c", "echo started > \"$0\"", marker};
    setExitLaunch(launch);
    runExitActions();
    EXPECT_TRUE(waitUntil([&] { return readFile(marker) == "started\n"; }, std::chrono::seconds(60)));
    EXPECT_EQ(readFile(config), "ServerName=kept\n");
    setExitRestoreSource(std::nullopt);
    setExitLaunch(std::nullopt);
}

} // namespace
