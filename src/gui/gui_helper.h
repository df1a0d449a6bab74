// The desktop front end's application object: it builds the main window and
// the status item, receives the server's reports as thread events and runs
// them on the GUI thread (the process's main thread).
#pragma once

#include <wx/app.h>
#include <wx/frame.h>

#include <functional>
#include <memory>
#include <thread>

class LogWatcher;
class TlusbdTaskbarIcon;
class wxDialog;
class wxCloseEvent;
class wxCommandEvent;
class wxThreadEvent;

// Ids of the thread events the application object handles. Every other
// thread reaches the front end only by posting one of these.
enum ThreadEventId : int {
    kShowMainScreenEvent = 0,
    kAboutEvent = 1,
    kUpdateStateEvent = 2,
    kAskRestartWithSudoEvent = 3,
    kRestartWithSudoEvent = 4,
    kBackupConfigEvent = 5,
    kRestoreConfigEvent = 6,
    kToggleMinimizeOnStartEvent = 8,
    kViewLogEvent = 9,
    kLogChangedEvent = 10,
    kBonjourErrorEvent = 11,
};

// Queues a thread event for the running front end; safe from any thread and
// never blocks. Posts nothing when no front end runs.
void postThreadEvent(int id, const wxString& text = {});

// Window ids of the settings menu's commands, on the main window.
enum SettingsMenuId : int {
    kMenuAboutId = 2,
    kMenuRestartWithSudoId = 4,
    kMenuBackupId = 6,
    kMenuRestoreId = 7,
    kMenuToggleMinimizeId = 9,
    kMenuViewLogId = 10,
};

class GUIHelper;

// Runs call on the GUI thread with the running application object, from any
// thread; false (and nothing queued) when no front end runs. What the tests
// drive the window through.
bool callOnFrontEnd(std::function<void(GUIHelper&)> call);

// The three hooks the front end installs in the server core.
void postServerStateChanged();
void showBonjourError();
void postAskRestartWithSudo();

class GUIFrame : public wxFrame {
public:
    GUIFrame() = default;
    ~GUIFrame() override = default;
};

class GUIHelper : public wxApp {
public:
    GUIHelper();
    ~GUIHelper() override;

    bool OnInit() override;

    // After the event loop: waits for a start or stop still under way, so
    // that main's own stop never overlaps it.
    void finishWork();

    // The running front end's parts, for the tests that drive it.
    GUIFrame* mainFrame() const { return frame; }
    TlusbdTaskbarIcon* statusItem() const { return tray; }
    // The log viewer while it is open, else null.
    wxDialog* logViewerDialog() const { return logViewer; }

    // Main window and server control.
    void UpdateState();
    void OnStartStop(wxCommandEvent& event);
    void OnMinimize(wxCommandEvent& event);
    void OnCloseMainFrame(wxCloseEvent& event);
    void OnShowMainScreen(wxThreadEvent& event);

    // Relaunch with administrator rights.
    void OnAskRestartWithSudo(wxThreadEvent& event);
    void OnRestartWithSudo(wxThreadEvent& event);

    // Settings menu, configuration backup and restore, About.
    void OnSettings(wxCommandEvent& event);
    void OnMenuAbout(wxCommandEvent& event);
    void OnMenuRestartWithSudo(wxCommandEvent& event);
    void OnMenuBackup(wxCommandEvent& event);
    void OnChooseRestoreFile(wxCommandEvent& event);
    void OnMenuViewLog(wxCommandEvent& event);
    void OnMenuToggleMinimize(wxCommandEvent& event);
    void OnAbout(wxThreadEvent& event);
    void OnBackupConfig(wxThreadEvent& event);
    void OnRestoreConfig(wxThreadEvent& event);
    void OnToggleMinimizeOnStart(wxThreadEvent& event);

    // Log viewer.
    void OnViewLog(wxThreadEvent& event);
    void OnLogChanged(wxThreadEvent& event);
    void OnLogViewerClose(wxCloseEvent& event);
    void OnLogViewerCloseButton(wxCommandEvent& event);
    void OnClearLog(wxCommandEvent& event);
    void OnCopyLog(wxCommandEvent& event);

    void OnBonjourError(wxThreadEvent& event);
    void OnUpdateState(wxThreadEvent& event);
    void OnQueryEndSession(wxCloseEvent& event);

    // Ends the front end: no more reports, no handlers, the status item
    // and the main window on their way out, so the event loop ends.
    void teardown();

    // Whether the status item can bring a hidden window back: only while a
    // system tray holds it (a stock GNOME desktop has none).
    bool statusItemUsable() const;

private:
    void UnbindAll();
    void retireStatusItem();
    // Puts the window where the user can find it again without the status
    // item: into the window list, iconized. Says so in the log once.
    void iconizeWithoutStatusItem();
    // Claims the run's one exit action (a restore or a relaunch): false
    // when one was claimed before or the front end is already ending, and
    // the caller then leaves main's exit actions alone.
    bool chooseExitAction();
    void startWorker(bool start);
    void closeLogViewer();
    void showLogFile();
    void showSystemLog();

    // Runs show, which puts up something modal over the main window (a
    // dialog or the popup menu) with an event loop of its own, and returns
    // its result. A teardown asked for meanwhile ends the dialog and waits
    // for show to return: the window must outlive every loop running over it.
    template <class Show>
    auto runModal(Show show)
    {
        ++modalDepth;
        auto result = show();
        --modalDepth;
        if (modalDepth == 0 && teardownPending)
            teardown();
        return result;
    }

    TlusbdTaskbarIcon* tray = nullptr;
    GUIFrame* frame = nullptr;
    // The start or stop of the server asked for from the window. Joinable,
    // so that no thread of the front end outlives it.
    std::thread worker;
    // Hands a restore over to main; joinable for the same reason.
    std::thread restoreWorker;
    // The log viewer of the current opening and its file's watcher (none in
    // system-log mode).
    wxDialog* logViewer = nullptr;
    std::unique_ptr<LogWatcher> watcher;
    // Dialogs and menus open over the window, and a teardown that waits
    // for them (runModal).
    int modalDepth = 0;
    bool teardownPending = false;
    bool exitActionChosen = false;
    bool toldNoStatusItem = false;
};
