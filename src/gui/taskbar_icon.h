// The status item: an icon in the desktop's system tray that brings the
// main window back and plays a short animation when the window hides.
#pragma once

#include <wx/icon.h>
#include <wx/taskbar.h>
#include <wx/timer.h>

#include <array>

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

private:
    std::array<wxIcon, 4> icons;
    wxTimer animTimer;
    int shown = 0;
};
