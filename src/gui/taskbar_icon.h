// The status item: an icon in the desktop's system tray that brings the
// main window back and plays a short animation when the window hides.
#pragma once

#include <wx/icon.h>
#include <wx/taskbar.h>
#include <wx/timer.h>

#include <array>
#include <functional>

class TlusbdTaskbarIcon : public wxTaskBarIcon {
public:
    TlusbdTaskbarIcon();
    ~TlusbdTaskbarIcon() override;

    void OnMenuShow(wxCommandEvent& event);
    void OnLeftDoubleClick(wxTaskBarIconEvent& event);
    void OnTimer(wxTimerEvent& event);

    // Starts the animation again from where it stands, one step a tick.
    void animate();
    wxTimer& timer() { return animTimer; }
    // The frame shown last (0 is the resting icon), for the tests.
    int shownFrame() const { return shown; }

    // The animation's progress belongs to the class: the first hiding after
    // start plays ten rounds, every later one a single round.
    static int animStep;
    static bool firstAnimationDone;

    static constexpr int kMenuShowId = 1;
    static constexpr int kTickMilliseconds = 125;

    // The menu the toolkit shows for the icon (and deletes afterwards).
    wxMenu* CreatePopupMenu() override;

    // The toolkit's popup of the icon's menu runs an event loop of its own,
    // inside a call on this object; whatever deletes the object meanwhile
    // pulls it from under that loop. The front end hands every popup
    // through its own guard, which holds a teardown back until it returns.
    using MenuGuard = std::function<void(const std::function<void()>& popUp)>;
    void setMenuGuard(MenuGuard guard) { menuGuard = std::move(guard); }
    bool PopupMenu(wxMenu* menu) override;

private:
    std::array<wxIcon, 4> icons;
    wxTimer animTimer;
    int shown = 0;
    MenuGuard menuGuard;
};
