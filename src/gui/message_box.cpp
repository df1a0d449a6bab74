/*
 * Sends each message box through a replaceable handler held in a function-local static; an empty
 * handler falls back to the toolkit's parentless box.
 */
#include "gui/message_box.h"

#include <wx/msgdlg.h>

namespace {

// Touched on the GUI thread only.
MessageBoxHandler& handler()
{
    static MessageBoxHandler h;
    return h;
}

} // namespace

int showMessageBox(const wxString& message, const wxString& caption, long style)
{
    if (handler())
        return handler()(message, caption, style);
    return wxMessageBox(message, caption, style, nullptr);
}

void setMessageBoxHandler(MessageBoxHandler newHandler)
{
    handler() = std::move(newHandler);
}
