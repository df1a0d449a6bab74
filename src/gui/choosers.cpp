/*
 * Routes file dialogs and popup menus through replaceable function objects held in function-local
 * statics: when one is set it answers instead of the toolkit, and an empty one falls back to
 * wxFileDialog or PopupMenu.
 */
#include "gui/choosers.h"

#include <wx/filedlg.h>
#include <wx/menu.h>
#include <wx/window.h>

namespace {

// Both touched on the GUI thread only.
FileChooser& fileChooser()
{
    static FileChooser chooser;
    return chooser;
}

MenuPopper& menuPopper()
{
    static MenuPopper popper;
    return popper;
}

} // namespace

wxString chooseFile(wxWindow* parent, const wxString& message, const wxString& wildcard, long style)
{
    if (fileChooser())
        return fileChooser()(parent, message, wildcard, style);
    wxFileDialog dialog(parent, message, wxEmptyString, wxEmptyString, wildcard, style);
    // Any result but OK, a cancel included, gives an empty path.
    if (dialog.ShowModal() != wxID_OK)
        return {};
    return dialog.GetPath();
}

void setFileChooser(FileChooser chooser)
{
    fileChooser() = std::move(chooser);
}

void popUpMenu(wxWindow& window, wxMenu& menu)
{
    if (menuPopper()) {
        menuPopper()(window, menu);
        return;
    }
    window.PopupMenu(&menu);
}

void setMenuPopper(MenuPopper popper)
{
    menuPopper() = std::move(popper);
}
