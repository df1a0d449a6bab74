// The settings menu of the main window and what its commands do: the
// configuration's backup and restore, "Start minimized" and About.
#include "foundation/command_line.h"
#include "foundation/log.h"
#include "foundation/platform.h"
#include "foundation/process_state.h"
#include "foundation/property_store.h"
#include "foundation/thread_start.h"
#include "gui/choosers.h"
#include "gui/gui_helper.h"
#include "gui/relaunch.h"

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/filedlg.h>
#include <wx/hyperlink.h>
#include <wx/menu.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kConfigWildcard = "Config files (*.ini)|*.ini";

// Writes every entry of the store, in store order, in the configuration
// file's own format. The file is new, or replaced at the user's word; it
// is readable by its owner only, as the configuration can hold passwords.
// Returns 0 or the error number.
int writeBackup(const std::string& path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno;
    int error = fchmod(fd, 0600) == 0 ? 0 : errno;
    std::string text;
    for (const ConfigProperty& entry : propertyStore().entries())
        text += entry.key + "=" + entry.value + "\n";
    for (std::size_t written = 0; error == 0 && written < text.size();) {
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno != EINTR)
            error = errno;
        else if (n > 0)
            written += static_cast<std::size_t>(n);
    }
    if (close(fd) != 0 && error == 0)
        error = errno;
    return error;
}

} // namespace

void GUIHelper::OnSettings(wxCommandEvent&)
{
    // Built anew on each click: the sudo item and the check mark follow the
    // state of the moment.
    wxMenu menu;
    if (geteuid() != 0) {
        menu.Append(kMenuRestartWithSudoId, "&Restart Server with sudo", "Restart with sudo");
        menu.AppendSeparator();
    }
    menu.Append(kMenuViewLogId, "View Server Log", "View server log");
    menu.AppendSeparator();
    menu.AppendCheckItem(kMenuToggleMinimizeId, "Start minimized", "Minimize on start");
    menu.Check(kMenuToggleMinimizeId, propertyStore().getProperty("MinimizeOnStart", "0", true) == "1");
    menu.AppendSeparator();
    menu.Append(kMenuBackupId, "&Backup configuration", "Backup configuration");
    menu.Append(kMenuRestoreId, "&Restore configuration", "Restore configuration");
    menu.AppendSeparator();
    menu.Append(kMenuAboutId, "&About", "About this application");
    runModal([&] {
        popUpMenu(*frame, menu);
        return 0;
    });
}

void GUIHelper::OnMenuAbout(wxCommandEvent&)
{
    postThreadEvent(kAboutEvent);
}

void GUIHelper::OnMenuRestartWithSudo(wxCommandEvent&)
{
    postThreadEvent(kRestartWithSudoEvent);
}

void GUIHelper::OnMenuBackup(wxCommandEvent&)
{
    postThreadEvent(kBackupConfigEvent);
}

void GUIHelper::OnChooseRestoreFile(wxCommandEvent&)
{
    const wxString path = runModal(
        [&] { return chooseFile(frame, "Open Server Configuration", kConfigWildcard, wxFD_OPEN | wxFD_FILE_MUST_EXIST); });
    if (!path.empty())
        postThreadEvent(kRestoreConfigEvent, path);
}

void GUIHelper::OnMenuViewLog(wxCommandEvent&)
{
    postThreadEvent(kViewLogEvent);
}

void GUIHelper::OnMenuToggleMinimize(wxCommandEvent&)
{
    postThreadEvent(kToggleMinimizeOnStartEvent);
}

void GUIHelper::OnToggleMinimizeOnStart(wxThreadEvent&)
{
    propertyStore().modifyProperty("MinimizeOnStart", toggleBooleanValue);
}

void GUIHelper::OnBackupConfig(wxThreadEvent&)
{
    const wxString chosen =
        runModal([&] { return chooseFile(frame, "Save Config File", kConfigWildcard, wxFD_SAVE | wxFD_OVERWRITE_PROMPT); });
    if (chosen.empty() || !frame)
        return;
    const std::string path(chosen.fn_str());
    if (const int error = writeBackup(path))
        logMessage(LOG_ERR, "Error %d updating %s, %s", error, path.c_str(), std::strerror(error));
}

void GUIHelper::OnRestoreConfig(wxThreadEvent& event)
{
    if (!chooseExitAction())
        return;
    XRCCTRL(*frame, "stateButton", wxButton)->Disable();
    auto* label = XRCCTRL(*frame, "stateLabel", wxStaticText);
    label->SetLabel("Please wait loading...");
    label->SetForegroundColour(*wxBLACK);
    label->GetParent()->Layout();

    std::string path(event.GetString().fn_str());
    if (restoreWorker.joinable())
        restoreWorker.join();
    // The copy waits for main: the last save of the store at shutdown would
    // otherwise write over the restored file. No shell is involved, so the
    // path may hold any character and nothing is ever cut to fit.
    const int error = tryStartThread(restoreWorker, [this, path = std::move(path)] {
        setExitRestoreSource(path);
        setExitLaunch(plainRelaunch(executablePath(), runFileOptions()));
        CallAfter([this] { teardown(); });
    });
    if (error != 0) {
        // Nothing is restored: the front end runs on as before, and the
        // user may choose a restore or a relaunch again.
        logThreadFailure("restoreConfigThread", error);
        exitActionChosen = false;
        UpdateState();
    }
}

void GUIHelper::OnAbout(wxThreadEvent&)
{
    wxDialog dialog;
    if (!frame || !wxXmlResource::Get()->LoadDialog(&dialog, frame, "aboutDialog"))
        return;
    XRCCTRL(dialog, "applicationLabel", wxStaticText)
        ->SetLabel(wxString::Format("%s %u.%u.%u", kProductName, version::major, version::minor, version::patch));
    XRCCTRL(dialog, "descriptionLabel", wxStaticText)->SetLabel("Use USB Devices over the network");
    XRCCTRL(dialog, "copyrightLabel", wxStaticText)->SetLabel(kRightsLine);
    auto* website = XRCCTRL(dialog, "websiteLabel", wxHyperlinkCtrl);
    website->SetLabel(kWebAddress);
    website->SetURL(kWebAddress);
    auto* licence = XRCCTRL(dialog, "licenseTextBox", wxTextCtrl);
    licence->AppendText(licenceText());
    dialog.SetSize(480, 450);
    dialog.Centre(wxBOTH);
    licence->SetInsertionPoint(0);
    licence->ShowPosition(0);
    runModal([&] { return dialog.ShowModal(); });
}
