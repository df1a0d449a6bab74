// The front end's file dialogs and its popup menu go through these
// functions, so that the tests that drive the window can answer them the
// way they answer message boxes (gui/message_box.h).
#pragma once

#include <wx/string.h>

#include <functional>

class wxMenu;
class wxWindow;

using FileChooser = std::function<wxString(wxWindow* parent, const wxString& message, const wxString& wildcard,
                                           long style)>;

// Shows a file dialog (wxFD_SAVE or wxFD_OPEN and their flags in style)
// with no default folder or name; the chosen path, or empty when the user
// cancelled. GUI thread only.
wxString chooseFile(wxWindow* parent, const wxString& message, const wxString& wildcard, long style);

// Replaces the dialog (an empty chooser restores the toolkit's own).
void setFileChooser(FileChooser chooser);

// The popup menu's stand-in gets the window and the menu; what it wants
// chosen it sends to the window as the toolkit does (a wxEVT_MENU event).
using MenuPopper = std::function<void(wxWindow& window, wxMenu& menu)>;

// Pops the menu up over the window at the mouse position and returns once
// the user has chosen an item or dismissed it. GUI thread only.
void popUpMenu(wxWindow& window, wxMenu& menu);

// Replaces the popup (an empty popper restores the toolkit's own).
void setMenuPopper(MenuPopper popper);
