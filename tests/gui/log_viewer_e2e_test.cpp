// The log viewer: the log file followed while it changes, Clear and Copy,
// the system log when there is no file, and what closing leaves behind.
#include "foundation/log.h"
#include "foundation/process_state.h"
#include "gui/front_end_harness.h"
#include "gui/gui_helper.h"
#include "support/process.h"

#include <wx/button.h>
#include <wx/clipbrd.h>
#include <wx/dialog.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

#include <climits>
#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class LogViewer : public FrontEndTest {
protected:
    std::string logPath() { return home / "tlusbd_log.txt"; }

    void append(const std::string& text)
    {
        std::ofstream(logPath(), std::ios::app | std::ios::binary) << text;
    }

    void replace(const std::string& text)
    {
        std::ofstream(logPath(), std::ios::trunc | std::ios::binary) << text;
    }

    // Writes text over the start of the file in one write, without cutting
    // it first: a reader sees the old file or the new one, nothing between.
    void overwrite(const std::string& text)
    {
        const int fd = ::open(logPath().c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
        ::close(fd);
    }

    void open()
    {
        onGui([](GUIHelper& app) { openSettings(app, kMenuViewLogId); });
        ASSERT_TRUE(waitOnGui([](GUIHelper& app) { return app.logViewerDialog() && app.logViewerDialog()->IsShown(); }));
    }

    void close()
    {
        onGui([](GUIHelper& app) { pressIn(*app.logViewerDialog(), "closeButton"); });
        EXPECT_TRUE(waitOnGui([](GUIHelper& app) { return app.logViewerDialog() == nullptr; }));
    }

    static std::string shown(GUIHelper& app)
    {
        return utf8(XRCCTRL(*app.logViewerDialog(), "logTextCtrl", wxTextCtrl)->GetValue());
    }

    // Waits until the viewer shows exactly text.
    void expectShown(const std::string& text)
    {
        EXPECT_TRUE(waitOnGui([&](GUIHelper& app) { return shown(app) == text; }))
            << "shows \"" << onGui([](GUIHelper& app) { return shown(app); }) << "\", not \"" << text << "\"";
    }

    static std::string clipboardText()
    {
        std::string text = "(nothing)";
        if (wxTheClipboard->Open()) {
            wxTextDataObject data;
            if (wxTheClipboard->GetData(data))
                text = utf8(data.GetText());
            wxTheClipboard->Close();
        }
        return text;
    }
};

TEST_F(LogViewer, ItFollowsTheFileReloadsWhenItShrinksAndClearsAndCopiesIt)
{
    EXPECT_TRUE(runWithDriver([&] {
        ASSERT_TRUE(waitOnGui([](GUIHelper& app) { return app.mainFrame()->IsShown(); }));
        replace("first\n\n\nsecond\n");
        open();
        expectShown("first\nsecond\n");
        EXPECT_TRUE(onGui([](GUIHelper& app) {
            return XRCCTRL(*app.logViewerDialog(), "clearButton", wxButton)->IsShown();
        }));
        EXPECT_EQ(onGui([](GUIHelper& app) { return app.logViewerDialog()->GetSize(); }), wxSize(700, 300));

        // Lines written while it is open are added at the bottom.
        append("third\n");
        expectShown("first\nsecond\nthird\n");
        // What is shown is not read again: only lines past it are added.
        overwrite("FIRST\nSECOND\nTHIRD\nfourth\n\nfifth\n");
        expectShown("first\nsecond\nthird\nfourth\nfifth\n");
        // A file with fewer lines than shown (cut or replaced) is shown anew.
        replace("only\n");
        expectShown("only\n");

        // Clear empties the file and the view; the logger goes on writing.
        onGui([](GUIHelper& app) { pressIn(*app.logViewerDialog(), "clearButton"); });
        expectShown("");
        EXPECT_EQ(std::filesystem::file_size(logPath()), 0u);
        logMessage(LOG_INFO, "after the clear");
        EXPECT_TRUE(waitOnGui([](GUIHelper& app) { return shown(app).find("after the clear\n") != std::string::npos; }));

        // Copy: the text reaches the clipboard as it is, but for double quotes.
        replace("say \"hi\" to $HOME `id`; it's \\ fine\n");
        expectShown("say \"hi\" to $HOME `id`; it's \\ fine\n");
        onGui([](GUIHelper& app) { pressIn(*app.logViewerDialog(), "copyButton"); });
        EXPECT_EQ(onGui([](GUIHelper&) { return clipboardText(); }), "say 'hi' to $HOME `id`; it's \\ fine\n");

        close();
        // Closed, it follows nothing.
        append("unseen\n");
        answerBoxesWith(wxYES);
        onGui([](GUIHelper& app) { app.mainFrame()->Close(); });
    }));
}

std::size_t entriesIn(const char* folder)
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
        ++count;
    return count;
}

std::size_t inotifyDescriptors()
{
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error).string() == "anon_inode:inotify")
            ++count;
    }
    return count;
}

TEST_F(LogViewer, OpeningAndClosingItAgainAndAgainLeavesNoThreadWatchOrDescriptor)
{
    EXPECT_TRUE(runWithDriver([&] {
        ASSERT_TRUE(waitOnGui([](GUIHelper& app) { return app.mainFrame()->IsShown(); }));
        replace("a line\n");
        // The first opening lets the toolkit set up what it keeps.
        open();
        expectShown("a line\n");
        close();
        const std::size_t inotifyBefore = inotifyDescriptors();
        const std::size_t descriptors = entriesIn("/proc/self/fd");
        const std::size_t threads = entriesIn("/proc/self/task");
        for (int round = 0; round < 5; ++round) {
            open();
            expectShown("a line\n");
            EXPECT_TRUE(waitUntil([&] { return inotifyDescriptors() == inotifyBefore + 1; }, kGuiPatience));
            // A joined thread leaves the system's list of the process's
            // threads only moments after the join has returned.
            EXPECT_TRUE(waitUntil([&] { return entriesIn("/proc/self/task") == threads + 1; }, kGuiPatience))
                << entriesIn("/proc/self/task") << " threads, not " << threads << " and the watcher";
            close();
            EXPECT_EQ(inotifyDescriptors(), inotifyBefore);
        }
        EXPECT_EQ(entriesIn("/proc/self/fd"), descriptors);
        EXPECT_TRUE(waitUntil([&] { return entriesIn("/proc/self/task") == threads; }, kGuiPatience))
            << entriesIn("/proc/self/task") << " threads, not " << threads;

        // A relaunch asked for while the viewer is open closes it first.
        open();
        answerBoxesWith(wxYES);
        std::thread([] { askSudoHook()(); }).join();
    }));
    EXPECT_EQ(inotifyDescriptors(), 0u);
    EXPECT_TRUE(exitLaunch());
    setExitLaunch(std::nullopt);
}

// Without a log file (the server logs to the system log), the viewer shows
// this program's lines of it, through journalctl.
class SystemLogViewer : public LogViewer {
protected:
    void SetUp() override
    {
        LogViewer::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(openLogFile("stderr"));
        ASSERT_TRUE(logFilePath().empty());
        std::filesystem::create_directories(bin);
        std::filesystem::create_directories(temporary);
        char self[PATH_MAX] = {};
        ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
        name = std::filesystem::path(self).filename();
        // A stand-in that records its arguments and prints lines of this
        // program and of another.
        writeFile(bin + "/journalctl",
                  "#!/bin/sh\n"
                  "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$JOURNAL_RECORD\"\n"
                  "printf '%s\\n' 'Dec 13 10:00:00 host " + name + "[7]: >>> Starting' "
                  "'Dec 13 10:00:01 host cron[8]: other program' "
                  "'Dec 13 10:00:02 host " + name + "[7]: a \"quoted\" $HOME line'\n");
        chmod((bin + "/journalctl").c_str(), 0755);
        oldPath = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
        setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
        setenv("TMPDIR", temporary.c_str(), 1);
        setenv("JOURNAL_RECORD", record.c_str(), 1);
    }

    void TearDown() override
    {
        if (!oldPath.empty())
            setenv("PATH", oldPath.c_str(), 1);
        unsetenv("TMPDIR");
        unsetenv("JOURNAL_RECORD");
        LogViewer::TearDown();
    }

    const std::string bin = home / "bin";
    const std::string temporary = home / "tmp";
    const std::string record = home / "journalctl-arguments.txt";
    std::string name;
    std::string oldPath;
};

TEST_F(SystemLogViewer, ShowsThisProgramsLinesWithoutAShellAndHidesClear)
{
    EXPECT_TRUE(runWithDriver([&] {
        ASSERT_TRUE(waitOnGui([](GUIHelper& app) { return app.mainFrame()->IsShown(); }));
        open();
        expectShown("Dec 13 10:00:00 host " + name + "[7]: >>> Starting\n" + "Dec 13 10:00:02 host " + name +
                    "[7]: a \"quoted\" $HOME line\n");
        EXPECT_FALSE(onGui([](GUIHelper& app) {
            return XRCCTRL(*app.logViewerDialog(), "clearButton", wxButton)->IsShown();
        }));
        EXPECT_EQ(readFile(record), "--no-pager\n--quiet\n--output=short\n--identifier=" + name + "\n");
        // The lines went through a private file that is gone again.
        EXPECT_EQ(entriesIn(temporary.c_str()), 0u);
        onGui([](GUIHelper& app) { pressIn(*app.logViewerDialog(), "copyButton"); });
        EXPECT_NE(onGui([](GUIHelper&) { return clipboardText(); }).find("a 'quoted' $HOME line\n"),
                  std::string::npos);
        close();
        answerBoxesWith(wxYES);
        onGui([](GUIHelper& app) { app.mainFrame()->Close(); });
    }));
}

} // namespace
