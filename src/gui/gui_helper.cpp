#include "gui/gui_helper.h"

#include "foundation/log.h"
#include "foundation/process_state.h"
#include "foundation/property_store.h"
#include "gui/log_watcher.h"
#include "gui/message_box.h"
#include "gui/resources.h"
#include "gui/taskbar_icon.h"

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/icon.h>
#include <wx/settings.h>
#include <wx/xrc/xmlres.h>

#include <atomic>
#include <mutex>
#include <unistd.h>

namespace {

// The running application object that thread events go to, or none. Set
// and cleared on the GUI thread; posters from every thread read it under
// the lock, so none posts to an object being destroyed.
std::mutex postMutex;
GUIHelper* postTarget = nullptr;

// Set by the teardown: the state changes of the stop that follows post
// nothing.
std::atomic<bool> guiExiting{false};

void setPostTarget(GUIHelper* target)
{
    std::lock_guard lock(postMutex);
    postTarget = target;
}

// The thread events bound on the application object, in binding order.
struct ThreadBinding {
    int id;
    void (GUIHelper::*handler)(wxThreadEvent&);
};
constexpr ThreadBinding kThreadBindings[] = {
    {kShowMainScreenEvent, &GUIHelper::OnShowMainScreen},
    {kAboutEvent, &GUIHelper::OnAbout},
    {kUpdateStateEvent, &GUIHelper::OnUpdateState},
    {kAskRestartWithSudoEvent, &GUIHelper::OnAskRestartWithSudo},
    {kRestartWithSudoEvent, &GUIHelper::OnRestartWithSudo},
    {kBackupConfigEvent, &GUIHelper::OnBackupConfig},
    {kRestoreConfigEvent, &GUIHelper::OnRestoreConfig},
    {kViewLogEvent, &GUIHelper::OnViewLog},
    {kToggleMinimizeOnStartEvent, &GUIHelper::OnToggleMinimizeOnStart},
    {kBonjourErrorEvent, &GUIHelper::OnBonjourError},
};

struct ButtonBinding {
    const char* name;
    void (GUIHelper::*handler)(wxCommandEvent&);
};
constexpr ButtonBinding kButtonBindings[] = {
    {"minimizeButton", &GUIHelper::OnMinimize},
    {"stateButton", &GUIHelper::OnStartStop},
    {"settingsButton", &GUIHelper::OnSettings},
};

// The settings menu's commands, bound on the main window.
struct MenuBinding {
    int id;
    void (GUIHelper::*handler)(wxCommandEvent&);
};
constexpr MenuBinding kMenuBindings[] = {
    {kMenuAboutId, &GUIHelper::OnMenuAbout},
    {kMenuRestartWithSudoId, &GUIHelper::OnMenuRestartWithSudo},
    {kMenuBackupId, &GUIHelper::OnMenuBackup},
    {kMenuRestoreId, &GUIHelper::OnChooseRestoreFile},
    {kMenuViewLogId, &GUIHelper::OnMenuViewLog},
    {kMenuToggleMinimizeId, &GUIHelper::OnMenuToggleMinimize},
};

} // namespace

void postThreadEvent(int id, const wxString& text)
{
    std::lock_guard lock(postMutex);
    if (!postTarget)
        return;
    auto event = std::make_unique<wxThreadEvent>(wxEVT_THREAD, id);
    event->SetString(text.Clone());
    wxQueueEvent(postTarget, event.release());
}

bool callOnFrontEnd(std::function<void(GUIHelper&)> call)
{
    std::lock_guard lock(postMutex);
    if (!postTarget)
        return false;
    GUIHelper* app = postTarget;
    app->CallAfter([app, call = std::move(call)] { call(*app); });
    return true;
}

void postServerStateChanged()
{
    if (!guiExiting.load())
        postThreadEvent(kUpdateStateEvent);
}

void showBonjourError()
{
    postThreadEvent(kBonjourErrorEvent);
}

void postAskRestartWithSudo()
{
    postThreadEvent(kAskRestartWithSudoEvent);
}

GUIHelper::GUIHelper() = default;

GUIHelper::~GUIHelper()
{
    setPostTarget(nullptr);
    finishWork();
}

bool GUIHelper::OnInit()
{
    guiExiting.store(false);
    setPostTarget(this);
    initResources();

    frame = new GUIFrame;
    wxXmlResource::Get()->LoadObject(frame, nullptr, "mainFrame", "wxFrame");
    SetTopWindow(frame);
    frame->SetSize(400, 180);
    frame->SetTitle(kProductName);
    frame->Centre(wxBOTH);
    frame->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW));
    const wxBitmap usb = loadEmbeddedBitmap("usb.png");
    if (usb.IsOk()) {
        wxIcon icon;
        icon.CopyFromBitmap(usb);
        frame->SetIcon(icon);
    }

    tray = new TlusbdTaskbarIcon;
    tray->setMenuGuard([this](const std::function<void()>& popUp) {
        runModal([&] {
            popUp();
            return 0;
        });
    });
    tray->Bind(wxEVT_MENU, &TlusbdTaskbarIcon::OnMenuShow, tray, TlusbdTaskbarIcon::kMenuShowId);
    tray->Bind(wxEVT_TASKBAR_LEFT_DCLICK, &TlusbdTaskbarIcon::OnLeftDoubleClick, tray);
    tray->Bind(wxEVT_TIMER, &TlusbdTaskbarIcon::OnTimer, tray);

    for (const ThreadBinding& binding : kThreadBindings)
        Bind(wxEVT_THREAD, binding.handler, this, binding.id);
    Bind(wxEVT_QUERY_END_SESSION, &GUIHelper::OnQueryEndSession, this);

    frame->Bind(wxEVT_CLOSE_WINDOW, &GUIHelper::OnCloseMainFrame, this, XRCID("mainFrame"));
    for (const ButtonBinding& binding : kButtonBindings)
        frame->Bind(wxEVT_BUTTON, binding.handler, this, XRCID(binding.name));
    for (const MenuBinding& binding : kMenuBindings)
        frame->Bind(wxEVT_MENU, binding.handler, this, binding.id);

    UpdateState();

    setStateChangedHook(postServerStateChanged);
    setBonjourErrorHook(showBonjourError);
    setAskSudoHook(postAskRestartWithSudo);

    if (propertyStore().getProperty("MinimizeOnStart", "0", true) != "1")
        frame->Show();
    else if (!statusItemUsable())
        iconizeWithoutStatusItem();

    if (geteuid() != 0)
        postThreadEvent(kRestartWithSudoEvent);
    return true;
}

void GUIHelper::UnbindAll()
{
    for (const ThreadBinding& binding : kThreadBindings)
        Unbind(wxEVT_THREAD, binding.handler, this, binding.id);
    Unbind(wxEVT_QUERY_END_SESSION, &GUIHelper::OnQueryEndSession, this);
    frame->Unbind(wxEVT_CLOSE_WINDOW, &GUIHelper::OnCloseMainFrame, this, XRCID("mainFrame"));
    for (const ButtonBinding& binding : kButtonBindings)
        frame->Unbind(wxEVT_BUTTON, binding.handler, this, XRCID(binding.name));
    for (const MenuBinding& binding : kMenuBindings)
        frame->Unbind(wxEVT_MENU, binding.handler, this, binding.id);
}

void GUIHelper::teardown()
{
    if (!frame)
        return;  // already torn down
    if (modalDepth > 0) {
        // Destroying the window now would destroy a dialog whose loop is
        // still running; runModal comes back here once it has returned.
        teardownPending = true;
        if (logViewer)
            closeLogViewer();
        for (wxWindow* window : wxTopLevelWindows) {
            auto* dialog = dynamic_cast<wxDialog*>(window);
            if (dialog && dialog->GetParent() == frame && dialog->IsModal())
                dialog->EndModal(wxID_CANCEL);
        }
        return;
    }
    teardownPending = false;
    guiExiting.store(true);
    UnbindAll();
    retireStatusItem();
    frame->Destroy();
    frame = nullptr;
    SetTopWindow(nullptr);
}

void GUIHelper::retireStatusItem()
{
    tray->Unbind(wxEVT_MENU, &TlusbdTaskbarIcon::OnMenuShow, tray, TlusbdTaskbarIcon::kMenuShowId);
    tray->Unbind(wxEVT_TASKBAR_LEFT_DCLICK, &TlusbdTaskbarIcon::OnLeftDoubleClick, tray);
    tray->Unbind(wxEVT_TIMER, &TlusbdTaskbarIcon::OnTimer, tray);
    tray->timer().Stop();
    // The toolkit deletes it once the events already queued for it are
    // handled: this may run inside a call of the status item itself (its
    // menu's popup), which a delete here would pull from under that call.
    // Its destructor removes the icon from the tray.
    tray->Destroy();
    tray = nullptr;
}

bool GUIHelper::statusItemUsable() const
{
    // The availability asks the display for a tray's owner each time: a
    // tray that starts later takes the icon in then.
    return tray && wxTaskBarIcon::IsAvailable() && tray->IsIconInstalled();
}

void GUIHelper::iconizeWithoutStatusItem()
{
    if (!toldNoStatusItem) {
        toldNoStatusItem = true;
        logMessage(LOG_WARNING, "No system tray for the status item: the window minimizes to the window list");
    }
    frame->Iconize(true);
    frame->Show();
}

bool GUIHelper::chooseExitAction()
{
    // A restore copies over the configuration and a relaunch runs the
    // program with other rights: carrying out a second one on top of the
    // first would do what the user never chose together (a restore riding
    // along on a relaunch as root).
    if (exitActionChosen || teardownPending || !frame)
        return false;
    exitActionChosen = true;
    return true;
}

void GUIHelper::OnUpdateState(wxThreadEvent&)
{
    UpdateState();
}

void GUIHelper::OnBonjourError(wxThreadEvent&)
{
    runModal([] {
        return showMessageBox("There was an error registering this USB Server with Bonjour.\n"
                              "Client Auto-Find functionality will not work",
                              kProductName, wxOK | wxICON_ERROR);
    });
}

void GUIHelper::OnQueryEndSession(wxCloseEvent&)
{
    // The system is logging out or shutting down: it wants the process gone
    // now, not after an orderly stop.
    _exit(0);
}

void GUIHelper::finishWork()
{
    watcher.reset();
    if (worker.joinable())
        worker.join();
    if (restoreWorker.joinable())
        restoreWorker.join();
}
