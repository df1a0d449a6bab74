#include "foundation/process_state.h"
#include "foundation/thread_start.h"
#include "gui/gui_helper.h"
#include "gui/message_box.h"
#include "gui/taskbar_icon.h"
#include "net/network_server.h"

#include <wx/button.h>
#include <wx/stattext.h>
#include <wx/xrc/xmlres.h>

namespace {

const wxColour kBlack(0, 0, 0);
const wxColour kGreen(51, 153, 51);
const wxColour kRed(255, 0, 0);

struct StateView {
    const char* text;
    const wxColour* colour;
    const char* buttonLabel;  // null: unchanged
    bool buttonEnabled;
};

// Indexed by the server state; a state past the table changes nothing.
const StateView kStateViews[] = {
    {"Please wait, starting...", &kBlack, nullptr, false},
    {"Please wait, initializing...", &kBlack, nullptr, false},
    {"Please wait, initializing 40%", &kBlack, nullptr, false},
    {"Please wait, initializing 80%", &kBlack, nullptr, false},
    {"USB server is running", &kGreen, "Stop", true},
    {"USB server is stopped", &kRed, "Start", true},
    {"USB server error, check log", &kBlack, nullptr, false},
};

void showText(wxStaticText* label, const wxString& text, const wxColour& colour)
{
    label->SetLabel(text);
    label->SetForegroundColour(colour);
    // The label is centred in its cell: a new text needs a new place.
    label->GetParent()->Layout();
}

} // namespace

void GUIHelper::UpdateState()
{
    const std::uint32_t state = serverState();
    if (!frame || state >= std::size(kStateViews))
        return;
    auto* label = XRCCTRL(*frame, "stateLabel", wxStaticText);
    auto* button = XRCCTRL(*frame, "stateButton", wxButton);
    const StateView& view = kStateViews[state];
    showText(label, view.text, *view.colour);
    if (view.buttonLabel)
        button->SetLabel(view.buttonLabel);
    button->Enable(view.buttonEnabled);
}

void GUIHelper::OnStartStop(wxCommandEvent&)
{
    XRCCTRL(*frame, "stateButton", wxButton)->Disable();
    auto* label = XRCCTRL(*frame, "stateLabel", wxStaticText);
    const std::uint32_t state = serverState();
    if (state == kServerStopped) {
        showText(label, "Please wait starting...", kBlack);
        startWorker(true);
    } else if (state == kServerRunning) {
        showText(label, "Please wait stopping...", kBlack);
        startWorker(false);
    }
}

void GUIHelper::startWorker(bool start)
{
    // The button stays disabled until the last start or stop changed the
    // state, so the previous worker is at most finishing its return.
    finishWork();
    const int error = tryStartThread(worker, [start] {
        if (start)
            startServer();
        else
            stopServer();
    });
    if (error != 0) {
        // Nothing starts or stops: the window shows the state as it is, its
        // button usable again.
        logThreadFailure("startStopServerThread", error);
        UpdateState();
    }
}

void GUIHelper::OnMinimize(wxCommandEvent&)
{
    // Hidden without a tray to hold the status item, the window could not
    // be brought back.
    if (!statusItemUsable()) {
        iconizeWithoutStatusItem();
        return;
    }
    frame->Hide();
    tray->animate();
}

void GUIHelper::OnCloseMainFrame(wxCloseEvent& event)
{
    if (serverState() == kServerRunning) {
        const int answer = runModal([] {
            return showMessageBox("The server is running, are you sure you want to exit?", kProductName,
                                  wxYES_NO | wxICON_QUESTION);
        });
        if (!frame)
            return;  // a teardown came while the question was open and has run
        if (answer != wxYES) {
            if (event.CanVeto())
                event.Veto();
            return;
        }
    }
    teardown();
}

void GUIHelper::OnShowMainScreen(wxThreadEvent&)
{
    if (!frame)
        return;
    frame->Show();
    frame->Iconize(false);
    // Raising the window is how this desktop brings an application forward.
    frame->Raise();
    frame->SetFocus();
}
