// The front end's questions and error boxes go through one function, so
// that the tests that drive the window can read and answer them.
#pragma once

#include <wx/string.h>

#include <functional>

using MessageBoxHandler = std::function<int(const wxString& message, const wxString& caption, long style)>;

// Shows a message box without a parent window and returns the answer
// (wxYES, wxNO, wxOK), on the GUI thread only.
int showMessageBox(const wxString& message, const wxString& caption, long style);

// Replaces the box shown (an empty handler restores the toolkit's own).
void setMessageBoxHandler(MessageBoxHandler handler);
