/*
 * Tray icon whose Show item and double-click post a request to show the main window; a timer
 * cycles four embedded PNG frames, with progress held in static members shared by every icon
 * object.
 */
#include "gui/taskbar_icon.h"

#include "foundation/process_state.h"
#include "gui/gui_helper.h"
#include "gui/resources.h"

#include <wx/menu.h>

#include <memory>

int TlusbdTaskbarIcon::animStep = 1;
bool TlusbdTaskbarIcon::firstAnimationDone = false;

namespace {

constexpr const char* kFrameNames[] = {"usb.png", "usb_vert1.png", "usb_vert2.png", "usb_vert3.png"};

// A missing or unreadable PNG leaves this icon empty instead of failing the constructor.
wxIcon iconOf(const wxString& name)
{
    wxIcon icon;
    const wxBitmap bitmap = loadEmbeddedBitmap(name);
    if (bitmap.IsOk())
        icon.CopyFromBitmap(bitmap);
    return icon;
}

} // namespace

TlusbdTaskbarIcon::TlusbdTaskbarIcon()
    : wxTaskBarIcon(wxTBI_CUSTOM_STATUSITEM)
{
    for (std::size_t i = 0; i < icons.size(); ++i)
        icons[i] = iconOf(kFrameNames[i]);
    SetIcon(icons[0], kProductName);
    animTimer.SetOwner(this);
}

TlusbdTaskbarIcon::~TlusbdTaskbarIcon()
{
    animTimer.Stop();
    RemoveIcon();
}

wxMenu* TlusbdTaskbarIcon::CreatePopupMenu()
{
    auto menu = std::make_unique<wxMenu>();
    menu->Append(kMenuShowId, "&Show", "Show the Main Screen");
    return menu.release();  // the toolkit deletes it after showing it
}

bool TlusbdTaskbarIcon::PopupMenu(wxMenu* menu)
{
    if (!menuGuard)
        return wxTaskBarIcon::PopupMenu(menu);
    // Stays false if the guard never calls the popup it is handed.
    bool shownMenu = false;
    menuGuard([&] { shownMenu = wxTaskBarIcon::PopupMenu(menu); });
    return shownMenu;
}

void TlusbdTaskbarIcon::OnMenuShow(wxCommandEvent&)
{
    postThreadEvent(kShowMainScreenEvent);
}

void TlusbdTaskbarIcon::OnLeftDoubleClick(wxTaskBarIconEvent&)
{
    postThreadEvent(kShowMainScreenEvent);
}

void TlusbdTaskbarIcon::OnTimer(wxTimerEvent&)
{
    // First run: animStep goes 1 to 39 under modulus 40, showing frames 1, 2, 3, 0 ten times; at 0
    // the resting frame shows, the timer stops and animStep resets to 1. Later runs use modulus 4:
    // frames 1, 2, 3, 0, then stop.
    shown = animStep % 4;
    SetIcon(icons[static_cast<std::size_t>(shown)], kProductName);
    int modulus = firstAnimationDone ? 4 : 40;
    if (animStep == 0) {
        animTimer.Stop();
        firstAnimationDone = true;
        modulus = 4;
    }
    animStep = (animStep + 1) % modulus;
}

void TlusbdTaskbarIcon::animate()
{
    if (animTimer.IsRunning())
        animTimer.Stop();
    animTimer.Start(kTickMilliseconds, wxTIMER_CONTINUOUS);
}
